// kiv-nvme-sim: a stand-in for the NVMe command-line tool in labs and
// tests, where the kernel has no NVMe over fabrics. It understands the
// command lines kivd runs (discover, connect, disconnect, list-subsys),
// keeps its "controllers" as directories under a sysfs root of its own, and
// records every invocation. Never install it as "nvme" on a real host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// The options of the real tool's commands that kivd runs, as its 2.x
// releases define them: every one is accepted, only some are used here.
// Where two options share a letter (discover's -d and -S) the first one
// listed holds the letter, as in the tool.
struct optdef {
    char s;         // short letter, 0 for none
    const char *l;  // long name
    bool value;     // takes a value
};
constexpr optdef FABRIC_OPTS[] = {
    {'t', "transport", true},       {'a', "traddr", true},          {'s', "trsvcid", true},
    {'w', "host-traddr", true},     {'f', "host-iface", true},      {'q', "hostnqn", true},
    {'I', "hostid", true},          {'n', "nqn", true},             {'S', "dhchap-secret", true},
    {'i', "nr-io-queues", true},    {'W', "nr-write-queues", true}, {'P', "nr-poll-queues", true},
    {'Q', "queue-size", true},      {'k', "keep-alive-tmo", true},  {'c', "reconnect-delay", true},
    {'l', "ctrl-loss-tmo", true},   {'T', "tos", true},             {'D', "duplicate-connect", false},
    {'d', "disable-sqflow", false}, {'g', "hdr-digest", false},     {'G', "data-digest", false},
};
constexpr optdef DISCOVER_ONLY[] = {
    {'d', "device", true}, {'o', "output-format", true}, {'r', "raw", true},     {'p', "persistent", false},
    {'S', "quiet", false}, {'J', "config", true},        {'v', "verbose", false}, {'O', "dump-config", false},
    {0, "force", false},
};
constexpr optdef CONNECT_ONLY[] = {
    {'C', "dhchap-ctrl-secret", true}, {'J', "config", true},         {'v', "verbose", false},
    {'O', "dump-config", false},       {'o', "output-format", true},
};
constexpr optdef DISCONNECT_OPTS[] = {{'n', "nqn", true}, {'d', "device", true}, {'v', "verbose", false}};
constexpr optdef LIST_SUBSYS_OPTS[] = {{'o', "output-format", true}, {'v', "verbose", false}};

// A command's table: discover lists its own -d (device) before the
// shared -d (disable-sqflow), so the device holds the letter.
std::vector<optdef> options_of(char cmd)
{
    std::vector<optdef> v;
    auto add = [&](const auto &t) { v.insert(v.end(), std::begin(t), std::end(t)); };
    switch (cmd) {
    case 'd': add(DISCOVER_ONLY); add(FABRIC_OPTS); break;
    case 'c': add(FABRIC_OPTS); add(CONNECT_ONLY); break;
    case 'x': add(DISCONNECT_OPTS); break;
    default: add(LIST_SUBSYS_OPTS); break;
    }
    return v;
}

// Values by long name.
struct args {
    std::vector<std::pair<std::string, std::string>> v;
    bool has(const char *name) const
    {
        for (const auto &p : v)
            if (p.first == name)
                return true;
        return false;
    }
    std::string get(const char *name) const
    {
        std::string out;
        for (const auto &p : v)
            if (p.first == name)
                out = p.second;  // the last one given wins
        return out;
    }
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

// The tool reads its options the way getopt_long_only does. "--name"
// (or a unique prefix of a name) is a long option. A word with one dash
// is a short option when it is a single letter the command knows;
// otherwise it is tried as a long name or prefix first ("-r" is
// connect's --reconnect-delay), then as a letter with its value glued on
// or a cluster of letters. A value is inline ("=v") or the next word.
// What the tool does not know ends the run with its message and status 1,
// before anything else happens.
int parse_args(int argc, char **argv, char cmd, args *a)
{
    const std::vector<optdef> opts = options_of(cmd);
    const char *name = argv[1];
    auto short_of = [&](char c) -> const optdef * {
        for (const auto &o : opts)
            if (o.s && o.s == c)
                return &o;
        return nullptr;
    };
    // Exact name, else the one option the prefix names; `ambiguous` when
    // several do.
    std::string candidates;  // of the last ambiguous prefix, as the tool lists them
    auto long_of = [&](std::string_view key, bool *ambiguous) -> const optdef * {
        const optdef *hit = nullptr;
        *ambiguous = false;
        candidates.clear();
        for (const auto &o : opts) {
            std::string_view l = o.l;
            if (l == key)
                return &o;
            if (!key.empty() && l.substr(0, key.size()) == key) {
                if (hit && std::string_view(hit->l) != l)
                    *ambiguous = true;
                if (candidates.find("'--" + std::string(l) + "'") == std::string::npos)
                    candidates += " '--" + std::string(l) + "'";
                hit = &o;
            }
        }
        return *ambiguous ? nullptr : hit;
    };
    for (int i = 2; i < argc; ++i) {
        std::string_view w = argv[i];
        if (w.size() < 2 || w[0] != '-') {
            // A device name: list-subsys and discover take one.
            if (cmd == 'l' || cmd == 'd')
                continue;
            fprintf(stderr, "%s: unexpected argument '%s'\n", name, argv[i]);
            return -1;
        }
        bool two_dashes = w.substr(0, 2) == "--";
        std::string_view body = w.substr(two_dashes ? 2 : 1);
        std::string_view key = body.substr(0, body.find('='));
        const optdef *d = nullptr;
        bool ambiguous = false;
        if (two_dashes || body.size() > 1 || !short_of(body[0]))
            d = long_of(key, &ambiguous);
        if (d) {
            std::string value;
            bool inline_value = key.size() != body.size();
            if (inline_value)
                value = std::string(body.substr(key.size() + 1));
            if (d->value && !inline_value) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "%s: option '%.*s' requires an argument\n", name, static_cast<int>(w.size()),
                            w.data());
                    return -1;
                }
                value = argv[++i];
            } else if (!d->value && inline_value) {
                fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", name, d->l);
                return -1;
            }
            a->v.emplace_back(d->l, value);
            continue;
        }
        if (two_dashes || !short_of(body[0])) {
            if (ambiguous)
                fprintf(stderr, "%s: option '%.*s' is ambiguous; possibilities:%s\n", name,
                        static_cast<int>(key.size() + (two_dashes ? 2 : 1)), w.data(), candidates.c_str());
            else
                fprintf(stderr, "%s: unrecognized option '%.*s'\n", name, static_cast<int>(w.size()), w.data());
            return -1;
        }
        // Letters: flags may be clustered; a letter that takes a value
        // takes the rest of the word, or the next word.
        for (size_t k = 0; k < body.size(); ++k) {
            const optdef *o = short_of(body[k]);
            if (!o) {
                fprintf(stderr, "%s: invalid option -- '%c'\n", name, body[k]);
                return -1;
            }
            if (!o->value) {
                a->v.emplace_back(o->l, "");
                continue;
            }
            std::string value;
            if (k + 1 < body.size()) {
                value = std::string(body.substr(k + 1));
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                fprintf(stderr, "%s: option requires an argument -- '%c'\n", name, o->s);
                return -1;
            }
            a->v.emplace_back(o->l, value);
            break;
        }
    }
    return 0;
}

bool addr_ok(const std::string &s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// What the kernel says when it refuses the options the tool wrote.
int fabrics_refused(const char *why)
{
    fprintf(stderr, "Failed to write to /dev/nvme-fabrics: %s\n", why);
    fprintf(stderr, "could not add new controller: failed to write to nvme-fabrics device\n");
    return 1;
}

// Checks shared by discover and connect, and the host identity the tool
// and the kernel make of them.
int check_fabric_args(const nsim_config &cfg, const args &a, nsim_connect_args *ca)
{
    std::string t = a.get("transport");
    if (!a.has("transport") || (t != "rdma" && t != "tcp")) {
        fprintf(stderr, "required argument [--transport | -t] not specified\n");
        return -1;
    }
    if (!a.has("traddr") || !addr_ok(a.get("traddr"))) {
        fprintf(stderr, "required argument [--traddr | -a] not specified\n");
        return -1;
    }
    if (a.has("host-traddr") && !addr_ok(a.get("host-traddr"))) {
        fprintf(stderr, "host-traddr (-w) must be an IP address\n");
        return -1;
    }
    for (const char *n : {"nr-io-queues", "reconnect-delay", "ctrl-loss-tmo", "keep-alive-tmo", "queue-size"}) {
        uint32_t v;
        if (a.has(n) && tool_parse_u32(a.get(n), 1u << 20, &v) != 0) {
            fprintf(stderr, "Expected integer argument for '%s' but got '%s'!\n", n, a.get(n).c_str());
            return -1;
        }
    }
    ca->transport = t;
    ca->traddr = a.get("traddr");
    // Without -s the tool asks for the transport's default port.
    ca->trsvcid = a.has("trsvcid") ? a.get("trsvcid") : "4420";
    ca->host_traddr = a.get("host-traddr");
    std::string err;
    if (nsim_host_identity(cfg, a.get("hostnqn"), a.get("hostid"), ca, err) != 0) {
        fabrics_refused(err.c_str());
        return -1;
    }
    return 0;
}

int do_discover(const nsim_config &cfg, const args &a)
{
    nsim_connect_args ca;
    if (check_fabric_args(cfg, a, &ca) != 0)
        return 1;
    const nsim_portal *p = nsim_find_portal(cfg, ca.traddr);
    // The discovery controller listens on one port, over one transport.
    if (!p || std::find(p->ports.begin(), p->ports.end(), ca.trsvcid) == p->ports.end() || ca.transport != "rdma")
        return fabrics_refused("Input/output error");
    std::string err;
    // The kernel makes a controller for the discovery too: one host NQN,
    // one host ID.
    if (nsim_host_conflict(cfg.sysfs_root, ca, err) != 0)
        return fabrics_refused(err.c_str());
    int status = p->discover_status >= 0 ? p->discover_status : cfg.discover_status;
    if (status != 0) {
        fprintf(stderr, "discovery at %s failed (configured)\n", ca.traddr.c_str());
        return status;
    }
    nsim_portal seen = nsim_portal_for_host(*p, ca.hostnqn);
    std::vector<uint8_t> page = nsim_build_log_page(seen);
    size_t len = page.size();
    if (p->truncate >= 0 && static_cast<size_t>(p->truncate) < len)
        len = static_cast<size_t>(p->truncate);
    if (a.has("raw")) {
        if (nsim_write_file(a.get("raw"), page.data(), len, err) != 0) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    printf("Discovery Log Number of Records %zu\n", seen.records.size());
    for (size_t i = 0; i < seen.records.size(); ++i) {
        const nsim_record &r = seen.records[i];
        printf("=====Discovery Log Entry %zu======\ntrtype:  %s\nsubnqn:  %s\ntraddr:  %s\ntrsvcid: %s\n", i,
               r.trtype.c_str(), r.nqn.c_str(), (r.traddr.empty() ? p->addr : r.traddr).c_str(), r.trsvcid.c_str());
    }
    return 0;
}

int do_connect(const nsim_config &cfg, const args &a)
{
    std::string nqn = a.get("nqn");
    if (!a.has("nqn") || !nsim_word_ok(nqn, 223)) {
        fprintf(stderr, "required argument [--nqn | -n] not specified\n");
        return 1;
    }
    nsim_connect_args ca;
    if (check_fabric_args(cfg, a, &ca) != 0)
        return 1;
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
    // The subsystem must be offered at that address, port and transport.
    const nsim_record *rec = nullptr;
    std::string traddr = nsim_canon_addr(ca.traddr);
    for (const auto &p : cfg.portals)
        for (const auto &r : p.records)
            if (r.nqn == nqn && r.subtype == NSIM_SUBTYPE_NVME && r.trtype == ca.transport &&
                (r.hosts.empty() || std::find(r.hosts.begin(), r.hosts.end(), ca.hostnqn) != r.hosts.end()) &&
                r.trsvcid == ca.trsvcid && nsim_canon_addr(r.traddr.empty() ? p.addr : r.traddr) == traddr)
                rec = &r;
    if (!rec)
        return fabrics_refused("Input/output error");
    ca.subnqn = nqn;
    int num;
    std::string err;
    if (nsim_host_conflict(cfg.sysfs_root, ca, err) != 0)
        return fabrics_refused(err.c_str());
    if (nsim_connect(cfg.sysfs_root, ca, cfg.duplicate_connect || a.has("duplicate-connect"), &num, err) != 0) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    printf("device: nvme%d\n", num);
    return 0;
}

int do_disconnect(const nsim_config &cfg, const args &a)
{
    int num;
    if (!a.has("device") || nsim_parse_device(a.get("device"), &num) != 0) {
        fprintf(stderr, "Did not find device %s\n", a.get("device").c_str());
        return a.has("device") ? 0 : 1;
    }
    if (cfg.disconnect_status != 0) {
        fprintf(stderr, "disconnect failed (configured)\n");
        return cfg.disconnect_status;
    }
    std::string err;
    if (nsim_disconnect(cfg.sysfs_root, num, err) != 0) {
        // The tool reports a controller it did not find, and still
        // succeeds.
        fprintf(stderr, "Did not find device nvme%d\n", num);
        return 0;
    }
    printf("NQN:%s disconnected 1 controller(s)\n", a.get("nqn").c_str());
    return 0;
}

void usage(FILE *f)
{
    fputs("Usage: kiv-nvme-sim discover -t rdma -a TRADDR [-s TRSVCID] [-w HOST_TRADDR] [-q HOSTNQN] [-I HOSTID]\n"
          "                            [-r FILE] [other options of the real tool]\n"
          "       kiv-nvme-sim connect -n NQN -t rdma -a TRADDR [-s TRSVCID] [-w HOST_TRADDR] [-q HOSTNQN]\n"
          "                            [-I HOSTID] [-i N] [-c SECONDS] [-l SECONDS]\n"
          "       kiv-nvme-sim disconnect -d nvmeN\n"
          "       kiv-nvme-sim list-subsys | version\n"
          "Environment: KIV_NVME_SIM_CONFIG, KIV_NVME_SIM_LOG, KIV_NVME_SIM_SYSFS, KIV_NVME_SIM_ETC.\n"
          "See kiv-nvme-sim(1).\n",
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
    char key = cmd == "discover"      ? 'd'
               : cmd == "connect"     ? 'c'
               : cmd == "disconnect"  ? 'x'
               : cmd == "list-subsys" ? 'l'
                                      : 0;
    if (!key) {
        fprintf(stderr, "unknown command '%s'\n", argv[1]);
        usage(stderr);
        return 1;
    }
    args a;
    if (parse_args(argc, argv, key, &a) != 0) {
        usage(stderr);
        return 1;
    }
    if (key == 'l') {
        fputs(nsim_list_subsys_text(nsim_list(cfg.sysfs_root)).c_str(), stdout);
        return 0;
    }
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
