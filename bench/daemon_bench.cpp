// What the running daemon costs: start-up to the first answered status
// query, the kivadm query round trip, the memory of its three processes
// and their CPU time while idle (with no interface, and with one and with
// eight registered with kiv-sim in the lab), each beside the same figure
// for the machine's floor (the least any program could do here).
//
// Runs the real programs in the end-to-end sandbox (root). Prints one line
// per figure for scripts/bench:
//   BENCH <TAB> figure <TAB> value <TAB> unit <TAB> floor <TAB> aim
// KIV_BENCH_IDLE_SECONDS shortens the idle measurement (default 60).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_admin.h"
#include "core/orla_msg.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char *figure, double value, const char *unit, const std::string &floor,
            const char *aim)
{
    // Idle CPU lies near its aim of 0.01: three decimals would not tell
    // the two apart.
    printf("BENCH\t%s\t%.*f\t%s\t%s\t%s\n", figure, value < 0.1 ? 4 : 3, value, unit, floor.c_str(),
           aim);
    fflush(stdout);
}

std::string fixed(double v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.3f", v);
    return buf;
}

// Runs a program to its end with its output discarded. Returns false when
// it did not exit with status 0.
bool run(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Median wall time of `rounds` runs of a program, in ms.
double median_run_ms(const std::vector<std::string> &argv, int rounds)
{
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        if (!run(argv))
            fprintf(stderr, "%s failed\n", argv[0].c_str());
        t.push_back(ms_since(t0));
    }
    return median(t);
}

ctl_msg status_query()
{
    ctl_msg q;
    memset(&q, 0, sizeof(q));
    q.type = ORLA_STATUS_QUERY;
    q.data_len = 5;
    return q;
}

// One status query and its reply on an open administration socket, or
// false after `wait`.
bool query_once(sandbox::AdminSocket &sock, std::chrono::milliseconds wait)
{
    static ctl_msg_large reply;
    ctl_msg q = status_query();
    return sock.send(&q, sizeof(q)) && sock.recv(&reply, sizeof(reply), wait) > 0;
}

// The floor of a query round trip: the same two datagrams between two
// processes on loopback, the answer written by a process that does
// nothing else.
double udp_round_trip_floor_ms(int rounds)
{
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(b, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(b, reinterpret_cast<sockaddr *>(&addr), &len);
    connect(a, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    pid_t echo = fork();
    if (echo == 0) {
        static ctl_msg_large big;
        ctl_msg small;
        for (;;) {
            sockaddr_in from {};
            socklen_t fl = sizeof(from);
            if (recvfrom(b, &small, sizeof(small), 0, reinterpret_cast<sockaddr *>(&from), &fl) <= 0)
                _exit(0);
            sendto(b, &big, sizeof(big), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    }
    static ctl_msg_large reply;
    ctl_msg q = status_query();
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        send(a, &q, sizeof(q), 0);
        recv(a, &reply, sizeof(reply), 0);
        t.push_back(ms_since(t0));
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    close(a);
    close(b);
    return median(t);
}

struct Memory {
    long rss_kb = 0;
    long pss_kb = 0;
};

Memory memory_of(const std::vector<pid_t> &pids)
{
    Memory m;
    for (pid_t p : pids) {
        // "Rss:  1234 kB" lines below a header line of the mapping.
        std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
        for (std::string line; std::getline(f, line);) {
            long kb = atol(line.c_str() + line.find_first_of(" \t") + 1);
            if (line.rfind("Rss:", 0) == 0)
                m.rss_kb += kb;
            else if (line.rfind("Pss:", 0) == 0)
                m.pss_kb += kb;
        }
    }
    return m;
}

// CPU time of the processes and all their threads so far, in seconds.
double cpu_seconds(const std::vector<pid_t> &pids)
{
    double total = 0;
    for (pid_t p : pids) {
        // Summed over the threads: a process's own schedstat counts only
        // its main thread.
        std::string task_dir = "/proc/" + std::to_string(p) + "/task";
        std::string out;
        sandbox::sh("cat " + task_dir + "/*/schedstat 2>/dev/null", &out);
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
            total += std::strtod(line.c_str(), nullptr) / 1e9;
    }
    return total;
}

// kivadm and a starting daemon count the running daemon's processes over
// /proc; the sandbox has only a handful, so this is measured on the host
// before entering it and handed over in the environment.
void measure_host_count()
{
    int procs = 0;
    std::string out;
    if (sandbox::sh("ls /proc | grep -c '^[0-9]'", &out) == 0)
        procs = atoi(out.c_str());
    std::vector<double> scan, ps;
    for (int i = 0; i < 100; ++i) {
        auto t0 = clock_type::now();
        orla_count_daemons();
        scan.push_back(ms_since(t0));
    }
    // What it replaced: ps through a pipe.
    for (int i = 0; i < 20; ++i) {
        auto t0 = clock_type::now();
        sandbox::sh("ps -e -o stat=,comm= >/dev/null");
        ps.push_back(ms_since(t0));
    }
    char env[128];
    snprintf(env, sizeof(env), "%d %.3f %.3f", procs, median(scan), median(ps));
    setenv("KIV_BENCH_HOST_COUNT", env, 1);
}

// Idle with `ports` interfaces registered with kiv-sim in the lab, each
// port with a server of its own: a heartbeat every second, an ESI every 15
// seconds (the default interval), its target bound. Reports the CPU time
// of the three processes over `idle_seconds` and their memory afterwards.
bool idle_registered(int ports, int idle_seconds, const std::string &adm, const Memory &floor_mem)
{
    const sandbox::LabOptions lo = sandbox::lab_with_ports(ports, 1000, 15000);
    sandbox::Lab lab;
    if (!lab.start(lo)) {
        fprintf(stderr, "lab: %s\n", lab.error().c_str());
        return false;
    }
    sandbox::Daemon d;
    sandbox::AdminSocket sock;
    std::string status;
    bool up = d.start({}) && sandbox::wait_until([&] { return query_once(sock, 100ms); });
    for (int i = 0; up && i < ports; ++i)
        up = sandbox::sh(adm + " enable rdma" + std::to_string(i) + " >/dev/null") == 0;
    up = up && sandbox::wait_until(
                   [&] {
                       status.clear();
                       sandbox::sh(adm + " query", &status);
                       return sandbox::count(status, "DT_RECEIVED") >= static_cast<size_t>(ports);
                   },
                   30s);
    if (!up) {
        fprintf(stderr, "not every interface registered with kiv-sim:\n%s\n", status.c_str());
        return false;
    }
    std::this_thread::sleep_for(2s);
    const std::vector<pid_t> pids = sandbox::pids_named("kivd");
    const double cpu0 = cpu_seconds(pids);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = (cpu_seconds(pids) - cpu0) * 60.0 / idle_seconds;
    const std::string several = std::to_string(ports) + (ports == 1 ? " interface" : " interfaces");
    report(("idle CPU, " + several + " registered with kiv-sim").c_str(), cpu, "CPU-s/min", "0",
           "< 0.01");
    const Memory mem = memory_of(pids);
    report(("RSS, " + several + " registered").c_str(), mem.rss_kb / 1024.0, "MB",
           fixed(floor_mem.rss_kb / 1024.0) + " (3 x sleep)", "< 10.5");
    sandbox::sh(adm + " shutdown");
    d.wait_exit();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (getpid() != 1 && geteuid() == 0)
        measure_host_count();
    if (!sandbox::enter(argc, argv)) {
        fprintf(stderr, "daemon_bench runs the daemon in its own namespaces: run it as root\n");
        return 2;
    }
    const std::string bin = sandbox::bin_dir();
    const std::string adm = bin + "/kivadm";
    int idle_seconds = 60;
    if (const char *s = getenv("KIV_BENCH_IDLE_SECONDS"))
        idle_seconds = std::max(1, atoi(s));

    // Floors.
    const double spawn_floor = median_run_ms({"/bin/true"}, 50);
    const double udp_floor = udp_round_trip_floor_ms(500);

    // Start-up: from starting the program to the first status reply, the
    // daemon in daemon mode as the service runs it.
    std::vector<double> startups;
    for (int i = 0; i < 15; ++i) {
        sandbox::AdminSocket sock;
        sandbox::Daemon d;
        auto t0 = clock_type::now();
        if (!d.start({}))
            return 1;
        bool answered = false;
        while (!answered && ms_since(t0) < 5000)
            answered = query_once(sock, 1ms);
        if (!answered) {
            fprintf(stderr, "daemon did not answer\n%s", d.err().c_str());
            return 1;
        }
        startups.push_back(ms_since(t0));
        kill(d.pid(), SIGTERM);
        d.wait_exit();
    }
    report("start-up to first answered query", median(startups), "ms", fixed(spawn_floor) + " (spawn)",
           "< 15");

    sandbox::Daemon d;
    sandbox::AdminSocket ready;
    if (!d.start({}) || !sandbox::wait_until([&] {
            return sandbox::pids_named("kivd").size() == 3 && query_once(ready, 100ms);
        })) {
        fprintf(stderr, "daemon did not start\n%s", d.err().c_str());
        return 1;
    }
    const std::vector<pid_t> pids = sandbox::pids_named("kivd");

    if (const char *host = getenv("KIV_BENCH_HOST_COUNT")) {
        int procs = 0;
        double scan = 0, ps = 0;
        if (sscanf(host, "%d %lf %lf", &procs, &scan, &ps) == 3) {
            const std::string figure =
                "daemon count over the host's /proc (" + std::to_string(procs) + " processes)";
            report(figure.c_str(), scan, "ms", fixed(ps) + " (ps pipeline)", "-");
        }
    }
    // In the sandbox kivadm's own count reads a /proc of a few processes.
    report("kivadm query round trip", median_run_ms({adm, "query"}, 100), "ms",
           fixed(spawn_floor) + " (spawn)", "< 2");
    {
        sandbox::AdminSocket sock;
        std::vector<double> t;
        for (int i = 0; i < 500; ++i) {
            auto t0 = clock_type::now();
            query_once(sock, 1000ms);
            t.push_back(ms_since(t0));
        }
        report("status query datagram round trip", median(t), "ms", fixed(udp_floor) + " (udp echo)", "-");
    }

    // Memory: the three processes against three processes that only sleep.
    Memory floor_mem;
    {
        std::vector<pid_t> sleepers;
        for (int i = 0; i < 3; ++i) {
            pid_t p = fork();
            if (p == 0) {
                execl("/bin/sleep", "sleep", "30", nullptr);
                _exit(127);
            }
            sleepers.push_back(p);
        }
        std::this_thread::sleep_for(100ms);
        floor_mem = memory_of(sleepers);
        for (pid_t p : sleepers) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    Memory mem = memory_of(pids);
    report("RSS of the three processes", mem.rss_kb / 1024.0, "MB",
           fixed(floor_mem.rss_kb / 1024.0) + " (3 x sleep)", "< 10.5");
    report("PSS of the three processes", mem.pss_kb / 1024.0, "MB",
           fixed(floor_mem.pss_kb / 1024.0) + " (3 x sleep)", "-");

    // Idle: no interface enabled (no server to register with here).
    double cpu0 = cpu_seconds(pids);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    double cpu = (cpu_seconds(pids) - cpu0) * 60.0 / idle_seconds;
    report("idle CPU, no interface enabled", cpu, "CPU-s/min", "0", "< 0.01");

    kill(d.pid(), SIGTERM);
    d.wait_exit();

    // Idle with one, then eight interfaces registered with kiv-sim.
    for (int ports : {1, 8})
        if (!idle_registered(ports, idle_seconds, adm, floor_mem))
            return 1;
    return 0;
}
