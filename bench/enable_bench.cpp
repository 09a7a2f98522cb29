// Time from the enable datagram to DT_RECEIVED: the real daemon in the
// sandbox against kiv-sim answering at once across a veth pair, the road
// of every enable (state process, packet process, five round trips to the
// server). Prints the median and spread of many runs. Needs root.
//
//   build/bin/enable_bench [runs]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_msg.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

bool send_record(sandbox::AdminSocket &sock, uint32_t type, const char *ifname)
{
    ctl_msg m;
    memset(&m, 0, sizeof m);
    m.type = type;
    orla_set_ifname(m.ifname, ifname);
    m.data_len = static_cast<uint16_t>(strlen(ifname));
    return sock.send(&m, sizeof m);
}

std::string report(sandbox::AdminSocket &sock)
{
    ctl_msg q;
    memset(&q, 0, sizeof q);
    q.type = ORLA_STATUS_QUERY;
    q.data_len = 8;
    if (!sock.send(&q, sizeof q))
        return {};
    std::string reply(CTL_MSG_LARGE_SIZE, '\0');
    if (sock.recv(reply.data(), reply.size(), 2s) != static_cast<ssize_t>(CTL_MSG_LARGE_SIZE))
        return {};
    return std::string(reply.c_str() + CTL_MSG_HDR_SIZE + ORLA_STATUS_ECHO_LEN);
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 50;
    if (!sandbox::enter(argc, argv)) {
        fprintf(stderr, "enable_bench needs root (namespaces and mounts).\n");
        return 2;
    }
    sandbox::Lab lab;
    sandbox::Daemon d;
    if (!sandbox::start_lab_and_daemon(lab, d))
        return 1;
    sandbox::AdminSocket sock;
    // Heartbeats every 200 ms: the server's fabric is known after a second.
    std::this_thread::sleep_for(1200ms);

    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = clock_type::now();
        send_record(sock, ORLA_IFACE_ENABLE, "rdma0");
        // Asked again as soon as each answer is in: the figure is then at
        // most one status round trip late.
        bool done = false;
        while (!done && clock_type::now() - t0 < 10s)
            done = report(sock).find("DT_RECEIVED") != std::string::npos;
        auto t1 = clock_type::now();
        if (!done) {
            fprintf(stderr, "run %d: no DT_RECEIVED\n%s", i, d.err().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        send_record(sock, ORLA_IFACE_DISABLE, "rdma0");
        if (!sandbox::wait_until([&] { return report(sock) == "No interfaces in list.\n"; }, 10s)) {
            fprintf(stderr, "run %d: not disabled\n", i);
            return 1;
        }
    }
    send_record(sock, ORLA_SHUTDOWN, "");
    d.wait_exit();

    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
    printf("enable datagram -> DT_RECEIVED against kiv-sim, %d runs:\n", runs);
    printf("  min %.2f ms  median %.2f ms  p90 %.2f ms  max %.2f ms\n", ms.front(), at(0.5), at(0.9),
           ms.back());
    return 0;
}
