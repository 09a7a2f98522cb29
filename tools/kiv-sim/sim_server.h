// The simulated KIV servers: heartbeat senders, TCP listeners, the
// connections with their byte streams, ESI timers and fault injection.
// Everything runs on the one poll loop in main.cpp; nothing here blocks.
//
// Return convention: 0 / -1 unless stated; counts are counts.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/orla_io.h"
#include "tools/kiv-sim/sim_config.h"
#include "tools/kiv-sim/sim_log.h"
#include "tools/kiv-sim/sim_wire.h"

// A host PDU larger than this is not a PDU of this protocol (the largest is
// 1440 bytes); the connection is dropped instead of buffering it.
constexpr size_t SIM_MAX_IN_PDU = 8192;
// A host that stops reading must not make the simulator grow without end.
constexpr size_t SIM_MAX_OUT_BYTES = 4 << 20;
constexpr size_t SIM_MAX_CONNS = 64;
constexpr size_t SIM_KEEP_SENT = 16;

struct sim_chunk {
    uint64_t due_ms = 0;
    std::vector<uint8_t> bytes;
};

struct sim_conn {
    int id = 0;
    unique_fd fd;
    size_t server = 0;
    bool outbound = false;  // opened by the server to a host listener
    bool connecting = false;
    bool carries_scn = false;
    bool carries_esi = false;
    sim_addr peer;
    uint16_t peer_port = 0;
    std::vector<uint8_t> in;
    std::deque<sim_chunk> out;
    size_t out_bytes = 0;
    bool want_write = false;
    uint64_t hold_until_ms = 0;
    bool registered = false;
    std::string entity_name;
    std::string port_nqn;
    uint8_t host_addr16[16] = {};
    uint16_t host_port = 0;
    uint64_t next_esi_ms = 0;
    uint64_t last_heard_ms = 0;  // last byte from the host (or the connect)
    uint16_t next_xid = 1;
    std::deque<std::vector<uint8_t>> sent;  // recent SCNs and ESIs
    bool dead = false;
};

struct sim_server {
    sim_server_cfg cfg;
    unique_fd listen_fd;
    unique_fd udp_fd;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    uint32_t hb_counter = 1;
    uint64_t next_hb_ms = 0;
};

struct sim_state {
    std::vector<sim_addr> hosts;
    uint16_t heartbeat_port = 3206;
    uint32_t idle_timeout_s = SIM_IDLE_TIMEOUT_S;
    std::vector<sim_server> servers;
    std::vector<sim_target_cfg> targets;
    std::vector<std::unique_ptr<sim_conn>> conns;
    int next_conn_id = 1;
    // Port NQNs learnt from registrations, by host address, so a query on a
    // connection that carried no NQN (after failover, or on a listener
    // connection) is still zoned.
    std::map<std::string, std::string> nqn_by_host;
    sim_log log;
    bool quit = false;
};

uint64_t sim_now_ms();
int sim_state_init(sim_state *st, const sim_config &cfg, std::string &err);

// What the poll loop watches: a server's listener or a connection.
struct sim_pollref {
    bool listener = false;
    size_t server = 0;
    int conn_id = 0;
};
void sim_poll_set(const sim_state *st, std::vector<struct pollfd> &fds, std::vector<sim_pollref> &refs);
void sim_on_ready(sim_state *st, const sim_pollref &ref, short revents);
// Heartbeats, ESIs and held-back output that are due; reaps closed
// connections. Returns the milliseconds until the next thing is due.
int sim_tick(sim_state *st, uint64_t now);

int sim_find_server(const sim_state *st, std::string_view name);
sim_conn *sim_find_conn(sim_state *st, int id);
// Sends one heartbeat now; `counter` < 0 takes (and advances) the server's
// own counter, any other value is sent as given (0 included).
void sim_heartbeat_now(sim_state *st, size_t server, int64_t counter);
// SCN to every connection of the server that carries SCNs; `node` empty
// means each connection's own port NQN. Returns the number sent.
int sim_send_scn(sim_state *st, size_t server, uint32_t bitmap, std::string_view node, uint32_t dd_id);
int sim_send_esi_now(sim_state *st, size_t server);
// Closes one connection (conn_id > 0) or all of the server's. Returns the
// number closed.
int sim_drop(sim_state *st, size_t server, int conn_id);
// Listener mode: connect to the host's ESI and SCN ports. Returns the
// number of connections started.
int sim_listener_connect(sim_state *st, size_t server, const sim_addr &host);
// Restarts the heartbeat and ESI timers after their settings changed.
void sim_timers_changed(sim_state *st, size_t server);
std::vector<sim_target_group> sim_targets_for(const sim_state *st, size_t server, std::string_view nqn);
std::string sim_status_text(const sim_state *st);
void sim_close_all(sim_state *st);
