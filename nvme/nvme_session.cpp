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
#include "nvme/nvme_iface.h"
#include "nvme/nvme_rw.h"
#include "nvme/nvme_stats.h"
#include "nvme/nvme_status.h"
#include "state/orla_state.h"

namespace {
constexpr char kiv_unit[] = "nvme_session";

constexpr unsigned DEFAULT_IO_QUEUES = 8;

// Guards every portal's `logs`, `log_count` and `io_queues` against the
// worker, the job queue and the login list below.
pthread_mutex_t logs_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t jobs_cv = PTHREAD_COND_INITIALIZER;

// What the worker is to do. It never touches the interface record (it may
// be deleted meanwhile): a job carries copies of its texts.
enum class job_kind { connect, login, rescan, logout };

struct connect_job {
    job_kind kind = job_kind::connect;
    nvme_interface *portal = nullptr;  // alive until the job has left the queue
    std::string traddr, host_ip, host_nqn;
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
struct login_entry {
    const nvme_interface *portal;
    std::string host_ip;
    uint64_t seq;  // when it came, against a logout's `logins_seen`
};
std::vector<login_entry> logins;
uint64_t login_seq = 0;

std::string field_text(const char *field, size_t width)
{
    char buf[DISC_SUBNQN_LEN + 1];
    disc_field_text(field, width, buf, sizeof buf);
    return buf;
}

// Runs the tool with `args` (the words after the program name); `text` is
// the command line as an operator would type it, for the log.
int run_logged(std::initializer_list<const char *> args, const char *text)
{
    KIV_LOG(KIV_LOG_DEBUG, "%s\n", text);
    std::vector<const char *> argv;
    argv.push_back(nvme_cfg.tool);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    int64_t start = nvme_stats_now_ms();
    int status = nvme_cfg.run(argv.data(), nvme_cfg.timeout_ms);
    nvme_stats_note_call(*args.begin(), status, start, nvme_cfg.timeout_ms);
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

// One connect, unless the subsystem is already connected from this host
// address to this portal (the tool would fail or make a second controller).
int connect_checked(const char *subnqn, const char *traddr, const char *host_ip, const char *host_nqn,
                    unsigned io_queues)
{
    if (!nvme_nqn_plausible(subnqn)) {
        KIV_LOG(KIV_LOG_ERR, "Refusing to connect: subsystem NQN from %s is not a plausible NQN\n", traddr);
        return -1;
    }
    if (!target_addr_ok(traddr) || !host_ok(host_ip, host_nqn))
        return -1;
    if (nvme_ctrl_present(nvme_list_ctrls(), subnqn, traddr, host_ip)) {
        KIV_LOG(KIV_LOG_DEBUG, "%s at %s already connected from %s\n", subnqn, traddr, host_ip);
        return 0;
    }
    char q[16], c[16], l[16], text[1024];
    snprintf(q, sizeof q, "%u", io_queues);
    snprintf(c, sizeof c, "%d", state_conf.esi_interval);
    snprintf(l, sizeof l, "%d", state_conf.esi_interval * state_conf.esi_timeout_counter);
    snprintf(text, sizeof text, "nvme connect -n %s -w %s  -t %s  -a %s -q %s -i %s -c %s -l %s ", subnqn, host_ip,
             "rdma", traddr, host_nqn, q, c, l);
    return run_logged({"connect", "-n", subnqn, "-w", host_ip, "-t", "rdma", "-a", traddr, "-q", host_nqn, "-i", q,
                       "-c", c, "-l", l},
                      text);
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

// Discovery against the portal (`traddr`) from the host address and NQN;
// `reader` takes the page. Returns the reader's result, or -1.
int run_discovery_locked(nvme_interface *portal, const char *traddr, const char *host_ip, const char *host_nqn,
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
    char text[1024];
    snprintf(text, sizeof text, "nvme discover  -w %s  -t %s  -a %s -q %s -i 8 -m -r %s", host_ip, "rdma", traddr,
             host_nqn, path.c_str());
    int status = run_logged({"discover", "-w", host_ip, "-t", "rdma", "-a", traddr, "-q", host_nqn, "-i", "8", "-m",
                             "-r", path.c_str()},
                            text);
    if (log_status)
        KIV_LOG(KIV_LOG_DEBUG, "NVME discovery for ip %s, ret : %d  \n", traddr, status);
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

int run_discovery(nvme_interface *portal, const char *traddr, const char *host_ip, const char *host_nqn,
                  int (*reader)(nvme_interface *, int), bool log_status)
{
    if (!target_addr_ok(traddr) || !host_ok(host_ip, host_nqn))
        return -1;
    pthread_mutex_lock(&discovery_mutex);
    int result = run_discovery_locked(portal, traddr, host_ip, host_nqn, reader, log_status);
    pthread_mutex_unlock(&discovery_mutex);
    return result;
}

// The next kept subsystem of the job's portal that this job has not
// handled. Called with logs_mutex held; empty when there is none.
std::string next_subsystem(const connect_job &job, std::vector<std::string> &done, unsigned long *count,
                           unsigned *queues)
{
    *count = job.portal->log_count;
    *queues = job.portal->io_queues;
    for (const disc_log_entry *e = job.portal->logs; e; e = e->next) {
        std::string nqn = field_text(e->subnqn, DISC_SUBNQN_LEN);
        if (std::find(done.begin(), done.end(), nqn) != done.end())
            continue;
        done.push_back(nqn);
        std::string traddr = field_text(e->traddr, DISC_TRADDR_LEN);
        if (traddr != job.traddr) {
            KIV_LOG(KIV_LOG_ERR, "Unknown target/ip mismatches:%s:%s\n\n", traddr.c_str(), job.traddr.c_str());
            continue;
        }
        if (job.only_listed && std::find(job.only.begin(), job.only.end(), nqn) == job.only.end())
            continue;
        return nqn;
    }
    return {};
}

void connect_all(connect_job &job)
{
    KIV_LOG(KIV_LOG_DEBUG, " NVME Connect opertation for target......... %s \n", job.traddr.c_str());
    std::vector<std::string> done;
    for (;;) {
        unsigned long count = 0;
        unsigned queues = 0;
        std::string nqn;
        pthread_mutex_lock(&logs_mutex);
        if (!job.cancelled)
            nqn = next_subsystem(job, done, &count, &queues);
        job.running = !nqn.empty();
        pthread_mutex_unlock(&logs_mutex);
        if (nqn.empty())
            break;
        int ret = connect_checked(nqn.c_str(), job.traddr.c_str(), job.host_ip.c_str(), job.host_nqn.c_str(),
                                  queues);
        nvme_status_note_connect(job.traddr.c_str(), job.host_ip.c_str(), nqn.c_str(), ret);
        // A refused name is not repeated into the log or onto the terminal.
        const char *shown = nvme_nqn_plausible(nqn.c_str()) ? nqn.c_str() : "(refused)";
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
    char dev[32], text[64];
    snprintf(dev, sizeof dev, "/dev/nvme%d", n);
    snprintf(text, sizeof text, "nvme disconnect -d %s", dev);
    return run_logged({"disconnect", "-d", dev}, text);
}

// Disconnects controller `c` as it was listed. The number is looked at
// again right before: the kernel reuses a freed number for the next
// controller, and the tool takes nothing but the number.
int disconnect_ctrl(const nvme_ctrl &c)
{
    nvme_ctrl now;
    if (nvme_read_ctrl(c.num, &now) != 0 || now.subnqn != c.subnqn ||
        !nvme_same_addr(now.traddr.c_str(), c.traddr.c_str()) ||
        !nvme_same_addr(now.host_traddr.c_str(), c.host_traddr.c_str())) {
        KIV_LOG(KIV_LOG_WARN, "nvme%d is no longer %s at %s from %s: not disconnected\n", c.num, c.subnqn.c_str(),
                c.traddr.c_str(), c.host_traddr.c_str());
        return -1;
    }
    return disconnect_device(c.num);
}

// The controller of `subnqn` from the host address to the portal, if any.
void disconnect_subsystem(const char *traddr, const char *host_ip, const char *subnqn)
{
    KIV_LOG(KIV_LOG_DEBUG, "rescan_disconnect_perport_subsystem ip %s for local iface ip:%s  \n\n", traddr, host_ip);
    for (const nvme_ctrl &c : nvme_list_ctrls()) {
        if (c.subnqn == subnqn && nvme_same_addr(c.traddr.c_str(), traddr) &&
            nvme_same_addr(c.host_traddr.c_str(), host_ip)) {
            disconnect_ctrl(c);
            return;
        }
    }
}

// The subsystem NQNs of `p`'s kept records at its own address. Called with
// logs_mutex held.
void kept_subsystems(const nvme_interface *p, std::vector<std::string> &out)
{
    for (const disc_log_entry *e = p->logs; e; e = e->next) {
        if (field_text(e->traddr, DISC_TRADDR_LEN) != p->traddr)
            continue;
        std::string nqn = field_text(e->subnqn, DISC_SUBNQN_LEN);
        if (std::find(out.begin(), out.end(), nqn) == out.end())
            out.push_back(std::move(nqn));
    }
}

bool logged_in_anywhere(const nvme_interface *portal)
{
    return std::any_of(logins.begin(), logins.end(), [&](const login_entry &l) { return l.portal == portal; });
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
void disconnect_portal(nvme_interface *portal, const std::string &traddr, const std::string &host_ip,
                       uint64_t logins_seen)
{
    std::vector<std::string> kept, spared;
    bool unknown = false;  // a binding still logged in there kept nothing
    pthread_mutex_lock(&logs_mutex);
    kept_subsystems(portal, kept);
    for (const login_entry &l : logins) {
        if (l.seq >= logins_seen || l.host_ip != host_ip || !nvme_same_addr(l.portal->traddr, traddr.c_str()))
            continue;
        std::vector<std::string> its;
        kept_subsystems(l.portal, its);
        unknown = unknown || its.empty();
        spared.insert(spared.end(), its.begin(), its.end());
    }
    pthread_mutex_unlock(&logs_mutex);
    auto in = [](const std::vector<std::string> &v, const std::string &x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };
    // Neither side knows its subsystems: whatever is at the address may be
    // the other binding's storage.
    if (kept.empty() && unknown)
        KIV_LOG(KIV_LOG_WARN, "Logout of %s from %s: no subsystems known for it or another binding there, "
                "nothing disconnected\n", traddr.c_str(), host_ip.c_str());
    else
        for (const nvme_ctrl &c : nvme_list_ctrls()) {
            if (!nvme_same_addr(c.traddr.c_str(), traddr.c_str()) ||
                !nvme_same_addr(c.host_traddr.c_str(), host_ip.c_str()))
                continue;
            if ((!kept.empty() && !in(kept, c.subnqn)) || in(spared, c.subnqn)) {
                KIV_LOG(KIV_LOG_DEBUG, "nvme%d (%s) stays: still kept from %s\n", c.num, c.subnqn.c_str(),
                        host_ip.c_str());
                continue;
            }
            disconnect_ctrl(c);
        }
    // The records stay while an interface is still logged in to the
    // portal: its connects and the session poll work from them.
    pthread_mutex_lock(&logs_mutex);
    if (!logged_in_anywhere(portal)) {
        list_del_all_logs(&portal->logs);
        portal->log_count = 0;
    }
    pthread_mutex_unlock(&logs_mutex);
}

// Acts on a rescan's marks: new subsystems connected, gone ones unlinked
// and disconnected. Runs where no other job of the portal can run; the
// loop reads the records meanwhile, so changes are made under the lock.
void rescan_walk(nvme_interface *portal, const char *traddr, const char *host_ip, const char *host_nqn)
{
    disc_log_entry **link = &portal->logs;
    while (disc_log_entry *e = *link) {
        std::string nqn = field_text(e->subnqn, DISC_SUBNQN_LEN);
        if (e->rescan_exist) {
            link = &e->next;
        } else if (e->rescan_add) {
            nvme_status_note_connect(traddr, host_ip, nqn.c_str(),
                                     connect_checked(nqn.c_str(), traddr, host_ip, host_nqn, portal->io_queues));
            link = &e->next;
        } else {
            pthread_mutex_lock(&logs_mutex);
            *link = e->next;
            --portal->log_count;
            pthread_mutex_unlock(&logs_mutex);
            disconnect_subsystem(traddr, host_ip, nqn.c_str());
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

// Discovery, IO queue share, then the connects.
void login_job(connect_job &job)
{
    if (!step_begin(job))
        return;
    int result = run_discovery(job.portal, job.traddr.c_str(), job.host_ip.c_str(), job.host_nqn.c_str(),
                               read_nvme_discovery_logs, true);
    nvme_status_note_discovery(job.traddr.c_str(), job.host_ip.c_str(), result);
    pthread_mutex_lock(&logs_mutex);
    unsigned long count = job.portal->log_count;
    // With a size to share and nothing to share it among, nothing is
    // connected.
    bool go = result == 0 && !(job.io_queue_size != 0 && count == 0);
    unsigned queues = nvme_io_queues(job.io_queue_size, count);
    if (go)
        job.portal->io_queues = queues;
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
    int result = run_discovery(job.portal, job.traddr.c_str(), job.host_ip.c_str(), job.host_nqn.c_str(),
                               rescan_read_nvme_discovery_logs, false);
    nvme_status_note_discovery(job.traddr.c_str(), job.host_ip.c_str(), result);
    // Without a page the marks say nothing: acting on them would take every
    // subsystem for gone and disconnect the portal's storage.
    if (result != 0)
        KIV_LOG(KIV_LOG_ERR, "Rescan of %s from %s: no discovery log, nothing changed\n", job.traddr.c_str(),
                job.host_ip.c_str());
    else
        rescan_walk(job.portal, job.traddr.c_str(), job.host_ip.c_str(), job.host_nqn.c_str());
    step_end(job);
}

// A logout's disconnects; never cancelled, or storage would stay behind.
void logout_job(connect_job &job)
{
    pthread_mutex_lock(&logs_mutex);
    job.running = true;
    pthread_mutex_unlock(&logs_mutex);
    disconnect_portal(job.portal, job.traddr, job.host_ip, job.logins_seen);
    step_end(job);
}

void run_job(connect_job &job)
{
    switch (job.kind) {
    case job_kind::login: login_job(job); break;
    case job_kind::rescan: rescan_job(job); break;
    case job_kind::connect: connect_all(job); break;
    case job_kind::logout: logout_job(job); break;
    }
}

std::shared_ptr<connect_job> make_job(nvme_interface *portal, state_iface *iface)
{
    auto job = std::make_shared<connect_job>();
    job->portal = portal;
    job->traddr.assign(portal->traddr, strnlen(portal->traddr, sizeof portal->traddr));
    job->host_ip.assign(iface->ip, strnlen(iface->ip, sizeof iface->ip));
    job->host_nqn.assign(iface->port_nqn, strnlen(iface->port_nqn, sizeof iface->port_nqn));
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
        if (j.kind == job_kind::logout || (portal && !job_matches(j, portal, host_ip))) {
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
    return run_discovery(portal, portal->traddr, iface->ip, iface->port_nqn, read_nvme_discovery_logs, true);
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
    logins.erase(std::remove_if(logins.begin(), logins.end(), [&](const login_entry &l) { return l.portal == portal; }),
                 logins.end());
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
        logins.push_back({portal, ip, login_seq++});
    } else {
        auto it = std::find_if(logins.begin(), logins.end(),
                               [&](const login_entry &l) { return l.portal == portal && l.host_ip == ip; });
        if (it != logins.end())
            logins.erase(it);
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
    return connect_checked(subnqn, portal->traddr, iface->ip, iface->port_nqn, portal->io_queues);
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
    pthread_mutex_unlock(&logs_mutex);
    disconnect_portal(portal, traddr, host_ip, seen);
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
    rescan_walk(portal, portal->traddr, iface->ip, iface->port_nqn);
    return 0;
}

int rescan_nvme_disconnect_perport_subsystems(nvme_interface *portal, state_iface *iface, const char *subnqn)
{
    disconnect_subsystem(portal->traddr, iface->ip, subnqn);
    return 0;
}
