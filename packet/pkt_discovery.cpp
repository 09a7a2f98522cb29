// Name-server discovery: heartbeats fill the server list and the
// fabric-wise lists, reach the interfaces of the subnet they came from,
// enable interfaces in automatic registration mode, and give an interface
// its server when the state process asks for it.
#include "packet/pkt_discovery.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/orla_admin.h"
#include "core/orla_common.h"
#include "core/orla_msg.h"
#include "packet/orla_packet.h"
#include "packet/pkt_stats.h"
#include "packet/pkt_view.h"
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"

// Every server heard in a valid heartbeat, in the order first heard, each with its expiry and the
// time of its latest heartbeat, whatever its VFID.
std::vector<server_entry> server_list;
// Only the first fabric_count records are in use; a record whose servers have all expired stays
// counted and is reused by the next VFID that needs a record.
std::array<fabric_entry, PKT_MAX_FABRICS> fabric_list;
int fabric_count = 0;
// Records of VFIDs not yet in the fabric list, each counting its heartbeats; only the first
// vfid_drop_count_index records have ever been used, and a cleared record has VFID 0.
std::array<vfid_drop, PKT_MAX_VFID_DROPS> vfid_drop_table;
int vfid_drop_count_index = 0;
// Counts servers added to server_list that have not yet been placed in a fabric list;
// add_server_list does nothing while it is zero or below, and each placement, expiry or eviction
// of an unplaced server lowers it again.
int upd_flag = 0;

namespace {
constexpr char kiv_unit[] = "orla_packet";

time_t system_clock_now() { return time(nullptr); }

// Three heartbeat intervals, the interval read as milliseconds (held to
// its sane range) and cut to whole seconds.
int64_t expiry_from(uint32_t hb_interval_ms)
{
    // The interval is clamped before the division, so its sub-second part is simply dropped: an
    // interval of 2500 ms, if it lies within the range, gives 3 * 2 = 6 seconds rather than 7.5.
    uint32_t ms = std::clamp(hb_interval_ms, PKT_HB_INTERVAL_MIN_MS, PKT_HB_INTERVAL_MAX_MS);
    return static_cast<int64_t>(pkt_discovery_clock()) + 3 * int64_t {ms / 1000};
}

// Expiry times are whole seconds and never lie in the second they are set
// in, so one ageing pass per second of the clock finds everything.
int64_t last_aged = -1;

// The entry of a full list to give up: the one whose latest heartbeat is
// the oldest. A server that keeps beating is never the one, however many
// invented servers were heard once.
std::vector<server_entry>::iterator oldest_heard(std::vector<server_entry> &list)
{
    // Ties go to the first entry in list order; the list must not be empty, which the callers
    // ensure by calling this only when the list is full.
    return std::min_element(list.begin(), list.end(),
                            [](const server_entry &a, const server_entry &b) {
                                return a.heard < b.heard;
                            });
}

const char *addr_text(const net_addr *a, char (&buf)[NET_IPV6_STR_LEN])
{
    // Cleared first, so a failed conversion logs an empty text rather than whatever the stack
    // held.
    buf[0] = '\0';
    net_get_str_from_ip_n(a, buf, sizeof(buf));
    return buf;
}

bool same_server(const server_entry &e, const net_addr *addr, int port)
{
    return e.port == port && net_is_same_addr(&e.addr, addr);
}

// Says once that a table is full, then stays quiet until it has room
// again: a flood must not become a flood of log lines as well.
struct full_notice {
    bool said = false;
    void full(const char *what, const char *then = "further entries are refused")
    {
        // Only the first report after a full state reaches the warning level; repeats drop to
        // debug until room() re-arms the notice.
        if (!said)
            KIV_LOG(KIV_LOG_WARN, "%s is full; %s\n", what, then);
        else
            KIV_LOG(KIV_LOG_DEBUG, "%s is full; %s\n", what, then);
        said = true;
    }
    void room() { said = false; }
};
full_notice server_list_notice;
full_notice fabric_list_notice;
full_notice vfid_table_notice;

// A free drop record for a new VFID: a cleared one, an unused one, or the
// one heard longest ago once it has been silent for a while. -1 when every
// record holds a VFID heard recently.
int free_drop_record(int64_t now)
{
    // Reuse comes in a fixed order: a cleared record first, then one never used, and only then the
    // stalest, so no live count is lost while any room remains.
    for (int i = 0; i < vfid_drop_count_index; ++i)
        if (vfid_drop_table[i].vfid == 0)
            return i;
    if (vfid_drop_count_index < PKT_MAX_VFID_DROPS)
        return vfid_drop_count_index++;
    int oldest = 0;
    for (int i = 1; i < PKT_MAX_VFID_DROPS; ++i)
        if (vfid_drop_table[i].last_seen < vfid_drop_table[oldest].last_seen)
            oldest = i;
    // A record heard within PKT_VFID_DROP_STALE_S seconds is kept, so a flood of new VFIDs cannot
    // reset the count of one that keeps beating.
    if (now - vfid_drop_table[oldest].last_seen >= PKT_VFID_DROP_STALE_S)
        return oldest;
    return -1;
}

void forget_drop_record(uint32_t vfid)
{
    // Every record holding the VFID is cleared, not only the first, and each one cleared re-arms
    // the table's full notice.
    for (int i = 0; i < vfid_drop_count_index; ++i)
        if (vfid_drop_table[i].vfid == vfid) {
            vfid_drop_table[i] = vfid_drop {};
            vfid_table_notice.room();
        }
}

// Writes one ORLA_IFACE_ENABLE record for the interface to the supervisor,
// as kivadm would. Sent from a privileged port: the supervisor obeys no
// other.
void request_activation(int idx)
{
    pkt_iface &e = pkt_ifs[idx];
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = ORLA_IFACE_ENABLE;
    std::string_view name = orla_get_ifname(e.ifname);
    orla_set_ifname(msg.ifname, name);
    msg.data_len = static_cast<uint16_t>(name.size());
    // Marked before the send, so the subnet's next heartbeat does not queue a second request while
    // this one is on its way.
    e.reg_sent = 1;
    if (orla_admin_send_record(msg) != 0) {
        // Nothing was sent: the next heartbeat from the subnet tries again.
        e.reg_sent = 0;
        KIV_LOG(KIV_LOG_ERR, "Can't send the enable request for %.*s: %s\n",
                static_cast<int>(name.size()), name.data(), strerror(errno));
        return;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Enable request sent for %.*s\n", static_cast<int>(name.size()),
            name.data());
}

void refresh_iface_addresses(pkt_iface &e)
{
    // The listeners match connections to interfaces by these addresses.
    pkt_socket_lock lock;
    // The stored name may fill all ORLA_IFNAME_LEN bytes without a terminator, hence the extra
    // zeroed byte before it is handed to the lookups.
    char name[ORLA_IFNAME_LEN + 1] = {};
    memcpy(name, e.ifname, ORLA_IFNAME_LEN);
    int family = get_family();
    // Cleared first, so a lookup that fails leaves a zero family instead of the previous address.
    e.iface_mask = {};
    e.iface_ip = {};
    e.iface_network = {};
    net_get_mask_by_ifname(&e.iface_mask, name, family);
    net_get_ip_by_ifname(&e.iface_ip, name, family);
    net_apply_mask(&e.iface_network, &e.iface_ip, &e.iface_mask);
    // The marker makes in_iface_network refuse the interface until a later refresh finds both an
    // address and a mask.
    if (e.iface_network.family == 0)
        e.iface_network.family = PKT_NETWORK_UNKNOWN;
}

bool in_iface_network(const pkt_iface &e, const net_addr *src)
{
    return e.ifname[0] != '\0' && e.iface_network.family != PKT_NETWORK_UNKNOWN &&
           net_is_same_network1(&e.iface_network, src, &e.iface_mask);
}

// The first server on the interface's subnet whose address is not `skip`
// (null: any), from position `from` of the list on. -1 when none.
int server_on_subnet(const net_addr *ip, const net_addr *mask, const net_addr *skip, size_t from)
{
    // Scanning resumes at `from`, so a caller can step through every match by passing the previous
    // index plus one.
    for (size_t i = from; i < server_list.size(); ++i) {
        const server_entry &s = server_list[i];
        if (skip && net_is_same_addr(&s.addr, skip))
            continue;
        if (net_is_same_network(&s.addr, ip, mask))
            return static_cast<int>(i);
    }
    return -1;
}

void server_texts(const server_entry &s, char *ip_out, char *port_out)
{
    ip_out[0] = '\0';
    net_get_str_from_ip_n(&s.addr, ip_out, PKT_SERVER_IP_LEN);
    // The mask keeps the text within five digits whatever value the port field holds.
    snprintf(port_out, PKT_SERVER_PORT_LEN, "%u", static_cast<unsigned>(s.port) & 0xFFFFu);
}
}  // namespace

// Every expiry, heard time and hold-back time in this file is read through this pointer, so
// pointing it at another function moves them all together; connect deadlines use the steady clock
// instead.
time_t (*pkt_discovery_clock)() = system_clock_now;

void pkt_discovery_init()
{
    // Taken because the listeners read the same lists under this lock.
    pkt_socket_lock lock;
    server_list.clear();
    for (auto &f : fabric_list)
        f = fabric_entry {};
    fabric_count = 0;
    vfid_drop_table.fill(vfid_drop {});
    vfid_drop_count_index = 0;
    upd_flag = 0;
    // Reset to -1 so the first heartbeat after a reset always runs an ageing pass.
    last_aged = -1;
    server_list_notice.room();
    fabric_list_notice.room();
    vfid_table_notice.room();
}

server_entry *pkt_server_find(const net_addr *addr, int port)
{
    for (auto &s : server_list)
        if (same_server(s, addr, port))
            return &s;
    return nullptr;
}

// With *fabric_idx in range, only that fabric is searched, and a nonzero *vfid must match it,
// while a zero *vfid is filled in from it. Otherwise every fabric is scanned: a zero *vfid takes
// the first fabric holding the server and fills in both outputs, while a given *vfid searches each
// fabric carrying it. In that second case *fabric_idx is left at the last such fabric even when
// nothing is found.
server_entry *fabric_server_find(const net_addr *addr, int port, int *fabric_idx, uint32_t *vfid)
{
    auto search = [&](fabric_entry &f) -> server_entry * {
        for (auto &s : f.servers)
            if (same_server(s, addr, port))
                return &s;
        return nullptr;
    };
    if (*fabric_idx >= 0 && *fabric_idx < fabric_count) {
        fabric_entry &f = fabric_list[*fabric_idx];
        if (*vfid != 0 && *vfid != f.vfid)
            return nullptr;
        if (*vfid == 0)
            *vfid = f.vfid;
        return search(f);
    }
    for (int i = 0; i < fabric_count; ++i) {
        fabric_entry &f = fabric_list[i];
        if (*vfid == 0) {
            if (server_entry *s = search(f)) {
                *fabric_idx = i;
                *vfid = f.vfid;
                return s;
            }
        } else if (f.vfid == *vfid) {
            *fabric_idx = i;
            if (server_entry *s = search(f))
                return s;
        }
    }
    return nullptr;
}

int is_new_vfid(uint32_t vfid)
{
    // A VFID already in the fabric list answers 0. An untracked new one starts a count at 1, and a
    // tracked one counts on, its count saturating at INT32_MAX. The result is that count.
    bool known = false;
    for (int i = 0; i < fabric_count && !known; ++i)
        known = fabric_list[i].vfid == vfid;
    vfid_drop *rec = nullptr;
    for (int i = 0; i < vfid_drop_count_index && !rec; ++i)
        if (vfid_drop_table[i].vfid == vfid)
            rec = &vfid_drop_table[i];
    int64_t now = pkt_discovery_clock();
    if (known) {
        // Once the VFID has a fabric, its hold-back record is cleared.
        if (rec)
            forget_drop_record(vfid);
        return 0;
    }
    if (rec) {
        if (rec->count < INT32_MAX)
            ++rec->count;
        rec->last_seen = now;
        return rec->count;
    }
    int slot = free_drop_record(now);
    if (slot < 0) {
        // Not tracked, so not counted: its servers stay held back until a
        // record frees up.
        vfid_table_notice.full("The table of new VFIDs");
        return 1;
    }
    vfid_drop_table[slot] = vfid_drop {vfid, 1, now};
    return 1;
}

int add_server_list(int port, int *fabric_idx, uint32_t hb_interval, uint32_t vfid, net_addr addr)
{
    // Heartbeats counted 1 up to PKT_VFID_HOLD_BACK for a new VFID are dropped, so a VFID enters
    // the fabric list only from its next heartbeat on, and only once the server list has unplaced
    // servers.
    int drop = is_new_vfid(vfid);
    if (drop >= 1 && drop <= PKT_VFID_HOLD_BACK) {
        KIV_LOG(KIV_LOG_DEBUG, " Dropped packet no : %d for new vfid %u \n", drop, vfid);
        pkt_stats_note_held_back();
        return 0;
    }
    if (upd_flag <= 0)
        return 0;
    KIV_LOG(KIV_LOG_DEBUG, " upd flag = %d  for vfid %u, fabric_count = %d\n", upd_flag, vfid,
            fabric_count);
    int chosen = -1;
    bool updated = false;
    // A fabric already carrying the VFID comes first, then the first record left with no servers,
    // and only then a new record at the end.
    for (int i = 0; i < fabric_count && chosen < 0; ++i)
        if (fabric_list[i].vfid == vfid) {
            chosen = i;
            updated = true;
        }
    for (int i = 0; i < fabric_count && chosen < 0; ++i)
        if (fabric_list[i].server_count == 0)
            chosen = i;
    if (chosen < 0) {
        if (fabric_count >= PKT_MAX_FABRICS) {
            char text[NET_IPV6_STR_LEN];
            fabric_list_notice.full("The fabric list");
            KIV_LOG(KIV_LOG_DEBUG, "Server %s port %d of vfid %u not placed in a fabric\n",
                    addr_text(&addr, text), port, vfid);
            return 0;
        }
        chosen = fabric_count++;
    }
    fabric_entry &f = fabric_list[chosen];
    if (!updated) {
        // A record whose servers all expired gives up its old VFID here.
        f.vfid = vfid;
        f.servers.clear();
        f.server_count = 0;
        // The VFID is known from now on: its hold-back record is free for
        // the next new one at once, not only at its next heartbeat.
        forget_drop_record(vfid);
    }
    // A record's number is always its own index, so it is rewritten on each placement.
    f.fabric_number = chosen;
    *fabric_idx = chosen;
    if (!updated)
        print_fabricwise_server_list();

    char text[NET_IPV6_STR_LEN];
    int idx = chosen;
    uint32_t v = vfid;
    // The lookup works on copies, so the chosen index and the VFID stay as they were for the lines
    // below even if the search rewrites its inputs.
    if (fabric_server_find(&addr, port, &idx, &v)) {
        KIV_LOG(KIV_LOG_DEBUG, " We got the IP %s for vfid %u and fabric id %d\n",
                addr_text(&addr, text), vfid, chosen);
        return 0;
    }
    // A full fabric evicts the server whose latest heartbeat is oldest; server_count is kept equal
    // to the vector's size.
    if (f.servers.size() >= PKT_MAX_SERVERS) {
        fabric_list_notice.full("A fabric's server list", "the server heard longest ago gives way");
        f.servers.erase(oldest_heard(f.servers));
        --f.server_count;
    }
    f.servers.push_back(
        server_entry {addr, port, expiry_from(hb_interval), pkt_discovery_clock()});
    ++f.server_count;
    KIV_LOG(KIV_LOG_DEBUG, "%s : Primary server : ip %s port %d  to fabric id %d, vfid %u \n",
            updated ? "Updated" : "Added", addr_text(&addr, text), port, chosen, vfid);
    // One unplaced server has now been placed, so the pending count drops by one.
    if (upd_flag > 0)
        --upd_flag;
    print_fabricwise_server_list();
    return 1;
}

void pkt_server_update_ages()
{
    int64_t now = pkt_discovery_clock();
    // An expiry equal to now already counts as expired. A server that leaves without ever being
    // placed in a fabric also leaves the pending count.
    auto expired = [&](const server_entry &s) {
        if (s.expiry > now)
            return false;
        int idx = -1;
        uint32_t vfid = 0;
        if (!fabric_server_find(&s.addr, s.port, &idx, &vfid) && upd_flag > 0)
            --upd_flag;
        char text[NET_IPV6_STR_LEN];
        KIV_LOG(KIV_LOG_DEBUG, "Delete ip %s port %d from Server discover list: max age reached\n",
                addr_text(&s.addr, text), s.port);
        return true;
    };
    size_t before = server_list.size();
    server_list.erase(std::remove_if(server_list.begin(), server_list.end(), expired),
                      server_list.end());
    if (server_list.size() < before)
        server_list_notice.room();
}

void fabric_server_update_ages(const net_addr *addr, int port, uint32_t hb_interval, int fabric_idx,
                               uint32_t vfid)
{
    if (server_entry *s = fabric_server_find(addr, port, &fabric_idx, &vfid)) {
        s->expiry = expiry_from(hb_interval);
        s->heard = pkt_discovery_clock();
    }
    int64_t now = pkt_discovery_clock();
    // The fabric lists are aged at most once per clock second; since expiries are whole seconds, a
    // skipped call misses nothing that a later call in the same second would have found.
    if (now == last_aged)
        return;
    last_aged = now;
    for (int i = 0; i < fabric_count; ++i) {
        fabric_entry &f = fabric_list[i];
        auto expired = [&](const server_entry &s) {
            if (s.expiry > now)
                return false;
            char text[NET_IPV6_STR_LEN];
            KIV_LOG(KIV_LOG_DEBUG,
                    "Delete ip %s port %d from Server discover list (fab id %d): max age reached\n",
                    addr_text(&s.addr, text), s.port, i);
            return true;
        };
        size_t before = f.servers.size();
        f.servers.erase(std::remove_if(f.servers.begin(), f.servers.end(), expired),
                        f.servers.end());
        // Recomputed from the vector after the removals, so the count cannot drift from the list.
        f.server_count = static_cast<int32_t>(f.servers.size());
        if (f.servers.size() < before)
            fabric_list_notice.room();
    }
}

void print_fabricwise_server_list()
{
    // Returns early so that no work is spent walking the lists when debug lines would be discarded
    // anyway.
    if (log_level < KIV_LOG_DEBUG)
        return;
    if (fabric_count == 0) {
        KIV_LOG(KIV_LOG_DEBUG, " Fabric server list is empty\n");
        return;
    }
    for (int i = 0; i < fabric_count; ++i) {
        const fabric_entry &f = fabric_list[i];
        KIV_LOG(KIV_LOG_DEBUG,
                "\n :::: Fabric count : %d :: fabric number : %d [index %d] :: server Count : %d :: "
                "VFID : 0x%x.\n",
                fabric_count, f.fabric_number, i + 1, f.server_count, f.vfid);
        for (const auto &s : f.servers) {
            char text[NET_IPV6_STR_LEN];
            // The column labelled Age is the absolute expiry time in seconds, cut to unsigned, not
            // a remaining time.
            KIV_LOG(KIV_LOG_DEBUG, " IP :: %s | Port :: %d | Age :: %u \n", addr_text(&s.addr, text),
                    s.port, static_cast<unsigned>(s.expiry));
        }
    }
}

int pkt_server_add(const uint8_t *dgram, size_t len)
{
    // The function ID is read big-endian at its offset before full decoding, so a non-heartbeat
    // datagram costs only a length check and one load.
    if (len < KIVP_HEADER_LEN ||
        load_be16(dgram + offsetof(kivp_header, function_id)) != KIVP_HEARTBEAT) {
        KIV_LOG(KIV_LOG_DEBUG, "pkt_server_add: its not a HB\n");
        return -1;
    }
    kivp_heartbeat_info hb;
    if (kivp_decode_heartbeat(dgram, len, &hb) != 0) {
        KIV_LOG(KIV_LOG_DEBUG, "Heartbeat of %zu bytes refused: shorter than its fields\n", len);
        return -1;
    }
    // A heartbeat with a zero counter is refused outright, before it can touch any list.
    if (hb.counter == 0)
        return -1;
    net_addr addr {};
    net_sns_ip_to_ip(hb.server_ip, &addr);
    int port = hb.tcp_port;
    char text[NET_IPV6_STR_LEN];
    bool known = pkt_server_find(&addr, port) != nullptr;
    if (!known) {
        // Ageing otherwise runs only for accepted heartbeats: a list full
        // of servers gone silent would never make room again.
        if (server_list.size() >= PKT_MAX_SERVERS)
            pkt_server_update_ages();
        if (server_list.size() >= PKT_MAX_SERVERS) {
            server_list_notice.full("The server list", "the server heard longest ago gives way");
            auto gone = oldest_heard(server_list);
            int idx = -1;
            uint32_t vfid = 0;
            // If the evicted server was never placed in a fabric, it is also taken out of the
            // pending count, keeping that count equal to the unplaced servers.
            if (!fabric_server_find(&gone->addr, gone->port, &idx, &vfid) && upd_flag > 0)
                --upd_flag;
            server_list.erase(gone);
        }
        // The new server is counted as pending before add_server_list runs, so that this very
        // heartbeat can place it in a fabric.
        ++upd_flag;
    }
    int fabric_idx = -1;
    // A zero VFID only gets logged: such a server enters the server list but no fabric list.
    if (hb.vfid == 0) {
        KIV_LOG(KIV_LOG_DEBUG,
                " (%p) bytes p(%p) : 0x%x : 0x%x : 0x%x : 0x%x : 0x%x : 0x%x : 0x%x : 0x%x: \n",
                static_cast<const void *>(dgram), static_cast<const void *>(hb.vendor_attr),
                hb.vendor_attr[0], hb.vendor_attr[1], hb.vendor_attr[2], hb.vendor_attr[3],
                hb.vendor_attr[4], hb.vendor_attr[5], hb.vendor_attr[6], hb.vendor_attr[7]);
        KIV_LOG(KIV_LOG_DEBUG, " Fabric ID is 0  for ip %s\n", addr_text(&addr, text));
    } else {
        add_server_list(port, &fabric_idx, hb.interval_ms, hb.vfid, addr);
        KIV_LOG(KIV_LOG_DEBUG, " Servers added/updated to the server list of fabric id %u\n",
                hb.vfid);
        if (hb.backup_count == 0)
            KIV_LOG(KIV_LOG_DEBUG, " backup server count is 0 for ip %s and vfid %u\n",
                    addr_text(&addr, text), hb.vfid);
    }
    if (!known) {
        KIV_LOG(KIV_LOG_DEBUG, "Add server ip %s port %d to Server discover list\n",
                addr_text(&addr, text), port);
        // Entered with zero times, which are overwritten just below through a fresh lookup,
        // because the push may have moved every entry.
        server_list.push_back(server_entry {addr, port, 0, 0});
    }
    server_entry *listed = pkt_server_find(&addr, port);
    listed->expiry = expiry_from(hb.interval_ms);
    listed->heard = pkt_discovery_clock();
    // Ageing runs after this heartbeat's own refresh, so the sender is never the one aged out by
    // its own heartbeat.
    pkt_server_update_ages();
    fabric_server_update_ages(&addr, port, hb.interval_ms, fabric_idx, hb.vfid);
    pkt_view_note_heartbeat(dgram, len);
    // 0 means accepted, which lets callers go on to activation and per-interface handling; -1
    // means refused.
    return 0;
}

int pkt_handle_KIV_UDP_data()
{
    uint8_t buf[KIVP_HEARTBEAT_MAX];
    net_addr from {};
    uint16_t from_port = 0;
    // The receive buffer is bounded by KIVP_HEARTBEAT_MAX, and a receive error ends the call
    // before any list is touched.
    int n = net_socket_recvfrom(heartbeat_socket, get_family(), &from, &from_port, buf,
                                static_cast<int>(sizeof(buf)));
    if (n < 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to read from socket\n");
        return -1;
    }
    auto len = static_cast<size_t>(n);
    // Only interfaces that are named and not yet registered are refreshed, since those are the
    // ones an activation may be requested for.
    if (pkt_conf.auto_reg_mode) {
        // Addresses may have come up since start-up.
        for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
            if (pkt_ifs[i].ifname[0] != '\0' && !pkt_ifs[i].registered)
                refresh_iface_addresses(pkt_ifs[i]);
    }
    int result;
    {
        // The listeners read the fabric lists to vet a connecting server.
        pkt_socket_lock lock;
        result = pkt_server_add(buf, len);
    }
    pkt_stats_note_heartbeat(result != 0);
    // Every interface on the sender's subnet gets the datagram: a registered one handles it, while
    // an unregistered one in automatic mode, not yet asked for and not disabled by hand, gets an
    // enable request, but only for an accepted heartbeat.
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i) {
        pkt_iface &e = pkt_ifs[i];
        if (!in_iface_network(e, &from))
            continue;
        if (e.registered)
            pkt_handle_KIV(0, i, buf, len);
        else if (pkt_conf.auto_reg_mode && !e.reg_sent && !e.manually_disabled && result == 0)
            request_activation(i);
    }
    return 0;
}

int get_fabric_id(const char *ifname, const char *server_ip, const char *server_port, int *fabric_id,
                  uint32_t *vfid)
{
    *fabric_id = -1;
    *vfid = 0;
    net_addr addr {};
    net_get_ip_from_str(&addr, server_ip);
    char *end = nullptr;
    unsigned long port = strtoul(server_port, &end, 10);
    // An empty or non-numeric port, or one above 65535, is refused before the lookup; the outputs
    // then keep the preset values -1 and 0.
    if (end == server_port || port > 0xFFFF)
        return 1;
    int idx = -1;
    uint32_t v = 0;
    if (!fabric_server_find(&addr, static_cast<int>(port), &idx, &v))
        return 1;
    *fabric_id = idx;
    *vfid = v;
    KIV_LOG(KIV_LOG_DEBUG, "Got fab id %d, vfid %u for ip %s port %s and interface %s\n", idx, v,
            server_ip, server_port, ifname);
    return 0;
}

int pkt_discover_kiv_service(const char *ifname, char *server_ip_out, char *server_port_out)
{
    net_addr mask {};
    net_addr ip {};
    net_get_mask_by_ifname(&mask, ifname, get_family());
    net_get_ip_by_ifname(&ip, ifname, get_family());
    // An interface without an address or mask cannot be matched to any subnet, so the call gives
    // up with 1.
    if (ip.family == 0 || mask.family == 0)
        return 1;
    // The first server of the subnet in list order wins; try_next goes on from there for the later
    // ones.
    int i = server_on_subnet(&ip, &mask, nullptr, 0);
    if (i < 0)
        return 1;
    server_texts(server_list[static_cast<size_t>(i)], server_ip_out, server_port_out);
    KIV_LOG(KIV_LOG_DEBUG, "Select ip %s port %d from Server discover list: for interface %s\n",
            server_ip_out, server_list[static_cast<size_t>(i)].port, ifname);
    return 0;
}

namespace {
// A discovery waiting for its connect. The loop polls the socket beside its
// table: a server heard at an address where nobody answers costs the loop
// nothing, however many such servers were invented.
struct pending_connect {
    // An empty name marks the slot as free; fd is -1 whenever no connect is pending.
    char ifname[ORLA_IFNAME_LEN + 1] = {};
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    char ip[PKT_SERVER_IP_LEN] = {};
    char port[PKT_SERVER_PORT_LEN] = {};
    // Servers of the subnet tried already, so each is tried once.
    std::vector<server_entry> tried;
};
// At most PKT_MAX_IFACES discoveries can wait at once; pkt_discover_iface returns 1 when every
// slot is taken.
std::array<pending_connect, PKT_MAX_IFACES> connects;

void forget_connect(pending_connect &c)
{
    // The pending socket is closed and the record returned to its free state in one step.
    if (c.fd >= 0)
        close(c.fd);
    c = pending_connect {};
}

bool was_tried(const pending_connect &c, const server_entry &s)
{
    // Servers are matched by address and port, so the same address on another port counts as a
    // different server to try.
    return std::any_of(c.tried.begin(), c.tried.end(),
                       [&](const server_entry &t) { return same_server(t, &s.addr, s.port); });
}

// The interface's connection is there: it enters the table, and the state
// process hears that it is connected and discovered.
void connected(pending_connect &c, int fd)
{
    int fabric_id = -1;
    uint32_t vfid = 0;
    // A failed lookup is only logged, and the interface is still added, with fabric -1 and VFID 0.
    if (get_fabric_id(c.ifname, c.ip, c.port, &fabric_id, &vfid) != 0)
        KIV_LOG(KIV_LOG_ERR, "No fabric id found from fabricwise server list. \n");
    char name[ORLA_IFNAME_LEN + 1];
    // The texts are copied out because forget_connect wipes the record; fd is set to -1 first so
    // that the wipe does not close the socket being handed on.
    memcpy(name, c.ifname, sizeof name);
    char ip[PKT_SERVER_IP_LEN];
    char port[PKT_SERVER_PORT_LEN];
    memcpy(ip, c.ip, sizeof ip);
    memcpy(port, c.port, sizeof port);
    c.fd = -1;
    forget_connect(c);
    // On failure the socket is closed here and the state process hears nothing.
    if (pkt_add_iface(fd, name, ip, port, -1, fabric_id, vfid) != 0) {
        KIV_LOG(KIV_LOG_ERR, "pkt_add_iface failed, closing socket\n");
        close(fd);
        return;
    }
    send_ctl_msg_to_state(ORLA_DISCOVERED, name);
}

// Starts the connect to the next server of the interface's subnet not
// tried yet, in the order they were heard; a connect that is done at once
// (or fails at once) is settled here. False when no server is left.
bool try_next(pending_connect &c)
{
    net_addr mask {};
    net_addr own {};
    net_get_mask_by_ifname(&mask, c.ifname, get_family());
    net_get_ip_by_ifname(&own, c.ifname, get_family());
    if (own.family == 0 || mask.family == 0)
        return false;
    for (int i = server_on_subnet(&own, &mask, nullptr, 0); i >= 0;
         i = server_on_subnet(&own, &mask, nullptr, static_cast<size_t>(i) + 1)) {
        const server_entry &s = server_list[static_cast<size_t>(i)];
        if (was_tried(c, s))
            continue;
        // Recorded before the attempt, so a server that fails at once is not offered again by the
        // next call.
        c.tried.push_back(s);
        server_texts(s, c.ip, c.port);
        KIV_LOG(KIV_LOG_DEBUG, "Activating Iface -> %s with server IP %s, port:%s...\n", c.ifname,
                c.ip, c.port);
        int in_progress = 0;
        int fd = kiv_open_fd_start(c.ifname, c.ip, c.port, &in_progress);
        if (fd < 0)
            continue;
        if (in_progress) {
            c.fd = fd;
            // The deadline runs on the steady clock, so changes to the wall clock cannot cut it
            // short or stretch it.
            c.deadline = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(KIV_CONNECT_LIMIT_MS);
            return true;
        }
        if (kiv_open_fd_finish(fd) != 0) {
            close(fd);
            continue;
        }
        connected(c, fd);
        return true;
    }
    return false;
}

void give_up(pending_connect &c)
{
    KIV_LOG(KIV_LOG_ERR, "Failed to create packet socket.\n");
    forget_connect(c);
}
}  // namespace

int pkt_discover_iface(const char *ifname, int mode)
{
    // The interface joins the IPv6 all-nodes group before any check, so even a refused mode or a
    // bad name still joins.
    net_join_mcast(heartbeat_socket, ifname, "ff02::1");
    if (mode != 3) {
        KIV_LOG(KIV_LOG_ERR, "Discovery mode %d is not supported for %s\n", mode, ifname);
        return 1;
    }
    // strnlen is bounded one byte past the limit, so any name longer than ORLA_IFNAME_LEN reads as
    // too long without scanning further.
    if (!ifname || !*ifname || strnlen(ifname, ORLA_IFNAME_LEN + 1) > ORLA_IFNAME_LEN)
        return 1;
    char ip[PKT_SERVER_IP_LEN] = "";
    char port[PKT_SERVER_PORT_LEN] = "";
    if (pkt_discover_kiv_service(ifname, ip, port) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Failed to get Server IP via HB\n");
        return 1;
    }
    // A discovery asked for again starts over.
    pkt_discovery_cancel(ifname);
    pending_connect *c = nullptr;
    for (auto &p : connects)
        if (!c && p.ifname[0] == '\0')
            c = &p;
    // Every slot busy means this discovery is refused with 1.
    if (!c)
        return 1;
    snprintf(c->ifname, sizeof c->ifname, "%s", ifname);
    if (!try_next(*c)) {
        give_up(*c);
        return 1;
    }
    return 0;
}

void pkt_discovery_cancel(const char *ifname)
{
    for (auto &c : connects)
        if (c.ifname[0] && strncmp(c.ifname, ifname, ORLA_IFNAME_LEN) == 0)
            forget_connect(c);
}

void pkt_discovery_cancel_all()
{
    for (auto &c : connects)
        forget_connect(c);
}

size_t pkt_discovery_poll_fill(pollfd *out, size_t room)
{
    size_t n = 0;
    for (const auto &c : connects)
        if (c.fd >= 0 && n < room)
            out[n++] = {c.fd, POLLOUT, 0};
    return n;
}

int pkt_discovery_wait_ms(int timeout_ms)
{
    auto now = std::chrono::steady_clock::now();
    for (const auto &c : connects) {
        if (c.fd < 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
        // One millisecond is added so the wait ends just past the deadline, not just before: 250
        // ms left gives 251. A negative timeout, meaning no limit, is replaced by the soonest
        // deadline.
        int ms = left > 0 ? static_cast<int>(left) + 1 : 0;
        if (timeout_ms < 0 || ms < timeout_ms)
            timeout_ms = ms;
    }
    return timeout_ms;
}

void pkt_discovery_poll_handle(const pollfd *polled, size_t n)
{
    auto now = std::chrono::steady_clock::now();
    for (auto &c : connects) {
        if (c.fd < 0)
            continue;
        short got = 0;
        // Events are found by fd, so `polled` may hold other sockets of the loop in any order.
        for (size_t i = 0; i < n; ++i)
            if (polled[i].fd == c.fd)
                got = polled[i].revents;
        // A slot with no event is left waiting until its deadline; after that it is treated like a
        // failed connect.
        if (!got && now < c.deadline)
            continue;
        int fd = c.fd;
        if (got && kiv_open_fd_finish(fd) == 0) {
            connected(c, fd);
            continue;
        }
        // Only a timeout is logged here; a connect that failed is closed quietly and the next
        // server is tried.
        if (!got)
            KIV_LOG(KIV_LOG_ERR, "Unable to connect to serverIp=%s \n\n", c.ip);
        close(fd);
        c.fd = -1;
        // The next server of the subnet, once each.
        if (!try_next(c))
            give_up(c);
    }
}
