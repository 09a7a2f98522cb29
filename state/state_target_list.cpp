// Target lists from the packet process (START, ADD..., QUERY_DONE, STOP),
// the administrator's rescan and the session poll.
//
// A START says that a new list is about to be asked for: the interface's
// bindings are marked stale and its availability list starts afresh. Only
// a list the server actually gave may take storage away. The packet
// process also brackets the verification query after a missed ESI with
// START and STOP (nothing between: that query's answer is no list), and a
// target query the server answers with a non-zero status ends in a STOP
// without targets; in both cases what the interface may reach is unknown,
// not empty. So a STOP that follows a START without an answered query in
// between (no QUERY_DONE, no ADD), or that carries a non-zero query
// status, puts the availability list back as START found it and
// withdraws nothing. A bracket that comes while a list's own query is
// still out ends only itself: the list stays open for that answer.
// Storage then goes only when the verification fails
// (state_target_withdraw_iface) or a later list no longer names it.
#include <cstring>

#include "core/orla_common.h"
#include "nvme/nvme_iface.h"
#include "state/orla_state.h"
#include "state/state_target.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

state_iface *iface_of(const ctl_msg *msg, char (&name)[ORLA_IFNAME_LEN + 1])
{
    auto view = orla_get_ifname(msg->ifname);
    memcpy(name, view.data(), view.size());
    name[view.size()] = '\0';
    return state_find_iface(state_ifaces, name);
}

uint32_t list_status(const ctl_msg *msg)
{
    static_assert(ORLA_LIST_STATUS_LEN == sizeof(uint32_t));
    uint32_t status = 0;
    memcpy(&status, msg->data, sizeof(status));
    return status;
}

// The list that START opened is no list: back to what START found.
void keep_unknown_list(state_iface *iface)
{
    for (int i = 0; i < iface->avail_before_count; ++i)
        state_portal_add_availability(iface, iface->avail_before[i]);
    for (int i = 0; i < iface->targets_count; ++i) {
        iface->si_state.targets[i]->stale = 0;
        iface->si_state.portals[i]->stale = 0;
    }
}

}  // namespace

void state_handle_target_start(const ctl_msg *msg)
{
    KIV_LOG(KIV_LOG_DEBUG, "ORLA_TARGET_ADD_START\n");
    char name[ORLA_IFNAME_LEN + 1];
    state_iface *iface = iface_of(msg, name);
    if (!iface)
        return;
    // A START inside an open list is the verification's bracket while the
    // list's own query is still out: that answer, not the bracket, ends it.
    if (iface->list_open) {
        iface->list_nested = 1;
        return;
    }
    iface->list_open = 1;
    iface->list_answered = 0;
    iface->avail_before_count = 0;
    // An interface without bindings keeps its availability list.
    if (iface->targets_count == 0)
        return;
    for (int i = 0; i < iface->targets_count; ++i) {
        iface->si_state.targets[i]->stale = 1;
        iface->si_state.portals[i]->stale = 1;
    }
    memcpy(iface->avail_before, iface->avail, sizeof(iface->avail));
    iface->avail_before_count = iface->avail_count;
    iface->avail_count = 0;
}

void state_handle_target_add(const ctl_msg *msg)
{
    char name[ORLA_IFNAME_LEN + 1];
    state_iface *iface = iface_of(msg, name);
    state_target fresh;
    if (state_parse_target(msg, &fresh) != 0) {
        state_target_free_portals(&fresh);
        return;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Target addition received via %s. Handle target %s.\n", name, fresh.name);
    if (iface)
        iface->list_answered = 1;
    if (state_target *known = state_find_target(state_targets, fresh.name)) {
        state_target_update(&fresh, known, iface);
        state_target_free_portals(&fresh);
        return;
    }
    state_target *t = state_target_new(&fresh);
    if (!t) {
        state_target_free_portals(&fresh);
        return;
    }
    state_target_add(&state_targets, t);
    if (iface)
        state_target_add_availability(iface, t);
}

void state_target_list_answered(state_iface *iface) { iface->list_answered = 1; }

void state_handle_target_stop(const ctl_msg *msg)
{
    KIV_LOG(KIV_LOG_DEBUG, "ORLA_TARGET_ADD_STOP\n");
    char name[ORLA_IFNAME_LEN + 1];
    if (state_iface *iface = iface_of(msg, name)) {
        const uint32_t status = list_status(msg);
        const bool unknown = iface->list_open && (!iface->list_answered || status != 0);
        if (unknown)
            KIV_LOG(KIV_LOG_WARN,
                    "No target list from the server via %s (status %u): its targets stay bound\n",
                    iface->ifname, status);
        if (unknown && iface->list_nested) {
            // The bracket ends; the list it interrupted is still awaited.
            iface->list_nested = 0;
        } else {
            if (unknown)
                keep_unknown_list(iface);
            iface->list_open = 0;
            iface->list_nested = 0;
            iface->list_answered = 0;
            iface->avail_before_count = 0;
        }
    }
    if (state_target_handle_addition(state_ifaces, &state_targets) == 1) {
        if (const state_target *t = state_find_unused_target(state_targets))
            KIV_LOG(KIV_LOG_WARN, "Unused target found: %s \n", t->name);
    }
}

void state_handle_rescan(const ctl_msg *msg)
{
    char name[ORLA_IFNAME_LEN + 1];
    state_iface *iface = iface_of(msg, name);
    char list[CTL_MSG_DATA_SIZE + 1];
    memcpy(list, msg->data, CTL_MSG_DATA_SIZE);
    list[CTL_MSG_DATA_SIZE] = '\0';
    KIV_LOG(KIV_LOG_DEBUG, "Rescan ifname :%s ip :%s \n", name, list);
    if (!iface) {
        KIV_LOG(KIV_LOG_ERR, "Interface %s is not enabled .\n", name);
        return;
    }
    if (iface->targets_count == 0) {
        KIV_LOG(KIV_LOG_ERR, "Interface %s is not connected with any targets .\n", name);
        return;
    }
    if (state_target_rescan(iface, list) != 0)
        KIV_LOG(KIV_LOG_ERR, "List of target ip's not connected with interface :%s \n", name);
}

void state_handle_session_poll(const ctl_msg *)
{
    if (state_nvme_backend && state_nvme_backend->poll)
        state_nvme_backend->poll(state_ifaces, &state_targets);
}
