// Connect, disconnect and rescan of target portals.
//
// The loop thread never waits for the tool: a login, a rescan, a poll's
// reconnect and a logout's disconnects become jobs that one worker thread
// carries out in the order they were queued, so a connect queued after a
// disconnect of the same subsystem runs after it, and no two tool calls
// of the daemon ever race over the kernel's controller numbers. Jobs and
// the loop share each portal's kept records under logs_mutex. A logout
// drops the jobs of its (portal, interface) not yet started and stops a
// running one between two tool calls; its own disconnects follow them.
#include "nvme/nvme_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_paths.h"
#include "nvme/nvme_cmd.h"
#include "nvme/nvme_iface.h"
#include "nvme/nvme_rw.h"
#include "nvme/nvme_stats.h"
#include "nvme/nvme_status.h"
#include "state/orla_state.h"

namespace {
constexpr char kiv_unit[] = "nvme_session";

constexpr unsigned DEFAULT_IO_QUEUES = 8;

// A failed or empty discovery is tried again after these delays (by the
// session poll, so at its pace), the last one over and over.
constexpr int RETRY_DELAYS_S[] = {0, 15, 30, 60, 120, 300};

using steady = std::chrono::steady_clock;

// Guards every binding's kept records, the job queue and the binding
// lists below.
pthread_mutex_t logs_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t jobs_cv = PTHREAD_COND_INITIALIZER;

// One portal bound on one interface address. It keeps the discovery
// records of its own page: an array that zones per host NQN gives each
// port a page of its own, and a rescan through one port must not change
// what another port keeps.
struct binding {
    const nvme_interface *portal;  // identity only; never read through
    std::string host_ip;
    uint64_t seq;                  // when it came, against a logout's `logins_seen`
    unsigned io_queue_size = 0;    // the target's, for discoveries tried again
    // The kept records of this binding's page (`logs`, `log_count`,
    // `io_queues`); the address is the portal's. Owned.
    nvme_interface *kept;
    // Discovery: done (a page with records taken), or failed `failures`
    // times in a row and tried again from `next_try` on.
    bool discovered = false;
    int failures = 0;
    steady::time_point next_try {};

    binding(const nvme_interface *p, std::string ip, uint64_t s)
        : portal(p), host_ip(std::move(ip)), seq(s),
          kept(static_cast<nvme_interface *>(calloc(1, sizeof(nvme_interface))))
    {
        if (kept) {
            memcpy(kept->traddr, p->traddr, sizeof kept->traddr);
            kept->port = p->port;
        }
    }
    ~binding()
    {
        if (!kept)
            return;
        list_del_all_logs(&kept->logs);
        free(kept);
    }
    binding(const binding &) = delete;
    binding &operator=(const binding &) = delete;
};
using binding_ptr = std::shared_ptr<binding>;

// What the worker is to do. It never touches the interface record (it may
// be deleted meanwhile): a job carries copies of its texts.
enum class job_kind { connect, login, rescan, logout, reap };

struct connect_job {
    job_kind kind = job_kind::connect;
    nvme_interface *portal = nullptr;  // alive until the job has left the queue
    binding_ptr b;                     // whose records it reads and changes
    std::vector<nvme_ctrl> reap;       // reap: the controllers to disconnect
    std::string traddr, host_ip, host_nqn, host_id;
    std::string port;  // the discovery controller's port
    unsigned io_queue_size = 0;  // login: the target's IO queues
    bool only_listed = false;  // connect only the subsystems in `only`
    std::vector<std::string> only;
    bool taken = false;      // the worker has started it
    bool cancelled = false;  // stop at the next tool call (never a logout)
    bool running = false;    // a tool call of this job is under way
    // logout: the logins made before it; a binding made after it (the
    // interface registered anew) gets its storage back through its own
    // login, as a fresh binding does.
    uint64_t logins_seen = 0;
};
// Oldest first; the worker runs the front one. Guarded by logs_mutex.
std::deque<std::shared_ptr<connect_job>> jobs;
bool worker_alive = false;  // guarded by logs_mutex

// Every (portal, interface address) logged in and not yet logged out. A
// logout spares what these still keep. Guarded by logs_mutex.
std::vector<binding_ptr> logins;
// Logged out, their disconnects not yet queued: the logout takes its
// binding's records from here.
std::vector<binding_ptr> retired;
uint64_t login_seq = 0;

// Shutdown: no tool call runs past this (steady::time_point{} when none).
steady::time_point shutdown_deadline {};

binding_ptr find_binding(const std::vector<binding_ptr> &v, const nvme_interface *portal, const std::string &ip)
{
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if ((*it)->portal == portal && (*it)->host_ip == ip)
            return *it;
    return nullptr;
}

// The bound of the next tool call: the configured time-out, or what is
// left before the shutdown deadline. 0: no time left.
int call_bound_ms()
{
    pthread_mutex_lock(&logs_mutex);
    steady::time_point deadline = shutdown_deadline;
    pthread_mutex_unlock(&logs_mutex);
    if (deadline == steady::time_point {})
        return nvme_cfg.timeout_ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0)
        return 0;
    return left < nvme_cfg.timeout_ms ? static_cast<int>(left) : nvme_cfg.timeout_ms;
}

std::string field_text(const char *field, size_t width)
{
    char buf[DISC_SUBNQN_LEN + 1];
    disc_field_text(field, width, buf, sizeof buf);
    return buf;
}

// A subsystem as a kept record names it: its NQN and the port it is
// offered on (the default port when the record leaves it blank).
struct subsys_ref {
    std::string nqn, trsvcid;
    bool operator==(const subsys_ref &o) const { return nqn == o.nqn && trsvcid == o.trsvcid; }
};

subsys_ref subsys_of(const disc_log_entry *e)
{
    subsys_ref r {field_text(e->subnqn, DISC_SUBNQN_LEN), field_text(e->trsvcid, DISC_TRSVCID_LEN)};
    if (r.trsvcid.empty())
        r.trsvcid = NVME_DEFAULT_TRSVCID;
    return r;
}

nvme_host host_of(const connect_job &job)
{
    return {job.host_ip, job.host_nqn, job.host_id};
}

// Runs the tool with `args` (the words after the program name), logging
// the command line as an operator would type it.
int run_logged(const std::vector<std::string> &args)
{
    KIV_LOG(KIV_LOG_DEBUG, "%s\n", nvme_args_text(args).c_str());
    int bound = call_bound_ms();
    if (bound == 0) {
        KIV_LOG(KIV_LOG_ERR, "No time left before the shutdown deadline: not run: %s\n", nvme_args_text(args).c_str());
        return -1;
    }
    std::vector<const char *> argv;
    argv.push_back(nvme_cfg.tool);
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    nvme_call_abortable = args.front() != "disconnect";
    int64_t start = nvme_stats_now_ms();
    int status = nvme_cfg.run(argv.data(), bound);
    nvme_stats_note_call(args.front().c_str(), status, start, bound);
    nvme_call_abortable = false;
    return status;
}

// The host side of every command comes from the interface record.
bool host_ok(const char *ip, const char *host_nqn)
{
    if (!nvme_addr_plausible(ip)) {
        KIV_LOG(KIV_LOG_ERR, "Refusing NVMe command: interface address '%.*s' is not an IP address\n", 46, ip);
        return false;
    }
    if (!nvme_nqn_plausible(host_nqn)) {
        KIV_LOG(KIV_LOG_ERR, "Refusing NVMe command: host NQN '%.*s' is not a plausible NQN\n", 223, host_nqn);
        return false;
    }
    return true;
}

bool target_addr_ok(const char *traddr)
{
    if (nvme_addr_plausible(traddr))
        return true;
    KIV_LOG(KIV_LOG_ERR, "Refusing NVMe command: portal address '%.*s' is not an IP address\n", 46, traddr);
    return false;
}

// One connect, unless the subsystem is already connected over this
// transport from this host address to this address and port (the tool
// would fail or make a second controller).
int connect_checked(const subsys_ref &sub, const char *traddr, const nvme_host &host, unsigned io_queues)
{
    const char *subnqn = sub.nqn.c_str();
    if (!nvme_nqn_plausible(subnqn)) {
        KIV_LOG(KIV_LOG_ERR, "Refusing to connect: subsystem NQN from %s is not a plausible NQN\n", traddr);
        return -1;
    }
    if (!nvme_trsvcid_plausible(sub.trsvcid.c_str())) {
        KIV_LOG(KIV_LOG_ERR, "Refusing to connect %s at %s: port '%.*s' is not a port number\n", subnqn, traddr, 32,
                sub.trsvcid.c_str());
        return -1;
    }
    if (!target_addr_ok(traddr) || !host_ok(host.ip.c_str(), host.nqn.c_str()))
        return -1;
    if (nvme_ctrl_present(nvme_list_ctrls(), subnqn, traddr, sub.trsvcid.c_str(), host.ip.c_str())) {
        KIV_LOG(KIV_LOG_DEBUG, "%s at %s:%s already connected from %s\n", subnqn, traddr, sub.trsvcid.c_str(),
                host.ip.c_str());
        return 0;
    }
    return run_logged(nvme_connect_args(host, sub.nqn, traddr, sub.trsvcid, io_queues, state_conf.esi_interval,
                                        state_conf.esi_interval * state_conf.esi_timeout_counter));
}

// The directory of the discovery file: made by us, ours, no one else's
// to write in, and not a link. 0 or -1.
int disc_dir_open(unique_fd *dir)
{
    if (mkdir(nvme_cfg.disc_dir, 0700) != 0 && errno != EEXIST) {
        KIV_LOG(KIV_LOG_ERR, "Can't create %s: %s\n", nvme_cfg.disc_dir, strerror(errno));
        return -1;
    }
    unique_fd fd(open(nvme_cfg.disc_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) {
        KIV_LOG(KIV_LOG_ERR, "Refusing discovery directory %s: not a directory of ours\n", nvme_cfg.disc_dir);
        return -1;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Can't restrict %s: %s\n", nvme_cfg.disc_dir, strerror(errno));
        return -1;
    }
    *dir = std::move(fd);
    return 0;
}

// One discovery file, so one discovery at a time (the loop may run one
// while a job runs another).
pthread_mutex_t discovery_mutex = PTHREAD_MUTEX_INITIALIZER;

// Discovery against the portal's discovery controller (`traddr`:`port`)
// from the host; `reader` takes the page. Returns the reader's result, or -1.
int run_discovery_locked(nvme_interface *portal, const char *traddr, const std::string &port, const nvme_host &host,
                         int (*reader)(nvme_interface *, int), bool log_status)
{
    unique_fd dir;
    if (disc_dir_open(&dir) != 0)
        return -1;
    std::string path = std::string(nvme_cfg.disc_dir) + "/" + orla_paths::DISCOVER_FILE;
    // A fresh file only we can read, so an old page is never taken for
    // this portal's and the tool writes into a file that is ours.
    if (unlinkat(dir.get(), orla_paths::DISCOVER_FILE, 0) != 0 && errno != ENOENT)
        KIV_LOG(KIV_LOG_WARN, "Can't remove %s: %s\n", path.c_str(), strerror(errno));
    unique_fd(openat(dir.get(), orla_paths::DISCOVER_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    int status = run_logged(nvme_discover_args(host, traddr, port, path));
    if (log_status)
        KIV_LOG(KIV_LOG_DEBUG, "NVME discovery for ip %s, ret : %d  \n", traddr, status);
    // A tool that failed may have left part of a page, or an old one: only
    // a page from a discovery that succeeded is taken.
    if (status != 0) {
        KIV_LOG(KIV_LOG_ERR, "Discovery at %s:%s from %s failed (tool status %d)\n", traddr, port.c_str(),
                host.ip.c_str(), status);
        unlinkat(dir.get(), orla_paths::DISCOVER_FILE, 0);
        return -1;
    }
    unique_fd fd(openat(dir.get(), orla_paths::DISCOVER_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        KIV_LOG(KIV_LOG_ERR, "Failed to open %s: %s\n\n", path.c_str(), fd ? "not a regular file" : strerror(errno));
        return -1;
    }
    int result = reader(portal, fd.get());
    fd.reset();
    unlinkat(dir.get(), orla_paths::DISCOVER_FILE, 0);
    return result;
}

int run_discovery(nvme_interface *portal, const char *traddr, const std::string &port, const nvme_host &host,
                  int (*reader)(nvme_interface *, int), bool log_status)
{
    if (!target_addr_ok(traddr) || !host_ok(host.ip.c_str(), host.nqn.c_str()))
        return -1;
    if (port.empty()) {
        KIV_LOG(KIV_LOG_ERR, "Refusing discovery at %s: the announced port is no port number\n", traddr);
        return -1;
    }
    pthread_mutex_lock(&discovery_mutex);
    int result = run_discovery_locked(portal, traddr, port, host, reader, log_status);
    pthread_mutex_unlock(&discovery_mutex);
    return result;
}

// The next kept subsystem of the job's portal that this job has not
// handled. Called with logs_mutex held; an empty NQN when there is none.
subsys_ref next_subsystem(const connect_job &job, std::vector<subsys_ref> &done, unsigned long *count,
                          unsigned *queues)
{
    *count = job.b->kept->log_count;
    *queues = job.b->kept->io_queues;
    for (const disc_log_entry *e = job.b->kept->logs; e; e = e->next) {
        subsys_ref sub = subsys_of(e);
        if (std::find(done.begin(), done.end(), sub) != done.end())
            continue;
        done.push_back(sub);
        std::string traddr = field_text(e->traddr, DISC_TRADDR_LEN);
        if (traddr != job.traddr) {
            KIV_LOG(KIV_LOG_ERR, "Unknown target/ip mismatches:%s:%s\n\n", traddr.c_str(), job.traddr.c_str());
            continue;
        }
        if (job.only_listed && std::find(job.only.begin(), job.only.end(), sub.nqn) == job.only.end())
            continue;
        return sub;
    }
    return {};
}

void connect_all(connect_job &job)
{
    KIV_LOG(KIV_LOG_DEBUG, " NVME Connect opertation for target......... %s \n", job.traddr.c_str());
    std::vector<subsys_ref> done;
    for (;;) {
        unsigned long count = 0;
        unsigned queues = 0;
        subsys_ref sub;
        pthread_mutex_lock(&logs_mutex);
        if (!job.cancelled && job.b && job.b->kept)
            sub = next_subsystem(job, done, &count, &queues);
        job.running = !sub.nqn.empty();
        pthread_mutex_unlock(&logs_mutex);
        if (sub.nqn.empty())
            break;
        int ret = connect_checked(sub, job.traddr.c_str(), host_of(job), queues);
        nvme_status_note_connect(job.traddr.c_str(), job.host_ip.c_str(), sub.nqn.c_str(), ret);
        // A refused name is not repeated into the log or onto the terminal.
        const char *shown = nvme_nqn_plausible(sub.nqn.c_str()) ? sub.nqn.c_str() : "(refused)";
        KIV_LOG(KIV_LOG_DEBUG, "count %d, e->traddr:tgt :%s:%s, ret:nqn:: %s: %s \n\n", static_cast<int>(count),
                job.traddr.c_str(), job.traddr.c_str(), ret == 0 ? "SUCCESS" : "FAILED", shown);
        printf("Connecting to nqn :%s, with target portal ip :%s \n", shown, job.traddr.c_str());
        pthread_mutex_lock(&logs_mutex);
        job.running = false;
        pthread_cond_broadcast(&jobs_cv);
        pthread_mutex_unlock(&logs_mutex);
    }
}

int disconnect_device(int n)
{
    KIV_LOG(KIV_LOG_DEBUG, " device  :/dev/nvme%d \n\n", n);
    return run_logged(nvme_disconnect_args(n));
}

// Disconnects controller `c` as it was listed. The number is looked at
// again right before: the kernel reuses a freed number for the next
// controller, and the tool takes nothing but the number.
int disconnect_ctrl(const nvme_ctrl &c)
{
    nvme_ctrl now;
    if (nvme_read_ctrl(c.num, &now) != 0 || now.subnqn != c.subnqn || now.transport != c.transport ||
        now.trsvcid != c.trsvcid || !nvme_same_addr(now.traddr.c_str(), c.traddr.c_str()) ||
        !nvme_same_addr(now.host_traddr.c_str(), c.host_traddr.c_str())) {
        KIV_LOG(KIV_LOG_WARN, "nvme%d is no longer %s at %s from %s: not disconnected\n", c.num, c.subnqn.c_str(),
                c.traddr.c_str(), c.host_traddr.c_str());
        return -1;
    }
    int status = disconnect_device(c.num);
    // The tool's status says little (it reports a controller it did not
    // find and still succeeds): the controller tree tells.
    if (nvme_read_ctrl(c.num, &now) == 0 && now.subnqn == c.subnqn && now.trsvcid == c.trsvcid &&
        nvme_same_addr(now.traddr.c_str(), c.traddr.c_str()) &&
        nvme_same_addr(now.host_traddr.c_str(), c.host_traddr.c_str()) && now.live) {
        KIV_LOG(KIV_LOG_WARN, "nvme%d is still there after its disconnect (status %d): the session poll tries again\n",
                c.num, status);
        return -1;
    }
    return status;
}

// The controller of `sub` from the host address to the portal's address,
// if any.
void disconnect_subsystem(const char *traddr, const char *host_ip, const subsys_ref &sub)
{
    KIV_LOG(KIV_LOG_DEBUG, "rescan_disconnect_perport_subsystem ip %s for local iface ip:%s  \n\n", traddr, host_ip);
    for (const nvme_ctrl &c : nvme_list_ctrls()) {
        if (nvme_ctrl_matches(c, sub.nqn.c_str(), traddr, sub.trsvcid.c_str(), host_ip)) {
            disconnect_ctrl(c);
            return;
        }
    }
}

// The subsystems of `p`'s kept records at its own address. Called with
// logs_mutex held.
void kept_subsystems(const nvme_interface *p, std::vector<subsys_ref> &out)
{
    for (const disc_log_entry *e = p->logs; e; e = e->next) {
        if (field_text(e->traddr, DISC_TRADDR_LEN) != p->traddr)
            continue;
        subsys_ref sub = subsys_of(e);
        if (std::find(out.begin(), out.end(), sub) == out.end())
            out.push_back(std::move(sub));
    }
}

// Disconnects, from `host_ip` to the portal's address `traddr`, the
// controllers of the subsystems the portal kept, except those that a
// portal still logged in from that address keeps: another target (or
// another port of this one) at the same address connected them too and
// still wants them. A portal that kept nothing (its discovery failed or
// never ran) stands for every subsystem at its address, unless another
// binding there kept nothing either. Frees the kept
// records once no interface is logged in to the portal. Runs where no
// other job runs.
void disconnect_portal(const binding_ptr &b, const std::string &traddr, const std::string &host_ip,
                       uint64_t logins_seen)
{
    std::vector<subsys_ref> kept, spared;
    bool unknown = false;  // a binding still logged in there kept nothing
    pthread_mutex_lock(&logs_mutex);
    if (b && b->kept)
        kept_subsystems(b->kept, kept);
    for (const binding_ptr &l : logins) {
        if (l->seq >= logins_seen || l->host_ip != host_ip || !l->kept ||
            !nvme_same_addr(l->kept->traddr, traddr.c_str()))
            continue;
        std::vector<subsys_ref> its;
        kept_subsystems(l->kept, its);
        unknown = unknown || its.empty();
        spared.insert(spared.end(), its.begin(), its.end());
    }
    pthread_mutex_unlock(&logs_mutex);
    auto in = [](const std::vector<subsys_ref> &v, const nvme_ctrl &c) {
        return std::any_of(v.begin(), v.end(),
                           [&](const subsys_ref &s) { return s.nqn == c.subnqn && s.trsvcid == c.trsvcid; });
    };
    // Neither side knows its subsystems: whatever is at the address may be
    // the other binding's storage.
    if (kept.empty() && unknown)
        KIV_LOG(KIV_LOG_WARN, "Logout of %s from %s: no subsystems known for it or another binding there, "
                "nothing disconnected\n", traddr.c_str(), host_ip.c_str());
    else
        for (const nvme_ctrl &c : nvme_list_ctrls()) {
            // Only what this agent makes: RDMA controllers from the
            // interface to the portal's address.
            if (c.transport != NVME_TRANSPORT || !nvme_same_addr(c.traddr.c_str(), traddr.c_str()) ||
                !nvme_same_addr(c.host_traddr.c_str(), host_ip.c_str()))
                continue;
            if ((!kept.empty() && !in(kept, c)) || in(spared, c)) {
                KIV_LOG(KIV_LOG_DEBUG, "nvme%d (%s) stays: still kept from %s\n", c.num, c.subnqn.c_str(),
                        host_ip.c_str());
                continue;
            }
            disconnect_ctrl(c);
        }
}

// Acts on a rescan's marks: new subsystems connected, gone ones unlinked
// and disconnected. Runs where no other job of the portal can run; the
// loop reads the records meanwhile, so changes are made under the lock.
void rescan_walk(nvme_interface *portal, const char *traddr, const nvme_host &host)
{
    disc_log_entry **link = &portal->logs;
    while (disc_log_entry *e = *link) {
        subsys_ref sub = subsys_of(e);
        if (e->rescan_exist) {
            link = &e->next;
        } else if (e->rescan_add) {
            nvme_status_note_connect(traddr, host.ip.c_str(), sub.nqn.c_str(),
                                     connect_checked(sub, traddr, host, portal->io_queues));
            link = &e->next;
        } else {
            pthread_mutex_lock(&logs_mutex);
            *link = e->next;
            --portal->log_count;
            pthread_mutex_unlock(&logs_mutex);
            disconnect_subsystem(traddr, host.ip.c_str(), sub);
            free(e);
        }
    }
}

// Marks the job as running a step unless it was cancelled. false: stop.
bool step_begin(connect_job &job)
{
    pthread_mutex_lock(&logs_mutex);
    bool go = !job.cancelled;
    job.running = go;
    pthread_mutex_unlock(&logs_mutex);
    return go;
}

void step_end(connect_job &job)
{
    pthread_mutex_lock(&logs_mutex);
    job.running = false;
    pthread_cond_broadcast(&jobs_cv);
    pthread_mutex_unlock(&logs_mutex);
}

// Notes how the binding's discovery went, under logs_mutex: a page with
// records ends the retries; a failure or an empty page (an array that has
// not yet allowed this host: common right after zoning) schedules the
// next try at a growing delay.
void note_discovery(connect_job &job, bool found)
{
    binding &b = *job.b;
    if (found) {
        if (b.failures > 0)
            KIV_LOG(KIV_LOG_WARN, "Discovery of %s from %s succeeded after %d failed tries\n", job.traddr.c_str(),
                    job.host_ip.c_str(), b.failures);
        b.discovered = true;
        b.failures = 0;
        nvme_status_set_next_retry(job.traddr.c_str(), job.host_ip.c_str(), 0);
        return;
    }
    b.discovered = false;
    int last = static_cast<int>(std::size(RETRY_DELAYS_S)) - 1;
    int delay = RETRY_DELAYS_S[b.failures < last ? b.failures : last];
    ++b.failures;
    b.next_try = steady::now() + std::chrono::seconds(delay);
    nvme_status_set_next_retry(job.traddr.c_str(), job.host_ip.c_str(), time(nullptr) + delay);
    KIV_LOG(KIV_LOG_WARN, "Discovery of %s from %s found no subsystem (try %d): tried again in %d s at the earliest\n",
            job.traddr.c_str(), job.host_ip.c_str(), b.failures, delay);
}

// Discovery, IO queue share, then the connects.
void login_job(connect_job &job)
{
    if (!step_begin(job))
        return;
    if (!job.b || !job.b->kept) {
        step_end(job);
        return;
    }
    int result = run_discovery(job.b->kept, job.traddr.c_str(), job.port, host_of(job), read_nvme_discovery_logs,
                               true);
    nvme_status_note_discovery(job.traddr.c_str(), job.host_ip.c_str(), result);
    pthread_mutex_lock(&logs_mutex);
    unsigned long count = job.b->kept->log_count;
    note_discovery(job, result == 0 && count > 0);
    // With a size to share and nothing to share it among, nothing is
    // connected.
    bool go = result == 0 && !(job.io_queue_size != 0 && count == 0);
    unsigned queues = nvme_io_queues(job.io_queue_size, count);
    if (go)
        job.b->kept->io_queues = queues;
    job.running = false;
    pthread_cond_broadcast(&jobs_cv);
    pthread_mutex_unlock(&logs_mutex);
    if (!go)
        return;
    KIV_LOG(KIV_LOG_DEBUG, "calc_io_q_size :%d , numrec :%d \n\n", static_cast<int>(queues), static_cast<int>(count));
    connect_all(job);
}

// Discovery, then the marked records acted on. The whole rescan is one
// step: it walks the kept records between tool calls.
void rescan_job(connect_job &job)
{
    if (!step_begin(job))
        return;
    if (!job.b || !job.b->kept) {
        step_end(job);
        return;
    }
    int result = run_discovery(job.b->kept, job.traddr.c_str(), job.port, host_of(job),
                               rescan_read_nvme_discovery_logs, false);
    nvme_status_note_discovery(job.traddr.c_str(), job.host_ip.c_str(), result);
    // Without a page the marks say nothing: acting on them would take every
    // subsystem for gone and disconnect the portal's storage.
    if (result != 0)
        KIV_LOG(KIV_LOG_ERR, "Rescan of %s from %s: no discovery log, nothing changed\n", job.traddr.c_str(),
                job.host_ip.c_str());
    else
        rescan_walk(job.b->kept, job.traddr.c_str(), host_of(job));
    step_end(job);
}

// A logout's disconnects; never cancelled, or storage would stay behind.
void logout_job(connect_job &job)
{
    pthread_mutex_lock(&logs_mutex);
    job.running = true;
    pthread_mutex_unlock(&logs_mutex);
    disconnect_portal(job.b, job.traddr, job.host_ip, job.logins_seen);
    step_end(job);
}

// Controllers of the interface that no binding keeps: each is looked at
// again right before its disconnect.
void reap_job(connect_job &job)
{
    pthread_mutex_lock(&logs_mutex);
    job.running = true;
    pthread_mutex_unlock(&logs_mutex);
    for (const nvme_ctrl &c : job.reap) {
        KIV_LOG(KIV_LOG_WARN, "nvme%d (%s at %s:%s from %s) is kept by no binding: disconnecting\n", c.num,
                c.subnqn.c_str(), c.traddr.c_str(), c.trsvcid.c_str(), c.host_traddr.c_str());
        disconnect_ctrl(c);
    }
    step_end(job);
}

void run_job(connect_job &job)
{
    switch (job.kind) {
    case job_kind::login: login_job(job); break;
    case job_kind::rescan: rescan_job(job); break;
    case job_kind::connect: connect_all(job); break;
    case job_kind::logout: logout_job(job); break;
    case job_kind::reap: reap_job(job); break;
    }
}

std::shared_ptr<connect_job> make_job(nvme_interface *portal, state_iface *iface)
{
    auto job = std::make_shared<connect_job>();
    job->portal = portal;
    job->traddr.assign(portal->traddr, strnlen(portal->traddr, sizeof portal->traddr));
    job->host_ip.assign(iface->ip, strnlen(iface->ip, sizeof iface->ip));
    job->host_nqn.assign(iface->port_nqn, strnlen(iface->port_nqn, sizeof iface->port_nqn));
    job->host_id = nvme_host_of(job->host_ip.c_str(), job->host_nqn.c_str()).id;
    job->port = nvme_port_text(portal->port);
    // The binding whose records the job works on, if any.
    pthread_mutex_lock(&logs_mutex);
    job->b = find_binding(logins, portal, job->host_ip);
    pthread_mutex_unlock(&logs_mutex);
    return job;
}

bool job_matches(const connect_job &job, const nvme_interface *portal, const char *host_ip)
{
    return job.portal == portal && (!host_ip || job.host_ip == host_ip);
}

// Drops the connect jobs (not the logouts) matching `portal` and
// `host_ip` that have not started, and tells a started one to stop at its
// next tool call. Called with logs_mutex held.
void cancel_locked(const nvme_interface *portal, const char *host_ip)
{
    for (auto it = jobs.begin(); it != jobs.end();) {
        connect_job &j = **it;
        if (j.kind == job_kind::logout || j.kind == job_kind::reap || (portal && !job_matches(j, portal, host_ip))) {
            ++it;
        } else if (j.taken) {
            j.cancelled = true;
            ++it;
        } else {
            it = jobs.erase(it);
        }
    }
    pthread_cond_broadcast(&jobs_cv);
}

// Waits, with logs_mutex held, until no job of `portal` runs a tool call.
void wait_idle_locked(const nvme_interface *portal)
{
    for (;;) {
        bool busy = false;
        for (const auto &j : jobs)
            busy = busy || (j->portal == portal && j->running);
        if (!busy)
            return;
        pthread_cond_wait(&jobs_cv, &logs_mutex);
    }
}

// The binding a logout of (portal, ip) disconnects: the one logged out
// last, else one still logged in (a logout without its note), else none
// (it kept nothing). Called with logs_mutex held.
binding_ptr take_retired_locked(const nvme_interface *portal, const std::string &ip)
{
    binding_ptr b = find_binding(retired, portal, ip);
    if (b)
        retired.erase(std::find(retired.begin(), retired.end(), b));
    else
        b = find_binding(logins, portal, ip);
    return b;
}

// 1 while a job from `host_ip` waits or runs. Called with logs_mutex held.
bool host_busy_locked(const std::string &host_ip)
{
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const auto &j) { return !j->cancelled && j->host_ip == host_ip; });
}

int start_job(const std::shared_ptr<connect_job> &job)
{
    pthread_mutex_lock(&logs_mutex);
    jobs.push_back(job);
    // The worker ends when it finds the queue empty; one is started for
    // the first job after that.
    bool start = !worker_alive;
    worker_alive = true;
    pthread_mutex_unlock(&logs_mutex);
    if (!start)
        return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int err = pthread_create(&tid, &attr, pkt_connection_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (err == 0)
        return 0;
    printf("Error creating connect thread %d", err);
    KIV_LOG(KIV_LOG_ERR, "Can't start the NVMe worker: %s\n", strerror(err));
    // No worker ran, so this job was the only one queued.
    pthread_mutex_lock(&logs_mutex);
    jobs.clear();
    worker_alive = false;
    pthread_cond_broadcast(&jobs_cv);
    pthread_mutex_unlock(&logs_mutex);
    return -1;
}

}  // namespace

void nvme_logs_lock()
{
    pthread_mutex_lock(&logs_mutex);
}

void nvme_logs_unlock()
{
    pthread_mutex_unlock(&logs_mutex);
}

unsigned nvme_io_queues(unsigned io_queue_size, unsigned long log_count)
{
    if (io_queue_size == 0 || log_count == 0)
        return io_queue_size == 0 ? DEFAULT_IO_QUEUES : io_queue_size;
    long q = lroundf(static_cast<float>(io_queue_size) / static_cast<float>(log_count));
    // The kernel refuses a controller with no IO queue.
    return q < 1 ? 1 : static_cast<unsigned>(q);
}

int nvme_discover_targetspecific_subsystems(nvme_interface *portal, state_iface *iface)
{
    return run_discovery(portal, portal->traddr, nvme_port_text(portal->port), nvme_host_of(iface->ip, iface->port_nqn),
                         read_nvme_discovery_logs, true);
}

void *pkt_connection_thread(void *)
{
    pthread_mutex_lock(&logs_mutex);
    while (!jobs.empty()) {
        std::shared_ptr<connect_job> job = jobs.front();
        job->taken = true;
        pthread_mutex_unlock(&logs_mutex);
        run_job(*job);
        pthread_mutex_lock(&logs_mutex);
        jobs.erase(std::find(jobs.begin(), jobs.end(), job));
        pthread_cond_broadcast(&jobs_cv);
    }
    worker_alive = false;
    pthread_cond_broadcast(&jobs_cv);
    pthread_mutex_unlock(&logs_mutex);
    return nullptr;
}

int nvme_start_connect_thread(nvme_interface *portal, state_iface *iface, const std::vector<std::string> *nqns)
{
    auto job = make_job(portal, iface);
    if (nqns) {
        job->only_listed = true;
        job->only = *nqns;
    }
    return start_job(job);
}

int nvme_connect_pending(const nvme_interface *portal, const char *host_ip)
{
    int pending = 0;
    pthread_mutex_lock(&logs_mutex);
    for (const auto &j : jobs)
        pending = pending || (!j->cancelled && nvme_same_addr(j->traddr.c_str(), portal->traddr) &&
                              (!host_ip || j->host_ip == host_ip));
    pthread_mutex_unlock(&logs_mutex);
    return pending;
}

void nvme_connect_cancel(const nvme_interface *portal, const char *host_ip)
{
    pthread_mutex_lock(&logs_mutex);
    cancel_locked(portal, host_ip);
    wait_idle_locked(portal);
    pthread_mutex_unlock(&logs_mutex);
}

void nvme_portal_release(const nvme_interface *portal)
{
    pthread_mutex_lock(&logs_mutex);
    cancel_locked(portal, nullptr);
    for (auto *v : {&logins, &retired})
        v->erase(std::remove_if(v->begin(), v->end(), [&](const binding_ptr &b) { return b->portal == portal; }),
                 v->end());
    // A queued logout still reads the portal's records.
    while (std::any_of(jobs.begin(), jobs.end(), [&](const auto &j) { return j->portal == portal; }))
        pthread_cond_wait(&jobs_cv, &logs_mutex);
    pthread_mutex_unlock(&logs_mutex);
}

void nvme_note_login(const nvme_interface *portal, const state_iface *iface, bool in)
{
    std::string ip(iface->ip, strnlen(iface->ip, sizeof iface->ip));
    pthread_mutex_lock(&logs_mutex);
    if (in) {
        logins.push_back(std::make_shared<binding>(portal, ip, login_seq++));
    } else {
        auto it = std::find_if(logins.begin(), logins.end(),
                               [&](const binding_ptr &b) { return b->portal == portal && b->host_ip == ip; });
        if (it != logins.end()) {
            // Its records go with its logout's disconnects.
            retired.push_back(*it);
            logins.erase(it);
        }
    }
    pthread_mutex_unlock(&logs_mutex);
}

void nvme_connect_threads_stop()
{
    pthread_mutex_lock(&logs_mutex);
    cancel_locked(nullptr, nullptr);
    pthread_mutex_unlock(&logs_mutex);
    nvme_connect_threads_wait();
}

void nvme_connect_threads_wait()
{
    pthread_mutex_lock(&logs_mutex);
    while (worker_alive)
        pthread_cond_wait(&jobs_cv, &logs_mutex);
    pthread_mutex_unlock(&logs_mutex);
}

int tarn_connect_nvme_port(nvme_interface *portal, state_iface *iface, int io_queue_size)
{
    KIV_LOG(KIV_LOG_DEBUG, "tarn_connect_nvme_port :%s \n\n", portal->traddr);
    // Refused texts are refused here, where the binding is made.
    if (!target_addr_ok(portal->traddr) || !host_ok(iface->ip, iface->port_nqn))
        return -1;
    portal->connect_in_progress = 1;
    auto job = make_job(portal, iface);
    job->kind = job_kind::login;
    job->io_queue_size = static_cast<unsigned>(io_queue_size < 0 ? 0 : io_queue_size);
    pthread_mutex_lock(&logs_mutex);
    if (!job->b) {
        // A connect without a login (a caller that keeps no binding): its
        // records live as long as the job.
        job->b = std::make_shared<binding>(portal, job->host_ip, login_seq);
    }
    job->b->io_queue_size = job->io_queue_size;
    pthread_mutex_unlock(&logs_mutex);
    int result = start_job(job);
    portal->connect_in_progress = 0;
    return result;
}

int discover_and_connect_nvme_port(nvme_interface *portal, state_iface *iface, int io_queue_size)
{
    return tarn_connect_nvme_port(portal, iface, io_queue_size);
}

int nvme_connect_perport_subsystems(nvme_interface *portal, state_iface *iface)
{
    auto job = make_job(portal, iface);
    connect_all(*job);
    return 0;
}

int nvme_subsystem_connect_by_nqn(const char *subnqn, nvme_interface *portal, state_iface *iface)
{
    // The port the binding's kept record names for the subsystem.
    subsys_ref sub {subnqn, NVME_DEFAULT_TRSVCID};
    unsigned queues = DEFAULT_IO_QUEUES;
    nvme_logs_lock();
    if (binding_ptr b = find_binding(logins, portal, iface->ip); b && b->kept) {
        queues = b->kept->io_queues ? b->kept->io_queues : queues;
        for (const disc_log_entry *e = b->kept->logs; e; e = e->next)
            if (field_text(e->subnqn, DISC_SUBNQN_LEN) == subnqn) {
                sub = subsys_of(e);
                break;
            }
    }
    nvme_logs_unlock();
    return connect_checked(sub, portal->traddr, nvme_host_of(iface->ip, iface->port_nqn), queues);
}

int nvme_subsystem_disconnect_by_device_id(int n)
{
    return disconnect_device(n);
}

int tarn_disconnect_nvme_port(nvme_interface *portal, state_iface *iface)
{
    KIV_LOG(KIV_LOG_DEBUG, "tarn_disconnect_nvme_port :%s \n\n", portal->traddr);
    // What this pair still had queued is void; what runs stops at its next
    // tool call, and the disconnects follow it in the queue.
    auto job = make_job(portal, iface);
    job->kind = job_kind::logout;
    pthread_mutex_lock(&logs_mutex);
    cancel_locked(portal, iface->ip);
    job->logins_seen = login_seq;
    job->b = take_retired_locked(portal, job->host_ip);
    pthread_mutex_unlock(&logs_mutex);
    if (start_job(job) == 0)
        return 0;
    // No worker: storage must not stay connected for want of one.
    return nvme_disconnect_perport_subsystems(portal, iface);
}

int nvme_disconnect_perport_subsystems(nvme_interface *portal, state_iface *iface)
{
    long noted = global_con_count;
    KIV_LOG(KIV_LOG_DEBUG, "nvme_disconnect_perport_subsystem ip %s for local iface ip:%s  \n\n", portal->traddr,
            iface->ip);
    // No job of this pair may start or still be running once we look.
    nvme_connect_cancel(portal, iface->ip);
    std::string traddr(portal->traddr, strnlen(portal->traddr, sizeof portal->traddr));
    std::string host_ip(iface->ip, strnlen(iface->ip, sizeof iface->ip));
    pthread_mutex_lock(&logs_mutex);
    uint64_t seen = login_seq;
    binding_ptr b = take_retired_locked(portal, host_ip);
    pthread_mutex_unlock(&logs_mutex);
    disconnect_portal(b, traddr, host_ip, seen);
    if (noted > 0)
        KIV_LOG(KIV_LOG_DEBUG, "Deleted portals Count : %d \n", static_cast<int>(noted));
    else
        KIV_LOG(KIV_LOG_DEBUG, "Free the log records for portal : %s \n", portal->traddr);
    return 0;
}

int rescan_nvme_discover_targetspecific_subsystems(nvme_interface *portal, state_iface *iface)
{
    if (!target_addr_ok(portal->traddr) || !host_ok(iface->ip, iface->port_nqn))
        return -1;
    auto job = make_job(portal, iface);
    job->kind = job_kind::rescan;
    return start_job(job);
}

int rescan_connect_disconnect(nvme_interface *portal, state_iface *iface)
{
    pthread_mutex_lock(&logs_mutex);
    binding_ptr b = find_binding(logins, portal, iface->ip);
    pthread_mutex_unlock(&logs_mutex);
    if (b && b->kept)
        rescan_walk(b->kept, portal->traddr, nvme_host_of(iface->ip, iface->port_nqn));
    return 0;
}

int rescan_nvme_disconnect_perport_subsystems(nvme_interface *portal, state_iface *iface, const char *subnqn)
{
    // Whatever port the controller of the subsystem uses.
    for (const nvme_ctrl &c : nvme_list_ctrls())
        if (c.subnqn == subnqn && c.transport == NVME_TRANSPORT && nvme_same_addr(c.traddr.c_str(), portal->traddr) &&
            nvme_same_addr(c.host_traddr.c_str(), iface->ip)) {
            disconnect_subsystem(portal->traddr, iface->ip, {subnqn, c.trsvcid});
            break;
        }
    return 0;
}

unsigned long nvme_kept_count(const nvme_interface *portal, const char *host_ip)
{
    pthread_mutex_lock(&logs_mutex);
    binding_ptr b = find_binding(logins, portal, host_ip);
    unsigned long n = b && b->kept ? b->kept->log_count : 0;
    pthread_mutex_unlock(&logs_mutex);
    return n;
}

int nvme_binding_poll(nvme_interface *portal, state_iface *iface, const std::vector<nvme_ctrl> &ctrls)
{
    std::string ip(iface->ip, strnlen(iface->ip, sizeof iface->ip));
    pthread_mutex_lock(&logs_mutex);
    binding_ptr b = find_binding(logins, portal, ip);
    if (!b || !b->kept) {
        pthread_mutex_unlock(&logs_mutex);
        return 0;
    }
    bool rediscover = !b->discovered && steady::now() >= b->next_try;
    bool waiting = !b->discovered && !rediscover;
    unsigned io_queue_size = b->io_queue_size;
    // The kept subsystems that have no live controller from the interface.
    std::vector<std::string> missing;
    if (b->discovered)
        for (const disc_log_entry *e = b->kept->logs; e; e = e->next) {
            subsys_ref sub = subsys_of(e);
            if (field_text(e->traddr, DISC_TRADDR_LEN) != b->kept->traddr ||
                nvme_ctrl_present(ctrls, sub.nqn.c_str(), b->kept->traddr, sub.trsvcid.c_str(), ip.c_str()) ||
                std::find(missing.begin(), missing.end(), sub.nqn) != missing.end())
                continue;
            missing.push_back(sub.nqn);
        }
    pthread_mutex_unlock(&logs_mutex);
    if (waiting)
        return 0;
    if (rediscover) {
        KIV_LOG(KIV_LOG_WARN, "Discovering %s from %s again\n", portal->traddr, iface->ip);
        auto job = make_job(portal, iface);
        job->kind = job_kind::login;
        job->io_queue_size = io_queue_size;
        return start_job(job) == 0 ? 1 : -1;
    }
    if (missing.empty())
        return 0;
    for (const auto &nqn : missing)
        KIV_LOG(KIV_LOG_WARN, "No controller for %s at %s from %s: connecting again\n", nqn.c_str(), portal->traddr,
                iface->ip);
    nvme_stats_note_reconnects(missing.size());
    return nvme_start_connect_thread(portal, iface, &missing) == 0 ? 1 : -1;
}

int nvme_reap(state_iface *iface, const std::vector<nvme_ctrl> &ctrls)
{
    std::string ip(iface->ip, strnlen(iface->ip, sizeof iface->ip));
    std::string nqn(iface->port_nqn, strnlen(iface->port_nqn, sizeof iface->port_nqn));
    auto job = std::make_shared<connect_job>();
    job->kind = job_kind::reap;
    job->host_ip = ip;
    pthread_mutex_lock(&logs_mutex);
    // Work under way may be making or removing controllers right now.
    if (host_busy_locked(ip)) {
        pthread_mutex_unlock(&logs_mutex);
        return 0;
    }
    for (const nvme_ctrl &c : ctrls) {
        // Only what this agent made from this interface: its port NQN,
        // which nobody else uses, over RDMA from the interface's address.
        if (c.hostnqn != nqn || c.transport != NVME_TRANSPORT || !nvme_same_addr(c.host_traddr.c_str(), ip.c_str()))
            continue;
        bool keep = false;
        for (const binding_ptr &b : logins) {
            if (b->host_ip != ip || !b->kept || !nvme_same_addr(b->kept->traddr, c.traddr.c_str()))
                continue;
            std::vector<subsys_ref> kept;
            kept_subsystems(b->kept, kept);
            // A binding that kept nothing may stand for anything there.
            keep = keep || kept.empty() ||
                   std::any_of(kept.begin(), kept.end(),
                               [&](const subsys_ref &k) { return k.nqn == c.subnqn && k.trsvcid == c.trsvcid; });
        }
        if (!keep)
            job->reap.push_back(c);
    }
    pthread_mutex_unlock(&logs_mutex);
    if (job->reap.empty())
        return 0;
    return start_job(job) == 0 ? static_cast<int>(job->reap.size()) : -1;
}

void nvme_shutdown_begin(int seconds)
{
    pthread_mutex_lock(&logs_mutex);
    shutdown_deadline = steady::now() + std::chrono::seconds(seconds);
    // Nothing new is connected on the way out; logouts and reaps still run.
    cancel_locked(nullptr, nullptr);
    pthread_mutex_unlock(&logs_mutex);
    // A connect or discovery under way is given up at once, not awaited:
    // the disconnects behind it need the time.
    nvme_tool_abort_running();
}

void nvme_shutdown_end()
{
    pthread_mutex_lock(&logs_mutex);
    shutdown_deadline = steady::time_point {};
    pthread_mutex_unlock(&logs_mutex);
}

void nvme_host_jobs_wait(const char *host_ip)
{
    pthread_mutex_lock(&logs_mutex);
    while (std::any_of(jobs.begin(), jobs.end(), [&](const auto &j) { return j->host_ip == host_ip; }))
        pthread_cond_wait(&jobs_cv, &logs_mutex);
    pthread_mutex_unlock(&logs_mutex);
}

std::vector<nvme_kept_subsystem> nvme_binding_subsystems(const nvme_interface *portal, const char *host_ip)
{
    std::vector<nvme_kept_subsystem> out;
    pthread_mutex_lock(&logs_mutex);
    binding_ptr b = find_binding(logins, portal, host_ip);
    if (b && b->kept)
        for (const disc_log_entry *e = b->kept->logs; e; e = e->next) {
            subsys_ref sub = subsys_of(e);
            out.push_back({sub.nqn, field_text(e->traddr, DISC_TRADDR_LEN), sub.trsvcid});
        }
    pthread_mutex_unlock(&logs_mutex);
    return out;
}
