// The server's keep-alives (ESI) and change notifications (SCN).
#include <array>
#include <cstring>

#include "core/orla_common.h"
#include "packet/orla_packet.h"
#include "packet/pkt_stats.h"
#include "protocol/orla_kivp.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

// Maps a poll slot index to its descriptor. An index outside 0 to PKT_POLL_SLOTS-1 gives -1 and
// never reads past pkt_fds, so a reply for a bad slot goes to fd -1.
int slot_fd(int fd_index)
{
    return fd_index >= 0 && fd_index < PKT_POLL_SLOTS ? pkt_fds[fd_index].fd : -1;
}
}  // namespace

// Removal outranks the other bits: a bitmap with both REMOVED and ADDED gives -1. ADDED or UPDATED
// alone gives 1, and any other bitmap gives 0, which means nothing to do.
int pkt_scn_action(uint32_t bitmap)
{
    if (bitmap & KIVP_SCN_OBJECT_REMOVED)
        return -1;
    if (bitmap & (KIVP_SCN_OBJECT_UPDATED | KIVP_SCN_OBJECT_ADDED))
        return 1;
    return 0;
}

int pkt_handle_ESI(const uint8_t *esi_pdu, size_t len, int fd_index, int idx)
{
    kivp_esi_info esi;
    if (kivp_decode_esi(esi_pdu, len, &esi) != 0) {
        KIV_LOG(KIV_LOG_WARN, "ESI of %zu bytes on %s refused: shorter than its fields\n", len,
                pkt_ifs[idx].ifname);
        pkt_stats_note_malformed();
        return -1;
    }
    // Restarted only once the PDU has decoded, so a refused ESI leaves the timer as it was.
    pkt_restart_ESI_timer(&pkt_ifs[idx]);
    // Answered on the connection it came in on.
    if (kiv_send_ESI_resp(esi_pdu, len, slot_fd(fd_index)) > 0)
        pkt_stats_note_esi_answered();
    return 0;
}

int pkt_handle_KIV_SCN(const uint8_t *scn_pdu, size_t len, int fd_index, int idx)
{
    pkt_iface &e = pkt_ifs[idx];
    kivp_scn_info scn;
    if (kivp_decode_scn(scn_pdu, len, &scn) != 0) {
        KIV_LOG(KIV_LOG_WARN, "SCN of %zu bytes on %s refused: shorter than its fields\n", len,
                e.ifname);
        pkt_stats_note_malformed();
        return -1;
    }
    pkt_stats_note_scn();
    KIV_LOG(KIV_LOG_DEBUG, "SCN: scn_node_name=%s, ifname=%s bitmap : 0x%x \n", scn.node_name,
            e.ifname, scn.bitmap);
    // The server sends every port's notifications on every connection;
    // only this port's own concern it.
    if (strncmp(scn.node_name, e.port_nqn, sizeof e.port_nqn) != 0) {
        KIV_LOG(KIV_LOG_DEBUG, "This SCN not related to this host . Hence droping it.\n");
        return 0;
    }
    // Acknowledged only after the node name has matched, so SCNs for other ports get no response
    // on this connection.
    kiv_send_SCN_resp(scn_pdu, len, slot_fd(fd_index));

    int action = pkt_scn_action(scn.bitmap);
    KIV_LOG(KIV_LOG_DEBUG, "SCN: scn_node_name=%s, ifname=%s  dd_id :%d \n", scn.node_name,
            e.ifname, static_cast<int>(scn.dd_id));
    if (action == 1)
        KIV_LOG(KIV_LOG_DEBUG, "SCN action object added  ifname :%s action :%d \n", e.ifname,
                action);
    else if (action == -1)
        KIV_LOG(KIV_LOG_DEBUG, "SCN action object Deleted  ifname :%s action :%d \n", e.ifname,
                action);
    if (action == 0)
        return 0;

    // The START bracket goes to the state process before the registered and query_pending checks,
    // so it is sent on every removal for this port, even when no query follows.
    if (action == -1)
        send_ctl_msg_to_state(ORLA_TARGET_ADD_START, e.ifname);
    if (!e.registered)
        return 0;
    if (e.query_pending) {
        // One query answers a whole burst of notifications.
        KIV_LOG(KIV_LOG_DEBUG, "Query was already sent.\n");
        return 0;
    }
    // While this stays set, later SCNs for this interface return at the check above without
    // sending anything.
    e.query_pending = 1;
    uint16_t local_port = e.if_fd >= 0 ? net_get_local_port(e.if_fd, get_family()) : 0;
    if (local_port == 0) {
        KIV_LOG(KIV_LOG_ERR, "Can't get local port for fd %d\n", e.if_fd);
        return 0;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Local_port :%d \n", local_port);
    // A removal sends the target query straight to the server with the current xid and then moves
    // xid on by one. An addition or update only tells the state process, through
    // ORLA_SCN_RECEIVED, and sends no PDU from here.
    if (action == -1) {
        std::array<uint8_t, KIVP_PDU_BUF_LEN> buf{};
        kiv_query_nvme(buf.data(), static_cast<uint16_t>(e.xid), entity_name, &e.iface_ip, 0,
                       local_port, 0);
        kiv_send_PDU(buf.data(), e.if_fd);
        ++e.xid;
    } else {
        send_ctl_msg_to_state(ORLA_SCN_RECEIVED, e.ifname);
    }
    KIV_LOG(KIV_LOG_DEBUG, "Send query about targets changes\n");
    return 0;
}
