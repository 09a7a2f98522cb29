// The request senders: each turns one request of the state process into a
// PDU on the interface's connection to its server. xid goes up by one
// after every send, whatever the send returned, so the server can tell a
// resent request from the one before.
#include <array>
#include <cstring>

#include "core/orla_common.h"
#include "packet/orla_packet.h"
#include "protocol/orla_kivp.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

using pdu_buf = std::array<uint8_t, KIVP_PDU_BUF_LEN>;

int find_or_log(const char *ifname)
{
    int idx = pkt_find_iface(ifname);
    if (idx < 0)
        KIV_LOG(KIV_LOG_WARN, "Interface %s not found.\n", ifname ? ifname : "");
    return idx;
}

// The local TCP port of the interface's connection; 0 (logged) when it
// cannot be read, which also covers an interface without a connection.
uint16_t local_port_of(const pkt_iface &e)
{
    uint16_t port = e.if_fd >= 0 ? net_get_local_port(e.if_fd, get_family()) : 0;
    if (port == 0)
        KIV_LOG(KIV_LOG_ERR, "Can't get local port for fd %d\n", e.if_fd);
    return port;
}

void send_and_count(pkt_iface &e, pdu_buf &buf)
{
    kiv_send_PDU(buf.data(), e.if_fd);
    ++e.xid;
}

uint16_t wire_xid(const pkt_iface &e) { return static_cast<uint16_t>(e.xid); }

void build_dereg(pdu_buf &buf, const pkt_iface &e, uint16_t local_port, uint16_t xid)
{
    kiv_build_header(buf.data(), KIVP_DEV_DEREG, xid);
    kiv_build_dereg_request(buf.data(), e.ifname, e.port_nqn, &e.iface_ip, local_port, entity_name,
                            static_cast<uint16_t>(pkt_conf.esi_interval));
}
}  // namespace

int pkt_send_register_message(const char *ifname)
{
    int idx = find_or_log(ifname);
    if (idx < 0)
        return 1;
    pkt_iface &e = pkt_ifs[idx];
    uint16_t local_port = local_port_of(e);
    if (local_port == 0)
        return 1;

    // A host that has nothing registered anywhere clears whatever an
    // earlier life of the daemon left on the server before it registers.
    bool dereg_first = registred_iface_count == 0;
    pdu_buf dereg{};
    if (dereg_first) {
        ++e.dereg_outstanding;
        build_dereg(dereg, e, local_port, wire_xid(e));
    }
    e.reg_sent = 1;
    pdu_buf reg{};
    kiv_build_header(reg.data(), KIVP_DEV_ATTR_REG,
                     static_cast<uint16_t>(e.xid + (dereg_first ? 1 : 0)));
    kiv_build_reg_request(reg.data(), e.ifname, e.port_nqn, &e.iface_ip, local_port, entity_name,
                          static_cast<uint16_t>(pkt_conf.esi_interval));
    if (dereg_first)
        send_and_count(e, dereg);
    KIV_LOG(KIV_LOG_DEBUG, "Sending RHBA to %s via %s (node=%s, entity_name=%s...\n", e.server_ip,
            e.ifname, e.port_nqn, entity_name);
    send_and_count(e, reg);
    KIV_LOG(KIV_LOG_DEBUG, "Done. Local port: %u\n", static_cast<unsigned>(local_port));
    return 0;
}

int pkt_send_extend_register_message(const char *ifname)
{
    int idx = find_or_log(ifname);
    if (idx < 0)
        return 1;
    pkt_iface &e = pkt_ifs[idx];
    uint16_t local_port = local_port_of(e);
    if (local_port == 0)
        return 1;
    pdu_buf buf{};
    kiv_create_header(KIVP_DEV_ATTR_REG, buf.data(), sizeof(kivp_ext_reg) - KIVP_HEADER_LEN, 0,
                      wire_xid(e));
    kiv_build_ext_reg_request(buf.data(), e.ifname, e.port_nqn, &e.iface_ip, local_port,
                              entity_name);
    send_and_count(e, buf);
    KIV_LOG(KIV_LOG_DEBUG, "Done. Local port: %u\n", static_cast<unsigned>(local_port));
    return 0;
}

int pkt_send_SCN_reg_message(const char *ifname)
{
    int idx = find_or_log(ifname);
    if (idx < 0)
        return 1;
    pkt_iface &e = pkt_ifs[idx];
    // Registered again: the administrator's earlier disable no longer holds.
    pkt_del_iface_manual_disable_list(e.ifname);
    KIV_LOG(KIV_LOG_DEBUG, "Sending SCNReg to %s via %s...\n", e.server_ip, e.ifname);
    pdu_buf buf{};
    kiv_reg_SCN(buf.data(), wire_xid(e), e.port_nqn, KIVP_SCN_HOST_BITMAP, entity_name);
    send_and_count(e, buf);
    KIV_LOG(KIV_LOG_DEBUG, "Done.\n");
    return 0;
}

int pkt_send_query_message(const char *ifname, int verify)
{
    int idx = find_or_log(ifname);
    if (idx < 0)
        return 1;
    pkt_iface &e = pkt_ifs[idx];
    uint16_t local_port = local_port_of(e);
    if (local_port == 0)
        return 1;
    pdu_buf buf{};
    if (verify) {
        // Both brackets reach the state process before the query leaves.
        send_ctl_msg_to_state(ORLA_TARGET_ADD_START, e.ifname);
        e.esi_verify_pending = 1;
        // Its answer is told from a target list's by this alone: both may
        // be outstanding at once (an SCN's query).
        e.verify_xid = wire_xid(e);
        kiv_query_nvme(buf.data(), wire_xid(e), entity_name, &e.iface_ip, 1, local_port, 0);
        send_ctl_msg_to_state(ORLA_TARGET_ADD_STOP, e.ifname);
    } else {
        KIV_LOG(KIV_LOG_DEBUG, "Sending Query to %s via %s local_port :%d...\n", e.server_ip,
                e.ifname, local_port);
        kiv_query_nvme(buf.data(), wire_xid(e), entity_name, &e.iface_ip, 0, local_port, 0);
    }
    KIV_LOG(KIV_LOG_DEBUG, "KIV_send_PDU, pkt_ifs[idx].if_fd=%d\n", e.if_fd);
    send_and_count(e, buf);
    KIV_LOG(KIV_LOG_DEBUG, "Done.\n");
    return 0;
}

int pkt_send_dereg_pdu(int idx)
{
    pkt_iface &e = pkt_ifs[idx];
    uint16_t local_port = local_port_of(e);
    if (local_port == 0)
        return 1;
    pdu_buf buf{};
    build_dereg(buf, e, local_port, wire_xid(e));
    KIV_LOG(KIV_LOG_DEBUG, "KIV_send_PDU, pkt_ifs[idx].if_fd=%d\n", e.if_fd);
    send_and_count(e, buf);
    return 0;
}

int pkt_send_deactivate_message(const char *ifname)
{
    int idx = find_or_log(ifname);
    if (idx < 0)
        return 1;
    KIV_LOG(KIV_LOG_DEBUG, "Deactivating %s, fd=%d...\n", pkt_ifs[idx].ifname, pkt_ifs[idx].if_fd);
    return pkt_send_dereg_pdu(idx);
}

int pkt_send_deregister_message(const char *ifname)
{
    int idx = find_or_log(ifname);
    if (idx < 0)
        return 1;
    KIV_LOG(KIV_LOG_DEBUG, "Deactivating %s, fd=%d...\n", pkt_ifs[idx].ifname, pkt_ifs[idx].if_fd);
    if (pkt_send_dereg_pdu(idx) != 0)
        return 1;
    // Switched off on purpose: heartbeats must not bring it back.
    pkt_add_iface_manual_disable_list(pkt_ifs[idx].ifname);
    KIV_LOG(KIV_LOG_DEBUG, "Done.\n");
    return 0;
}
