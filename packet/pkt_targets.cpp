// Target lists: every entry of a query response becomes its own
// ORLA_TARGET_ADD record with one portal. A target the server lists with
// two portals arrives as two records of the same name; merging them is
// the state process's work.
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_target_msg.h"
#include "packet/orla_packet.h"
#include "protocol/orla_kivp.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";
}  // namespace

int pkt_add_target_field1(pkt_target *target, const uint8_t portal_address[16], uint16_t port)
{
    if (target->portal_count >= PKT_TARGET_MAX_PORTALS)
        return 1;
    pkt_portal &p = target->portals[target->portal_count];
    p = {};
    net_addr a{};
    net_sns_ip_to_ip(portal_address, &a);
    net_get_str_from_ip_n(&a, p.traddr, sizeof p.traddr);
    p.port = port;
    // An address without text gives no portal anyone could reach.
    if (p.traddr[0])
        ++target->portal_count;
    KIV_LOG(KIV_LOG_DEBUG, " Node ip :%s port num :%d  targetname :%s \n", p.traddr, port,
            target->name);
    return 0;
}

int send_target_to_state(int type, const pkt_target *target, const pkt_iface *entry)
{
    orla_target_add_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = static_cast<uint32_t>(type);
    memcpy(msg.ifname, entry->ifname, sizeof msg.ifname);
    memcpy(msg.target.name, target->name, sizeof msg.target.name);
    uint32_t count = target->portal_count < PKT_TARGET_MAX_PORTALS ? target->portal_count
                                                                     : PKT_TARGET_MAX_PORTALS;
    msg.target.portal_count = count;
    msg.target.io_queue_size = target->io_queue_size;
    for (uint32_t i = 0; i < count; ++i) {
        msg.portals[i].port = target->portals[i].port;
        memcpy(msg.portals[i].traddr, target->portals[i].traddr, sizeof target->portals[i].traddr);
    }
    return pkt_send_to_state(&msg, sizeof msg);
}

int pkt_parse_target1(const uint8_t *query_rsp_pdu, size_t len, int idx)
{
    kivp_query_rsp_info rsp;
    // The decoder walks every count against the response before it hands
    // out a single entry.
    if (kivp_decode_query_rsp(query_rsp_pdu, len, &rsp) != 0)
        return -1;
    if (rsp.status != 0)
        return 0;
    int reported = 0;
    kivp_target_info entry;
    while (kivp_target_next(&rsp.targets, &entry) == 1) {
        pkt_target t{};
        static_assert(sizeof t.name == sizeof entry.target_name);
        memcpy(t.name, entry.target_name, sizeof t.name);
        t.io_queue_size = entry.io_queue_size;
        KIV_LOG(KIV_LOG_DEBUG, "Target %s supported IO queue size :%d \n\n", t.name,
                static_cast<int>(t.io_queue_size));
        pkt_add_target_field1(&t, entry.portal_addr, entry.portal_port);
        send_target_to_state(ORLA_TARGET_ADD, &t, &pkt_ifs[idx]);
        ++reported;
    }
    return reported;
}
