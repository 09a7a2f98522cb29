// Targets and their portals, the availability lists of the interfaces and
// the binding tables: parsing a target record, the merge of a repeated
// announcement, bind and unbind with login and logout, the reconciliation
// at the end of a list, deactivation and the rescan of bound portals.
#include "state/state_target.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/orla_common.h"
#include "nvme/nvme_iface.h"
#include "nvme/nvme_session.h"
#include "state/orla_state.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

// An address in a rescan list: longer texts name no portal.
constexpr size_t RESCAN_ADDR_MAX = 46;

// Comparing at most the field size keeps names that fill their field without a terminator
// comparable.
bool same_name(const state_target *a, const state_target *b)
{
    return strncmp(a->name, b->name, sizeof(a->name)) == 0;
}

// Portals match by address text alone, so two portals with the same traddr but different ports
// count as one.
bool same_addr(const nvme_interface *a, const nvme_interface *b)
{
    return strncmp(a->traddr, b->traddr, sizeof(a->traddr)) == 0;
}

// With no backend or no login hook, this returns 0 as if the login had succeeded.
int login(nvme_interface *p, state_target *t, state_iface *iface)
{
    return state_nvme_backend && state_nvme_backend->login ? state_nvme_backend->login(p, t, iface)
                                                           : 0;
}

int logout(nvme_interface *p, state_target *t, state_iface *iface)
{
    return state_nvme_backend && state_nvme_backend->logout
               ? state_nvme_backend->logout(p, t, iface)
               : 0;
}

// Matches by pointer across every interface's binding table. Each call is linear in the total
// number of bindings.
bool bound_anywhere(const nvme_interface *p)
{
    for (const state_iface *i = state_ifaces; i; i = i->next) {
        for (int s = 0; s < i->targets_count; ++s) {
            if (i->si_state.portals[s] == p)
                return true;
        }
    }
    return false;
}

// Logs slot `i` out and closes the gap with the last used slot.
void unbind_slot(state_iface *iface, int i)
{
    // Needs i < targets_count and non-null entries in the slot, because both are dereferenced. The
    // last slot is moved into the gap, so slot order is not kept: with three slots, unbinding slot
    // 0 moves slot 2 to 0 and leaves two.
    state_target *t = iface->si_state.targets[i];
    nvme_interface *p = iface->si_state.portals[i];
    KIV_LOG(KIV_LOG_DEBUG, "state_target_unbind(): target=%s with portal=%s, iface=%s\n", t->name,
            p->traddr, iface->ifname);
    // The logout runs while the slot is still intact; its result does not stop the removal.
    logout(p, t, iface);
    const int last = iface->targets_count - 1;
    iface->si_state.targets[i] = iface->si_state.targets[last];
    iface->si_state.portals[i] = iface->si_state.portals[last];
    // Clearing the old last slot keeps every entry past targets_count null.
    iface->si_state.targets[last] = nullptr;
    iface->si_state.portals[last] = nullptr;
    iface->targets_count = last;
    // A portal announced on two interfaces stays bound on the other.
    p->bound = bound_anywhere(p);
}

// Flags the target and the portal of every slot; state_target_handle_addition logs these flags but
// unbinds only by availability.
void mark_bindings_stale(state_iface *iface)
{
    for (int i = 0; i < iface->targets_count; ++i) {
        iface->si_state.targets[i]->stale = 1;
        iface->si_state.portals[i]->stale = 1;
    }
}

}  // namespace

// ---- records and lists ----------------------------------------------------

int state_parse_iface(const ctl_msg *record, state_target *out, int i)
{
    // The index check keeps the offset computed below inside the portal array of the record.
    if (i < 0 || static_cast<size_t>(i) >= ORLA_TARGET_MAX_PORTALS)
        return -1;
    orla_portal_rec rec;
    // Copying from the byte offset of portal i, rather than casting, avoids alignment assumptions
    // about the record.
    memcpy(&rec, reinterpret_cast<const uint8_t *>(record) + offsetof(orla_target_add_msg, portals) +
                     static_cast<size_t>(i) * sizeof(rec),
           sizeof(rec));
    // The portal is appended to out's list before it is filled. On a later failure, the portals
    // added so far stay on the list and must be freed with state_target_free_portals.
    nvme_interface *p = nvme_interface_add(out);
    if (!p) {
        KIV_LOG(KIV_LOG_ERR, "Out of memory for a portal of target %s\n", out->name);
        return -1;
    }
    p->port = rec.port;
    // The sender terminates the text within its field; one that does not
    // is cut rather than read past.
    memcpy(p->traddr, rec.traddr, sizeof(p->traddr) - 1);
    p->traddr[sizeof(p->traddr) - 1] = '\0';
    return 0;
}

// The memset below drops any portal list out already held without freeing it, so out must not own
// portals when this is called.
int state_parse_target(const ctl_msg *record, state_target *out)
{
    static_assert(sizeof(out->name) == sizeof(orla_target_rec::name));
    static_assert(sizeof(orla_target_add_msg) <= sizeof(ctl_msg));
    orla_target_rec rec;
    memcpy(&rec, reinterpret_cast<const uint8_t *>(record) + offsetof(orla_target_add_msg, target),
           sizeof(rec));
    memset(out, 0, sizeof(*out));
    memcpy(out->name, rec.name, sizeof(out->name) - 1);
    out->name[sizeof(out->name) - 1] = '\0';
    out->io_queue_size = rec.io_queue_size;
    uint32_t count = rec.portal_count;
    // A claimed count above ORLA_TARGET_MAX_PORTALS is logged and cut to it; only portals inside
    // the record are read.
    if (count > ORLA_TARGET_MAX_PORTALS) {
        KIV_LOG(KIV_LOG_WARN, "Target %s claims %u portals; the record holds %zu\n", out->name,
                count, ORLA_TARGET_MAX_PORTALS);
        count = ORLA_TARGET_MAX_PORTALS;
    }
    // Parsing stops at the first failure and returns -1, with the earlier portals still attached
    // to out.
    for (uint32_t i = 0; i < count; ++i) {
        if (state_parse_iface(record, out, static_cast<int>(i)) != 0)
            return -1;
    }
    return 0;
}

void state_target_free_portals(state_target *t) { nvme_interface_delete_all(t); }

// The struct copy takes over t's portal list pointer, so only one of the two may free those
// portals. The copy starts unlinked and not stale.
state_target *state_target_new(const state_target *t)
{
    auto *copy = static_cast<state_target *>(malloc(sizeof(state_target)));
    if (!copy) {
        KIV_LOG(KIV_LOG_ERR, "Out of memory for target %s\n", t->name);
        return nullptr;
    }
    *copy = *t;
    copy->next = nullptr;
    copy->stale = 0;
    return copy;
}

// Appends at the tail, so the list keeps arrival order; duplicate names are not checked.
void state_target_add(state_target **list, state_target *t)
{
    state_target **link = list;
    while (*link)
        link = &(*link)->next;
    *link = t;
    KIV_LOG(KIV_LOG_DEBUG, "Add new target to the list: %s \n", t->name);
}

// A null name finds nothing; names are compared within the field size.
state_target *state_find_target(state_target *list, const char *name)
{
    if (!name)
        return nullptr;
    for (state_target *t = list; t; t = t->next) {
        if (strncmp(t->name, name, sizeof(t->name)) == 0)
            return t;
    }
    return nullptr;
}

// Frees each target's portals before the target itself and leaves *list null.
void state_target_free_all(state_target **list)
{
    while (state_target *t = *list) {
        *list = t->next;
        nvme_interface_delete_all(t);
        free(t);
    }
}

// Merges a repeated announcement into the known target. Both portal lists are first marked
// unconfirmed, then matched by address. Unmatched fresh portals are copied into known, and known
// portals left unmatched stay in place. For example, known {A,B} and fresh {B,C}: B is confirmed
// and made available, C is added, and A keeps unconfirmed set.
void state_target_update(const state_target *fresh, state_target *known, state_iface *iface)
{
    if (!same_name(fresh, known))
        return;
    if (fresh->io_queue_size != known->io_queue_size)
        known->io_queue_size = fresh->io_queue_size;
    // On the fresh list the flag means "not matched yet", which the last loop uses to pick the
    // portals to add.
    for (nvme_interface *p = fresh->portals; p; p = p->next)
        p->unconfirmed = 1;
    for (nvme_interface *p = known->portals; p; p = p->next)
        p->unconfirmed = 1;
    for (nvme_interface *k = known->portals; k; k = k->next) {
        for (nvme_interface *f = fresh->portals; f; f = f->next) {
            if (!same_addr(k, f))
                continue;
            // A matched known portal keeps its own port; only its flags change.
            k->unconfirmed = 0;
            f->unconfirmed = 0;
            k->stale = 0;
            if (iface)
                state_portal_add_availability(iface, k);
            // Each known portal matches at most one fresh portal.
            break;
        }
    }
    for (nvme_interface *f = fresh->portals; f; f = f->next) {
        if (!f->unconfirmed)
            continue;
        nvme_interface *p = nvme_interface_add(known);
        if (!p) {
            KIV_LOG(KIV_LOG_ERR, "Out of memory for a portal of target %s\n", known->name);
            // Out of memory stops the merge, and the fresh portals after this one are not added.
            break;
        }
        p->port = f->port;
        // The whole field can be copied because fresh was parsed with a forced terminator.
        memcpy(p->traddr, f->traddr, sizeof(p->traddr));
        if (iface)
            state_portal_add_availability(iface, p);
        KIV_LOG(KIV_LOG_DEBUG, "Add new portal %s:%d to %s\n", p->traddr, static_cast<int>(p->port),
                known->name);
    }
    // known is cleared of stale even when some of its portals are still unconfirmed.
    known->stale = 0;
}

// ---- availability -----------------------------------------------------------

int state_portal_add_availability(state_iface *iface, nvme_interface *p)
{
    // Pointer identity decides presence; a portal that is already listed returns 0 without a
    // second entry.
    if (state_check_availability(iface, p))
        return 0;
    // The list holds at most STATE_MAX_BINDINGS portals; a full list returns -1 and the portal is
    // left out.
    if (iface->avail_count >= STATE_MAX_BINDINGS) {
        KIV_LOG(KIV_LOG_ERR, "Portal %s not available on %s: the interface already has %d portals\n",
                p->traddr, iface->ifname, STATE_MAX_BINDINGS);
        return -1;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Add availability for %s and %s\n", iface->ip, p->traddr);
    iface->avail[iface->avail_count++] = p;
    return 0;
}

// Skips stale portals; a full availability list is ignored here.
void state_target_add_availability(state_iface *iface, state_target *t)
{
    for (nvme_interface *p = t->portals; p; p = p->next) {
        if (!p->stale)
            state_portal_add_availability(iface, p);
    }
}

// A linear pointer search; it returns 1 or 0.
int state_check_availability(const state_iface *iface, const nvme_interface *p)
{
    for (int i = 0; i < iface->avail_count; ++i) {
        if (iface->avail[i] == p)
            return 1;
    }
    return 0;
}

// ---- bindings -------------------------------------------------------------------

int state_target_bind(state_iface *iface, state_target *t, nvme_interface *p)
{
    if (!iface) {
        KIV_LOG(KIV_LOG_ERR, "Invalid interface\n");
        return -1;
    }
    // t may be the null argument, so its name is read only when present.
    if (!p || !t) {
        KIV_LOG(KIV_LOG_WARN, "No active interface for target %s\n", t ? t->name : "");
        return -1;
    }
    // A full table rejects the binding before anything is logged in.
    if (iface->targets_count >= STATE_MAX_BINDINGS) {
        KIV_LOG(KIV_LOG_ERR, "Target %s with IP %s not bound to %s: the interface already has %d bindings\n",
                t->name, p->traddr, iface->ifname, STATE_MAX_BINDINGS);
        return -1;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Bind target %s with IP %s to local interface %s\n", t->name, p->traddr,
            iface->ifname);
    // The new binding takes the first free slot, targets_count. The count grows only after login,
    // and bound is set whatever login returns.
    const int slot = iface->targets_count;
    iface->si_state.targets[slot] = t;
    iface->si_state.portals[slot] = p;
    login(p, t, iface);
    p->bound = 1;
    iface->targets_count = slot + 1;
    return 0;
}

// Finds the slot by target name and portal address, not by pointer, and removes only the first
// match. A null slot before the match ends the search with -1.
int state_target_unbind(state_iface *iface, state_target *t, nvme_interface *p)
{
    if (!iface || !t || !p) {
        KIV_LOG(KIV_LOG_ERR, "Invalid interface or target\n");
        return -1;
    }
    for (int i = 0; i < iface->targets_count; ++i) {
        const state_target *st = iface->si_state.targets[i];
        if (!st) {
            KIV_LOG(KIV_LOG_ERR, "Null pointer in iface->si_state.targets[%d]\n", i);
            return -1;
        }
        if (same_name(st, t) && same_addr(iface->si_state.portals[i], p)) {
            unbind_slot(iface, i);
            return 0;
        }
    }
    return -1;
}

// Uses the same match as unbind but skips null slots instead of failing.
int state_target_get_relations(const state_iface *iface, const state_target *t,
                               const nvme_interface *p)
{
    for (int i = 0; i < iface->targets_count; ++i) {
        const state_target *st = iface->si_state.targets[i];
        if (st && same_name(st, t) && same_addr(iface->si_state.portals[i], p))
            return 1;
    }
    return 0;
}

// For each interface not deactivating, binds t through every portal that is available there and
// not yet bound there. It returns 1 when any such interface ends with no bindings at all;
// deactivating interfaces never count.
int state_update_connections(state_iface *list, state_target *t)
{
    KIV_LOG(KIV_LOG_DEBUG, " state_update_connections : followed by login .....\n");
    int idle = 0;
    for (state_iface *iface = list; iface; iface = iface->next) {
        if (iface->deactivating)
            continue;
        for (nvme_interface *p = t->portals; p; p = p->next) {
            if (!state_check_availability(iface, p))
                continue;
            if (state_target_get_relations(iface, t, p)) {
                KIV_LOG(KIV_LOG_DEBUG,
                        "No changes for connection between target %s with IP %s and local iface %s.\n",
                        t->name, p->traddr, iface->ifname);
            } else {
                KIV_LOG(KIV_LOG_DEBUG, "Select interface IP: %s for local %s\n", p->traddr,
                        iface->ifname);
                // A full binding table makes this bind fail; the loop still tries the remaining
                // portals.
                state_target_bind(iface, t, p);
            }
        }
        if (iface->targets_count == 0)
            idle = 1;
    }
    return idle;
}

// First unbinds every slot whose portal is no longer on its interface's availability list, then
// offers every target to every interface. It returns 1 if any pass left an interface idle.
int state_target_handle_addition(state_iface *list, state_target **targets)
{
    KIV_LOG(KIV_LOG_DEBUG, "state_target_handle_addition \n\n");
    for (state_iface *iface = list; iface; iface = iface->next) {
        // An interface whose own list is still arriving has an availability
        // list that is not complete yet: it is reconciled at its own end.
        if (iface->deactivating || iface->list_open)
            continue;
        int i = 0;
        // i advances only when the slot is kept, because unbind_slot moves the last slot into i.
        // With slots [A,B,C] and A gone, C moves to slot 0 and is checked next.
        while (i < iface->targets_count) {
            if (iface->si_state.targets[i]->stale || iface->si_state.portals[i]->stale)
                KIV_LOG(KIV_LOG_DEBUG, "Unbind the target...\n");
            if (state_check_availability(iface, iface->si_state.portals[i]))
                ++i;
            else
                unbind_slot(iface, i);  // the last slot moved here: look again
        }
    }
    int idle = 0;
    for (state_target *t = *targets; t; t = t->next) {
        if (state_update_connections(list, t))
            idle = 1;
    }
    return idle;
}

// Returns the first target with any portal whose bound flag is clear; bind and unbind_slot keep
// that flag current.
state_target *state_find_unused_target(state_target *list)
{
    for (state_target *t = list; t; t = t->next) {
        for (nvme_interface *p = t->portals; p; p = p->next) {
            if (!p->bound)
                return t;
        }
    }
    return nullptr;
}

int state_deactivate_iface(state_iface *iface, state_iface *list)
{
    KIV_LOG(KIV_LOG_DEBUG, "state_deactivate_iface '%s' (targets_count=%d)\n", iface->ifname,
            iface->targets_count);
    // The magic check rejects a pointer that does not hold an interface before anything is
    // changed.
    if (iface->magic != IFACE_MAGIC) {
        KIV_LOG(KIV_LOG_ERR, "****** Wrong iface magic value! ********\n");
        return -1;
    }
    // Set first so the state_update_connections call in the loop skips this interface and never
    // binds it again.
    iface->deactivating = 1;
    while (iface->targets_count > 0) {
        // Removing from the end means no slot is moved by unbind_slot.
        const int last = iface->targets_count - 1;
        state_target *t = iface->si_state.targets[last];
        unbind_slot(iface, last);
        // Another interface that may reach one of its portals takes it over.
        state_update_connections(list, t);
    }
    return 0;
}

// Splits a comma-separated list and trims spaces and tabs from each item. Empty items and items
// longer than RESCAN_ADDR_MAX are skipped. Every bound portal whose address equals an item is
// rescanned, so "a, ,b" checks a and b only. It returns 0 if any item matched, even when there is
// no rescan hook.
int state_target_rescan(state_iface *iface, const char *addresses)
{
    int matched = 0;
    std::string_view rest(addresses);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // Without a comma the rest becomes empty, which ends the loop after this item.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.empty() || item.size() > RESCAN_ADDR_MAX)
            continue;
        for (int i = 0; i < iface->targets_count; ++i) {
            nvme_interface *p = iface->si_state.portals[i];
            // strnlen keeps the comparison inside the field even if the address lacks a
            // terminator.
            if (std::string_view(p->traddr, strnlen(p->traddr, sizeof(p->traddr))) != item)
                continue;
            matched = 1;
            if (state_nvme_backend && state_nvme_backend->rescan)
                state_nvme_backend->rescan(p, iface);
        }
    }
    return matched ? 0 : -1;
}

// ---- the interface's registration is gone -----------------------------------------

void state_target_withdraw_iface(state_iface *iface, state_iface *list)
{
    // With the availability list emptied and list_open cleared, state_target_handle_addition no
    // longer skips this interface. It finds none of its portals available and unbinds every slot,
    // after which other interfaces can bind those targets. list_open must be cleared before that
    // call, or this interface would be skipped.
    KIV_LOG(KIV_LOG_DEBUG, "Withdraw the targets of %s (targets_count=%d)\n", iface->ifname,
            iface->targets_count);
    mark_bindings_stale(iface);
    iface->avail_count = 0;
    iface->list_open = 0;
    iface->list_nested = 0;
    state_target_handle_addition(list, &state_targets);
}

namespace {
void reap_now(state_iface *iface)
{
    // Passes the current controller list to nvme_reap for this interface.
    nvme_reap(iface, nvme_list_ctrls());
}
}  // namespace

// The table is filled by position, so the entries must follow the field order of state_nvme_ops.
const state_nvme_ops state_nvme_layer = {nvme_login_target, nvme_logout_target,
                                         rescan_nvme_discover_targetspecific_subsystems,
                                         state_handle_nvme_session, nvme_connect_threads_stop,
                                         nvme_shutdown_begin, reap_now};
// The wrappers above check this pointer and each hook for null, so with no table login and logout
// return 0 and rescan does nothing.
const state_nvme_ops *state_nvme_backend = &state_nvme_layer;
