// The simulator's record of what happened, one JSON object per line:
// every PDU received with its decoded fields, what was sent, connections
// opening and closing, and marks set through the control interface.
//
// Return convention: sim_log_open returns 0 or -1; writers return nothing
// (a log that cannot be written must not stop the simulation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/kiv-sim/sim_wire.h"

// Builds one flat JSON object. Strings are escaped so that any byte from
// the network yields valid JSON (bytes above 0x7f as \u00XX).
class sim_json {
public:
    sim_json &str(std::string_view key, std::string_view value);
    sim_json &num(std::string_view key, uint64_t value);
    sim_json &boolean(std::string_view key, bool value);
    sim_json &raw(std::string_view key, std::string_view json);
    std::string line() const { return "{" + body_ + "}\n"; }

private:
    void key(std::string_view k);
    std::string body_;
};

std::string sim_json_escape(std::string_view s);

struct sim_log {
    int fd = -1;
};

int sim_log_open(sim_log *log, const char *path);
void sim_log_close(sim_log *log);
// Starts a record with the time, the event name, the server and the
// connection (0 when there is none).
sim_json sim_log_begin(const char *event, std::string_view server, int conn);
void sim_log_write(sim_log *log, const sim_json &j);
// Header, kind, decoded fields and layout problems of a received PDU.
void sim_json_request(sim_json &j, const sim_request &r);
