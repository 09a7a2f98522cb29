// The end-to-end sandbox: every test process runs as PID 1 of fresh mount,
// network, IPC and PID namespaces, with private tmpfs over the daemon's
// directories, its own /sys/class and loopback. Nothing it does is seen
// by the host, and everything it started dies with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tooltest {
class sim_process;
}

namespace sandbox {

// The test program's main(): re-runs itself inside new namespaces (as
// root), prepares the sandbox and runs the tests. Without root every test
// skips with a message.
int run_tests(int argc, char **argv);

// As root: re-runs the program with the same arguments as PID 1 of new
// namespaces (this call then never returns in the original process) and
// prepares the sandbox there; returns true inside it. Without root it
// returns false and changes nothing.
bool enter(int argc, char **argv);

// True inside a prepared sandbox; fixtures skip otherwise.
bool active();

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a shell command; returns its exit status (or -1) and, when `out` is
// given, what it wrote to standard output.
int sh(const std::string &cmd, std::string *out = nullptr);

// Adds a veth pair `name`/`peer` (at most 9 characters each), both up,
// with addresses in CIDR form (empty: none).
bool add_veth(const std::string &name, const std::string &peer, const std::string &cidr,
              const std::string &peer_cidr);

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &text);

// Process ids whose program name (/proc/PID/comm) is `comm`.
std::vector<pid_t> pids_named(const std::string &comm);

// Directory of the built programs (they sit beside the test programs).
std::string bin_dir();

// Runs the built kivadm with `args`; its standard output and error.
std::string kivadm(const std::string &args);

// The value after `flag` in an argument vector, or "".
std::string opt(const std::vector<std::string> &argv, const std::string &flag);

// How often `needle` occurs in `text`.
size_t count(const std::string &text, const std::string &needle);

// Whether the daemon's queue exists.
bool queue_exists();
// Whether nobody holds the daemon's instance lock (within a few seconds).
bool lock_free();

class Daemon;
// The orderly end of a daemon: the supervisor and both children exited
// with status 0, no process of it is left, its queue is removed and its
// instance lock is free.
void expect_clean_exit(Daemon &d);

// The daemon under test, started as "./kivd" from its own directory with
// standard output and standard error captured in files under /tmp.
class Daemon {
public:
    Daemon() = default;
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon();

    // Runs `path` instead of the built daemon (its program name must still
    // be the daemon's); call before start.
    void set_program(const std::string &path) { program_ = path; }
    // Starts the daemon with `args` (default "-f -d 4"). Returns false when
    // it could not be started.
    bool start(const std::vector<std::string> &args = {"-f", "-d", "4"});
    // Starts it and waits until its three processes run and the supervisor
    // loop has started.
    bool start_ready(const std::vector<std::string> &args = {"-f", "-d", "4"});
    // Waits for the supervisor to exit; returns its wait status or -1.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // True while the supervisor has not exited.
    bool alive();
    pid_t pid() const { return pid_; }

    std::string err() const;  // standard error so far
    std::string out() const;  // standard output so far
    bool wait_err(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Runs the daemon binary once in the foreground with `args` and waits
    // for it; returns its wait status and fills its output.
    static int run_once(const std::vector<std::string> &args, std::string *out, std::string *err,
                        const std::string &program = "./kivd");

private:
    void stop_all();
    std::string program_ = "./kivd";
    pid_t pid_ = -1;
    int status_ = -1;
    std::string err_path_;
    std::string out_path_;
};

// The administration channel as kivadm uses it: a UDP socket bound to a
// privileged port on 127.0.0.1 (or any port when `privileged` is false).
class AdminSocket {
public:
    explicit AdminSocket(bool privileged = true);
    ~AdminSocket();
    AdminSocket(const AdminSocket &) = delete;
    AdminSocket &operator=(const AdminSocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    unsigned short port() const { return port_; }
    bool send(const void *buf, size_t len);
    // Receives one datagram; returns its length, or -1 on time-out.
    ssize_t recv(void *buf, size_t len, std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The lab: a KIV server simulator on the far side of a veth pair, in a
// network namespace of its own, and the stand-in NVMe tool installed as
// `nvme` (at /usr/sbin/nvme, through a private overlay, so also on PATH).
// The near end of the pair is made to look like a port of an RDMA device
// under the sandbox's /sys/class. Everything is undone when it goes.
struct LabOptions {
    std::string ifname = "rdma0";           // the near end: the host's port
    std::string near_cidr = "192.168.60.2/24";
    std::string far_ip = "192.168.60.1";    // the server's address
    std::vector<std::string> far_more_ips;  // more servers' addresses
    int prefix = 24;
    // More ports of the same RDMA device, each the near end of a veth pair
    // of its own (names at most 8 characters), its far end holding
    // `far_ip`. kiv-sim's configuration must then name its servers there.
    struct Port {
        std::string ifname;
        std::string near_cidr;
        std::string far_ip;
    };
    std::vector<Port> more_ports;
    // kiv-sim's servers and targets; empty: one server "primary" of VFID
    // 0x10 at far_ip:3205, heart-beating every 200 ms, ESIs every second,
    // and one target "nqn.2014-08.org.example:disk1" at far_ip:4420.
    std::string sim_config;
    // kiv-nvme-sim's configuration; empty: far_ip offers disk1.
    std::string nvme_config;
};

// The lab's one server as kiv-sim's configuration names it: "primary",
// VFID 0x10 at 192.168.60.1:3205, heart-beating every 200 ms, an ESI
// every second. Tests add their targets behind it.
inline const std::string LAB_SERVER = "[server primary]\naddress = 192.168.60.1\nport = 3205\nvfid = 0x10\n"
                                      "heartbeat_interval = 1000\nheartbeat_period = 200\nesi_interval = 1000\n";

// A lab of `ports` ports, rdma0 and on: port i is 192.168.(60+i).2/24 with a
// server of its own, "s<i>", at .1 (VFID 0x10+i, heart-beating every
// `heartbeat_ms`, an ESI every `esi_ms`) that offers a target of its own,
// "d<i>" (nqn.2014-08.org.example:d<i>, portal .1:4420).
LabOptions lab_with_ports(int ports, int heartbeat_ms, int esi_ms);

class Lab {
public:
    Lab();
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;
    ~Lab();

    // Builds the lab and starts kiv-sim; false with the reason in error().
    bool start(const LabOptions &options = {});
    const std::string &error() const { return error_; }
    const LabOptions &options() const { return options_; }

    // kiv-sim: one control command and its reply; its JSON log lines.
    std::string ctl(const std::string &line) const;
    std::vector<std::string> sim_log() const;
    // The received PDU lines of kiv-sim's log, of one kind or all ("").
    std::vector<std::string> pdus(const std::string &kind = "") const;
    // kiv-nvme-sim's invocation log lines.
    std::vector<std::string> nvme_log() const;
    // The host's NVMe-over-Fabrics controllers in kiv-nvme-sim's tree, as
    // "nqn traddr host_traddr", sorted.
    static std::vector<std::string> controllers();

    static constexpr const char *FAR_NS = "far";
    static constexpr const char *DIR = "/tmp/lab";

private:
    void stop();
    bool add_port(const std::string &ifname, const std::string &near_cidr, const std::string &far_ip);
    LabOptions options_;
    std::string error_;
    std::unique_ptr<tooltest::sim_process> sim_;
    bool usr_sbin_mounted_ = false;
    bool built_ = false;
};

// A benchmark's start: the lab built with `options`, then the daemon ready
// for commands. False after saying on standard error what failed.
bool start_lab_and_daemon(Lab &lab, Daemon &daemon, const LabOptions &options = {});

}  // namespace sandbox
