// Running the NVMe tool and reading the controllers the kernel shows: the
// edge of the NVMe layer towards the host. The tool is started from an
// argument vector, never through a shell, because the subsystem NQNs come
// from a remote discovery controller and the addresses from the KIV server.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_paths.h"
#include "nvme/nvme_cmd.h"
#include "nvme/nvme_session.h"
#include "state/orla_state.h"

extern char **environ;

namespace {
constexpr char kiv_unit[] = "nvme_session";

// An NQN is at most 223 bytes long.
constexpr size_t NQN_MAX = 223;
// Controller numbers have at most this many digits.
constexpr size_t CTRL_DIGITS_MAX = 9;

// The tool is found on the search path by its name, as operators and lab
// set-ups expect (start-up checks that the system's copy is installed).
constexpr char NVME_TOOL_NAME[] = "nvme";

const nvme_env shipped_env = {NVME_TOOL_NAME, orla_paths::SYS_NVME_FABRICS_CTL, orla_paths::DISCOVER_DIR,
                              STATE_NVME_TOOL_TIMEOUT_DEFAULT * 1000, nvme_run_tool};

long ms_since(const timespec &start)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Bumped to give up the abortable call under way.
std::atomic<unsigned> abort_gen {0};

// Killed children that had not ended when their call gave up on them.
std::mutex abandoned_mutex;
std::vector<pid_t> abandoned;

void reap_abandoned()
{
    std::lock_guard<std::mutex> g(abandoned_mutex);
    abandoned.erase(std::remove_if(abandoned.begin(), abandoned.end(),
                                   [](pid_t p) {
                                       int st;
                                       return waitpid(p, &st, WNOHANG) != 0;
                                   }),
                    abandoned.end());
}

// Waits for `pid` at most `timeout_ms`, or until an abortable call is
// given up. 1 with its status, 0 on time-out or abort, -1 when the child
// can no longer be waited for.
int wait_child(pid_t pid, int timeout_ms, int *status, bool abortable, unsigned gen)
{
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // A process descriptor lets poll() wake us the moment the child ends.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    unique_fd owner(pidfd);
    long delay_us = 500;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
        long left = timeout_ms - ms_since(start);
        if (left <= 0 || (abortable && abort_gen.load() != gen))
            return 0;
        // Short naps while the call may be given up.
        if (abortable && left > 100)
            left = 100;
        if (owner) {
            pollfd p {owner.get(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        } else {
            timespec ts {0, std::min(delay_us, left * 1000) * 1000};
            nanosleep(&ts, nullptr);
            delay_us = std::min(delay_us * 2, 20000L);
        }
    }
}

// At most one small sysfs file, read relative to an open directory.
std::string read_small_at(int dir, const char *name)
{
    unique_fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd)
        return {};
    char buf[512];
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string first_line(const std::string &s)
{
    return s.substr(0, s.find('\n'));
}

bool ctrl_name(const char *name, int *num)
{
    if (strncmp(name, "nvme", 4) != 0)
        return false;
    const char *d = name + 4;
    size_t len = strlen(d);
    // The kernel writes no leading zero: nvme07 is no controller's name.
    if (len == 0 || len > CTRL_DIGITS_MAX || strspn(d, "0123456789") != len || (len > 1 && d[0] == '0'))
        return false;
    *num = atoi(d);
    return true;
}

}  // namespace

nvme_env nvme_cfg = shipped_env;
thread_local bool nvme_call_abortable = false;

void nvme_tool_abort_running()
{
    ++abort_gen;
}

void nvme_env_reset()
{
    nvme_cfg = shipped_env;
}

int nvme_run_tool(const char *const *argv, int timeout_ms)
{
    reap_abandoned();
    const bool abortable = nvme_call_abortable;
    const unsigned gen = abort_gen.load();
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    // Only standard input, output and error reach the tool: a stuck tool
    // holding a pipe of the daemon would hide the death of the process at
    // its other end.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with default signal handling and an empty mask,
    // whatever the calling thread blocks; its own process group lets a
    // time-out end whatever it started as well.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        KIV_LOG(KIV_LOG_ERR, "Can't run %s: %s\n", argv[0], strerror(err));
        return -1;
    }
    int status = 0;
    int ended = wait_child(pid, timeout_ms, &status, abortable, gen);
    if (ended < 0) {
        KIV_LOG(KIV_LOG_ERR, "Lost track of %s %s: %s\n", argv[0], argv[1] ? argv[1] : "", strerror(errno));
        return -1;
    }
    if (ended == 0) {
        if (abortable && abort_gen.load() != gen)
            KIV_LOG(KIV_LOG_ERR, "%s %s given up for the shutdown: killed\n", argv[0], argv[1] ? argv[1] : "");
        else
            KIV_LOG(KIV_LOG_ERR, "%s %s did not end within %d ms: killed\n", argv[0], argv[1] ? argv[1] : "",
                    timeout_ms);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        // A child in uninterruptible sleep (a call waiting in the kernel)
        // dies only when the kernel lets it: it is reaped later, never
        // waited for here.
        if (wait_child(pid, 500, &status, false, 0) != 1) {
            KIV_LOG(KIV_LOG_ERR, "%s %s (pid %d) is not ending: left behind, reaped later\n", argv[0],
                    argv[1] ? argv[1] : "", static_cast<int>(pid));
            std::lock_guard<std::mutex> g(abandoned_mutex);
            abandoned.push_back(pid);
        }
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    KIV_LOG(KIV_LOG_ERR, "%s %s ended by signal %d\n", argv[0], argv[1] ? argv[1] : "",
            WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}

int nvme_nqn_plausible(const char *nqn)
{
    if (!nqn)
        return 0;
    size_t len = strnlen(nqn, NQN_MAX + 1);
    if (len <= 4 || len > NQN_MAX || strncmp(nqn, "nqn.", 4) != 0)
        return 0;
    // Printable ASCII without blanks, quotes and the characters a shell or
    // glob gives a meaning: real NQNs use letters, digits and . : - _
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(nqn[i]);
        if (c <= ' ' || c >= 0x7f || strchr("$`;&|<>(){}[]*?!'\"\\~#^%", c))
            return 0;
    }
    return 1;
}

int nvme_addr_plausible(const char *addr)
{
    if (!addr || strnlen(addr, INET6_ADDRSTRLEN) >= INET6_ADDRSTRLEN)
        return 0;
    unsigned char buf[16];
    return inet_pton(AF_INET, addr, buf) == 1 || inet_pton(AF_INET6, addr, buf) == 1;
}

int nvme_same_addr(const char *a, const char *b)
{
    unsigned char x[16], y[16];
    for (int family : {AF_INET, AF_INET6})
        if (inet_pton(family, a, x) == 1 && inet_pton(family, b, y) == 1)
            return memcmp(x, y, family == AF_INET ? 4 : 16) == 0;
    return strcmp(a, b) == 0;
}

int nvme_parse_ctrl_address(const char *line, nvme_ctrl *out)
{
    // Newer kernels add fields (src_addr=...); each field ends at ',' or
    // the line end, so the order and extra fields do not matter.
    std::string_view rest = line;
    rest = rest.substr(0, rest.find('\n'));
    bool have_traddr = false, have_host = false;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view field = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "traddr") {
            out->traddr = value;
            have_traddr = true;
        } else if (key == "host_traddr") {
            out->host_traddr = value;
            have_host = true;
        } else if (key == "trsvcid") {
            out->trsvcid = value;
        }
    }
    return have_traddr && have_host ? 0 : -1;
}

int nvme_read_ctrl(int num, nvme_ctrl *out)
{
    std::string path = std::string(nvme_cfg.sysfs_ctl) + "/nvme" + std::to_string(num);
    unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return -1;
    nvme_ctrl c;
    c.num = num;
    // A controller without both files is being made or removed.
    if (nvme_parse_ctrl_address(read_small_at(dir.get(), "address").c_str(), &c) != 0)
        return -1;
    c.subnqn = first_line(read_small_at(dir.get(), "subsysnqn"));
    if (c.subnqn.empty())
        return -1;
    c.transport = first_line(read_small_at(dir.get(), "transport"));
    c.hostnqn = first_line(read_small_at(dir.get(), "hostnqn"));
    c.state = first_line(read_small_at(dir.get(), "state"));
    c.live = c.state.rfind("deleting", 0) != 0 && c.state != "dead";
    *out = std::move(c);
    return 0;
}

std::vector<nvme_ctrl> nvme_list_ctrls()
{
    std::vector<nvme_ctrl> out;
    DIR *d = opendir(nvme_cfg.sysfs_ctl);
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        nvme_ctrl c;
        if (ctrl_name(e->d_name, &c.num) && nvme_read_ctrl(c.num, &c) == 0)
            out.push_back(std::move(c));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const nvme_ctrl &a, const nvme_ctrl &b) { return a.num < b.num; });
    return out;
}

int nvme_ctrl_matches(const nvme_ctrl &c, const char *subnqn, const char *traddr, const char *trsvcid,
                      const char *host)
{
    return c.transport == NVME_TRANSPORT && c.subnqn == subnqn && c.trsvcid == trsvcid &&
           nvme_same_addr(c.traddr.c_str(), traddr) && nvme_same_addr(c.host_traddr.c_str(), host);
}

int nvme_ctrl_present(const std::vector<nvme_ctrl> &ctrls, const char *subnqn, const char *traddr,
                      const char *trsvcid, const char *host)
{
    for (const auto &c : ctrls)
        if (c.live && nvme_ctrl_matches(c, subnqn, traddr, trsvcid, host))
            return 1;
    return 0;
}
