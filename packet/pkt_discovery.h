// Inside the discovery unit: the server list, the fabric-wise lists and the
// table of VFIDs held back, for the failover logic and the tests. The
// packet process's own entry points are in orla_packet.h.
//
// Everything here belongs to the packet process's main thread.
//
// Return conventions: as orla_packet.h; finders return the entry or null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "net/corla_network.h"

// Bounds. Heartbeats are unauthenticated datagrams: a flood of invented
// servers or VFIDs must cost bounded memory and must not stop the host
// from learning real servers once it passes.
constexpr size_t PKT_MAX_SERVERS = 1024;
constexpr int PKT_MAX_FABRICS = 100;
constexpr int PKT_MAX_VFID_DROPS = 100;
// A held-back VFID not heard for this long gives its record up to another.
constexpr time_t PKT_VFID_DROP_STALE_S = 60;
// Heartbeats carrying a new VFID that are dropped before its servers are
// placed in a fabric.
constexpr int PKT_VFID_HOLD_BACK = 3;

struct server_entry {
    net_addr addr;
    int32_t port;
    int64_t expiry;  // seconds since 1970; removed at the first pass at or after it
    int64_t heard;   // its latest heartbeat; a full list gives up the oldest
};

// The heartbeat interval a server announces, in milliseconds, is held to
// this range: an entry lives three intervals, so a tiny one would drop a
// server at once and a huge one pin an invented server for months.
constexpr uint32_t PKT_HB_INTERVAL_MIN_MS = 1000;
constexpr uint32_t PKT_HB_INTERVAL_MAX_MS = 300000;

struct fabric_entry {
    int32_t fabric_number;  // the record's own index
    int32_t server_count;   // 0: a new VFID may take the record over
    uint32_t vfid;
    std::vector<server_entry> servers;
};

struct vfid_drop {
    uint32_t vfid;   // 0: a free record
    int32_t count;   // heartbeats seen with it, the latest included
    int64_t last_seen;
};

// In the order servers were first heard.
extern std::vector<server_entry> server_list;
extern std::array<fabric_entry, PKT_MAX_FABRICS> fabric_list;
extern int fabric_count;  // records in use; only grows
extern std::array<vfid_drop, PKT_MAX_VFID_DROPS> vfid_drop_table;
extern int vfid_drop_count_index;  // records ever used
// Servers heard for the first time and not yet placed in a fabric.
extern int upd_flag;

// The clock of the lists (seconds since 1970); tests replace it.
extern time_t (*pkt_discovery_clock)();

// Accepts one heartbeat datagram of `len` bytes into the lists. 0 when it
// was taken as a heartbeat, -1 when it was ignored (another function id,
// counter 0, shorter than its own fields, or the server list full).
int pkt_server_add(const uint8_t *dgram, size_t len);
server_entry *pkt_server_find(const net_addr *addr, int port);
void pkt_server_update_ages();
int add_server_list(int port, int *fabric_idx, uint32_t hb_interval, uint32_t vfid, net_addr addr);
int is_new_vfid(uint32_t vfid);
// fabric_idx and vfid are in/out: a fabric in use and/or a VFID narrow the
// search and are filled in from the record the server was found in.
server_entry *fabric_server_find(const net_addr *addr, int port, int *fabric_idx, uint32_t *vfid);
void fabric_server_update_ages(const net_addr *addr, int port, uint32_t hb_interval, int fabric_idx,
                               uint32_t vfid);
int get_fabric_id(const char *ifname, const char *server_ip, const char *server_port, int *fabric_id,
                  uint32_t *vfid);
void print_fabricwise_server_list();
