// The operator's views: how long `kivadm show targets` takes with 8
// interfaces and 200 bound targets, and what the counters cost a heartbeat.
//
// The round trips come from the real programs in the end-to-end sandbox
// (root): the daemon registered with kiv-sim on 8 ports, every target
// discovered and connected through the stand-in tool, then each view's
// datagram round trip as kivadm sends it. kiv-sim serves at most 128
// target portals, so the lab binds 16 targets per port; the daemon's own
// work for 200 (collecting the bindings, the kept records and the
// controllers in a sysfs-like tree, and writing both renderings) is
// measured in-process beside it, as is one heartbeat taken into the
// server lists and the counting it does.
//
// Prints one line per figure for scripts/bench:
//   BENCH <TAB> figure <TAB> value <TAB> unit <TAB> floor <TAB> aim

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_msg.h"
#include "core/orla_view.h"
#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"
#include "packet/pkt_stats.h"
#include "packet/pkt_view.h"
#include "nvme/nvme_iface.h"
#include "nvme/nvme_session.h"
#include "state/orla_state.h"
#include "state/state_view.h"
#include "tests/e2e/sandbox.h"
#include "tests/packet/packet_test_util.h"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int PORTS = 8;
constexpr int TARGETS_PER_PORT = 16;   // the lab's bound: 128 portals in all
constexpr int IN_PROCESS_TARGETS = 25;  // per interface: 200 in all

// Port i's server offers TARGETS_PER_PORT targets, each through a portal
// of its own (one address, ports 4420 and up) with one subsystem.
sandbox::LabOptions lab_options()
{
    sandbox::LabOptions o = sandbox::lab_with_ports(PORTS, 200, 1000);
    for (int i = 0; i < PORTS; ++i) {
        const std::string far = "192.168." + std::to_string(60 + i) + ".1";
        for (int t = 1; t < TARGETS_PER_PORT; ++t)
            o.sim_config += "[target d" + std::to_string(i) + "_" + std::to_string(t) +
                            "]\nnqn = nqn.2014-08.org.example:d" + std::to_string(i) + "-" + std::to_string(t) +
                            "\ngroup = 1\nservers = s" + std::to_string(i) + "\nportal = " + far + ":" +
                            std::to_string(4420 + t) + "\n";
    }
    return o;
}

struct figures {
    std::vector<double> ms;
    size_t bytes = 0;
    int lost = 0;
};

figures view_round_trips(sandbox::AdminSocket &sock, int kind, bool json, int n)
{
    figures f;
    static ctl_msg_large reply;
    for (int i = 0; i < n; ++i) {
        ctl_msg q;
        memset(&q, 0, sizeof q);
        q.type = ORLA_STATUS_QUERY;
        q.data_len = orla_view_fill_query(q.data, kind, json);
        auto t0 = clock_type::now();
        if (!sock.send(&q, sizeof q) || sock.recv(&reply, sizeof reply, 5s) <= 0) {
            ++f.lost;
            continue;
        }
        f.ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        f.bytes = strnlen(reinterpret_cast<const char *>(reply.data) + ORLA_STATUS_ECHO_LEN, ORLA_STATUS_TEXT_MAX);
        std::this_thread::sleep_for(5ms);
    }
    std::sort(f.ms.begin(), f.ms.end());
    return f;
}

void report(const char *what, const figures &f)
{
    double median = f.ms.empty() ? 0 : f.ms[f.ms.size() / 2];
    double max = f.ms.empty() ? 0 : f.ms.back();
    printf("BENCH\t%s, median (%zu, %zu bytes)\t%.3f\tms\t-\tunder 5 ms\n", what, f.ms.size(), f.bytes, median);
    printf("BENCH\t%s, max\t%.3f\tms\t-\tunder 5 ms\n", what, max);
    if (f.lost)
        printf("BENCH\t%s unanswered within 5 s\t%d\tqueries\t-\t0\n", what, f.lost);
    fflush(stdout);
}

// Nanoseconds per call of `fn`, the best of five rounds of `n` calls.
template <typename F>
double ns_per_call(int n, F fn)
{
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        auto t0 = clock_type::now();
        for (int i = 0; i < n; ++i)
            fn(i);
        best = std::min(best, std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / n);
    }
    return best;
}

// 8 interfaces with IN_PROCESS_TARGETS bindings each, every portal with
// one kept subsystem and its controller in a tree under /tmp.
void show_targets_in_process()
{
    const std::string tree = "/tmp/view_bench_ctl";
    sandbox::sh("rm -rf " + tree + " && mkdir -p " + tree);
    static std::vector<state_iface> ifaces(PORTS);
    static std::vector<state_target> targets(PORTS * IN_PROCESS_TARGETS);
    static std::vector<nvme_interface> portals(PORTS * IN_PROCESS_TARGETS);
    static std::vector<disc_log_entry> logs(PORTS * IN_PROCESS_TARGETS);
    int ctrl = 0;
    for (int i = 0; i < PORTS; ++i) {
        state_iface &f = ifaces[static_cast<size_t>(i)];
        memset(&f, 0, sizeof f);
        snprintf(f.ifname, sizeof f.ifname, "rdma%d", i);
        snprintf(f.ip, sizeof f.ip, "192.168.%d.2", 60 + i);
        f.state = STATE_DT_RECEIVED;
        f.next = i + 1 < PORTS ? &ifaces[static_cast<size_t>(i) + 1] : nullptr;
        for (int t = 0; t < IN_PROCESS_TARGETS; ++t, ++ctrl) {
            size_t k = static_cast<size_t>(ctrl);
            state_target &tg = targets[k];
            memset(&tg, 0, sizeof tg);
            snprintf(tg.name, sizeof tg.name, "nqn.2014-08.org.example:d%d-%d", i, t);
            nvme_interface &p = portals[k];
            memset(&p, 0, sizeof p);
            snprintf(p.traddr, sizeof p.traddr, "192.168.%d.1", 60 + i);
            p.port = static_cast<uint32_t>(4420 + t);
            disc_log_entry &e = logs[k];
            memset(&e, 0, sizeof e);
            snprintf(e.subnqn, sizeof e.subnqn, "%s", tg.name);
            snprintf(e.traddr, sizeof e.traddr, "192.168.%d.1", 60 + i);
            snprintf(e.trsvcid, sizeof e.trsvcid, "%u", p.port);
            p.logs = &e;
            p.log_count = 1;
            f.si_state.targets[t] = &tg;
            f.si_state.portals[t] = &p;
            const std::string dir = tree + "/nvme" + std::to_string(ctrl);
            sandbox::sh("mkdir " + dir);
            sandbox::write_file(dir + "/address", "traddr=" + std::string(p.traddr) + ",trsvcid=" +
                                                      std::to_string(p.port) + ",host_traddr=" + f.ip + "\n");
            sandbox::write_file(dir + "/subsysnqn", std::string(tg.name) + "\n");
            sandbox::write_file(dir + "/state", "live\n");
        }
        f.targets_count = IN_PROCESS_TARGETS;
    }
    nvme_cfg.sysfs_ctl = tree.c_str();
    std::vector<double> text_ms, json_ms;
    size_t text_bytes = 0, json_bytes = 0;
    bool json_cut = false;
    for (int round = 0; round < 50; ++round) {
        for (bool json : {false, true}) {
            auto t0 = clock_type::now();
            std::vector<tv_iface> v = state_view_collect_targets(ifaces.data());
            std::string out = json ? state_view_targets_json(v, time(nullptr), ORLA_STATUS_TEXT_MAX - 1)
                                   : state_view_targets_text(v, time(nullptr), ORLA_STATUS_TEXT_MAX - 1);
            double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
            (json ? json_ms : text_ms).push_back(ms);
            (json ? json_bytes : text_bytes) = out.size();
            if (json)
                json_cut = out.find("\"truncated\":true") != std::string::npos;
        }
    }
    std::sort(text_ms.begin(), text_ms.end());
    std::sort(json_ms.begin(), json_ms.end());
    printf("BENCH\tshow targets, 8 interfaces x 25 targets, daemon's work, median (%zu bytes)\t%.3f\tms\t-\t"
           "under 5 ms\n",
           text_bytes, text_ms[text_ms.size() / 2]);
    printf("BENCH\tshow targets --json, 8 interfaces x 25 targets, daemon's work, median (%zu bytes%s)\t%.3f\tms\t"
           "-\tunder 5 ms\n",
           json_bytes, json_cut ? ", cut at the reply's bound" : "", json_ms[json_ms.size() / 2]);
    fflush(stdout);
    nvme_env_reset();
    sandbox::sh("rm -rf " + tree);
}

void heartbeat_figures()
{
    pkt_discovery_init();
    pkt_view_reset();
    // Eight servers of one fabric, placed, as a busy subnet has them.
    std::vector<std::vector<uint8_t>> hbs;
    for (int s = 0; s < 8; ++s) {
        pkttest::hb_fields f;
        std::string ip = "192.0.2." + std::to_string(s + 1);
        f.ip = ip.c_str();
        f.backups = 1;
        hbs.push_back(pkttest::heartbeat(f));
        for (int i = 0; i < 4; ++i)
            pkt_server_add(hbs.back().data(), hbs.back().size());
    }
    constexpr int N = 200000;
    double whole = ns_per_call(N, [&](int i) {
        const auto &d = hbs[static_cast<size_t>(i) % hbs.size()];
        pkt_server_add(d.data(), d.size());
        pkt_stats_note_heartbeat(false);
    });
    double counting = ns_per_call(N, [&](int i) {
        const auto &d = hbs[static_cast<size_t>(i) % hbs.size()];
        pkt_view_note_heartbeat(d.data(), d.size());
        pkt_stats_note_heartbeat(false);
    });
    double one_counter = ns_per_call(N, [](int) { pkt_stats_note_rx(0x800D); });
    printf("BENCH\theartbeat taken into the lists, counting included\t%.0f\tns\t-\t-\n", whole);
    printf("BENCH\tof which the counting (counter and last-heard record)\t%.0f\tns\t-\t-\n", counting);
    printf("BENCH\tone PDU counter\t%.1f\tns\t-\t-\n", one_counter);
    fflush(stdout);
    pkt_discovery_init();
    pkt_view_reset();
}

}  // namespace

int main(int argc, char **argv)
{
    if (!sandbox::enter(argc, argv)) {
        fprintf(stderr, "view_bench needs root (namespaces and mounts).\n");
        return 2;
    }
    sandbox::Lab lab;
    sandbox::Daemon d;
    if (!sandbox::start_lab_and_daemon(lab, d, lab_options()))
        return 1;
    sandbox::AdminSocket sock;
    // Every fabric is known after its fourth heartbeat.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < PORTS; ++i) {
        ctl_msg m;
        memset(&m, 0, sizeof m);
        m.type = ORLA_IFACE_ENABLE;
        orla_set_ifname(m.ifname, "rdma" + std::to_string(i));
        m.data_len = static_cast<uint16_t>(strlen(m.ifname));
        sock.send(&m, sizeof m);
    }
    // Each port's portals all lead to its one subsystem: one controller per
    // port, shown under every target of the port once each was discovered.
    const size_t want = PORTS * TARGETS_PER_PORT;
    size_t shown = 0;
    sandbox::wait_until(
        [&] {
            std::string text;
            sandbox::sh(sandbox::bin_dir() + "/kivadm show targets", &text);
            shown = sandbox::count(text, "Controller: nvme");
            return shown >= want;
        },
        60s);
    printf("%d interfaces, %zu targets bound, %zu shown with their controller, %zu controllers\n", PORTS, want, shown,
           sandbox::Lab::controllers().size());
    if (shown < want) {
        fprintf(stderr, "not every target was discovered\n");
        return 1;
    }
    report("kivadm show targets round trip", view_round_trips(sock, ORLA_VIEW_TARGETS, false, 100));
    report("kivadm show targets --json round trip", view_round_trips(sock, ORLA_VIEW_TARGETS, true, 100));
    report("kivadm show servers round trip", view_round_trips(sock, ORLA_VIEW_SERVERS, false, 100));
    report("kivadm stats --json round trip", view_round_trips(sock, ORLA_VIEW_STATS, true, 100));

    ctl_msg m;
    memset(&m, 0, sizeof m);
    m.type = ORLA_SHUTDOWN;
    sock.send(&m, sizeof m);
    d.wait_exit(60s);

    show_targets_in_process();
    heartbeat_figures();
    return 0;
}
