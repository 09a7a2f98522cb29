// kiv-nvme-sim: a stand-in for the NVMe command-line tool in labs and
// tests, where the kernel has no NVMe over fabrics. It understands the
// command lines kivd runs (discover, connect, disconnect, list-subsys),
// keeps its "controllers" as directories under a sysfs root of its own, and
// records every invocation. Never install it as "nvme" on a real host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "tools/common/tool_ini.h"
#include "tools/nvme-sim/nsim_config.h"
#include "tools/nvme-sim/nsim_ops.h"

namespace {
constexpr char kiv_unit[] = "kiv-nvme-sim";

struct optdef {
    char s;
    const char *l;
    bool value;
    const char *commands;  // first letters: d(iscover) c(onnect) x (disconnect)
};
constexpr optdef OPTS[] = {
    {'t', "transport", true, "dc"},     {'a', "traddr", true, "dc"},      {'s', "trsvcid", true, "dc"},
    {'w', "host-traddr", true, "dc"},   {'q', "hostnqn", true, "dc"},     {'i', "nr-io-queues", true, "dc"},
    {'m', nullptr, false, "d"},         {'r', "raw", true, "d"},          {'n', "nqn", true, "c"},
    {'c', "reconnect-delay", true, "c"}, {'l', "ctrl-loss-tmo", true, "c"}, {'d', "device", true, "x"},
};

// Indexed by option letter; the letters are plain ASCII.
template <class T> struct by_letter {
    T v[128] {};
    T &operator[](unsigned char c) { return v[c & 0x7f]; }
    const T &operator[](unsigned char c) const { return v[c & 0x7f]; }
};

struct args {
    by_letter<std::string> opt;
    by_letter<bool> set;
};

std::string json_escape(std::string_view s)
{
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            out += b;
        } else {
            out += ch;
        }
    }
    return out;
}

// One JSON line per run: when, which process, the arguments, the result.
void record(const std::string &path, int argc, char **argv, int status)
{
    if (path.empty())
        return;
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    char head[96];
    snprintf(head, sizeof(head), "{\"t\":%lld.%06ld,\"pid\":%d,\"argv\":[", static_cast<long long>(ts.tv_sec),
             ts.tv_nsec / 1000, static_cast<int>(getpid()));
    std::string line = head;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? "," : "") + "\"" + json_escape(argv[i]) + "\"";
    line += "],\"status\":" + std::to_string(status) + "}\n";
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // O_APPEND and one write keep lines whole when several runs overlap.
    if (!fd || orla_write_full(fd.get(), line.data(), line.size()) != 0)
        KIV_LOG(KIV_LOG_WARN, "%s: cannot record the invocation\n", path.c_str());
}

int parse_args(int argc, char **argv, char cmd, args *a)
{
    for (int i = 2; i < argc; ++i) {
        std::string_view w = argv[i];
        const optdef *d = nullptr;
        std::string value;
        bool inline_value = false;
        if (w.size() >= 3 && w.substr(0, 2) == "--") {
            std::string_view name = w.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string_view::npos) {
                value = std::string(name.substr(eq + 1));
                name = name.substr(0, eq);
                inline_value = true;
            }
            for (const auto &o : OPTS)
                if (o.l && name == o.l)
                    d = &o;
        } else if (w.size() >= 2 && w[0] == '-') {
            for (const auto &o : OPTS)
                if (o.s == w[1])
                    d = &o;
            if (d && w.size() > 2) {
                value = std::string(w.substr(2));
                inline_value = true;
            }
        }
        if (!d || !strchr(d->commands, cmd)) {
            fprintf(stderr, "unrecognized argument '%s'\n", argv[i]);
            return -1;
        }
        if (d->value && !inline_value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "option '%s' needs a value\n", argv[i]);
                return -1;
            }
            value = argv[++i];
        } else if (!d->value && inline_value) {
            fprintf(stderr, "option '%s' takes no value\n", argv[i]);
            return -1;
        }
        a->opt[static_cast<unsigned char>(d->s)] = value;
        a->set[static_cast<unsigned char>(d->s)] = true;
    }
    return 0;
}

bool addr_ok(const std::string &s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Checks shared by discover and connect.
int check_fabric_args(const args &a)
{
    const std::string &t = a.opt['t'];
    if (!a.set['t'] || (t != "rdma" && t != "tcp")) {
        fprintf(stderr, "transport (-t) must be rdma or tcp\n");
        return -1;
    }
    if (!a.set['a'] || !addr_ok(a.opt['a'])) {
        fprintf(stderr, "traddr (-a) must be an IP address\n");
        return -1;
    }
    if (a.set['w'] && !addr_ok(a.opt['w'])) {
        fprintf(stderr, "host-traddr (-w) must be an IP address\n");
        return -1;
    }
    if (a.set['q'] && !nsim_word_ok(a.opt['q'], 223)) {
        fprintf(stderr, "bad hostnqn (-q)\n");
        return -1;
    }
    if (a.set['s'] && !nsim_word_ok(a.opt['s'], 32)) {
        fprintf(stderr, "bad trsvcid (-s)\n");
        return -1;
    }
    for (char n : {'i', 'c', 'l'}) {
        uint32_t v;
        if (a.set[static_cast<unsigned char>(n)] && tool_parse_u32(a.opt[static_cast<unsigned char>(n)], 1u << 20, &v) != 0) {
            fprintf(stderr, "option -%c needs a number\n", n);
            return -1;
        }
    }
    return 0;
}

int do_discover(const nsim_config &cfg, const args &a)
{
    if (check_fabric_args(a) != 0)
        return 1;
    const nsim_portal *p = nsim_find_portal(cfg, a.opt['a']);
    if (!p) {
        fprintf(stderr, "failed to connect to the discovery controller at %s\n", a.opt['a'].c_str());
        return 1;
    }
    int status = p->discover_status >= 0 ? p->discover_status : cfg.discover_status;
    if (status != 0) {
        fprintf(stderr, "discovery at %s failed (configured)\n", a.opt['a'].c_str());
        return status;
    }
    std::vector<uint8_t> page = nsim_build_log_page(*p);
    size_t len = page.size();
    if (p->truncate >= 0 && static_cast<size_t>(p->truncate) < len)
        len = static_cast<size_t>(p->truncate);
    if (a.set['r']) {
        std::string err;
        if (nsim_write_file(a.opt['r'], page.data(), len, err) != 0) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    printf("Discovery Log Number of Records %zu\n", p->records.size());
    for (size_t i = 0; i < p->records.size(); ++i) {
        const nsim_record &r = p->records[i];
        printf("=====Discovery Log Entry %zu======\ntrtype:  rdma\nsubnqn:  %s\ntraddr:  %s\ntrsvcid: %s\n", i,
               r.nqn.c_str(), (r.traddr.empty() ? p->addr : r.traddr).c_str(), r.trsvcid.c_str());
    }
    return 0;
}

int do_connect(const nsim_config &cfg, const args &a)
{
    if (check_fabric_args(a) != 0)
        return 1;
    const std::string &nqn = a.opt['n'];
    if (!a.set['n'] || !nsim_word_ok(nqn, 223)) {
        fprintf(stderr, "nqn (-n) required\n");
        return 1;
    }
    if (cfg.connect_status != 0) {
        fprintf(stderr, "connect failed (configured)\n");
        return cfg.connect_status;
    }
    for (const auto &f : cfg.fail_connect) {
        if (f == nqn) {
            fprintf(stderr, "connect to %s failed (configured)\n", nqn.c_str());
            return 1;
        }
    }
    // The subsystem must be offered at that address by some portal.
    const nsim_record *rec = nullptr;
    std::string traddr = nsim_canon_addr(a.opt['a']);
    for (const auto &p : cfg.portals)
        for (const auto &r : p.records)
            if (r.nqn == nqn && nsim_canon_addr(r.traddr.empty() ? p.addr : r.traddr) == traddr)
                rec = &r;
    if (!rec) {
        fprintf(stderr, "no subsystem %s at %s\n", nqn.c_str(), a.opt['a'].c_str());
        return 1;
    }
    nsim_connect_args ca;
    ca.subnqn = nqn;
    ca.traddr = a.opt['a'];
    ca.trsvcid = a.set['s'] ? a.opt['s'] : rec->trsvcid;
    ca.host_traddr = a.opt['w'];
    ca.hostnqn = a.opt['q'];
    ca.transport = a.opt['t'];
    int num;
    std::string err;
    if (nsim_connect(cfg.sysfs_root, ca, cfg.duplicate_connect, &num, err) != 0) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    printf("device: nvme%d\n", num);
    return 0;
}

int do_disconnect(const nsim_config &cfg, const args &a)
{
    int num;
    if (!a.set['d'] || nsim_parse_device(a.opt['d'], &num) != 0) {
        fprintf(stderr, "device (-d) must name /dev/nvmeN\n");
        return 1;
    }
    if (cfg.disconnect_status != 0) {
        fprintf(stderr, "disconnect failed (configured)\n");
        return cfg.disconnect_status;
    }
    std::string err;
    if (nsim_disconnect(cfg.sysfs_root, num, err) != 0) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    printf("disconnected 1 controller(s)\n");
    return 0;
}

void usage(FILE *f)
{
    fputs("Usage: kiv-nvme-sim discover -t rdma -a TRADDR [-w HOST_TRADDR] [-q HOSTNQN] [-i N] [-m] [-r FILE]\n"
          "       kiv-nvme-sim connect -n NQN -t rdma -a TRADDR [-s TRSVCID] [-w HOST_TRADDR] [-q HOSTNQN]\n"
          "                            [-i N] [-c SECONDS] [-l SECONDS]\n"
          "       kiv-nvme-sim disconnect -d /dev/nvmeN\n"
          "       kiv-nvme-sim list-subsys | version\n"
          "Environment: KIV_NVME_SIM_CONFIG, KIV_NVME_SIM_LOG, KIV_NVME_SIM_SYSFS. See kiv-nvme-sim(1).\n",
          f);
}

int dispatch(const nsim_config &cfg, int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return 1;
    }
    std::string_view cmd = argv[1];
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        usage(stdout);
        return 0;
    }
    if (cmd == "version") {
        printf("kiv-nvme-sim version %d.%d.%d\n", KIV_VERSION_MAJOR, KIV_VERSION_MINOR, KIV_VERSION_PATCH);
        return 0;
    }
    if (cmd == "list-subsys") {
        if (argc != 2) {
            fprintf(stderr, "list-subsys takes no arguments here\n");
            return 1;
        }
        fputs(nsim_list_subsys_text(nsim_list(cfg.sysfs_root)).c_str(), stdout);
        return 0;
    }
    char key = cmd == "discover" ? 'd' : cmd == "connect" ? 'c' : cmd == "disconnect" ? 'x' : 0;
    if (!key) {
        fprintf(stderr, "unknown command '%s'\n", argv[1]);
        usage(stderr);
        return 1;
    }
    args a;
    if (parse_args(argc, argv, key, &a) != 0)
        return 1;
    // A slow fabric: the work takes this long, then happens.
    if (cfg.delay_ms > 0) {
        timespec ts {static_cast<time_t>(cfg.delay_ms / 1000), static_cast<long>(cfg.delay_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    switch (key) {
    case 'd': return do_discover(cfg, a);
    case 'c': return do_connect(cfg, a);
    default: return do_disconnect(cfg, a);
    }
}
}  // namespace

int main(int argc, char **argv)
{
    set_daemon_mode(0);
    nsim_config cfg;
    std::string err;
    int status;
    if (nsim_config_from_env(&cfg, err) != 0) {
        fprintf(stderr, "kiv-nvme-sim: %s\n", err.c_str());
        status = 1;
    } else {
        status = dispatch(cfg, argc, argv);
    }
    fflush(stdout);
    record(cfg.log_path, argc, argv, status);
    return status;
}
