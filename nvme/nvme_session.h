// Connect, disconnect and rescan of target portals through the NVMe
// command-line tool, and the controllers the kernel shows in sysfs.
//
// The tool is never run through a shell: each call is an argument vector
// started directly, bounded by a time-out, and every text taken from the
// network (portal address, subsystem NQN) is checked before it is used.
//
// Return convention: 0 / -1; the single-command calls return the tool's
// exit status (-1 when it could not run, was refused, or timed out).
// Runs on the state process's loop thread unless a comment says otherwise.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <vector>

struct nvme_interface;
struct state_iface;

// ---- where the NVMe layer works --------------------------------------------

// How the tool is run: the daemon starts the real program; tests put their
// own runner here to see the exact arguments and feed results.
// `argv` is null-terminated; returns the exit status, or -1 when the tool
// could not be started, was killed or ran past `timeout_ms`.
using nvme_run_fn = int (*)(const char *const *argv, int timeout_ms);

struct nvme_env {
    const char *tool;        // program started for every call ("nvme")
    const char *sysfs_ctl;   // directory holding the nvmeN controllers
    const char *disc_dir;    // private directory of the discovery file
    int timeout_ms;          // bound of one tool call
    nvme_run_fn run;
};
// Real paths and the fork/exec runner unless a test changed them.
extern nvme_env nvme_cfg;
// Restores the shipped settings.
void nvme_env_reset();

// Starts `argv[0]` with `argv` (no shell; a name without '/' is looked
// for on the search path) with only standard input, output and error
// open, waits at most `timeout_ms` and kills it when it takes longer.
// A killed child that does not end at once (a call stuck in the kernel)
// is abandoned, and reaped by a later call: the caller never waits for
// it. Exit status or -1.
int nvme_run_tool(const char *const *argv, int timeout_ms);
// Set by the caller around a call that a shutdown may cut short (a
// connect, a discovery; never a disconnect). Per thread.
extern thread_local bool nvme_call_abortable;
// Kills the abortable call under way, if any, from any thread.
void nvme_tool_abort_running();

// Plausible texts: a subsystem or host NQN ("nqn." and at most 223
// characters that no shell or option parser reads specially), and an IPv4
// or IPv6 address. 1 or 0.
int nvme_nqn_plausible(const char *nqn);
int nvme_addr_plausible(const char *addr);

// The kept records, the job queue and the logins are shared with the
// worker thread.
void nvme_logs_lock();
void nvme_logs_unlock();

// ---- controllers in sysfs ----------------------------------------------------

struct nvme_ctrl {
    int num = -1;
    bool live = true;        // state neither deleting nor dead
    std::string subnqn, transport, traddr, trsvcid, host_traddr;
    std::string hostnqn;     // the host NQN it was made with
    std::string state;       // the kernel's word: live, connecting, resetting...
};
// Lists every nvmeN directory of the controller tree, by number.
std::vector<nvme_ctrl> nvme_list_ctrls();
// Reads controller nvme<num>; its files are read through one open
// directory, so a number freed and reused meanwhile never mixes two
// controllers. 0, or -1 when it is not (or no longer) a whole controller.
int nvme_read_ctrl(int num, nvme_ctrl *out);
// Parses one address file line (traddr=..,trsvcid=..,host_traddr=..).
// 0, or -1 when traddr or host_traddr is missing.
int nvme_parse_ctrl_address(const char *line, nvme_ctrl *out);
// 1 when the two address texts name the same address.
int nvme_same_addr(const char *a, const char *b);
// 1 when `c` is an RDMA controller of `subnqn` from host address `host`
// to `traddr` port `trsvcid`: the controller this agent's connect of that
// subsystem makes. A controller over another transport, or to another
// port of the same subsystem, is someone else's.
int nvme_ctrl_matches(const nvme_ctrl &c, const char *subnqn, const char *traddr, const char *trsvcid,
                      const char *host);
// 1 when `ctrls` holds such a controller that is live.
int nvme_ctrl_present(const std::vector<nvme_ctrl> &ctrls, const char *subnqn, const char *traddr,
                      const char *trsvcid, const char *host);

// ---- connect ------------------------------------------------------------------

// Queues the discovery and the connects of the portal for the worker, so
// the loop never waits for the tool. 0, or -1 when refused or no worker
// could start.
int tarn_connect_nvme_port(nvme_interface *portal, state_iface *iface, int io_queue_size);
int discover_and_connect_nvme_port(nvme_interface *portal, state_iface *iface, int io_queue_size);
// Runs the discovery in the calling thread and keeps the portal's records.
// 0 or -1.
int nvme_discover_targetspecific_subsystems(nvme_interface *portal, state_iface *iface);
// IO queues per subsystem: io_queue_size shared among `log_count`
// subsystems, 8 when the target gave no size, never below 1.
unsigned nvme_io_queues(unsigned io_queue_size, unsigned long log_count);
// Body of the worker thread: carries out the queued jobs (logins,
// connects, rescans, logouts) one at a time, oldest first, and ends when
// none is left. `arg` is unused.
void *pkt_connection_thread(void *arg);
// Connects every kept subsystem of the portal at the portal's address from
// the interface, in the calling thread; subsystems already connected that
// way are skipped. Returns 0. (This and the other calls that work in the
// calling thread are for callers that know no job of the portal runs.)
int nvme_connect_perport_subsystems(nvme_interface *portal, state_iface *iface);
// One connect. The tool's exit status, or -1.
int nvme_subsystem_connect_by_nqn(const char *subnqn, nvme_interface *portal, state_iface *iface);
// Queues a connect of only those kept subsystems of `portal` named in
// `nqns` (the session poll). 0 or -1.
int nvme_start_connect_thread(nvme_interface *portal, state_iface *iface, const std::vector<std::string> *nqns);
// 1 while a job for the portal's address from `host_ip` (any address for
// null) waits or runs: the controllers there may be changing.
int nvme_connect_pending(const nvme_interface *portal, const char *host_ip);
// Drops the connect jobs of `portal` from `host_ip` (all interfaces for
// null) not yet started, and waits until none of the portal's tool calls
// is still running. Logouts are never dropped.
void nvme_connect_cancel(const nvme_interface *portal, const char *host_ip);
// Before a portal record is freed: drops its connect jobs and its logins
// and waits until no job refers to it (its queued logouts have run).
void nvme_portal_release(const nvme_interface *portal);
// Notes a login (`in`) or logout of the portal through the interface. A
// logout's disconnects spare the subsystems that portals still logged in
// from the same interface address keep.
void nvme_note_login(const nvme_interface *portal, const state_iface *iface, bool in);
// Waits until the worker has carried out every queued job and ended.
void nvme_connect_threads_wait();
// Drops every connect job not yet started and waits until the worker has
// ended; queued logouts still run (shutdown: the last logouts follow).
void nvme_connect_threads_stop();
// Waits until no job from host address `host_ip` waits or runs (its queued
// logouts have run).
void nvme_host_jobs_wait(const char *host_ip);

// ---- bindings: the poll, reaping, shutdown --------------------------------

// Subsystems kept for the portal bound on the interface with address
// `host_ip` (its own discovery page).
unsigned long nvme_kept_count(const nvme_interface *portal, const char *host_ip);
// The poll's work for one binding, given the host's controllers: a
// discovery that failed or found nothing is run again once its delay has
// passed (the delays grow, up to 5 minutes); a discovered binding's
// subsystems without a live controller from the interface are connected
// again. 1 when work was queued, 0 when none was needed, -1 on failure.
int nvme_binding_poll(nvme_interface *portal, state_iface *iface, const std::vector<nvme_ctrl> &ctrls);
// Queues the disconnect of the interface's controllers (made with its port
// NQN from its address) that no binding of the interface keeps: a failed
// disconnect, a subsystem gone while nobody looked. Never a controller
// made otherwise. Nothing while work from the interface is queued. The
// number queued, or -1.
int nvme_reap(state_iface *iface, const std::vector<nvme_ctrl> &ctrls);
// Shutdown within `seconds`: connects and rescans not yet run are
// dropped, the connect or discovery under way is given up, and no tool
// call runs past the deadline. Logouts and reaps still run.
void nvme_shutdown_begin(int seconds);
// Lifts the deadline (tests).
void nvme_shutdown_end();
// The subsystems the portal's binding on the interface with address
// `host_ip` keeps from its last discovery (copies, taken under the lock).
struct nvme_kept_subsystem {
    std::string nqn, traddr, trsvcid;
};
std::vector<nvme_kept_subsystem> nvme_binding_subsystems(const nvme_interface *portal, const char *host_ip);

// ---- disconnect -----------------------------------------------------------------

// Queues the logout's disconnects of the portal from the interface after
// whatever the worker was given before (run in the calling thread only
// when no worker can start). Returns 0.
int tarn_disconnect_nvme_port(nvme_interface *portal, state_iface *iface);
// In the calling thread: disconnects the controllers from the interface to
// the portal's address whose subsystems the portal kept (all of them when
// it kept none) and no portal still logged in from the interface keeps.
// Returns 0.
int nvme_disconnect_perport_subsystems(nvme_interface *portal, state_iface *iface);
int nvme_subsystem_disconnect_by_device_id(int n);

// ---- rescan ------------------------------------------------------------------

// Hands the rescan of a bound portal to a connect thread: discovery, then
// the new subsystems connected and the gone ones disconnected. 0, or -1
// when refused or no thread could start.
int rescan_nvme_discover_targetspecific_subsystems(nvme_interface *portal, state_iface *iface);
// Acts on the marks of a rescan in the calling thread.
int rescan_connect_disconnect(nvme_interface *portal, state_iface *iface);
int rescan_nvme_disconnect_perport_subsystems(nvme_interface *portal, state_iface *iface, const char *subnqn);
