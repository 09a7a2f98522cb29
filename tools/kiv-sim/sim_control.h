// The control interface: a UNIX stream socket that takes one command line
// per connection and answers with "ok ..." or "error ..." before closing.
// The same commands can be given with `kiv-sim --ctl SOCKET COMMAND...`.
//
// Return convention: 0 / -1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/orla_io.h"
#include "tools/kiv-sim/sim_server.h"

constexpr size_t SIM_CTL_MAX_LINE = 4096;
constexpr size_t SIM_CTL_MAX_CLIENTS = 8;
// A client that sends no whole line in this time loses its slot.
constexpr uint64_t SIM_CTL_IDLE_MS = 5000;

struct sim_ctl_client {
    unique_fd fd;
    std::string line;
    uint64_t since_ms = 0;
    bool done = false;
};

struct sim_control {
    std::string path;
    unique_fd listen_fd;
    std::vector<sim_ctl_client> clients;
};

// Creates the socket; a stale socket file at the path is replaced, any
// other file is left alone and refused.
int sim_ctl_open(sim_control *ctl, const std::string &path, std::string &err);
void sim_ctl_close(sim_control *ctl);
void sim_ctl_accept(sim_control *ctl);
// Reads from client `i`; runs its command once the line is complete.
void sim_ctl_read(sim_control *ctl, size_t i, sim_state *st);
void sim_ctl_reap(sim_control *ctl);

// Runs one command. The reply starts with "ok" or "error".
int sim_ctl_exec(sim_state *st, std::string_view line, std::string &reply);
// Client side: sends `line`, prints the reply; exit status 0 for "ok".
int sim_ctl_client_run(const char *path, const std::string &line);
