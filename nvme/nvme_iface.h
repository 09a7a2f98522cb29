// Target portals and the session layer between the bindings of the state
// process and the NVMe commands: portal list operations, login and logout
// of a portal through an interface, and the session poll.
//
// Return convention: operations return 0 (login and logout always);
// nvme_interface_cmp returns 0 for the same portal; lookups return a record
// or null. Runs on the state process's loop thread (the packet process uses
// the list operations on its own records).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvme/nvme_rw.h"

struct state_target;
struct state_iface;

constexpr size_t NVME_TRADDR_LEN = 312;

// One portal of a target. Sent between processes by value (376 bytes: the
// receiver reads `port` and the text at byte 8), kept on the heap in its
// target's `portals` list. `logs` and `log_count` are shared with the
// NVMe worker: change or walk them only under nvme_logs_lock.
struct nvme_interface {
    uint32_t port;
    uint32_t reserved0;
    char traddr[NVME_TRADDR_LEN];
    nvme_interface *next;
    uint32_t unconfirmed;          // working mark of a merge
    uint32_t bound;                // bound on some interface
    uint32_t stale;                // not confirmed by the latest list
    uint32_t io_queues;            // IO queues asked for on connect
    uint32_t connect_in_progress;  // discovery and thread start running
    uint32_t reserved1;
    uint64_t log_count;
    disc_log_entry *logs;
    uint32_t logins;  // interfaces logged in to the portal (loop thread)
    uint32_t reserved2;
};
static_assert(sizeof(nvme_interface) == 376);
static_assert(offsetof(nvme_interface, port) == 0);
static_assert(offsetof(nvme_interface, traddr) == 8);
static_assert(offsetof(nvme_interface, next) == 320);
static_assert(offsetof(nvme_interface, log_count) == 352);
static_assert(offsetof(nvme_interface, logs) == 360);
static_assert(offsetof(nvme_interface, logins) == 368);

// ---- portal lists ----------------------------------------------------------

nvme_interface *nvme_interface_get_last(nvme_interface *first);
// Appends a zeroed portal to `t` and counts it; null when out of memory.
nvme_interface *nvme_interface_add(state_target *t);
// Address texts first, then the ports; 0 for the same portal.
int nvme_interface_cmp(const nvme_interface *a, const nvme_interface *b);
// Unlinks and frees the first portal of `t` equal to `p` (with its kept
// records); no match changes nothing.
void nvme_interface_delete(state_target *t, const nvme_interface *p);
void nvme_interface_delete_all(state_target *t);

// ---- login and logout --------------------------------------------------------

// Discovers the portal through the interface and starts its connects.
int nvme_login_target(nvme_interface *portal, state_target *t, state_iface *iface);
// Disconnects the portal's controllers reached from the interface.
int nvme_logout_target(nvme_interface *portal, state_target *t, state_iface *iface);

// ---- session poll --------------------------------------------------------------

constexpr int NVME_MAX_SESSIONS = 256;
constexpr size_t NVME_SESSION_NQN_LEN = 224;
constexpr size_t NVME_SESSION_ADDR_LEN = 48;

// One NVMe-over-Fabrics controller as sysfs shows it.
struct nvme_session {
    int32_t num;                              // N of nvmeN
    uint32_t live;                            // not being deleted
    char subnqn[NVME_SESSION_NQN_LEN];
    char traddr[NVME_SESSION_ADDR_LEN];
    char trsvcid[32];
    char host_traddr[NVME_SESSION_ADDR_LEN];
};

// Fills the process-wide session table with the host's controllers (at
// most NVME_MAX_SESSIONS), hands it out and returns their number.
int nvme_poll_sessions(nvme_session **table);
// The periodic poll: for each bound portal of each interface, connects
// again (through the NVMe worker) the kept subsystems that have no live
// controller from that interface, each at most once per poll.
void state_handle_nvme_session(state_iface *list, state_target **targets);
