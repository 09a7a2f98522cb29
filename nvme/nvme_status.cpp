/*
 * Keeps, for each (portal address, interface address) pair, the last discovery result, the next
 * retry time and a bounded list of connect errors per subsystem. They live in one vector guarded
 * by a mutex that each public call holds through the scoped lock. Pairs match by exact text, not
 * by parsed address. Both lists drop their oldest entry when full, and references to entries are
 * used only while the lock is held, since adding may move them.
 */
#include "nvme/nvme_status.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct error_entry {
    std::string subnqn;
    nvme_connect_status st;
};

struct pair_entry {
    std::string traddr, host_ip;
    nvme_portal_status st;
    std::vector<error_entry> errors;  // oldest first
};

pthread_mutex_t status_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<pair_entry> pairs;  // oldest first; guarded by status_mutex

time_t wall_clock() { return time(nullptr); }

struct lock {
    lock() { pthread_mutex_lock(&status_mutex); }
    ~lock() { pthread_mutex_unlock(&status_mutex); }
};

pair_entry *find(const char *traddr, const char *host_ip)
{
    for (pair_entry &p : pairs)
        if (p.traddr == traddr && p.host_ip == host_ip)
            return &p;
    return nullptr;
}

pair_entry &find_or_add(const char *traddr, const char *host_ip)
{
    if (pair_entry *p = find(traddr, host_ip))
        return *p;
    // At NVME_STATUS_MAX_PORTALS pairs the oldest is dropped first, even when the caller only sets
    // a retry time.
    if (pairs.size() >= NVME_STATUS_MAX_PORTALS)
        pairs.erase(pairs.begin());
    pairs.push_back(pair_entry {traddr, host_ip, {}, {}});
    return pairs.back();
}

}  // namespace

time_t (*nvme_status_clock)() = wall_clock;

void nvme_status_note_discovery(const char *traddr, const char *host_ip, int result)
{
    if (!traddr || !host_ip)
        return;
    // The clock is read before the lock is taken.
    time_t now = nvme_status_clock();
    lock l;
    pair_entry &p = find_or_add(traddr, host_ip);
    p.st.discovered = true;
    p.st.discovery_result = result;
    p.st.discovery_at = now;
}

void nvme_status_note_connect(const char *traddr, const char *host_ip, const char *subnqn, int status)
{
    if (!traddr || !host_ip || !subnqn)
        return;
    time_t now = nvme_status_clock();
    lock l;
    // A success for a pair never seen adds no record.
    if (status == 0 && !find(traddr, host_ip))
        return;
    pair_entry &p = find_or_add(traddr, host_ip);
    auto it = std::find_if(p.errors.begin(), p.errors.end(),
                           [&](const error_entry &e) { return e.subnqn == subnqn; });
    // Any earlier error of the subsystem is removed first, so a new failure moves it to the newest
    // end and a success just clears it.
    if (it != p.errors.end())
        p.errors.erase(it);
    if (status == 0)
        return;
    if (p.errors.size() >= NVME_STATUS_MAX_ERRORS)
        p.errors.erase(p.errors.begin());
    p.errors.push_back(error_entry {subnqn, {status, now}});
}

void nvme_status_set_next_retry(const char *traddr, const char *host_ip, time_t when)
{
    if (!traddr || !host_ip)
        return;
    lock l;
    find_or_add(traddr, host_ip).st.next_retry_at = when;
}

bool nvme_status_get(const char *traddr, const char *host_ip, nvme_portal_status *out)
{
    lock l;
    const pair_entry *p = find(traddr, host_ip);
    if (!p)
        return false;
    *out = p->st;
    return true;
}

bool nvme_status_connect_error(const char *traddr, const char *host_ip, const char *subnqn,
                               nvme_connect_status *out)
{
    lock l;
    const pair_entry *p = find(traddr, host_ip);
    if (!p)
        return false;
    for (const error_entry &e : p->errors)
        if (e.subnqn == subnqn) {
            *out = e.st;
            return true;
        }
    return false;
}

void nvme_status_reset()
{
    lock l;
    pairs.clear();
}
