// kiv-sim: plays one or more KIV servers for a host under test. One poll
// loop serves the control socket, every server's listener and every
// connection; timers (heartbeats, ESIs, held-back output) set its timeout.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_common.h"
#include "tools/kiv-sim/sim_config.h"
#include "tools/kiv-sim/sim_control.h"
#include "tools/kiv-sim/sim_server.h"

namespace {
constexpr char kiv_unit[] = "kiv-sim";

void usage(FILE *f)
{
    fputs("Usage: kiv-sim -c CONFIG [-l LOG] [-s CONTROL_SOCKET] [-v]\n"
          "       kiv-sim --ctl CONTROL_SOCKET COMMAND [ARGS...]\n"
          "Plays KIV servers: heartbeats, registrations, target queries, SCN and ESI.\n"
          "See kiv-sim(1).\n",
          f);
}

// SIGINT and SIGTERM arrive as readable data on a signalfd, so shutdown is just another poll
// event. The loop returns 0 on such a signal or once st.quit is set, and 1 if signalfd or poll
// fails.
int run(sim_state &st, sim_control &ctl)
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // The signals must be blocked before signalfd is created; otherwise their default action would
    // end the process instead of queuing them for the descriptor.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    unique_fd sfd(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!sfd) {
        KIV_LOG(KIV_LOG_ERR, "signalfd: %s\n", strerror(errno));
        return 1;
    }
    std::vector<pollfd> fds;
    std::vector<sim_pollref> refs;
    while (!st.quit) {
        // sim_tick runs any due timers before each poll and returns the timeout until the next
        // one.
        int timeout = sim_tick(&st, sim_now_ms());
        // The set is rebuilt on every pass because clients and connections come and go between
        // passes.
        fds.clear();
        refs.clear();
        // Slots: 0 signals, 1 control listener, then control clients, then
        // servers and connections (refs line up with the latter).
        fds.push_back({sfd.get(), POLLIN, 0});
        // poll ignores a negative fd, so slot 1 stays put even without a control socket and
        // control client i always sits at slot 2 + i.
        fds.push_back({ctl.listen_fd ? ctl.listen_fd.get() : -1, POLLIN, 0});
        for (const auto &c : ctl.clients)
            fds.push_back({c.fd.get(), POLLIN, 0});
        // Both counts are taken before any handler runs, because reaping and accepting change
        // ctl.clients while fds still describes the old set.
        size_t first_sim = fds.size();
        size_t nclients = ctl.clients.size();
        sim_poll_set(&st, fds, refs);
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            KIV_LOG(KIV_LOG_ERR, "poll: %s\n", strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            // Any successful read of a signal leaves the loop with 0, so main's shutdown steps
            // run.
            if (read(sfd.get(), &si, sizeof(si)) > 0)
                break;
        }
        // Clients are read before sim_ctl_reap erases finished ones, since erasing would shift the
        // indices that match slots 2 + i.
        for (size_t i = 0; i < nclients; ++i)
            if (fds[2 + i].revents)
                sim_ctl_read(&ctl, i, &st);
        sim_ctl_reap(&ctl);
        if (fds[1].revents & POLLIN)
            sim_ctl_accept(&ctl);
        // refs[i - first_sim] maps each ready slot back to the server or connection that
        // sim_poll_set placed there.
        for (size_t i = first_sim; i < fds.size(); ++i)
            if (fds[i].revents)
                sim_on_ready(&st, refs[i - first_sim], fds[i].revents);
    }
    return 0;
}
}  // namespace

int main(int argc, char **argv)
{
    set_daemon_mode(0);
    set_log_level(2);
    // Control-client mode needs no configuration. The words after the socket path are joined by
    // single spaces, so "--ctl S set a delay 100" sends "set a delay 100", and the exit code comes
    // from sim_ctl_client_run.
    if (argc >= 2 && strcmp(argv[1], "--ctl") == 0) {
        if (argc < 4) {
            usage(stderr);
            return 2;
        }
        std::string line;
        for (int i = 3; i < argc; ++i)
            line += std::string(i > 3 ? " " : "") + argv[i];
        return sim_ctl_client_run(argv[2], line);
    }
    const char *config_path = nullptr;
    const char *log_path = nullptr;
    const char *ctl_path = nullptr;
    static const option longopts[] = {
        {"config", required_argument, nullptr, 'c'}, {"log", required_argument, nullptr, 'l'},
        {"control", required_argument, nullptr, 's'}, {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "c:l:s:vh", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'c': config_path = optarg; break;
        case 'l': log_path = optarg; break;
        case 's': ctl_path = optarg; break;
        case 'v': set_log_level(4); break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    // A configuration file is required, and no positional arguments are accepted.
    if (!config_path || optind != argc) {
        usage(stderr);
        return 2;
    }
    // With SIGPIPE ignored, writing to a closed peer fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    sim_config cfg;
    std::string err;
    if (sim_config_load(config_path, &cfg, err) != 0) {
        KIV_LOG(KIV_LOG_ERR, "%s\n", err.c_str());
        return 2;
    }
    // Command-line paths override those from the configuration file.
    if (log_path)
        cfg.log_path = log_path;
    if (ctl_path)
        cfg.control_path = ctl_path;

    sim_state st;
    if (!cfg.log_path.empty() && sim_log_open(&st.log, cfg.log_path.c_str()) != 0) {
        KIV_LOG(KIV_LOG_ERR, "%s: %s\n", cfg.log_path.c_str(), strerror(errno));
        return 1;
    }
    sim_control ctl;
    if (!cfg.control_path.empty() && sim_ctl_open(&ctl, cfg.control_path, err) != 0) {
        KIV_LOG(KIV_LOG_ERR, "%s\n", err.c_str());
        return 1;
    }
    // If init fails, the control socket is closed here so that the socket file opened above is
    // removed.
    if (sim_state_init(&st, cfg, err) != 0) {
        KIV_LOG(KIV_LOG_ERR, "%s\n", err.c_str());
        sim_ctl_close(&ctl);
        return 1;
    }
    // Whoever started us learns the ports the kernel chose, then "ready".
    for (const auto &s : st.servers)
        printf("server %s %s tcp=%u udp=%u\n", s.cfg.name.c_str(), sim_addr_text(s.cfg.addr).c_str(), s.tcp_port,
               s.udp_port);
    // stdout may be a pipe and fully buffered, so the flush makes the port lines and "ready"
    // visible at once.
    printf("ready\n");
    fflush(stdout);
    sim_json j = sim_log_begin("start", "", 0);
    sim_log_write(&st.log, j.num("servers", st.servers.size()));
    int rc = run(st, ctl);
    // Connections are closed before the final "stop" record is logged and the log and control
    // socket are closed.
    sim_close_all(&st);
    sim_log_write(&st.log, sim_log_begin("stop", "", 0));
    sim_log_close(&st.log);
    sim_ctl_close(&ctl);
    return rc;
}
