// Starts kiv-sim as a child process for a test and talks to it: writes the
// configuration into a scratch directory, waits for "ready", learns the
// ports the kernel gave each server, sends control commands and reads the
// JSON log. The child is ended when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/tool_test_util.h"

namespace tooltest {

class sim_process {
public:
    // `config` holds the servers and targets; log and control paths are
    // added here. `prefix`, when given, is the command that runs the
    // simulator (for instance "ip netns exec NAME"), which must exec it in
    // place. Returns false (with the reason in error()) on failure.
    bool start(const std::string &binary, const std::string &dir, const std::string &config,
               const std::vector<std::string> &prefix = {})
    {
        conf_ = dir + "/sim.conf";
        log_ = dir + "/sim.jsonl";
        sock_ = dir + "/sim.sock";
        write_file(conf_, "log = " + log_ + "\ncontrol = " + sock_ + "\n" + config);
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<std::string> words = prefix;
            for (const std::string &w : {binary, std::string("-c"), conf_})
                words.push_back(w);
            std::vector<char *> argv;
            for (auto &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[512];
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (text.find("ready\n") == std::string::npos) {
            error_ = "kiv-sim did not become ready: " + text;
            return false;
        }
        // "server NAME ADDRESS tcp=PORT udp=PORT"
        size_t pos = 0;
        while ((pos = text.find("server ", pos)) != std::string::npos) {
            size_t eol = text.find('\n', pos);
            std::string line = text.substr(pos, eol - pos);
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            tcp_[name] = static_cast<uint16_t>(std::stoi(line.substr(line.find("tcp=") + 4)));
            pos = eol;
        }
        return true;
    }

    ~sim_process() { stop(); }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

    uint16_t tcp_port(const std::string &server) const { return tcp_.at(server); }
    const std::string &error() const { return error_; }
    const std::string &log_path() const { return log_; }
    const std::string &control_path() const { return sock_; }

    // One control command; the reply text ("ok ..." or "error ...").
    std::string ctl(const std::string &line) const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock_.c_str());
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0) {
            std::string msg = line + "\n";
            if (write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size()))
                reply = drain(fd);
        }
        close(fd);
        return reply;
    }

    std::vector<std::string> log_lines() const { return read_lines(log_); }

    // Waits up to `ms` for a log line that satisfies `pred`.
    std::string wait_log(const std::function<bool(const std::string &)> &pred, int ms = 2000) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            for (const auto &l : log_lines())
                if (pred(l))
                    return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return {};
    }

    // A received PDU of the given kind (the n-th, counting from 0).
    std::string pdu(const std::string &kind, int n = 0, int ms = 2000) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            int seen = 0;
            for (const auto &l : log_lines())
                if (json_get(l, "event") == "pdu" && json_get(l, "kind") == kind && seen++ == n)
                    return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return {};
    }

private:
    pid_t pid_ = -1;
    std::string conf_, log_, sock_, error_;
    std::map<std::string, uint16_t> tcp_;
};

}  // namespace tooltest
