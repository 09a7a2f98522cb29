// Target portal lists, login and logout of a portal through an interface,
// and the session poll that brings lost controllers back.
#include "nvme/nvme_iface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_common.h"
#include "nvme/nvme_cmd.h"
#include "nvme/nvme_session.h"
#include "nvme/nvme_stats.h"
#include "state/orla_state.h"

namespace {
constexpr char kiv_unit[] = "nvme_iface";

nvme_session session_table[NVME_MAX_SESSIONS];

void copy_text(char *dst, size_t width, const std::string &src)
{
    snprintf(dst, width, "%s", src.c_str());
}

bool iface_in_service(const state_iface *iface)
{
    return iface->magic == IFACE_MAGIC && !iface->deactivating && iface->targets_count > 0;
}

}  // namespace

nvme_interface *nvme_interface_get_last(nvme_interface *first)
{
    while (first && first->next)
        first = first->next;
    return first;
}

nvme_interface *nvme_interface_add(state_target *t)
{
    auto *p = static_cast<nvme_interface *>(calloc(1, sizeof(nvme_interface)));
    if (!p) {
        KIV_LOG(KIV_LOG_ERR, "ERROR: No mem\n");
        return nullptr;
    }
    if (nvme_interface *last = nvme_interface_get_last(t->portals))
        last->next = p;
    else
        t->portals = p;
    ++t->portal_count;
    return p;
}

int nvme_interface_cmp(const nvme_interface *a, const nvme_interface *b)
{
    int c = strncmp(a->traddr, b->traddr, NVME_TRADDR_LEN);
    if (c != 0)
        return c;
    return a->port == b->port ? 0 : (a->port < b->port ? -1 : 1);
}

void nvme_interface_delete(state_target *t, const nvme_interface *p)
{
    for (nvme_interface **link = &t->portals; *link; link = &(*link)->next) {
        nvme_interface *cur = *link;
        if (nvme_interface_cmp(cur, p) != 0)
            continue;
        // No job may read the record once it is gone.
        nvme_portal_release(cur);
        nvme_logs_lock();
        *link = cur->next;
        list_del_all_logs(&cur->logs);
        nvme_logs_unlock();
        free(cur);
        --t->portal_count;
        return;
    }
}

void nvme_interface_delete_all(state_target *t)
{
    while (t->portals)
        nvme_interface_delete(t, t->portals);
}

int nvme_login_target(nvme_interface *portal, state_target *t, state_iface *iface)
{
    if (!portal || !t || !iface)
        return 0;
    // Counted even when nothing starts: every binding ends in one logout.
    ++portal->logins;
    nvme_note_login(portal, iface, true);
    if (portal->connect_in_progress) {
        printf("Connect is in progress for portal :%s \n", portal->traddr);
        return 0;
    }
    tarn_connect_nvme_port(portal, iface, static_cast<int>(t->io_queue_size));
    return 0;
}

int nvme_logout_target(nvme_interface *portal, state_target *t, state_iface *iface)
{
    if (!portal || !t || !iface)
        return 0;
    if (portal->logins > 0)
        --portal->logins;
    nvme_note_login(portal, iface, false);
    tarn_disconnect_nvme_port(portal, iface);
    return 0;
}

int nvme_poll_sessions(nvme_session **table)
{
    memset(session_table, 0, sizeof session_table);
    std::vector<nvme_ctrl> ctrls = nvme_list_ctrls();
    int n = 0;
    for (const nvme_ctrl &c : ctrls) {
        if (n == NVME_MAX_SESSIONS)
            break;
        nvme_session &s = session_table[n++];
        s.num = c.num;
        s.live = c.live;
        copy_text(s.subnqn, sizeof s.subnqn, c.subnqn);
        copy_text(s.traddr, sizeof s.traddr, c.traddr);
        copy_text(s.trsvcid, sizeof s.trsvcid, c.trsvcid);
        copy_text(s.host_traddr, sizeof s.host_traddr, c.host_traddr);
    }
    *table = session_table;
    return n;
}

void state_handle_nvme_session(state_iface *list, state_target ** /*targets*/)
{
    // Nothing enabled, nothing to look at: the common case stays free of
    // sysfs reads.
    bool any = false;
    for (const state_iface *i = list; i && !any; i = i->next)
        any = i->magic == IFACE_MAGIC && !i->deactivating;
    if (!any)
        return;
    // Every controller the host has, however many: a bounded table would
    // miss some and have their subsystems connected "again".
    std::vector<nvme_ctrl> ctrls = nvme_list_ctrls();
    for (state_iface *iface = list; iface; iface = iface->next) {
        if (iface->magic != IFACE_MAGIC || iface->deactivating)
            continue;
        bool queued = false;
        if (iface_in_service(iface))
            for (int i = 0; i < iface->targets_count && i < STATE_MAX_BINDINGS; ++i) {
                nvme_interface *p = iface->si_state.portals[i];
                // A connect still on its way is not a lost controller.
                if (!p || p->connect_in_progress || nvme_connect_pending(p, iface->ip))
                    continue;
                queued = nvme_binding_poll(p, iface, ctrls) != 0 || queued;
            }
        // What the bindings do not keep goes, once they are settled: only
        // an interface resting on its target list has all its bindings.
        // Before (a restart's enable, an SCN's new list on its way) a
        // controller still wanted would be taken for a leftover.
        if (!queued && iface->state == STATE_DT_RECEIVED)
            nvme_reap(iface, ctrls);
    }
}
