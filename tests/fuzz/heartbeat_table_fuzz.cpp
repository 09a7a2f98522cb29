// The packet process's tables of heard servers, fed by heartbeats from many
// sources under a clock the input moves: the server list, the fabric-wise
// lists the failover picks its backups from, and the table of VFIDs held
// back. The server list is checked against a plain model (who is listed,
// in the order first heard, with the expiry of the latest heartbeat held
// to the sane range of intervals, and the bound at which a new server
// takes the place of the one whose latest heartbeat is the oldest); the
// fabric lists and the VFID table against what was heard: every entry
// heard with its fabric's VFID and expiring from its latest such
// heartbeat, each VFID in one record, nothing placed before its VFID was
// heard four times, a new server of a known fabric placed at once, and
// every bound kept. Each heartbeat also reaches a registered interface,
// which counts those of the backups of its fabric towards a failover and,
// while it knows no fabric, learns it from its own server's heartbeats.
//
// Input: a series of steps, each a kind byte and its operands.
//   kind 255       as the first step only: a flood of 8 to 1283 servers
//                  never heard before (the list holds 1024): count (1 byte,
//                  5 servers each), VFID (1 byte). Kept to inputs of their
//                  own, since every heartbeat into a long list walks it.
//   kind % 3 == 0  a heartbeat: server (1 byte), flags (1 byte: bit 0
//                  IPv6, bit 1 the other port, bit 2 counter 0, bits 3-4
//                  backup records, bit 5 four times over, as a new VFID
//                  needs), VFID (1 byte), interval (1 byte, in half
//                  seconds)
//   kind % 3 == 1  a datagram as received: length (2 bytes), its bytes
//   kind % 3 == 2  the clock moves: 1 byte, seconds, or minutes when its
//                  top bit is set
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "packet/orla_packet.h"
#include "core/orla_common.h"
#include "packet/pkt_discovery.h"
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

time_t fake_now;
time_t fake_clock() { return fake_now; }

// Family and port, then the address (an IPv4 one zero-filled behind its 4
// bytes): compared as words, so that the model's lookups cost no memcmp
// calls, which the fuzzer traces one by one.
using server_key = std::array<uint64_t, 3>;

server_key key_of(const net_addr &a, int port)
{
    server_key k {};
    k[0] = uint64_t {static_cast<uint32_t>(a.family)} << 32 | static_cast<uint32_t>(port);
    memcpy(&k[1], a.addr, a.family == AF_INET ? 4 : 16);
    return k;
}

struct listed {
    int64_t expiry;
    uint64_t first_heard;
    int64_t last_heard;  // the clock at its latest accepted heartbeat
};

struct model {
    std::map<server_key, listed> servers;
    uint64_t heard = 0;
    // Latest expiry by server and VFID, and accepted heartbeats by VFID.
    std::map<std::pair<server_key, uint32_t>, int64_t> by_vfid;
    std::map<uint32_t, uint64_t> vfid_heard;
};

int64_t expiry_of(uint32_t interval_ms)
{
    uint32_t ms = std::clamp(interval_ms, PKT_HB_INTERVAL_MIN_MS, PKT_HB_INTERVAL_MAX_MS);
    return int64_t {fake_now} + 3 * int64_t {ms / 1000};
}

// The entry a full list gives up: heard longest ago, the first heard of
// those.
void give_up_oldest(model &m)
{
    auto oldest = m.servers.end();
    for (auto it = m.servers.begin(); it != m.servers.end(); ++it)
        if (oldest == m.servers.end() || it->second.last_heard < oldest->second.last_heard ||
            (it->second.last_heard == oldest->second.last_heard &&
             it->second.first_heard < oldest->second.first_heard))
            oldest = it;
    if (oldest != m.servers.end())
        m.servers.erase(oldest);
}

void age(model &m)
{
    for (auto it = m.servers.begin(); it != m.servers.end();)
        it = it->second.expiry <= fake_now ? m.servers.erase(it) : std::next(it);
}

int fabric_of_vfid(uint32_t vfid)
{
    for (int i = 0; i < fabric_count; ++i)
        if (fabric_list[i].vfid == vfid)
            return i;
    return -1;
}

bool in_fabric(const fabric_entry &f, const server_key &k)
{
    return std::any_of(f.servers.begin(), f.servers.end(),
                       [&](const server_entry &s) { return key_of(s.addr, s.port) == k; });
}

void check_tables(const model &m, bool aged)
{
    // The server list is the model's, in the order first heard.
    FUZZ_CHECK(server_list.size() <= PKT_MAX_SERVERS);
    FUZZ_CHECK(server_list.size() == m.servers.size());
    uint64_t last = 0;
    for (size_t i = 0; i < server_list.size(); ++i) {
        const server_entry &s = server_list[i];
        auto it = m.servers.find(key_of(s.addr, s.port));
        FUZZ_CHECK(it != m.servers.end());
        FUZZ_CHECK(s.expiry == it->second.expiry);
        FUZZ_CHECK(i == 0 || it->second.first_heard > last);
        last = it->second.first_heard;
    }
    FUZZ_CHECK(upd_flag >= 0);

    FUZZ_CHECK(fabric_count >= 0 && fabric_count <= PKT_MAX_FABRICS);
    std::set<uint32_t> vfids;
    for (int i = 0; i < fabric_count; ++i) {
        const fabric_entry &f = fabric_list[static_cast<size_t>(i)];
        FUZZ_CHECK(f.fabric_number == i);
        FUZZ_CHECK(f.vfid != 0);
        FUZZ_CHECK(vfids.insert(f.vfid).second);
        auto heard = m.vfid_heard.find(f.vfid);
        FUZZ_CHECK(heard != m.vfid_heard.end() && heard->second > PKT_VFID_HOLD_BACK);
        FUZZ_CHECK(f.server_count >= 0 && static_cast<size_t>(f.server_count) == f.servers.size());
        FUZZ_CHECK(f.servers.size() <= PKT_MAX_SERVERS);
        std::vector<server_key> seen;
        seen.reserve(f.servers.size());
        for (const server_entry &s : f.servers) {
            server_key k = key_of(s.addr, s.port);
            seen.push_back(k);
            auto e = m.by_vfid.find({k, f.vfid});
            FUZZ_CHECK(e != m.by_vfid.end());
            FUZZ_CHECK(s.expiry == e->second);
            FUZZ_CHECK(!aged || s.expiry > fake_now);
        }
        std::sort(seen.begin(), seen.end());
        FUZZ_CHECK(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
    }

    FUZZ_CHECK(vfid_drop_count_index >= 0 && vfid_drop_count_index <= PKT_MAX_VFID_DROPS);
    std::set<uint32_t> held;
    for (int i = 0; i < vfid_drop_count_index; ++i) {
        const vfid_drop &d = vfid_drop_table[static_cast<size_t>(i)];
        if (d.vfid == 0)
            continue;
        FUZZ_CHECK(held.insert(d.vfid).second);
        FUZZ_CHECK(vfids.count(d.vfid) == 0);
        FUZZ_CHECK(d.count >= 1);
        auto heard = m.vfid_heard.find(d.vfid);
        FUZZ_CHECK(heard != m.vfid_heard.end() && static_cast<uint64_t>(d.count) <= heard->second);
    }
    for (int i = vfid_drop_count_index; i < PKT_MAX_VFID_DROPS; ++i)
        FUZZ_CHECK(vfid_drop_table[static_cast<size_t>(i)].vfid == 0);
}

// Large tables are checked whole at every 32nd heartbeat only (and at the
// end of a flood and of the input): each check walks all of them.
uint64_t heartbeats;
bool check_now()
{
    return server_list.size() < 64 || ++heartbeats % 32 == 0;
}

// One datagram through pkt_server_add, against the model; the tables are
// checked unless `quick` (a flood checks them once at its end).
void hear(model &m, const uint8_t *dgram, size_t len, bool quick = false)
{
    quick = quick || !check_now();
    kivp_heartbeat_info hb {};
    bool decoded = kivp_decode_heartbeat(dgram, len, &hb) == 0;
    net_addr addr {};
    server_key k;
    bool was_listed = false;
    int known_fabric = -1;
    // Without a VFID the server's entry in the first fabric holding it is
    // refreshed.
    int first_holder = -1;
    if (decoded) {
        net_sns_ip_to_ip(hb.server_ip, &addr);
        k = key_of(addr, hb.tcp_port);
        was_listed = m.servers.count(k) != 0;
        if (hb.vfid != 0)
            known_fabric = fabric_of_vfid(hb.vfid);
        for (int i = 0; i < fabric_count && first_holder < 0 && hb.vfid == 0; ++i)
            if (in_fabric(fabric_list[static_cast<size_t>(i)], k))
                first_holder = i;
    }
    // A new server always finds room: a full list ages, and then gives up
    // whom it heard longest ago.
    bool full = !was_listed && m.servers.size() >= PKT_MAX_SERVERS;

    int rc = pkt_server_add(dgram, len);
    bool accepted = decoded && hb.counter != 0;
    FUZZ_CHECK(rc == (accepted ? 0 : -1));
    if (!accepted) {
        if (!quick)
            check_tables(m, false);
        return;
    }
    if (full) {
        age(m);
        if (m.servers.size() >= PKT_MAX_SERVERS)
            give_up_oldest(m);
    }
    auto [it, added] = m.servers.try_emplace(k, listed {0, m.heard, 0});
    ++m.heard;
    it->second.expiry = expiry_of(hb.interval_ms);
    it->second.last_heard = fake_now;
    age(m);
    if (hb.vfid != 0) {
        ++m.vfid_heard[hb.vfid];
        if (fabric_of_vfid(hb.vfid) >= 0)
            m.by_vfid[{k, hb.vfid}] = expiry_of(hb.interval_ms);
    } else if (first_holder >= 0) {
        m.by_vfid[{k, fabric_list[static_cast<size_t>(first_holder)].vfid}] = expiry_of(hb.interval_ms);
    }
    if (quick)
        return;
    check_tables(m, true);

    // A server heard for the first time with the VFID of a fabric joins
    // that fabric at once, where the failover can find it.
    if (added && known_fabric >= 0)
        FUZZ_CHECK(in_fabric(fabric_list[static_cast<size_t>(known_fabric)], k));

    // Looked up by its texts as an interface's server is: the first fabric
    // in index order that holds it.
    char ip[NET_IPV6_STR_LEN] = "";
    net_get_str_from_ip_n(&addr, ip, sizeof ip);
    std::string port = std::to_string(hb.tcp_port);
    int idx = -2;
    uint32_t vfid = 1;
    int first = -1;
    for (int i = 0; i < fabric_count && first < 0; ++i)
        if (in_fabric(fabric_list[static_cast<size_t>(i)], k))
            first = i;
    int found = get_fabric_id("fuzz0", ip, port.c_str(), &idx, &vfid);
    FUZZ_CHECK(found == (first >= 0 ? 0 : 1));
    FUZZ_CHECK(idx == first);
    FUZZ_CHECK(vfid == (first >= 0 ? fabric_list[static_cast<size_t>(first)].vfid : 0u));
}

// The registered interface every heartbeat also reaches, as one from its
// subnet does: its server is 192.0.2.1:3205, its fabric's VFID 5; or, for
// an input of odd length, a fabric not known yet, as after an automatic
// enable at the server's first heartbeat.
constexpr int IFACE = PKT_FIRST_IFACE;
constexpr uint32_t IFACE_VFID = 5;
constexpr uint16_t IFACE_SERVER_PORT = 3205;
// Heartbeats from backups of the interface's fabric that make it switch.
constexpr int FAILOVER_HEARTBEATS = 3;

void register_iface(bool fabric_known)
{
    pkt_tables_init();
    pkt_iface &e = pkt_ifs[IFACE];
    memcpy(e.ifname, "fuzz0", 5);
    snprintf(e.server_ip, sizeof e.server_ip, "192.0.2.1");
    snprintf(e.server_port, sizeof e.server_port, "%u", unsigned {IFACE_SERVER_PORT});
    e.vfid = fabric_known ? IFACE_VFID : 0;
    e.registered = 1;
    classic_mode = 1;
}

// The interface counts the heartbeats of the other servers of its own
// fabric (as that fabric's list holds them) and tries to switch at the
// third.
// The switch cannot connect here ("fuzz0" has no address), so it ends with
// the interface's server dropped and the count started again. Without a
// fabric it learns one from a heartbeat of its own server, once the fabric
// of that heartbeat's VFID holds the server.
void hand_to_iface(const uint8_t *dgram, size_t len)
{
    pkt_iface &e = pkt_ifs[IFACE];
    kivp_heartbeat_info hb {};
    bool backup = false;
    uint32_t vfid = e.vfid;
    if (kivp_decode_heartbeat(dgram, len, &hb) == 0 && hb.counter != 0) {
        net_addr a {};
        net_sns_ip_to_ip(hb.server_ip, &a);
        char text[NET_IPV6_STR_LEN] = "";
        net_get_str_from_ip_n(&a, text, sizeof text);
        server_key k = key_of(a, hb.tcp_port);
        const bool own = strncmp(text, e.server_ip, sizeof e.server_ip) == 0;
        const int of_vfid = hb.vfid != 0 ? fabric_of_vfid(hb.vfid) : -1;
        if (vfid == 0 && own && hb.tcp_port == IFACE_SERVER_PORT && of_vfid >= 0 &&
            in_fabric(fabric_list[static_cast<size_t>(of_vfid)], k))
            vfid = hb.vfid;
        // A backup is heard with the fabric's VFID and listed in that
        // fabric (wherever else an earlier VFID of it left it listed).
        backup = hb.vfid == vfid && of_vfid >= 0 &&
                 in_fabric(fabric_list[static_cast<size_t>(of_vfid)], k) && !own;
    }
    const int count = e.hb_count + (backup ? 1 : 0);
    const std::string server = e.server_ip;
    pkt_handle_KIV(0, IFACE, dgram, len);
    FUZZ_CHECK(count <= FAILOVER_HEARTBEATS);
    if (count == FAILOVER_HEARTBEATS) {
        FUZZ_CHECK(e.hb_count == 0);
        FUZZ_CHECK(e.server_ip[0] == '\0');
    } else {
        FUZZ_CHECK(e.hb_count == count);
        FUZZ_CHECK(server == e.server_ip);
        FUZZ_CHECK(e.vfid == vfid);
    }
    FUZZ_CHECK(e.registered == 1 && e.failover_active == 0 && e.if_fd == -1);
}

// A heartbeat written from the datagram's offset table.
std::vector<uint8_t> heartbeat(const uint8_t ip16[16], uint16_t tcp_port, uint32_t interval_ms,
                               uint32_t counter, uint16_t backups, uint32_t vfid)
{
    std::vector<uint8_t> b(sizeof(kivp_heartbeat) + size_t {backups} * KIVP_BACKUP_RECORD_LEN +
                               KIVP_HB_TAIL_LEN,
                           0);
    store_be16(b.data() + offsetof(kivp_header, function_id), KIVP_HEARTBEAT);
    memcpy(b.data() + offsetof(kivp_heartbeat, server_ip), ip16, 16);
    store_be16(b.data() + offsetof(kivp_heartbeat, tcp_port), tcp_port);
    store_be32(b.data() + offsetof(kivp_heartbeat, interval_ms), interval_ms);
    store_be32(b.data() + offsetof(kivp_heartbeat, counter), counter);
    store_be16(b.data() + offsetof(kivp_heartbeat, backup_count), backups);
    store_be32(b.data() + b.size() - 4, vfid);
    return b;
}

void mapped_v4(uint8_t ip16[16], uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    memset(ip16, 0, 16);
    ip16[10] = ip16[11] = 0xFF;
    ip16[12] = a;
    ip16[13] = b;
    ip16[14] = c;
    ip16[15] = d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake_now = 1'800'000'000;
    pkt_discovery_clock = fake_clock;
    pkt_discovery_init();
    register_iface(size % 2 == 0);
    model m;

    size_t at = 0;
    auto operand = [&](size_t i) -> uint8_t { return at + i < size ? data[at + i] : 0; };
    while (at < size) {
        uint8_t kind = data[at++];
        switch (kind == 255 && at == 1 ? 3 : kind % 3) {
        case 0: {
            uint8_t server = operand(0), flags = operand(1), vfid = operand(2), interval = operand(3);
            at += 4;
            uint8_t ip16[16];
            if (flags & 1) {
                static constexpr uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8};
                memset(ip16, 0, sizeof ip16);
                memcpy(ip16, prefix, sizeof prefix);
                ip16[15] = server;
            } else {
                mapped_v4(ip16, 192, 0, 2, server);
            }
            std::vector<uint8_t> hb = heartbeat(ip16, (flags & 2) ? 3207 : 3205, interval * 500u,
                                                (flags & 4) ? 0 : 1, (flags >> 3) & 3, vfid);
            for (int i = 0; i < ((flags & 0x20) ? 4 : 1); ++i) {
                hear(m, hb.data(), hb.size());
                hand_to_iface(hb.data(), hb.size());
            }
            break;
        }
        case 1: {
            size_t n = operand(0) | size_t {operand(1)} << 8;
            at += 2;
            at = std::min(at, size);
            n = std::min({n, size - at, KIVP_HEARTBEAT_MAX});
            hear(m, data + at, n);
            hand_to_iface(data + at, n);
            at += n;
            break;
        }
        case 2: {
            uint8_t t = operand(0);
            at += 1;
            fake_now += (t & 0x80) ? (t & 0x7F) * 60 : t;
            break;
        }
        default: {
            uint8_t count = operand(0), vfid = operand(1);
            at += 2;
            for (int i = 0; i < 8 + count * 5; ++i) {
                uint8_t ip16[16];
                mapped_v4(ip16, 10, 128, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
                std::vector<uint8_t> hb = heartbeat(ip16, 3205, 60000, 1, 0, vfid);
                hear(m, hb.data(), hb.size(), true);
            }
            check_tables(m, false);
            break;
        }
        }
    }
    check_tables(m, false);
    pkt_discovery_init();
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The failed switches log errors by design (no address, no state
    // process to tell); thousands a second would drown the run's output.
    log_level = KIV_LOG_ERR - 1;
    return 0;
}
