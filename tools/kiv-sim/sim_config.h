// Configuration of the simulator: the servers it plays, the targets they
// offer and where heartbeats go. The same key setters serve the file and
// the control command "set", so a key means the same in both places.
//
// Return convention: 0 on success, -1 with a message in `err`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kiv-sim/sim_wire.h"

// One-shot corruptions of the next PDU a server sends.
enum class sim_malformed { none, short_header, overlength, bad_count, oversized };
const char *sim_malformed_name(sim_malformed m);

constexpr size_t SIM_MAX_SERVERS = 16;
constexpr size_t SIM_MAX_TARGET_ENTRIES = 128;  // keeps a query response below 64 KiB
constexpr size_t SIM_MAX_NAME = 223;

struct sim_server_cfg {
    std::string name;
    sim_addr addr;
    uint16_t port = 0;  // 0: the kernel chooses; heartbeats carry the result
    uint32_t vfid = 0;
    uint32_t hb_interval_ms = 1000;  // the value the heartbeat carries
    uint32_t hb_period_ms = 0;       // how often it is sent; 0: the interval
    bool hb_paused = false;
    std::vector<sim_addr> hosts;  // empty: the global list
    std::vector<std::string> backups;
    bool backups_auto = true;  // every other server with the same VFID
    uint32_t esi_interval_ms = 0;  // 0: no ESIs
    bool esi_paused = false;
    std::string entity_name;  // empty: echo the host's own
    // Statuses of the responses.
    uint32_t basic_status = 0, ext_status = 0, failover_status = 0, scn_reg_status = 0;
    uint32_t query_status = 0, verify_status = 0, dereg_status = 0;
    // Listener mode: the server opens connections to the host instead.
    bool listener = false;
    uint16_t scn_port = 0, esi_port = 0;
    // Faults.
    bool mute = false;
    uint32_t delay_ms = 0;
    bool split = false;
    uint32_t split_gap_ms = 50;
    uint32_t split_size = 0;  // bytes per segment; 0: two halves
    uint32_t coalesce_ms = 0;
    sim_malformed malformed = sim_malformed::none;
    sim_kind drop_on = sim_kind::unknown;  // unknown: none
};

struct sim_portal {
    sim_addr addr;
    uint16_t port = 0;
};

struct sim_target_cfg {
    std::string name;
    std::string nqn;
    uint32_t group = 1;
    std::vector<sim_portal> portals;
    uint32_t io_queue_size = 0;
    std::vector<std::string> zone;  // empty: everyone
    std::vector<std::string> servers;  // empty: every server
};

// A host connection that sends nothing for this long is closed, so that
// clients gone stale cannot hold the connection slots for ever.
constexpr uint32_t SIM_IDLE_TIMEOUT_S = 300;
// The time field of an SCN or ESI response may be this far from the
// simulator's clock before it counts as a problem.
constexpr uint32_t SIM_TIME_SLACK_S = 5;

struct sim_config {
    std::vector<sim_addr> hosts;
    uint16_t heartbeat_port = 3206;
    uint32_t idle_timeout_s = SIM_IDLE_TIMEOUT_S;  // 0: never
    std::string log_path;
    std::string control_path;
    std::vector<sim_server_cfg> servers;
    std::vector<sim_target_cfg> targets;
};

int sim_config_load(const char *path, sim_config *cfg, std::string &err);
int sim_config_parse(std::string_view text, sim_config *cfg, std::string &err);

// `runtime` refuses the keys that only the file may set (address, port).
int sim_server_set(sim_server_cfg *s, std::string_view key, std::string_view value, bool runtime,
                   std::string &err);
int sim_target_set(sim_target_cfg *t, std::string_view key, std::string_view value, std::string &err);
// Whole-target checks (NQN and portal present).
int sim_target_check(const sim_target_cfg &t, std::string &err);
// Cross checks: unique names and endpoints, references, sizes.
int sim_config_check(const sim_config &cfg, std::string &err);
bool sim_name_ok(std::string_view name);
