// Targets the KIV servers announce, their portals, which interface may
// reach which portal (its availability list) and the bindings of portals
// to interfaces. Binding a portal logs the target in through the
// interface (NVMe discovery and connect); unbinding logs it out.
//
// Return convention: operations return 0 on success and -1 on failure;
// lookups return a record or null; predicates return 1 or 0.
//
// Everything here runs on the state process's loop thread. The connect
// threads of the NVMe layer read a portal's address, port, io_queues and
// kept discovery records, and an interface's ip and port_nqn; the loop
// changes only the bookkeeping flags of a portal (unconfirmed, bound,
// stale) and never frees a portal that a binding or a list holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orla_msg.h"
#include "core/orla_target_msg.h"

struct nvme_interface;  // a target portal: nvme/nvme_iface.h
struct state_iface;

constexpr size_t STATE_TARGET_NAME_LEN = ORLA_TARGET_NAME_LEN;
// ORLA_TARGET_ADD_STOP may carry in data bytes 0-3 the status the server
// answered the target query with (host order; data_len 4, or left 0).
// Non-zero: the server gave no list, so the list says nothing about what
// is withdrawn. A sender that zeroes the record says "a list".
constexpr size_t ORLA_LIST_STATUS_LEN = 4;

// Slots of an interface's binding table and of its availability list.
constexpr int STATE_MAX_BINDINGS = 128;

// One target a server announced: one heap record per name in the
// process-wide target list, in order of first announcement. Targets and
// their portals stay for the life of the process.
struct state_target {
    char name[STATE_TARGET_NAME_LEN];  // always terminated
    uint32_t portal_count;             // records in portals
    nvme_interface *portals;           // in arrival order; owned by the target
    uint32_t stale;                    // not confirmed by the latest list
    uint32_t io_queue_size;            // 0: not given
    state_target *next;
};

// ---- records and lists (state_target.cpp) -------------------------------

// Builds `out` with a portal list of its own from an ORLA_TARGET_ADD
// record: the target, then every portal the record holds. A portal count
// beyond what the record has room for is cut, with a log line. Returns 0,
// or -1 when a portal record could not be allocated (`out` then holds the
// portals made so far, freed with state_target_free_portals).
int state_parse_target(const ctl_msg *record, state_target *out);
// Appends portal `i` of the record to `out`. Returns 0 or -1.
int state_parse_iface(const ctl_msg *record, state_target *out, int i);
// Frees every portal of `t` and leaves its list empty.
void state_target_free_portals(state_target *t);

// A heap copy of `t` (taking over its portal list) with next null and
// stale 0; null when out of memory.
state_target *state_target_new(const state_target *t);
void state_target_add(state_target **list, state_target *t);
// First target of that name; null for a null name.
state_target *state_find_target(state_target *list, const char *name);
// Frees the whole list with every portal.
void state_target_free_all(state_target **list);

// Merges a fresh announcement of a known target through `iface` (may be
// null: no availability is recorded).
void state_target_update(const state_target *fresh, state_target *known, state_iface *iface);

// ---- availability -------------------------------------------------------

void state_target_add_availability(state_iface *iface, state_target *t);
// Returns 0, or -1 when the list is full (the portal is refused, with a
// log line).
int state_portal_add_availability(state_iface *iface, nvme_interface *p);
// 1 if `p` (this very record) is in the interface's availability list.
int state_check_availability(const state_iface *iface, const nvme_interface *p);

// ---- bindings -----------------------------------------------------------

// Returns 0, or -1 when nothing was bound (bad argument, full table).
int state_target_bind(state_iface *iface, state_target *t, nvme_interface *p);
// Unbinds the first slot of `iface` with a target of t's name and a
// portal of p's address. Returns 0, or -1 when no slot matched.
int state_target_unbind(state_iface *iface, state_target *t, nvme_interface *p);
// 1 if a slot of `iface` holds a target of t's name with a portal of p's
// address.
int state_target_get_relations(const state_iface *iface, const state_target *t,
                               const nvme_interface *p);
// Binds every portal of `t` on every interface (not being deactivated)
// that has it available and does not hold it yet. Returns 1 if some such
// interface has no binding at all afterwards.
int state_update_connections(state_iface *list, state_target *t);
// The reconciliation at the end of a target list: unbinds what is no
// longer available, then binds what is. Same result.
int state_target_handle_addition(state_iface *list, state_target **targets);
// First target with a portal that is bound nowhere; null if none.
state_target *state_find_unused_target(state_target *list);
// Bound portal addresses of `iface` named in `addresses` (comma
// separated) are rescanned. Returns 0 if at least one slot matched.
int state_target_rescan(state_iface *iface, const char *addresses);

// ---- target lists from the packet process (state_target_list.cpp) --------
//
// A list is START, ADD..., QUERY_DONE, STOP. A STOP that ends a list the
// server did not give (no QUERY_DONE since START: the bracket around a
// verification query; or a STOP that carries a non-zero query status)
// withdraws nothing: what the interface had available stays available
// and bound. Storage goes only when a list the server did give no longer
// names it, or when the verification of the registration fails.

void state_handle_target_start(const ctl_msg *msg);
void state_handle_target_add(const ctl_msg *msg);
void state_handle_target_stop(const ctl_msg *msg);
// Notes an answered target query (ORLA_QUERY_DONE) for the open list.
void state_target_list_answered(state_iface *iface);
// The registration of `iface` is gone: its bindings are withdrawn as an
// empty list would, and offered to the other interfaces.
void state_target_withdraw_iface(state_iface *iface, state_iface *list);
void state_handle_rescan(const ctl_msg *msg);
void state_handle_session_poll(const ctl_msg *msg);

// ---- the NVMe layer, behind a seam ----------------------------------------
//
// The daemon uses the NVMe layer; unit tests may put a recorder here.
struct state_nvme_ops {
    // Discovery and connect of the portal through the interface. 0 or -1.
    int (*login)(nvme_interface *portal, state_target *t, state_iface *iface);
    // Disconnect of the portal's controllers reached from the interface.
    int (*logout)(nvme_interface *portal, state_target *t, state_iface *iface);
    // Rescan of a bound portal: connect what is new, disconnect what is gone.
    int (*rescan)(nvme_interface *portal, state_iface *iface);
    // The periodic session poll.
    void (*poll)(state_iface *list, state_target **targets);
    // Drops the connects not yet started and waits until the queued work
    // (logouts included) has run.
    void (*settle)();
    // Shutdown: connects dropped and given up, no call past `seconds`.
    void (*shutdown)(int seconds);
    // Disconnects what the interface made and nothing keeps (shutdown: all
    // of it, once its bindings are gone).
    void (*reap)(state_iface *iface);
};
extern const state_nvme_ops state_nvme_layer;
extern const state_nvme_ops *state_nvme_backend;
