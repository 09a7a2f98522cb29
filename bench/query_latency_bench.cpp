// How long `kivadm query` waits for its answer while the NVMe tool works:
// idle, while an enable discovers and connects a target's subsystems, and
// while a withdrawn target's controllers are disconnected. The lab's
// stand-in tool takes a fixed time per run (a slow fabric), so a state
// loop that waited for the tool would show it in these figures.
//
// Runs the real programs in the end-to-end sandbox (root). Prints one line
// per figure for scripts/bench:
//   BENCH <TAB> figure <TAB> value <TAB> unit <TAB> floor <TAB> aim
//
//   build/bin/query_latency_bench [tool run ms]   (default 400)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_msg.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int SUBSYSTEMS = 4;

// One target whose portal offers SUBSYSTEMS subsystems.
constexpr char SIM_CONFIG[] = R"([server primary]
address = 192.168.60.1
port = 3205
vfid = 0x10
heartbeat_interval = 1000
heartbeat_period = 200
esi_interval = 1000
[target disk]
nqn = nqn.2014-08.org.example:disk0
group = 1
portal = 192.168.60.11:4420
)";

std::string nvme_config(unsigned delay_ms)
{
    std::string c = "delay_ms = " + std::to_string(delay_ms) + "\n[portal 192.168.60.11]\n";
    for (int i = 0; i < SUBSYSTEMS; ++i)
        c += "subsystem = nqn.2014-08.org.example:disk" + std::to_string(i) + "\n";
    return c;
}

int controllers() { return static_cast<int>(sandbox::Lab::controllers().size()); }

// One status query: its round trip in ms, or -1 when no answer came
// within 5 s.
double query_ms(sandbox::AdminSocket &sock)
{
    ctl_msg q;
    memset(&q, 0, sizeof q);
    q.type = ORLA_STATUS_QUERY;
    q.data_len = 8;
    static ctl_msg_large reply;
    auto t0 = clock_type::now();
    if (!sock.send(&q, sizeof q) || sock.recv(&reply, sizeof reply, 5s) <= 0)
        return -1;
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

struct figures {
    std::vector<double> ms;
    int lost = 0;
};

// Queries every 20 ms until `done` holds (or 60 s pass).
figures measure_until(sandbox::AdminSocket &sock, const std::function<bool()> &done)
{
    figures f;
    auto start = clock_type::now();
    while (!done() && clock_type::now() - start < 60s) {
        double ms = query_ms(sock);
        if (ms < 0)
            ++f.lost;
        else
            f.ms.push_back(ms);
        std::this_thread::sleep_for(20ms);
    }
    return f;
}

void report(const std::string &what, figures f)
{
    std::sort(f.ms.begin(), f.ms.end());
    double median = f.ms.empty() ? 0 : f.ms[f.ms.size() / 2];
    double max = f.ms.empty() ? 0 : f.ms.back();
    printf("BENCH\tquery latency %s, median (%zu queries)\t%.3f\tms\t-\t-\n", what.c_str(), f.ms.size(), median);
    printf("BENCH\tquery latency %s, max\t%.3f\tms\t-\tunder one tool run\n", what.c_str(), max);
    if (f.lost)
        printf("BENCH\tqueries unanswered within 5 s %s\t%d\tqueries\t-\t0\n", what.c_str(), f.lost);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned delay_ms = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 400;
    if (!sandbox::enter(argc, argv)) {
        fprintf(stderr, "query_latency_bench needs root (namespaces and mounts).\n");
        return 2;
    }
    sandbox::Lab lab;
    sandbox::LabOptions o;
    o.sim_config = SIM_CONFIG;
    o.nvme_config = nvme_config(delay_ms);
    sandbox::Daemon d;
    if (!sandbox::start_lab_and_daemon(lab, d, o))
        return 1;
    sandbox::AdminSocket sock;
    std::this_thread::sleep_for(1200ms);

    figures idle;
    for (int i = 0; i < 100; ++i)
        if (double ms = query_ms(sock); ms >= 0)
            idle.ms.push_back(ms);
    printf("each NVMe tool run takes %u ms; %d subsystems behind one portal\n", delay_ms, SUBSYSTEMS);
    report("idle", idle);

    ctl_msg m;
    memset(&m, 0, sizeof m);
    m.type = ORLA_IFACE_ENABLE;
    orla_set_ifname(m.ifname, "rdma0");
    m.data_len = 5;
    sock.send(&m, sizeof m);
    figures connecting = measure_until(sock, [] { return controllers() == SUBSYSTEMS; });
    if (controllers() != SUBSYSTEMS) {
        fprintf(stderr, "the subsystems were not connected\n%s", d.err().c_str());
        return 1;
    }
    report("during discovery and connects", connecting);

    lab.ctl("untarget disk");
    lab.ctl("scn primary 0x10");
    figures disconnecting = measure_until(sock, [] { return controllers() == 0; });
    if (controllers() != 0) {
        fprintf(stderr, "the controllers were not disconnected\n%s", d.err().c_str());
        return 1;
    }
    report("during disconnects", disconnecting);

    memset(&m, 0, sizeof m);
    m.type = ORLA_SHUTDOWN;
    sock.send(&m, sizeof m);
    d.wait_exit();
    return 0;
}
