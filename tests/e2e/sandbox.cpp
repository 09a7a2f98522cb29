#include "tests/e2e/sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/orla_paths.h"

namespace sandbox {
namespace {

bool g_active = false;
// Where the built programs are: the directory of this program, until the
// sandbox gives them a private place of their own.
std::string g_bin_dir;

// Scratch space of the sandbox itself, outside the directories the daemon
// sees.
constexpr char SCRATCH[] = "/mnt";

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), strerror(errno));
    _exit(2);
}

void must_mount(const char *src, const char *target, const char *type, unsigned long flags,
                const char *data = nullptr)
{
    if (mount(src, target, type, flags, data) != 0)
        die(std::string("mount ") + (type ? type : "") + " on " + target);
}

void mkdirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        mkdir(cur.c_str(), 0755);
    }
}

// A directory the tests reach by its own path, held open so that it can
// be put back once the sandbox has mounted over the place it lives in.
struct kept_tree {
    std::string path;
    int fd = -1;
};

// The programs' directory, the source tree (scripts, schemas, completion)
// and the build tree (the unpacked package), longest path last so that a
// tree put back brings its subtrees along.
std::vector<kept_tree> open_trees()
{
    std::vector<kept_tree> trees;
    for (const std::string &path : {std::string(KIV_SOURCE_TREE), std::string(KIV_BUILD_TREE), bin_dir()}) {
        int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;  // a tree that is not there is not needed either
        trees.push_back({path, fd});
    }
    std::sort(trees.begin(), trees.end(),
              [](const kept_tree &a, const kept_tree &b) { return a.path.size() < b.path.size(); });
    return trees;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Checkouts often live under /tmp (many CI systems build there) or /mnt,
// both of which the sandbox replaces: a tree whose path no longer leads
// anywhere is bound back at that path inside the fresh directory.
void put_back(std::vector<kept_tree> &trees)
{
    for (kept_tree &t : trees) {
        if (access(t.path.c_str(), F_OK) != 0) {
            mkdirs(t.path);
            must_mount(fd_path(t.fd).c_str(), t.path.c_str(), nullptr, MS_BIND | MS_REC);
        }
        close(t.fd);
        t.fd = -1;
    }
}

// Mounts private copies of everything the daemon writes or reads from the
// host: /etc through an overlay (so /etc/tarn_nvme and /etc/nvme can be
// created without touching the host), tmpfs over /run and /tmp, a sysfs of
// the new network namespace with a writable /sys/class.
void prepare()
{
    must_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
    if (!write_file(orla_paths::MQUEUE_MSG_MAX, "128\n"))
        die("raising the queue length limit");

    std::vector<kept_tree> trees = open_trees();
    auto bin = std::find_if(trees.begin(), trees.end(),
                            [](const kept_tree &t) { return t.path == bin_dir(); });
    const std::string bin_src = bin != trees.end() ? fd_path(bin->fd) : bin_dir();
    must_mount("tmpfs", SCRATCH, "tmpfs", 0, "mode=0755");
    // The programs also get a private place of their own, the directory
    // the daemon is started from.
    const std::string bin_keep = std::string(SCRATCH) + "/bin";
    mkdirs(bin_keep);
    must_mount(bin_src.c_str(), bin_keep.c_str(), nullptr, MS_BIND | MS_REC);
    g_bin_dir = bin_keep;
    const std::string up = std::string(SCRATCH) + "/etc-up";
    const std::string work = std::string(SCRATCH) + "/etc-work";
    mkdirs(up);
    mkdirs(work);
    const std::string opts = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
    must_mount("overlay", "/etc", "overlay", 0, opts.c_str());
    // The overlay keeps /etc's own files private, not what its symlinks
    // point to: /etc/os-release is usually a link into /usr/lib, and a test
    // writing it would rewrite the host's. Make it a private copy.
    struct stat st {};
    if (lstat(orla_paths::OS_RELEASE, &st) == 0 && S_ISLNK(st.st_mode)) {
        std::string text = read_file(orla_paths::OS_RELEASE);
        if (unlink(orla_paths::OS_RELEASE) != 0 || !write_file(orla_paths::OS_RELEASE, text))
            die("making a private /etc/os-release");
    }
    for (const char *dir : {orla_paths::CONFIG_DIR, orla_paths::NVME_DIR}) {
        mkdirs(dir);
        must_mount("tmpfs", dir, "tmpfs", 0, "mode=0755");
    }
    must_mount("tmpfs", "/run", "tmpfs", 0, "mode=0755");
    must_mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
    put_back(trees);

    must_mount("sysfs", "/sys", "sysfs", 0);
    const std::string net_keep = std::string(SCRATCH) + "/net";
    mkdirs(net_keep);
    must_mount(orla_paths::SYS_CLASS_NET, net_keep.c_str(), nullptr, MS_BIND);
    must_mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755");
    mkdirs(orla_paths::SYS_CLASS_NET);
    mkdirs(orla_paths::SYS_CLASS_INFINIBAND);
    mkdirs(orla_paths::SYS_NVME_FABRICS_CTL);
    must_mount(net_keep.c_str(), orla_paths::SYS_CLASS_NET, nullptr, MS_BIND);

    if (sh("ip link set lo up") != 0)
        die("bringing up lo");
    g_active = true;
}

bool wants_listing(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

}  // namespace

bool enter(int argc, char **argv)
{
    if (geteuid() != 0)
        return false;
    if (getpid() != 1) {
        // Run again as PID 1 of new namespaces; when this process is
        // killed (a test time-out), unshare takes the whole sandbox down.
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0)
            die("readlink /proc/self/exe");
        std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("--mount"),
                                    const_cast<char *>("--net"),   const_cast<char *>("--ipc"),
                                    const_cast<char *>("--pid"),   const_cast<char *>("--fork"),
                                    const_cast<char *>("--mount-proc"),
                                    const_cast<char *>("--kill-child"), self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        die("exec unshare");
    }
    prepare();
    return true;
}

int run_tests(int argc, char **argv)
{
    if (!wants_listing(argc, argv) && !enter(argc, argv))
        fprintf(stderr, "The end-to-end tests need root (namespaces, mounts); they are skipped.\n");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

bool active() { return g_active; }

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int sh(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        if (out)
            out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool add_veth(const std::string &name, const std::string &peer, const std::string &cidr,
              const std::string &peer_cidr)
{
    if (sh("ip link add " + name + " type veth peer name " + peer) != 0)
        return false;
    if (!cidr.empty() && sh("ip addr add " + cidr + " dev " + name) != 0)
        return false;
    if (!peer_cidr.empty() && sh("ip addr add " + peer_cidr + " dev " + peer) != 0)
        return false;
    return sh("ip link set " + name + " up") == 0 && sh("ip link set " + peer + " up") == 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::vector<pid_t> pids_named(const std::string &comm)
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string name = read_file("/proc/" + std::string(e->d_name) + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        // A zombie keeps its name but is no longer a running process.
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t paren = stat.rfind(')');
        bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        if (name == comm && !zombie)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::string bin_dir()
{
    if (g_bin_dir.empty()) {
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
        size_t slash = exe.rfind('/');
        g_bin_dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    }
    return g_bin_dir;
}

std::string kivadm(const std::string &args)
{
    std::string out;
    sh(bin_dir() + "/kivadm " + args + " 2>&1", &out);
    return out;
}

std::string opt(const std::vector<std::string> &argv, const std::string &flag)
{
    auto f = std::find(argv.begin(), argv.end(), flag);
    return f != argv.end() && f + 1 != argv.end() ? *(f + 1) : "";
}

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

bool queue_exists()
{
    mqd_t q = mq_open(orla_paths::MQ_NAME, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

bool lock_free()
{
    // A process's leader shows as a zombie while its other threads may
    // still be closing the files they share, the lock among them: give
    // the last of them a moment.
    return wait_until(
        [] {
            int fd = open(orla_paths::INSTANCE_LOCK, O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return true;
            bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
            close(fd);
            return free;
        },
        std::chrono::seconds(5));
}

void expect_clean_exit(Daemon &d)
{
    int status = d.wait_exit();
    ASSERT_NE(status, -1) << "supervisor did not exit\n" << d.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(wait_until([] { return pids_named("kivd").empty(); }));
    const std::string err = d.err();
    EXPECT_NE(err.find("Packet process"), std::string::npos) << err;
    EXPECT_NE(err.find("State process"), std::string::npos) << err;
    EXPECT_EQ(count(err, "exited with status 0"), 2u) << err;
    EXPECT_EQ(err.find("was killed by signal"), std::string::npos) << err;
    EXPECT_FALSE(queue_exists()) << "the queue was left behind";
    EXPECT_TRUE(lock_free()) << "the instance lock is still held";
}

Daemon::~Daemon() { stop_all(); }

namespace {

// Starts `program` from the directory of the built programs with its
// output captured in two files. Returns the child's pid, or -1.
pid_t spawn(const std::string &program, const std::vector<std::string> &args,
            const std::string &out_path, const std::string &err_path)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (err < 0 || out < 0 || in < 0 || chdir(bin_dir().c_str()) != 0)
        _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // As a service manager starts it: nothing of the test's beyond these,
    // or the daemon would pass it on to whatever it runs.
    close_range(3, ~0U, 0);
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

bool Daemon::start(const std::vector<std::string> &args)
{
    static int serial = 0;
    ++serial;
    err_path_ = "/tmp/daemon-" + std::to_string(serial) + ".err";
    out_path_ = "/tmp/daemon-" + std::to_string(serial) + ".out";
    pid_ = spawn(program_, args, out_path_, err_path_);
    return pid_ > 0;
}

bool Daemon::start_ready(const std::vector<std::string> &args)
{
    if (!start(args))
        return false;
    return wait_until([&] { return pids_named("kivd").size() == 3; }) &&
           wait_err("Starting the main event loop.");
}

bool Daemon::alive()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

int Daemon::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return status_;
    if (!wait_until([&] { return !alive(); }, timeout))
        return -1;
    return status_;
}

std::string Daemon::err() const { return read_file(err_path_); }
std::string Daemon::out() const { return read_file(out_path_); }

bool Daemon::wait_err(const std::string &needle, std::chrono::milliseconds timeout) const
{
    return wait_until([&] { return err().find(needle) != std::string::npos; }, timeout);
}

int Daemon::run_once(const std::vector<std::string> &args, std::string *out, std::string *err,
                     const std::string &program)
{
    const std::string err_path = "/tmp/once.err";
    const std::string out_path = "/tmp/once.out";
    pid_t pid = spawn(program, args, out_path, err_path);
    if (pid < 0)
        return -1;
    int status = -1;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::seconds(20));
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (out)
        *out = read_file(out_path);
    if (err)
        *err = read_file(err_path);
    return status;
}

// Stops whatever the test left running: the supervisor first (the orderly
// way), then anything of the daemon still alive, and reaps it all. As PID 1
// this process inherits the daemon's orphans.
void Daemon::stop_all()
{
    if (pid_ > 0 && alive()) {
        kill(pid_, SIGTERM);
        if (wait_exit(std::chrono::seconds(5)) == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    for (pid_t p : pids_named("kivd"))
        kill(p, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

AdminSocket::AdminSocket(bool privileged)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (privileged) {
        for (unsigned short p = 1023; p >= 600; --p) {
            addr.sin_port = htons(p);
            if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
                port_ = p;
                return;
            }
        }
    } else {
        addr.sin_port = 0;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            socklen_t len = sizeof(addr);
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
            port_ = ntohs(addr.sin_port);
            return;
        }
    }
    close(fd_);
    fd_ = -1;
}

AdminSocket::~AdminSocket()
{
    if (fd_ >= 0)
        close(fd_);
}

bool AdminSocket::send(const void *buf, size_t len)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(ORLA_ADMIN_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, buf, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
           static_cast<ssize_t>(len);
}

ssize_t AdminSocket::recv(void *buf, size_t len, std::chrono::milliseconds timeout)
{
    pollfd p {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return -1;
    return ::recv(fd_, buf, len, 0);
}

}  // namespace sandbox
