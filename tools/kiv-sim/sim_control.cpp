/*
 * Runs the control socket, a Unix stream listener whose clients each send one command line and get
 * one reply. sim_ctl_accept admits clients up to a cap, and sim_ctl_read gathers bytes until a
 * newline or end of input. It hands that line to sim_ctl_exec, sends the reply and marks the
 * client done. sim_ctl_reap then removes done or idle clients, so within a loop pass reading must
 * come before reaping. sim_ctl_exec changes the simulator state through the sim_* calls and
 * answers with text starting "ok" or "error"; sim_ctl_client_run is the sending side.
 */
#include "tools/kiv-sim/sim_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/tool_ini.h"

namespace {

// The text begins with "ok" so that "help" through the command-line client exits with status 0.
constexpr const char HELP[] =
    "ok commands:\n"
    "  status | targets | help | quit\n"
    "  set SERVER KEY VALUE          (any [server] key but address and port)\n"
    "  heartbeat SERVER pause|resume|once [COUNTER]\n"
    "  esi SERVER pause|resume|now\n"
    "  scn SERVER BITMAP [NODE_NAME|-] [DD_ID]\n"
    "  target NAME KEY=VALUE...      (add or replace; [target] keys)\n"
    "  untarget NAME\n"
    "  drop SERVER [CONN]\n"
    "  connect SERVER HOST_ADDRESS   (listener mode)\n"
    "  mark TEXT\n";

// Returns the server index, or -1 with reply set for both a missing and an unknown name.
int server_arg(sim_state *st, const std::vector<std::string> &w, size_t i, std::string &reply)
{
    if (w.size() <= i) {
        reply = "error missing server name";
        return -1;
    }
    int si = sim_find_server(st, w[i]);
    if (si < 0)
        reply = "error unknown server '" + w[i] + "'";
    return si;
}

// The path must leave room for a terminating NUL: a size equal to sun_path's is refused, and the
// memset supplies the trailing zero.
bool sockaddr_for(const std::string &path, sockaddr_un *sa)
{
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(sa->sun_path))
        return false;
    memcpy(sa->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

// Words are split on blanks, and at records where each word starts, so "mark" and "set" can take
// the raw rest of the line with its inner spacing.
int sim_ctl_exec(sim_state *st, std::string_view line, std::string &reply)
{
    std::vector<std::string> w;
    std::vector<size_t> at;  // where each word starts in the line
    // Words split on blanks only: values such as portal lists keep commas.
    {
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
                ++i;
            size_t s = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                ++i;
            if (i > s) {
                w.emplace_back(line.substr(s, i - s));
                at.push_back(s);
            }
        }
    }
    if (w.empty()) {
        reply = "error empty command";
        return -1;
    }
    const std::string &cmd = w[0];
    // Commands that need no server are matched first; everything below expects a server name in
    // the second word.
    if (cmd == "help") {
        reply = HELP;
        return 0;
    }
    if (cmd == "status") {
        reply = "ok\n" + sim_status_text(st);
        return 0;
    }
    if (cmd == "quit") {
        st->quit = true;
        reply = "ok";
        return 0;
    }
    if (cmd == "mark") {
        sim_json j = sim_log_begin("mark", "", 0);
        // "mark  a   b" logs "a   b": the text runs from the second word to the end of the line,
        // trimmed.
        j.str("text", w.size() > 1 ? tool_trim(line.substr(at[1])) : std::string_view());
        sim_log_write(&st->log, j);
        reply = "ok";
        return 0;
    }
    if (cmd == "targets") {
        reply = "ok\n";
        for (const auto &t : st->targets) {
            reply += "target " + t.name + " nqn=" + t.nqn + " group=" + std::to_string(t.group) + " portals=";
            for (size_t i = 0; i < t.portals.size(); ++i)
                reply += (i ? "," : "") + sim_addr_text(t.portals[i].addr) + ":" + std::to_string(t.portals[i].port);
            reply += " io_queue_size=" + std::to_string(t.io_queue_size) + "\n";
        }
        return 0;
    }
    if (cmd == "target") {
        if (w.size() < 3 || !sim_name_ok(w[1])) {
            reply = "error usage: target NAME KEY=VALUE...";
            return -1;
        }
        sim_target_cfg t;
        t.name = w[1];
        std::string err;
        for (size_t i = 2; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) {
                reply = "error expected KEY=VALUE, got '" + w[i] + "'";
                return -1;
            }
            if (sim_target_set(&t, w[i].substr(0, eq), w[i].substr(eq + 1), err) != 0) {
                reply = "error " + err;
                return -1;
            }
        }
        for (const auto &sn : t.servers) {
            if (sim_find_server(st, sn) < 0) {
                reply = "error unknown server '" + sn + "'";
                return -1;
            }
        }
        if (sim_target_check(t, err) != 0) {
            reply = "error " + err;
            return -1;
        }
        // A target being replaced is left out of the sum, so swapping its portals at the limit is
        // still allowed.
        size_t entries = t.portals.size();
        for (const auto &o : st->targets)
            entries += o.name == t.name ? 0 : o.portals.size();
        if (entries > SIM_MAX_TARGET_ENTRIES) {
            reply = "error too many target portals";
            return -1;
        }
        for (auto &o : st->targets) {
            if (o.name == t.name) {
                o = t;
                reply = "ok replaced";
                return 0;
            }
        }
        st->targets.push_back(t);
        reply = "ok added";
        return 0;
    }
    if (cmd == "untarget") {
        // The w.size() == 2 test in the loop condition sends a wrong word count to "no such
        // target".
        for (size_t i = 0; w.size() == 2 && i < st->targets.size(); ++i) {
            if (st->targets[i].name == w[1]) {
                st->targets.erase(st->targets.begin() + static_cast<long>(i));
                reply = "ok";
                return 0;
            }
        }
        reply = "error no such target";
        return -1;
    }
    // Every other command, unknown ones included, needs a valid server first, so "foo" alone
    // answers "missing server name".
    int si = server_arg(st, w, 1, reply);
    if (si < 0)
        return -1;
    sim_server &s = st->servers[static_cast<size_t>(si)];
    if (cmd == "set") {
        if (w.size() < 4) {
            reply = "error usage: set SERVER KEY VALUE";
            return -1;
        }
        // The value is the rest of the line, so address lists may hold blanks.
        std::string_view value = tool_trim(line.substr(at[3]));
        // The change is applied to a copy, so a rejected value or failed cross check leaves the
        // running configuration as it was. The backup and listener checks repeat what
        // sim_config_check does for the file.
        sim_server_cfg next = s.cfg;
        std::string err;
        if (sim_server_set(&next, w[2], value, true, err) != 0) {
            reply = "error " + err;
            return -1;
        }
        for (const auto &b : next.backups) {
            if (sim_find_server(st, b) < 0 || b == s.cfg.name) {
                reply = "error unknown backup server '" + b + "'";
                return -1;
            }
        }
        if (next.listener && (next.scn_port == 0 || next.esi_port == 0)) {
            reply = "error listener mode needs scn_port and esi_port";
            return -1;
        }
        s.cfg = next;
        // Only these three keys call sim_timers_changed.
        if (w[2] == "esi_interval" || w[2] == "heartbeat_interval" || w[2] == "heartbeat_period")
            sim_timers_changed(st, static_cast<size_t>(si));
        reply = "ok";
        return 0;
    }
    if (cmd == "heartbeat" && w.size() >= 3) {
        if (w[2] == "pause" || w[2] == "resume") {
            s.cfg.hb_paused = w[2] == "pause";
            // Setting next_hb_ms to now makes a resumed server's heartbeat due at once.
            if (!s.cfg.hb_paused)
                s.next_hb_ms = sim_now_ms();
            reply = "ok";
            return 0;
        }
        if (w[2] == "once") {
            uint32_t counter = 0;
            if (w.size() > 3 && tool_parse_u32(w[3], UINT32_MAX, &counter) != 0) {
                reply = "error bad counter";
                return -1;
            }
            // -1 is passed when no counter is given and the parsed value otherwise; int64_t holds
            // both.
            sim_heartbeat_now(st, static_cast<size_t>(si), w.size() > 3 ? int64_t(counter) : -1);
            reply = "ok";
            return 0;
        }
    }
    // Exactly three words are required, so "esi a pause x" falls through to the generic error.
    if (cmd == "esi" && w.size() == 3) {
        if (w[2] == "pause" || w[2] == "resume") {
            s.cfg.esi_paused = w[2] == "pause";
            if (!s.cfg.esi_paused)
                sim_timers_changed(st, static_cast<size_t>(si));
            reply = "ok";
            return 0;
        }
        if (w[2] == "now") {
            reply = "ok sent " + std::to_string(sim_send_esi_now(st, static_cast<size_t>(si)));
            return 0;
        }
    }
    if (cmd == "scn" && w.size() >= 3 && w.size() <= 5) {
        uint32_t bitmap = 0, dd = 0;
        if (tool_parse_u32(w[2], UINT32_MAX, &bitmap) != 0 ||
            (w.size() == 5 && tool_parse_u32(w[4], UINT32_MAX, &dd) != 0)) {
            reply = "error bad number";
            return -1;
        }
        // "-" stands for an empty node name, so a DD_ID can follow: "scn a 0x1 - 7".
        std::string node = w.size() >= 4 && w[3] != "-" ? w[3] : std::string();
        if (node.size() > 255) {
            reply = "error node name longer than 255 characters";
            return -1;
        }
        reply = "ok sent " + std::to_string(sim_send_scn(st, static_cast<size_t>(si), bitmap, node, dd));
        return 0;
    }
    if (cmd == "drop" && w.size() <= 3) {
        uint32_t id = 0;
        // The INT32_MAX bound keeps the id positive after the int cast; an explicit 0 is refused,
        // and an omitted id passes 0.
        if (w.size() == 3 && (tool_parse_u32(w[2], INT32_MAX, &id) != 0 || id == 0)) {
            reply = "error bad connection id";
            return -1;
        }
        reply = "ok dropped " + std::to_string(sim_drop(st, static_cast<size_t>(si), static_cast<int>(id)));
        return 0;
    }
    if (cmd == "connect" && w.size() == 3) {
        sim_addr host;
        if (sim_addr_parse(w[2], &host) != 0) {
            reply = "error bad address";
            return -1;
        }
        // The address is parsed before the mode is checked, so a bad address is reported first.
        if (!s.cfg.listener) {
            reply = "error server is not in listener mode";
            return -1;
        }
        reply = "ok started " + std::to_string(sim_listener_connect(st, static_cast<size_t>(si), host));
        return 0;
    }
    reply = "error unknown command or wrong arguments; try help";
    return -1;
}

int sim_ctl_open(sim_control *ctl, const std::string &path, std::string &err)
{
    sockaddr_un sa;
    if (!sockaddr_for(path, &sa)) {
        err = "control socket path empty or too long";
        return -1;
    }
    struct stat sb;
    // lstat does not follow links, so a leftover socket file is removed, while a symlink or any
    // other file at the path fails.
    if (lstat(path.c_str(), &sb) == 0) {
        if (!S_ISSOCK(sb.st_mode)) {
            err = path + " exists and is not a socket";
            return -1;
        }
        unlink(path.c_str());
    }
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // errno comes from whichever of socket, bind or listen failed.
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd.get(), 8) != 0) {
        err = path + ": " + strerror(errno);
        return -1;
    }
    ctl->path = path;
    ctl->listen_fd = std::move(fd);
    return 0;
}

void sim_ctl_close(sim_control *ctl)
{
    // The file is unlinked only when this process opened the listener, so closing a never-opened
    // control removes nothing.
    if (ctl->listen_fd) {
        ctl->listen_fd.reset();
        unlink(ctl->path.c_str());
    }
    ctl->clients.clear();
}

void sim_ctl_accept(sim_control *ctl)
{
    int fd = accept4(ctl->listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    unique_fd owner(fd);
    if (ctl->clients.size() >= SIM_CTL_MAX_CLIENTS)
        return;  // closed at once; the client sees an empty reply
    sim_ctl_client c;
    c.fd = std::move(owner);
    // since_ms starts the idle clock that sim_ctl_reap checks; nothing later resets it.
    c.since_ms = sim_now_ms();
    ctl->clients.push_back(std::move(c));
}

// One recv per wake-up; a partial line stays in c.line until a later call completes it.
void sim_ctl_read(sim_control *ctl, size_t i, sim_state *st)
{
    sim_ctl_client &c = ctl->clients[i];
    char buf[1024];
    ssize_t n = recv(c.fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // n == 0 is end of input, and any error other than EAGAIN or EINTR is handled the same way.
    bool eof = n <= 0;
    if (n > 0)
        c.line.append(buf, static_cast<size_t>(n));
    size_t nl = c.line.find('\n');
    std::string reply;
    // The length limit applies only while no newline has arrived; the command is not run.
    if (c.line.size() > SIM_CTL_MAX_LINE && nl == std::string::npos) {
        reply = "error line too long";
    } else if (nl != std::string::npos || (eof && !c.line.empty())) {
        // With no newline at end of input, substr(0, npos) runs the whole buffer; bytes after the
        // first newline are ignored.
        sim_ctl_exec(st, std::string_view(c.line).substr(0, nl), reply);
    } else if (!eof) {
        return;
    }
    // End of input on an empty buffer leaves reply empty: nothing is sent and the client is still
    // marked done.
    if (!reply.empty()) {
        if (reply.back() != '\n')
            reply += '\n';
        // The reply is small; a client that does not read it loses it.
        timeval tv {1, 0};
        setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        size_t off = 0;
        while (off < reply.size()) {
            ssize_t m = send(c.fd.get(), reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (m <= 0) {
                // On EAGAIN the loop waits up to a second for room and retries. Any other failure,
                // or a wait that times out, abandons the rest of the reply.
                if (m < 0 && errno == EAGAIN) {
                    pollfd p {c.fd.get(), POLLOUT, 0};
                    if (poll(&p, 1, 1000) > 0)
                        continue;
                }
                break;
            }
            off += static_cast<size_t>(m);
        }
    }
    // Every path that reaches here marks the client done, so each connection runs at most one
    // command.
    c.done = true;
}

void sim_ctl_reap(sim_control *ctl)
{
    uint64_t now = sim_now_ms();
    // The walk runs backwards so that erasing does not skip the next client. A client also goes
    // once SIM_CTL_IDLE_MS has passed since it was accepted, whatever it has sent.
    for (size_t i = ctl->clients.size(); i-- > 0;)
        if (ctl->clients[i].done || now - ctl->clients[i].since_ms > SIM_CTL_IDLE_MS)
            ctl->clients.erase(ctl->clients.begin() + static_cast<long>(i));
}

// Exits with 2 on a bad path, connect or write failure, 0 when the reply starts with "ok", and 1
// otherwise, including the empty reply a client past the cap gets.
int sim_ctl_client_run(const char *path, const std::string &line)
{
    sockaddr_un sa;
    if (!sockaddr_for(path, &sa)) {
        fprintf(stderr, "kiv-sim: control socket path empty or too long\n");
        return 2;
    }
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        fprintf(stderr, "kiv-sim: %s: %s\n", path, strerror(errno));
        return 2;
    }
    std::string msg = line + "\n";
    if (orla_write_full(fd.get(), msg.data(), msg.size()) != 0) {
        fprintf(stderr, "kiv-sim: %s: %s\n", path, strerror(errno));
        return 2;
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    // The reply is read until the simulator closes the connection, which it does once the client
    // is reaped.
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0)
        reply.append(buf, static_cast<size_t>(n));
    fputs(reply.c_str(), stdout);
    // rfind with position 0 only tests whether the reply starts with "ok".
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
