// Everything a server sends over TCP: the byte stream of each connection
// is cut into PDUs, and each PDU is judged by its function id.
//
// Each poll slot has its own receive buffer, large enough for the largest
// PDU the header can announce (12 + 65535 bytes): a target list of a few
// dozen portals is already larger than 8 KB. One readiness gives one
// receive; whole PDUs are handled at once and a partial one waits in the
// buffer for the next readiness, so a server that stalls in the middle of
// a PDU holds up neither the loop nor other interfaces.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/orla_common.h"
#include "packet/orla_packet.h"
#include "packet/pkt_stats.h"
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

struct rx_buffer {
    int fd = -1;  // the connection the kept bytes came from
    pkt_rx_stream stream;
};
rx_buffer rx[PKT_POLL_SLOTS];

void handle_reg_rsp(int idx, const uint8_t *pdu, size_t len)
{
    kivp_reg_rsp_info rsp;
    if (kivp_decode_reg_rsp(pdu, len, &rsp) != 0) {
        KIV_LOG(KIV_LOG_WARN, "Registration response of %zu bytes refused\n", len);
        pkt_stats_note_malformed();
        return;
    }
    pkt_iface &e = pkt_ifs[idx];
    if (rsp.status == 0 && rsp.request_type == KIVP_REQ_BASIC_REG) {
        send_custom_data_msg_to_state(ORLA_SERVER_IP, e.ifname, e.server_ip, PKT_SERVER_IP_LEN);
        if (e.failover_active) {
            e.failover_active = 0;
            return;
        }
        if (!e.registered)
            ++registred_iface_count;
        if (entity_name[0] == '\0')
            snprintf(entity_name, sizeof entity_name, "%s", rsp.entity_name);
        send_ctl_msg_to_state(ORLA_REGISTERED, e.ifname);
        e.registered = 1;
        e.reg_sent = 0;
        pkt_restart_ESI_timer(&e);
    } else if (rsp.request_type == KIVP_REQ_EXT_REG) {
        send_ctl_msg_to_state(ORLA_EXT_REGISTERED, e.ifname);
    } else if (rsp.status == 0 && rsp.request_type == KIVP_REQ_FAILOVER_REG) {
        send_custom_data_msg_to_state(ORLA_SERVER_IP, e.ifname, e.server_ip, PKT_SERVER_IP_LEN);
        e.failover_active = 0;
    }
}

void handle_dereg_rsp(int slot, int idx)
{
    pkt_iface &e = pkt_ifs[idx];
    if (e.dereg_outstanding > 0) {
        // A resent registration sends its deregistration again: every one
        // of them is answered, and none of those answers is a release.
        --e.dereg_outstanding;
        return;
    }
    KIV_LOG(KIV_LOG_DEBUG, "pkt_handle_KIV(): DEREG\n");
    char name[ORLA_IFNAME_LEN + 1] = {};
    memcpy(name, e.ifname, ORLA_IFNAME_LEN);
    if (e.esi_verify_pending) {
        // The server forgot the host while the watchdog was in doubt:
        // start over from activation.
        pkt_delete_fd(slot, idx, 0);
        pkt_destroy_ESI_timer(&e);
        send_ctl_msg_to_state(ORLA_IFACE_ENABLE, name);
        if (e.registered && registred_iface_count > 0)
            --registred_iface_count;
        e.registered = 0;
        return;
    }
    if (e.registered && registred_iface_count > 0)
        --registred_iface_count;
    e.registered = 0;
    pkt_delete_fd(slot, idx, 1);
    send_ctl_msg_to_state(ORLA_IFACE_RELEASE, name);
}

void handle_query_rsp(int idx, const uint8_t *pdu, size_t len)
{
    uint32_t status;
    if (kivp_decode_status(pdu, len, KIVP_DEV_ATTR_QRY_RSP, &status) != 0) {
        KIV_LOG(KIV_LOG_WARN, "Query response of %zu bytes refused\n", len);
        pkt_stats_note_malformed();
        return;
    }
    pkt_iface &e = pkt_ifs[idx];
    uint16_t xid = load_be16(pdu + offsetof(kivp_header, transaction_id));
    if (e.esi_verify_pending && xid == e.verify_xid) {
        if (status == 0) {
            e.esi_verify_pending = 0;
            pkt_restart_ESI_timer(&e);
            send_ctl_msg_to_state(ORLA_ESI_VERIFY_OK, e.ifname);
        } else {
            send_ctl_msg_to_state(ORLA_ESI_VERIFY_FAILED, e.ifname);
            pkt_stop_ESI_timer(&e);
        }
        return;
    }
    e.query_pending = 0;
    if (status == 0 && pkt_parse_target1(pdu, len, idx) < 0) {
        // Counts that point past the response: nothing in it can be
        // trusted, and an empty list would make the state process drop
        // every target. Its retry asks again.
        pkt_stats_note_malformed();
        KIV_LOG(KIV_LOG_ERR, "Target list on %s refused: its counts point past its end\n",
                e.ifname);
        return;
    }
    send_ctl_msg_to_state(ORLA_QUERY_DONE, e.ifname);
    e.dt_received = 1;
    if (!classic_mode)
        pkt_move_requests_to_esi(idx);
    // The status goes along: a list the server did not give (non-zero)
    // withdraws nothing in the state process.
    send_custom_data_msg_to_state(ORLA_TARGET_ADD_STOP, e.ifname, &status, sizeof(status));
}

void handle_scn_reg_rsp(int idx, const uint8_t *pdu, size_t len)
{
    uint32_t status;
    if (kivp_decode_status(pdu, len, KIVP_SCN_REG_RSP, &status) != 0) {
        KIV_LOG(KIV_LOG_WARN, "SCN registration response of %zu bytes refused\n", len);
        pkt_stats_note_malformed();
        return;
    }
    if (status == 0)
        send_ctl_msg_to_state(ORLA_SCN_REGISTERED, pkt_ifs[idx].ifname);
}

// Drops the connection of poll slot `slot` as lost.
void drop(int slot, int idx)
{
    pkt_delete_fd(slot, idx, 0);
    pkt_rx_reset(slot);
}
}  // namespace

void pkt_rx_reset(int slot)
{
    if (slot < 0 || slot >= PKT_POLL_SLOTS)
        return;
    rx[slot].fd = -1;
    rx[slot].stream.fill = 0;
}

int pkt_rx_cut(pkt_rx_stream *s, size_t n, size_t limit, pkt_pdu_sink take, void *ctx,
               size_t *too_long)
{
    s->fill += n;
    size_t start = 0;
    while (s->fill - start >= KIVP_HEADER_LEN) {
        size_t size =
            KIVP_HEADER_LEN + load_be16(s->data + start + offsetof(kivp_header, pdu_length));
        if (size > limit) {
            *too_long = size;
            return -1;
        }
        if (s->fill - start < size)
            break;
        bool go_on = take(ctx, s->data + start, size);
        start += size;
        if (!go_on)
            return 1;
    }
    if (start > 0) {
        memmove(s->data, s->data + start, s->fill - start);
        s->fill -= start;
    }
    return 0;
}

size_t pkt_rx_limit = PKT_RX_CAPACITY;

int pkt_handle_KIV(int fd_index, int idx, const uint8_t *pdu, size_t len)
{
    if (idx < PKT_FIRST_IFACE || idx >= PKT_SLOTS || len < KIVP_HEADER_LEN)
        return -1;
    uint16_t function_id = load_be16(pdu + offsetof(kivp_header, function_id));
    if (fd_index == 0) {
        // A heartbeat datagram the discovery passed on; nothing else may
        // come this way.
        if (function_id == KIVP_HEARTBEAT)
            pkt_handle_heartbeat(pdu, len, idx);
        return 0;
    }
    pkt_stats_note_rx(function_id);
    switch (function_id) {
    case KIVP_DEV_ATTR_REG_RSP: handle_reg_rsp(idx, pdu, len); break;
    case KIVP_DEV_ATTR_QRY_RSP: handle_query_rsp(idx, pdu, len); break;
    case KIVP_DEV_DEREG_RSP: handle_dereg_rsp(fd_index, idx); break;
    case KIVP_SCN_REG_RSP: handle_scn_reg_rsp(idx, pdu, len); break;
    case KIVP_ESI: pkt_handle_ESI(pdu, len, fd_index, idx); break;
    case KIVP_SCN: pkt_handle_KIV_SCN(pdu, len, fd_index, idx); break;
    case KIVP_HEARTBEAT: pkt_handle_heartbeat(pdu, len, idx); break;
    default: break;
    }
    return 0;
}

int pkt_handle_KIV_TCP_data(int fd_index)
{
    if (fd_index < PKT_FIRST_IFACE || fd_index >= PKT_POLL_SLOTS)
        return -1;
    int fd;
    {
        pkt_socket_lock lock;
        fd = pkt_fds[fd_index].fd;
    }
    int idx = pkt_find_iface_by_socket(fd);
    if (idx < 0) {
        // A socket that belongs to nobody would be reported ready on every
        // pass: take it out rather than spin on it.
        KIV_LOG(KIV_LOG_ERR, "Can't find interface for socket %d index %d\n", fd, fd_index);
        if (fd >= 0) {
            pkt_socket_lock lock;
            pkt_delete_socket(fd_index);
            close(fd);
        }
        return -1;
    }
    rx_buffer &b = rx[fd_index];
    if (b.fd != fd) {
        b.fd = fd;
        b.stream.fill = 0;
    }
    size_t limit = pkt_rx_limit < sizeof b.stream.data ? pkt_rx_limit : sizeof b.stream.data;
    ssize_t n;
    do {
        n = recv(fd, b.stream.data + b.stream.fill, limit - b.stream.fill, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0) {
        if (n < 0)
            KIV_LOG(KIV_LOG_DEBUG, "Error\n");
        else
            KIV_LOG(KIV_LOG_DEBUG, "Connection closed by kiv server\n");
        drop(fd_index, idx);
        return -1;
    }

    struct conn {
        int fd_index, idx, fd;
    } c{fd_index, idx, fd};
    auto handle = [](void *ctx, const uint8_t *pdu, size_t len) {
        const conn &k = *static_cast<const conn *>(ctx);
        pkt_handle_KIV(k.fd_index, k.idx, pdu, len);
        // The PDU may have closed this connection (a deregistration
        // response); what is left of its bytes goes with it.
        pkt_socket_lock lock;
        return pkt_fds[k.fd_index].fd == k.fd && rx[k.fd_index].fd == k.fd;
    };
    size_t too_long = 0;
    if (pkt_rx_cut(&b.stream, static_cast<size_t>(n), limit, handle, &c, &too_long) < 0) {
        pkt_stats_note_malformed();
        KIV_LOG(KIV_LOG_ERR, "PDU of %zu bytes on %s cannot be received; connection dropped\n",
                too_long, pkt_ifs[idx].ifname);
        drop(fd_index, idx);
        return -1;
    }
    return 0;
}
