// The operator's views as the state process answers them: show servers
// (from the packet process's facts), show targets (from the bindings, the
// kept discovery records, the NVMe layer's status records and the
// controllers in sysfs), stats (both processes' counters), and the
// metrics file. Everything runs on the loop thread except where a comment
// says otherwise.
//
// Views that need the packet process wait for its facts without holding
// up the loop; status queries that arrive meanwhile wait behind them, so
// the supervisor still hands every reply to its own querier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/orla_msg.h"
#include "core/orla_view.h"
#include "net/corla_network.h"

struct state_iface;

// ---- the flow of queries ------------------------------------------------

// Takes a status query when it names a view, or when earlier views still
// wait (it then waits behind them). False: answer it as a status query now.
bool state_view_take_query(const ctl_msg *msg);
// ORLA_PKT_FACTS and ORLA_METRICS_TICK. False for any other record.
bool state_view_handle_msg(const ctl_msg *msg);
// Milliseconds until a wait for the packet process runs out; -1: none.
int state_view_wait_ms();
// Answers what waited too long for the packet process without its facts.
void state_view_expire();
// Helper thread, once a second: posts ORLA_METRICS_TICK when a metrics
// file is configured and its interval has passed.
void state_view_helper_tick();
// Forgets every waiting query (tests, start-up).
void state_view_reset();

// How long a view waits for the packet process's facts (2000 ms; tests
// shorten it).
extern int state_view_facts_wait_ms;

// ---- the models and their renderings -----------------------------------

// An interface as show servers lists it.
struct sv_iface {
    std::string name;
    net_addr network {};  // family 0: subnet not known
    net_addr mask {};
    std::string server_ip;  // empty: no server
    uint16_t server_port = 0;
    uint32_t vfid = 0;
    bool registered = false;
};

struct tv_subsystem {
    std::string nqn, traddr, trsvcid;
    int ctrl = -1;           // N of nvmeN; -1 none
    std::string ctrl_state;  // its sysfs state
    bool connect_failed = false;
    int connect_status = 0;
    time_t connect_at = 0;
};

struct tv_target {
    std::string name;
    bool has_portal = false;
    std::string traddr;
    uint32_t port = 0;
    bool discovered = false;  // a discovery result is known
    int discovery_result = 0;
    time_t discovery_at = 0;
    time_t next_retry_at = 0;  // 0: none
    bool pending = false;      // a job for the portal waits or runs
    std::vector<tv_subsystem> subsystems;
};

struct tv_iface {
    std::string name, address, state;
    std::vector<tv_target> targets;
};

struct stats_model {
    orla_pkt_counters pkt {};
    orla_state_counters state {};
    bool have_pkt = false;  // the packet process answered
    int64_t uptime_s = 0;
    int64_t started_at = 0;  // seconds since 1970
};

// The interfaces of show servers: the packet process's table, then the
// state process's interfaces it does not hold (their subnets read here).
std::vector<sv_iface> state_view_server_ifaces(const orla_pkt_facts &facts, const state_iface *list);
// The targets of every interface, as the records and sysfs show them now.
std::vector<tv_iface> state_view_collect_targets(const state_iface *list);
// The counters of both processes (the packet's from `facts`, or none).
stats_model state_view_collect_stats(const orla_pkt_facts *facts);

// Each rendering is at most `limit` bytes; what does not fit is left out
// whole and the rendering says it was cut.
std::string state_view_servers_text(const orla_pkt_facts &f, const std::vector<sv_iface> &ifaces,
                                    size_t limit);
std::string state_view_servers_json(const orla_pkt_facts &f, const std::vector<sv_iface> &ifaces,
                                    size_t limit);
std::string state_view_targets_text(const std::vector<tv_iface> &ifaces, time_t now, size_t limit);
std::string state_view_targets_json(const std::vector<tv_iface> &ifaces, time_t now, size_t limit);
std::string state_view_stats_text(const stats_model &m);
std::string state_view_stats_json(const stats_model &m);
// The Prometheus text exposition of the counters and of each interface's
// state.
std::string state_view_metrics(const stats_model &m, const state_iface *list);

// Writes `text` to `path` through a temporary file beside it and a
// rename, so a reader never sees half a file. 0 or -1.
int state_view_write_atomically(const char *path, const std::string &text);

// The state name the views print.
const char *state_view_state_name(uint16_t state);
