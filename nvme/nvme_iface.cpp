// Target portal lists, login and logout of a portal through an interface,
// and the session poll that brings lost controllers back.
#include "nvme/nvme_iface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_common.h"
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

bool session_present(const nvme_session *table, int n, const char *subnqn, const char *traddr, const char *host)
{
    for (int i = 0; i < n; ++i)
        if (table[i].live && strcmp(table[i].subnqn, subnqn) == 0 && nvme_same_addr(table[i].traddr, traddr) &&
            nvme_same_addr(table[i].host_traddr, host))
            return true;
    return false;
}

// The kept subsystems of `p` at its own address that have no live
// controller from `iface`, each named once.
std::vector<std::string> missing_subsystems(const nvme_interface *p, const state_iface *iface,
                                            const nvme_session *table, int n)
{
    std::vector<std::string> missing;
    for (const disc_log_entry *e = p->logs; e; e = e->next) {
        char nqn[DISC_SUBNQN_LEN + 1], traddr[DISC_TRADDR_LEN + 1];
        disc_field_text(e->subnqn, DISC_SUBNQN_LEN, nqn, sizeof nqn);
        disc_field_text(e->traddr, DISC_TRADDR_LEN, traddr, sizeof traddr);
        if (strcmp(traddr, p->traddr) != 0 || session_present(table, n, nqn, p->traddr, iface->ip))
            continue;
        bool seen = false;
        for (const auto &m : missing)
            seen = seen || m == nqn;
        if (!seen)
            missing.emplace_back(nqn);
    }
    return missing;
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
    // Nothing bound, nothing to look at: the common case stays free of
    // sysfs reads.
    bool any = false;
    for (const state_iface *i = list; i && !any; i = i->next)
        any = iface_in_service(i);
    if (!any)
        return;
    nvme_session *table = nullptr;
    int n = nvme_poll_sessions(&table);
    if (n == NVME_MAX_SESSIONS) {
        // A full table may miss controllers that exist; connecting "again"
        // on that ground would only be refused.
        KIV_LOG(KIV_LOG_WARN, "%d or more NVMe controllers: lost ones are not looked for\n", n);
        return;
    }
    for (state_iface *iface = list; iface; iface = iface->next) {
        if (!iface_in_service(iface))
            continue;
        for (int i = 0; i < iface->targets_count && i < STATE_MAX_BINDINGS; ++i) {
            nvme_interface *p = iface->si_state.portals[i];
            // A connect still on its way is not a lost controller.
            if (!p || p->connect_in_progress || nvme_connect_pending(p, iface->ip))
                continue;
            // Jobs of other interfaces may be changing the records.
            nvme_logs_lock();
            std::vector<std::string> missing = missing_subsystems(p, iface, table, n);
            nvme_logs_unlock();
            if (missing.empty())
                continue;
            for (const auto &nqn : missing)
                KIV_LOG(KIV_LOG_WARN, "No controller for %s at %s from %s: connecting again\n", nqn.c_str(),
                        p->traddr, iface->ip);
            nvme_stats_note_reconnects(missing.size());
            nvme_start_connect_thread(p, iface, &missing);
        }
    }
}
