/*
 * Keeps the latest heartbeat details for each server address and TCP port in heard_list, and
 * builds the ORLA_PKT_FACTS record from that list, server_list, the VFID drop table and pkt_ifs.
 * pkt_view_note_heartbeat decodes a heartbeat and updates or appends its entry. prune drops
 * entries whose server pkt_server_find no longer knows; it runs when the list is full and before
 * each build. pkt_view_answer takes the sequence number from the query, builds the facts into one
 * static buffer and sends them to the state process.
 */
#include "packet/pkt_view.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"
#include "packet/pkt_stats.h"
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"

namespace {

// One entry per server address and TCP port. backup_count is the number the heartbeat announced,
// while backups_kept is how many of those fit in backups, at most ORLA_VIEW_BACKUPS.
struct heard {
    net_addr addr;
    int port;
    uint32_t vfid;
    uint32_t interval_ms;
    uint16_t backup_count;
    uint16_t backups_kept;
    orla_view_backup backups[ORLA_VIEW_BACKUPS];
    int64_t last_ms;  // monotonic
};
// Bounded like the server list it follows.
std::vector<heard> heard_list;

int64_t now_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, tv_sec 5 and tv_nsec 250000000 give 5000 + 250 = 5250 ms.
    return int64_t {ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

heard *find_heard(const net_addr &addr, int port)
{
    for (heard &h : heard_list)
        if (h.port == port && net_is_same_addr(&h.addr, &addr))
            return &h;
    return nullptr;
}

// Drops what the server list has aged out.
void prune()
{
    std::erase_if(heard_list, [](const heard &h) {
        net_addr a = h.addr;
        return pkt_server_find(&a, h.port) == nullptr;
    });
}

}  // namespace

void pkt_view_reset() { heard_list.clear(); }

void pkt_view_note_heartbeat(const uint8_t *dgram, size_t len)
{
    kivp_heartbeat_info hb;
    if (kivp_decode_heartbeat(dgram, len, &hb) != 0)
        return;
    net_addr addr {};
    net_sns_ip_to_ip(hb.server_ip, &addr);
    heard *h = find_heard(addr, hb.tcp_port);
    if (!h) {
        // For a new server when the list is full, pruning is tried first. If every entry is still
        // on the server list, this heartbeat is not kept.
        if (heard_list.size() >= PKT_MAX_SERVERS)
            prune();
        if (heard_list.size() >= PKT_MAX_SERVERS)
            return;
        heard_list.push_back(heard {});
        h = &heard_list.back();
        h->addr = addr;
        h->port = hb.tcp_port;
    }
    h->vfid = hb.vfid;
    h->interval_ms = hb.interval_ms;
    h->backup_count = hb.backup_count;
    // The decoder checked that every backup record lies inside the datagram.
    h->backups_kept = std::min<uint16_t>(hb.backup_count, ORLA_VIEW_BACKUPS);
    // Clears backups left by an earlier heartbeat that named more of them than this one.
    memset(h->backups, 0, sizeof(h->backups));
    for (uint16_t i = 0; i < h->backups_kept; ++i) {
        // Backup records follow the fixed kivp_heartbeat header, each KIVP_BACKUP_RECORD_LEN bytes
        // long: 16 address bytes, then a big-endian port at offset 16. Record i = 2 starts at
        // sizeof(kivp_heartbeat) + 2 * KIVP_BACKUP_RECORD_LEN.
        const uint8_t *rec = dgram + sizeof(kivp_heartbeat) + i * KIVP_BACKUP_RECORD_LEN;
        memcpy(h->backups[i].addr, rec, sizeof(h->backups[i].addr));
        h->backups[i].tcp_port = load_be16(rec + 16);
    }
    h->last_ms = now_ms();
}

void pkt_view_build_facts(uint32_t seq, orla_pkt_facts *f)
{
    memset(f, 0, sizeof(*f));
    f->seq = seq;
    pkt_stats_snapshot(&f->counters);
    // Pruned before copying, so the facts carry no heard details for servers the list has dropped.
    prune();
    int64_t now = now_ms();
    // servers_total counts every server, capped at UINT16_MAX, while server_count stops at
    // ORLA_FACTS_SERVERS. The gap between them is the number of servers left out.
    f->servers_total = static_cast<uint16_t>(std::min<size_t>(server_list.size(), UINT16_MAX));
    for (const server_entry &s : server_list) {
        if (f->server_count >= ORLA_FACTS_SERVERS)
            break;
        orla_view_server &v = f->servers[f->server_count++];
        v.addr = s.addr;
        v.tcp_port = static_cast<uint16_t>(s.port);
        int fabric = -1;
        uint32_t vfid = 0;
        net_addr a = s.addr;
        v.fabric = fabric_server_find(&a, s.port, &fabric, &vfid) ? static_cast<int16_t>(fabric) : -1;
        // A server never heard keeps zeros in vfid, interval_ms, since_ms and backups, from the
        // memset above.
        if (const heard *h = find_heard(s.addr, s.port)) {
            v.vfid = h->vfid;
            v.interval_ms = h->interval_ms;
            // The elapsed time is clamped into 0 to UINT32_MAX ms, so the age fits the 32-bit
            // field.
            v.since_ms = static_cast<uint32_t>(std::clamp<int64_t>(now - h->last_ms, 0, UINT32_MAX));
            v.backup_count = h->backup_count;
            v.backups_kept = h->backups_kept;
            memcpy(v.backups, h->backups, sizeof(v.backups));
        }
    }
    // The loop is bounded by both the used count and the table size. Entries with vfid 0 or a
    // count of zero or less are skipped. held_total counts every valid entry, while held keeps
    // only the first ORLA_FACTS_HELD of them.
    for (int i = 0; i < vfid_drop_count_index && i < PKT_MAX_VFID_DROPS; ++i) {
        const vfid_drop &d = vfid_drop_table[static_cast<size_t>(i)];
        if (d.vfid == 0 || d.count <= 0)
            continue;
        ++f->held_total;
        if (f->held_count < ORLA_FACTS_HELD)
            f->held[f->held_count++] = {d.vfid, static_cast<uint32_t>(d.count)};
    }
    // Scans slots from PKT_FIRST_IFACE and skips any slot with an empty name.
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS && f->iface_count < ORLA_FACTS_IFACES; ++i) {
        const pkt_iface &e = pkt_ifs[i];
        if (!e.ifname[0])
            continue;
        orla_view_pkt_iface &v = f->ifaces[f->iface_count++];
        memcpy(v.ifname, e.ifname, sizeof(v.ifname));
        // Copies at most one byte less than the field and then terminates it, so v.server_ip is
        // always NUL-terminated even when e.server_ip fills its whole field.
        memcpy(v.server_ip, e.server_ip, std::min(sizeof(v.server_ip) - 1, sizeof(e.server_ip)));
        v.server_ip[sizeof(v.server_ip) - 1] = '\0';
        // The port text is copied into a buffer one byte longer than PKT_SERVER_PORT_LEN, so
        // strtoul always finds a terminator. Text with no leading digits gives 0.
        char port[PKT_SERVER_PORT_LEN + 1] = {};
        memcpy(port, e.server_port, PKT_SERVER_PORT_LEN);
        v.server_port = static_cast<uint16_t>(strtoul(port, nullptr, 10));
        v.registered = e.registered ? 1 : 0;
        v.connected = e.if_fd >= 0 ? 1 : 0;
        v.vfid = e.vfid;
        v.fabric = e.fabric_id;
        // Network and mask are copied only for IPv4 or IPv6. Any other family leaves them zero
        // from the memset.
        if (e.iface_network.family == AF_INET || e.iface_network.family == AF_INET6) {
            v.network = e.iface_network;
            v.mask = e.iface_mask;
        }
    }
}

int pkt_view_answer(const ctl_msg &query)
{
    uint32_t seq = 0;
    memcpy(&seq, query.data, sizeof(seq));
    // Large: keep it off the stack of the main loop.
    static orla_pkt_facts facts;
    pkt_view_build_facts(seq, &facts);
    // Sent with an empty interface name. The facts carry the query's sequence number in seq.
    return send_custom_data_msg_to_state(ORLA_PKT_FACTS, "", &facts, sizeof(facts));
}
