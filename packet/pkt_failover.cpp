// Failover: heartbeats from a backup server of the interface's fabric move
// a registered interface to that server, where it registers again with a
// failover registration. Main thread only, classic mode only.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/orla_common.h"
#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"
#include "packet/pkt_stats.h"
#include "protocol/orla_kivp.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

// Counted backup heartbeats that make the switch, and heartbeats between
// two sends of the failover registration.
constexpr int PKT_FAILOVER_HB = 3;
// Re-sends are done while fewer than this many were done.
constexpr int PKT_FAILOVER_RESENDS = 5;
constexpr uint16_t PKT_FAILOVER_PAYLOAD = sizeof(kivp_failover_reg) - KIVP_HEADER_LEN;
static_assert(PKT_FAILOVER_PAYLOAD == 280);

// An interface activated while its server's VFID was still held back (the
// automatic enable comes at the first heartbeat heard) has no fabric yet,
// and without one no backup ever counts. It learns the fabric from its own
// server's heartbeats once the fabric lists hold that server.
void learn_fabric(pkt_iface &e, const kivp_heartbeat_info &hb, const net_addr &addr, const char *text)
{
    if (e.vfid != 0 || hb.vfid == 0 || hb.counter == 0 || strncmp(text, e.server_ip, sizeof e.server_ip) != 0)
        return;
    char *end = nullptr;
    unsigned long port = strtoul(e.server_port, &end, 10);
    if (end == e.server_port || port != hb.tcp_port)
        return;
    int fabric_idx = -1;
    uint32_t vfid = hb.vfid;
    if (!fabric_server_find(&addr, hb.tcp_port, &fabric_idx, &vfid))
        return;
    {
        // The listeners vet connecting servers by the interface's fabric.
        pkt_socket_lock lock;
        e.fabric_id = fabric_idx;
        e.vfid = vfid;
    }
    KIV_LOG(KIV_LOG_INFO, "Interface %.*s: server %s is of fabric %d, vfid %u\n",
            static_cast<int>(ORLA_IFNAME_LEN), e.ifname, text, fabric_idx, vfid);
}
}  // namespace

void pkt_handle_failover(int idx)
{
    pkt_iface &e = pkt_ifs[idx];
    uint16_t local_port = e.if_fd >= 0 ? net_get_local_port(e.if_fd, get_family()) : 0;
    if (local_port == 0) {
        KIV_LOG(KIV_LOG_ERR, "Can't get local port for fd %d\n", e.if_fd);
        // The connection is unusable: it leaves the poll table and the
        // entry together, so no later pass or re-send touches a closed (or
        // reused) descriptor, and the state process hears it is lost.
        if (e.if_fd >= 0)
            pkt_delete_fd(idx, idx, 0);
        return;
    }
    std::array<uint8_t, KIVP_PDU_BUF_LEN> buf {};
    kiv_create_header(KIVP_DEV_ATTR_REG, buf.data(), PKT_FAILOVER_PAYLOAD, 0,
                      static_cast<uint16_t>(e.xid));
    kiv_build_fail_reg_request(buf.data(), e.ifname, &e.iface_ip, local_port, entity_name,
                               static_cast<uint16_t>(pkt_conf.esi_interval));
    kiv_send_PDU(buf.data(), e.if_fd);
    ++e.xid;
    // The new server sends the ESIs from now on.
    pkt_restart_ESI_timer(&e);
}

void pkt_handle_heartbeat(const uint8_t *dgram, size_t len, int idx)
{
    if (idx < PKT_FIRST_IFACE || idx >= PKT_SLOTS)
        return;
    pkt_iface &e = pkt_ifs[idx];
    if (!e.registered || !classic_mode)
        return;
    if (e.failover_active) {
        ++e.hb_count;
        if (e.failover_retries >= PKT_FAILOVER_RESENDS) {
            KIV_LOG(KIV_LOG_ERR, "Unable to update port info for %s\n", e.ifname);
            e.failover_retries = 0;
            e.failover_active = 0;
            e.hb_count = 0;
            return;
        }
        if (e.hb_count < PKT_FAILOVER_HB)
            return;
        if (e.hb_count == PKT_FAILOVER_HB) {
            pkt_handle_failover(idx);
            e.hb_count = 0;
            ++e.failover_retries;
        }
    }

    kivp_heartbeat_info hb;
    if (kivp_decode_heartbeat(dgram, len, &hb) != 0)
        return;
    net_addr addr {};
    net_sns_ip_to_ip(hb.server_ip, &addr);
    char text[NET_IPV6_STR_LEN] = "";
    net_get_str_from_ip_n(&addr, text, sizeof text);
    learn_fabric(e, hb, addr, text);

    int fabric_idx = -1;
    // Only the heartbeat's own fabrics are searched: a server found under
    // another VFID could not take over anyway.
    uint32_t fabric_vfid = hb.vfid;
    bool candidate = false;
    if (hb.vfid != 0 && fabric_server_find(&addr, hb.tcp_port, &fabric_idx, &fabric_vfid)) {
        KIV_LOG(KIV_LOG_DEBUG, "new_fabric_id:%d\n", fabric_idx);
        KIV_LOG(KIV_LOG_DEBUG, "pkt_ifs[idxTcp].fabric_id %d\n", e.fabric_id);
        KIV_LOG(KIV_LOG_DEBUG, "pkt_ifs[idxTcp].server_ip %s\n", e.server_ip);
        // Only a server of the interface's own fabric can take over: a
        // server of another fabric does not serve the host's zoning.
        if (fabric_vfid == hb.vfid && hb.vfid == e.vfid) {
            KIV_LOG(KIV_LOG_DEBUG,
                    " We got HB from one of the backup server %s from same fabric %d and vfid %u\n",
                    text, fabric_idx, hb.vfid);
            candidate = true;
        }
    }
    if (!candidate || hb.counter == 0 || strncmp(text, e.server_ip, sizeof e.server_ip) == 0)
        return;
    ++e.hb_count;
    KIV_LOG(KIV_LOG_DEBUG,
            "HB: from new server: ip=%s, curr_server_ip=%s (idx=%d, ifname=%s), new vfid : %u, cur "
            "vfid %u\n",
            text, e.server_ip, idx, e.ifname, hb.vfid, fabric_vfid);
    if (e.hb_count != PKT_FAILOVER_HB)
        return;

    char name[ORLA_IFNAME_LEN + 1] = {};
    memcpy(name, e.ifname, ORLA_IFNAME_LEN);
    pkt_delete_fd(idx, idx, 0);
    char port[PKT_SERVER_PORT_LEN];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(hb.tcp_port));
    int fd = kiv_open_fd(name, text, port);
    if (fd < 0) {
        KIV_LOG(KIV_LOG_ERR, "Failed to create packet socket.\n");
        e.hb_count = 0;
        return;
    }
    if (pkt_add_iface(fd, name, text, port, idx, e.fabric_id, e.vfid) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Listener list full.\n");
        close(fd);
        return;
    }
    e.failover_active = 1;
    e.hb_count = 0;
    pkt_stats_note_failover();
    pkt_handle_failover(idx);
}
