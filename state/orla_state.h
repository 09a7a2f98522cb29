// The state process: the only reader of the message queue. It owns the
// per-interface records, walks them through their lifecycle by asking the
// packet process for one request at a time, and answers the status query.
//
// Return convention: operations return 0 on success and -1 on failure;
// lookups return a record or null; predicates return 1 or 0.
//
// Everything here runs on the loop thread unless a comment says otherwise.
#pragma once

#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/orla_mq_send.h"
#include "core/orla_msg.h"
#include "lib/xlist.h"
#include "net/corla_network.h"
#include "state/state_target.h"

// Lifecycle states. The names are the ones the status report prints.
enum state_code : uint16_t {
    STATE_ACTIVATED = 0,
    STATE_DISCOVERED = 1,
    STATE_BASIC_REGISTERED = 2,
    STATE_EXTEND_REGISTERED = 3,
    STATE_SCN_REGISTRED = 4,
    STATE_DT_RECEIVED = 5,
    STATE_SCN_RECEIVED = 6,
    STATE_DEACTIVATING = 10,
};

// Marks a live record; a freed one carries 0.
constexpr uint32_t IFACE_MAGIC = 0xffaa0011;
constexpr size_t STATE_PORT_NQN_LEN = 256;
constexpr size_t STATE_SERVER_IP_LEN = 46;
constexpr size_t STATE_IP_LEN = 48;
// How long a shutdown waits for the packet process's answer before it
// releases the interfaces without it.
constexpr int STATE_SHUTDOWN_WAIT_S = 10;
// From the shutdown request on, the NVMe work of the way out (the packet
// process's answer included) must end within this many seconds: the
// supervisor kills what is left at its own deadline, and a killed state
// process leaves every controller connected.
constexpr int STATE_NVME_SHUTDOWN_S = 45;

// Discovery mode codes as they appear in discovery_order.
enum state_disc_mode : int {
    DISC_MODE_NONE = 0,
    DISC_MODE_MANUAL = 1,
    DISC_MODE_SLP = 2,
    DISC_MODE_HEARTBEAT = 3,
};
constexpr int STATE_DISC_SLOTS = 3;
// disc_mode_index before the first choice, and once every mode is spent.
constexpr int DISC_INDEX_UNSET = -2;
constexpr int DISC_INDEX_SPENT = -1;

// Which target portals are bound through an interface: slot i binds
// portals[i] of targets[i]; slots 0 to targets_count - 1 are used.
struct state_bindings {
    nvme_interface *portals[STATE_MAX_BINDINGS];
    state_target *targets[STATE_MAX_BINDINGS];
};

// One enabled interface (or, in auto-VLAN mode, its VLAN interface). Heap
// record owned by the interface list; only the loop thread touches it.
struct state_iface {
    uint16_t state;
    char ifname[ORLA_IFNAME_LEN];  // always terminated: names are validated
    char port_nqn[STATE_PORT_NQN_LEN];
    timer_t timer;
    int timer_created;
    int retry_count;
    char server_ip[STATE_SERVER_IP_LEN];
    int targets_count;
    int server_alive;
    int deactivating;
    state_bindings si_state;
    nvme_interface *avail[STATE_MAX_BINDINGS];
    int avail_count;
    // A target list is open (START seen, STOP not yet), a second START came
    // while it was (the bracket of a verification query), and whether the
    // server has answered a query (QUERY_DONE) since.
    int list_open;
    int list_nested;
    int list_answered;
    // The availability list as START found it: put back when the list
    // turns out to be none (the server gave no answer).
    nvme_interface *avail_before[STATE_MAX_BINDINGS];
    int avail_before_count;
    char ip[STATE_IP_LEN];
    int reregistered;
    unsigned vlan_id;
    int disc_mode_index;
    net_addr manual_server;
    int server_connected;
    // The administrator disabled it (kivadm disable): only then is its
    // deregistration one that lists it as disabled in the configuration.
    int admin_disabled;
    state_iface *next;
    uint32_t magic;
    // What the record's timer reports when it expires: unique for the
    // life of the process, so that an expiry of a deleted record never
    // names a new one that took over its memory.
    uint64_t timer_id;
    // An enable that came while the record was being deactivated (heap
    // copy, or null): carried out once the release has deleted the record.
    ctl_msg *enable_after_release;
};

// The state process's own settings, read once at start.
// The NVMe tool's own connect attempts give up well within the default; a
// longer bound only helps a very slow fabric, a shorter one a test lab.
constexpr int STATE_NVME_TOOL_TIMEOUT_DEFAULT = 30;
constexpr int STATE_NVME_TOOL_TIMEOUT_MIN = 1;
constexpr int STATE_NVME_TOOL_TIMEOUT_MAX = 600;

// The metrics file: an absolute path (the configuration reader's line
// bounds it) rewritten every metrics_interval seconds.
constexpr size_t STATE_METRICS_PATH_LEN = 128;
constexpr int STATE_METRICS_INTERVAL_DEFAULT = 5;
constexpr int STATE_METRICS_INTERVAL_MIN = 1;
constexpr int STATE_METRICS_INTERVAL_MAX = 3600;

struct state_config {
    int esi_interval = 15;
    int esi_timeout_counter = 2;
    int resend_count = 5;
    int resend_delay = 3;
    uint16_t isl_vid = 0;
    int auto_vlan_mode = 0;
    int discovery_order[STATE_DISC_SLOTS] = {DISC_MODE_MANUAL, DISC_MODE_SLP, DISC_MODE_HEARTBEAT};
    int session_listener_interval = 30;
    int nvme_tool_timeout = STATE_NVME_TOOL_TIMEOUT_DEFAULT;  // s, bound of one NVMe tool call
    char metrics_file[STATE_METRICS_PATH_LEN] = {};  // empty: no metrics file
    int metrics_interval = STATE_METRICS_INTERVAL_DEFAULT;  // s between two writes
};

// ---- process-wide values ----------------------------------------------

// The message queue, kept for the records the process sends to itself.
extern mqd_t msg_q;
// The one way those records go in (loop and helper thread). The loop is
// the queue's only reader, so neither waits for room: what does not fit
// is kept in order and flushed by the loop.
extern orla_mq_sender state_mq;
extern state_config state_conf;
// The loop runs while this is set; the helper thread stops with it.
extern std::atomic<int> state_run;
// An activation is in progress: further enable requests wait. Read by the
// helper thread.
extern std::atomic<int> reg_in_progress;
// The last computed resend delay in seconds, shared by all interfaces.
extern int resend_random_delay;
// The first interface ever activated; never cleared.
extern char main_ifname[ORLA_IFNAME_LEN];
// Heap copies of whole enable records that arrived during an activation,
// oldest first; guarded by waiting_list_mutex (loop and helper thread).
extern xlist waiting_list;
extern pthread_mutex_t waiting_list_mutex;
// The interface and target lists, owned by the loop.
extern state_iface *state_ifaces;
extern state_target *state_targets;

// ---- frame (orla_state.cpp) -------------------------------------------

// Runs the state process until the shutdown chain completes. Returns 0
// after an orderly end of the loop, -1 when a signal handler cannot be
// installed.
int orla_state(mqd_t queue);
// The same with the configuration read from `config_path`.
int orla_state_run(mqd_t queue, const char *config_path);
// Dispatches one received record (at most CTL_MSG_SIZE bytes, zero-filled
// beyond what arrived).
void state_handle_msg(const ctl_msg *msg);

// ---- configuration (state_config.cpp) ---------------------------------

// Reads the state process's keys from the configuration file at `path`
// (the daemon's, or a test's); a missing file leaves every value as it is.
void state_read_config_file(const char *path);

// ---- timers and own records (state_timer.cpp) -------------------------

// How retry timers are kept. The daemon uses POSIX timers that report to
// the loop through SIGRTMIN+1; tests put their own clock here.
struct state_timer_ops {
    int (*create)(state_iface *iface);           // 0 or -1
    int (*arm)(state_iface *iface, int seconds);  // 0 or -1; 0 seconds disarms
    int (*armed)(state_iface *iface);             // 1 while running
    void (*destroy)(state_iface *iface);
};
extern const state_timer_ops state_posix_timers;
extern const state_timer_ops *state_timer_backend;

// Installs the timer signal handler and opens the descriptor it reports
// on. Returns 0 or -1.
int state_timer_init();
// Descriptor the loop polls for expired timers (-1 before init).
int state_timer_fd();
// Dispatches every expiry the signal handler has reported so far.
void state_timer_drain();
void state_timer_signal_handler(int sig, siginfo_t *si, void *ctx);
void state_signal_handler(int sig);

int state_create_timer(state_iface *iface);
void state_delete_timer(state_iface *iface);
void state_set_timer(state_iface *iface, int seconds);
void state_unset_timer(state_iface *iface);

// ---- resend delay (state_delay.cpp) -----------------------------------

// Where the delay's randomness comes from: the C library's generator
// seeded with the time in seconds; tests put their own draws here.
using state_random_fn = uint32_t (*)();
extern state_random_fn state_random_source;
uint32_t state_random_time_seeded();
int get_random_delay(int previous, int retry);

// ---- helper thread (state_helper.cpp) ---------------------------------

int state_start_helper();
void *state_helper_thread(void *arg);
// One second's work of the helper thread; `ticks` counts seconds towards
// the next session poll.
void state_helper_tick(int *ticks);
// Queues a copy of an enable record that has to wait, behind the others
// or (a replay that has to wait again) before them. Returns the number of
// waiting records, or -1 when no copy could be made.
int state_waiting_add(const ctl_msg *msg, bool at_front = false);
// True while enable records wait or one of them is being replayed: a new
// enable must then wait behind them.
bool state_waiting_ahead();
// Frees every waiting record.
void state_waiting_clear();
// Tells the helper that the loop took an enable record off the queue, so
// a replay it posted may be followed by the next. Returns true when the
// record is that replay.
bool state_replay_seen(const ctl_msg *msg);
void state_replay_reset();

// ---- lifecycle (state_lifecycle.cpp) ----------------------------------

int send_discovery_msg_to_packet(state_iface *iface);
int send_ctl_msg_to_packet(int type, state_iface *iface);

state_iface *state_find_iface(state_iface *list, const char *ifname);
int state_validate_ifname(const char *ifname);
int state_activate_interface(state_iface **list, const char *ifname, int vlan_id,
                             const net_addr *server);
void state_set_state(state_iface *iface, short state);
void state_send_packet(state_iface *iface);
void state_on_response_received(state_iface *iface);
void state_on_response_failed(state_iface *iface);
void state_on_timer_expired(state_iface *iface);
void state_update_discovery_mode(state_iface *iface);
void state_esi_missed(state_iface *iface);
void state_esi_verification(state_iface *iface, int ok);
// Deletes the record; a VLAN interface of its own goes only after the
// disconnects queued for it have run, since they act on controllers from
// its address.
int state_delete_iface(state_iface **list, const char *ifname);
// Removes the VLAN interface of a deleted record: vlanInterfaceRemove;
// tests put a recorder here.
using state_vlan_remove_fn = int (*)(const char *ifname, uint16_t vid);
extern state_vlan_remove_fn state_vlan_remove;
int state_deactivate_iface(state_iface *iface, state_iface *list);

// Record handlers of the loop.
void state_handle_enable(const ctl_msg *msg);
void state_handle_answer(const ctl_msg *msg);
void state_handle_disable(const ctl_msg *msg);
void state_handle_deactivate(const ctl_msg *msg);
void state_handle_release(const ctl_msg *msg);
void state_handle_timer_expired(const ctl_msg *msg);
void state_handle_shutdown(const ctl_msg *msg);
void state_handle_shutdown_done(const ctl_msg *msg);

// ---- status report (state_report.cpp) ---------------------------------

// Writes the status report of `list` to `out`. Returns 0.
int state_query_ifaces(FILE *out, const state_iface *list);
// Builds the status reply for `query` into `reply` (65026 bytes) from the
// report text. Returns 0.
int state_build_status_reply(const ctl_msg *query, const char *text, ctl_msg_large *reply);
void state_handle_status_query(const ctl_msg *msg);
// Answers a status query now, with the text or the JSON report.
void state_answer_status_query(const ctl_msg *msg);

// ---- status report as JSON (state_report_json.cpp) --------------------

// Writes the JSON status document of `list` into `buf` (`size` bytes,
// terminated). Interfaces that do not fit are left out whole and the
// document says "truncated":true. Returns its length, or 0 when not even
// an empty document fits.
size_t state_status_json(const state_iface *list, char *buf, size_t size);
// Appends `s` to `out` as a JSON string: quoted, escaped, with bytes that
// are not UTF-8 replaced by U+FFFD.
void state_json_put_string(std::string &out, std::string_view s);
