/*
 * Builds flat JSON records by appending "key":value pairs to one string body, and writes each
 * finished record as one line to a log file opened for appending. sim_log_begin starts a record
 * with the wall-clock time, the event and, when given, the server and the connection; callers
 * chain further fields onto it and then hand it to sim_log_write. sim_json_request adds a received
 * PDU's header, its decoded fields and its layout problems as a JSON array of strings.
 */
#include "tools/kiv-sim/sim_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/orla_io.h"

std::string sim_json_escape(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void sim_json::key(std::string_view k)
{
    // A comma goes in only before the second and later pairs; an empty body means no pair has been
    // written yet.
    if (!body_.empty())
        body_ += ',';
    body_ += '"';
    body_ += sim_json_escape(k);
    body_ += "\":";
}

sim_json &sim_json::str(std::string_view k, std::string_view value)
{
    key(k);
    body_ += '"';
    body_ += sim_json_escape(value);
    body_ += '"';
    return *this;
}

sim_json &sim_json::num(std::string_view k, uint64_t value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

sim_json &sim_json::boolean(std::string_view k, bool value)
{
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

// The value is appended without escaping, so the caller must pass text that is already valid JSON,
// as the time stamp and the problems array are.
sim_json &sim_json::raw(std::string_view k, std::string_view json)
{
    key(k);
    body_ += json;
    return *this;
}

int sim_log_open(sim_log *log, const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    log->fd = fd;
    return 0;
}

void sim_log_close(sim_log *log)
{
    if (log->fd >= 0)
        close(log->fd);
    log->fd = -1;
}

sim_json sim_log_begin(const char *event, std::string_view server, int conn)
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    char t[40];
    // Nanoseconds are cut to microseconds and zero-padded to six digits: 12 s and 5000000 ns give
    // 12.005000, which raw stores as a JSON number.
    snprintf(t, sizeof(t), "%lld.%06ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    sim_json j;
    j.raw("t", t).str("event", event);
    if (!server.empty())
        j.str("server", server);
    if (conn > 0)
        j.num("conn", static_cast<uint64_t>(conn));
    return j;
}

void sim_log_write(sim_log *log, const sim_json &j)
{
    if (log->fd < 0)
        return;
    std::string l = j.line();
    // One write per record keeps lines whole for readers tailing the file.
    (void)orla_write_full(log->fd, l.data(), l.size());
}

void sim_json_request(sim_json &j, const sim_request &r)
{
    j.num("fid", r.hdr.function_id).str("kind", sim_kind_name(r.kind));
    j.num("version", r.hdr.version).num("flags", r.hdr.flags).num("pdu_length", r.hdr.pdu_length);
    j.num("xid", r.hdr.xid).num("seq", r.hdr.seq);
    for (const auto &f : r.fields) {
        switch (f.type) {
        case sim_ftype::u8:
        case sim_ftype::u16:
        case sim_ftype::u32:
        // The integer types and raw16 keep their value in num and are written as numbers; every
        // other field type is written from its text as a string.
        case sim_ftype::raw16: j.num(f.name, f.num); break;
        default: j.str(f.name, f.text); break;
        }
    }
    std::string probs = "[";
    for (size_t i = 0; i < r.problems.size(); ++i) {
        if (i)
            probs += ',';
        probs += '"' + sim_json_escape(r.problems[i]) + '"';
    }
    probs += ']';
    j.raw("problems", probs);
}
