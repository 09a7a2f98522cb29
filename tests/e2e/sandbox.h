// The end-to-end sandbox: every test process runs as PID 1 of fresh mount,
// network, IPC and PID namespaces, with private tmpfs over the daemon's
// directories, its own /sys/class and loopback. Nothing it does is seen
// by the host, and everything it started dies with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// Directory of the built programs.
std::string bin_dir();

// How often `needle` occurs in `text`.
size_t count(const std::string &text, const std::string &needle);

class Daemon;
// The orderly end of a daemon: the supervisor and both children exited
// with status 0, no process of it is left and its queue is removed.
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

}  // namespace sandbox
