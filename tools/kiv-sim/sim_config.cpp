/*
 * Builds a sim_config from INI text and checks it as a whole. sim_config_parse takes the flat
 * entries from tool_ini_parse and opens a new server or target record at each header. Each key
 * line goes to the global handler, to sim_server_set or to sim_target_set, and the last two always
 * act on the most recently opened record. Once every line is in, sim_config_check runs the checks
 * that span records, such as duplicates and references by name. Per-line errors carry the line
 * number; cross checks name the server or target instead.
 */
#include "tools/kiv-sim/sim_config.h"

#include "tools/common/tool_ini.h"

namespace {

// Port 0 is accepted here; for a server's own port the header treats it as a port the kernel
// chooses.
int parse_port(std::string_view v, uint16_t *out)
{
    uint32_t p;
    if (tool_parse_u32(v, 65535, &p) != 0)
        return -1;
    *out = static_cast<uint16_t>(p);
    return 0;
}

// The list is built apart and moved in only on success, so after a bad address *out keeps its old
// contents; an empty value yields an empty list.
int parse_addr_list(std::string_view v, std::vector<sim_addr> *out, std::string &err)
{
    std::vector<sim_addr> list;
    for (const auto &w : tool_split_words(v)) {
        sim_addr a;
        if (sim_addr_parse(w, &a) != 0) {
            err = "bad address '" + w + "'";
            return -1;
        }
        list.push_back(a);
    }
    *out = std::move(list);
    return 0;
}

// "*" or an empty list means everyone.
std::vector<std::string> parse_name_list(std::string_view v)
{
    // "*" anywhere in the list wins, so "a * b" also yields an empty list.
    std::vector<std::string> w = tool_split_words(v);
    for (const auto &s : w)
        if (s == "*")
            return {};
    return w;
}

// Control characters, tab among them, and DEL are refused, while bytes from 0x80 up pass, so UTF-8
// text is allowed; max is in bytes.
bool text_ok(std::string_view s, size_t max)
{
    if (s.size() > max)
        return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

struct kind_name {
    const char *name;
    sim_kind kind;
};
// "none" maps to sim_kind::unknown, which drop_on treats as no drop.
constexpr kind_name DROP_KINDS[] = {
    {"none", sim_kind::unknown},           {"basic_reg", sim_kind::basic_reg},
    {"ext_reg", sim_kind::ext_reg},        {"failover_reg", sim_kind::failover_reg},
    {"dereg", sim_kind::dereg},            {"scn_reg", sim_kind::scn_reg},
    {"query_targets", sim_kind::query_targets}, {"query_verify", sim_kind::query_verify},
    {"scn_rsp", sim_kind::scn_rsp},        {"esi_rsp", sim_kind::esi_rsp},
};

constexpr struct {
    const char *name;
    sim_malformed m;
} MALFORMED[] = {
    {"none", sim_malformed::none},
    {"short-header", sim_malformed::short_header},
    {"overlength", sim_malformed::overlength},
    {"bad-count", sim_malformed::bad_count},
    {"oversized", sim_malformed::oversized},
};

}  // namespace

// A value missing from the table also reads as "none".
const char *sim_malformed_name(sim_malformed m)
{
    for (const auto &e : MALFORMED)
        if (e.m == m)
            return e.name;
    return "none";
}

// Names of 1 to 31 characters drawn from letters, digits, '-', '_' and '.'. They serve as section
// arguments and as target names given over the control socket.
bool sim_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > 31)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Every key writes only its own field, and unknown keys fail, so a misspelt key in the file or in
// a runtime "set" is reported rather than ignored. Numeric keys reject out-of-range values because
// tool_parse_u32 writes its output only on success.
int sim_server_set(sim_server_cfg *s, std::string_view key, std::string_view value, bool runtime,
                   std::string &err)
{
    auto num = [&](uint32_t max, uint32_t *out) {
        if (tool_parse_u32(value, max, out) != 0) {
            err = std::string(key) + ": not a number up to " + std::to_string(max);
            return -1;
        }
        return 0;
    };
    auto flag = [&](bool *out) {
        if (tool_parse_bool(value, out) != 0) {
            err = std::string(key) + ": expected yes or no";
            return -1;
        }
        return 0;
    };
    auto port = [&](uint16_t *out) {
        if (parse_port(value, out) != 0) {
            err = std::string(key) + ": not a port number";
            return -1;
        }
        return 0;
    };
    // One day in milliseconds caps the intervals, the period and the delay.
    constexpr uint32_t DAY_MS = 86400000;
    if (key == "address" || key == "port") {
        if (runtime) {
            err = std::string(key) + " can only be set in the configuration file";
            return -1;
        }
        if (key == "port")
            return port(&s->port);
        if (sim_addr_parse(value, &s->addr) != 0) {
            err = "address: not an IPv4 or IPv6 address";
            return -1;
        }
        return 0;
    }
    if (key == "vfid")
        return num(UINT32_MAX, &s->vfid);
    if (key == "heartbeat_interval")
        return num(DAY_MS, &s->hb_interval_ms);
    if (key == "heartbeat_period")
        return num(DAY_MS, &s->hb_period_ms);
    // "heartbeat = yes" clears hb_paused. The control commands "heartbeat pause" and "resume"
    // write the same field.
    if (key == "heartbeat") {
        bool on;
        if (flag(&on) != 0)
            return -1;
        s->hb_paused = !on;
        return 0;
    }
    if (key == "hosts")
        return parse_addr_list(value, &s->hosts, err);
    // A lone "auto" turns on backups_auto and empties the list, and a lone "none" gives an empty
    // list with auto off. Any other words, "auto b" among them, become the explicit list with auto
    // off, and an empty value does the same with no names. Names are not resolved here;
    // sim_config_check and the control "set" handler do that.
    if (key == "backups") {
        std::vector<std::string> w = tool_split_words(value);
        s->backups_auto = w.size() == 1 && w[0] == "auto";
        s->backups = s->backups_auto ? std::vector<std::string>() : w;
        if (w.size() == 1 && w[0] == "none")
            s->backups.clear();
        if (s->backups.size() > SIM_HB_MAX_BACKUPS) {
            err = "backups: at most " + std::to_string(SIM_HB_MAX_BACKUPS);
            return -1;
        }
        return 0;
    }
    if (key == "esi_interval")
        return num(DAY_MS, &s->esi_interval_ms);
    if (key == "esi") {
        bool on;
        if (flag(&on) != 0)
            return -1;
        s->esi_paused = !on;
        return 0;
    }
    // The length limit is SIM_MAX_NAME, which the message spells out as 223.
    if (key == "entity_name") {
        if (!text_ok(value, SIM_MAX_NAME)) {
            err = "entity_name: printable text of at most 223 characters";
            return -1;
        }
        s->entity_name = std::string(value);
        return 0;
    }
    // Maps each response-status key to its field; every status takes the full 32-bit range.
    struct {
        const char *key;
        uint32_t *field;
    } statuses[] = {
        {"basic_status", &s->basic_status},   {"ext_status", &s->ext_status},
        {"failover_status", &s->failover_status}, {"scn_reg_status", &s->scn_reg_status},
        {"query_status", &s->query_status},   {"verify_status", &s->verify_status},
        {"dereg_status", &s->dereg_status},
    };
    for (auto &st : statuses)
        if (key == st.key)
            return num(UINT32_MAX, st.field);
    if (key == "listener")
        return flag(&s->listener);
    if (key == "scn_port")
        return port(&s->scn_port);
    if (key == "esi_port")
        return port(&s->esi_port);
    if (key == "mute")
        return flag(&s->mute);
    if (key == "delay")
        return num(DAY_MS, &s->delay_ms);
    if (key == "split")
        return flag(&s->split);
    // Split gaps and coalescing are capped at 10 seconds, segment size at 65535 bytes.
    if (key == "split_gap")
        return num(10000, &s->split_gap_ms);
    if (key == "split_size")
        return num(65535, &s->split_size);
    if (key == "coalesce")
        return num(10000, &s->coalesce_ms);
    // Names match exactly and are case-sensitive.
    if (key == "malformed") {
        for (const auto &e : MALFORMED) {
            if (value == e.name) {
                s->malformed = e.m;
                return 0;
            }
        }
        err = "malformed: one of none, short-header, overlength, bad-count, oversized";
        return -1;
    }
    if (key == "drop_on") {
        for (const auto &e : DROP_KINDS) {
            if (value == e.name) {
                s->drop_on = e.kind;
                return 0;
            }
        }
        err = "drop_on: a request kind (basic_reg, ext_reg, failover_reg, dereg, scn_reg, query_targets, "
              "query_verify, scn_rsp, esi_rsp) or none";
        return -1;
    }
    err = "unknown server key '" + std::string(key) + "'";
    return -1;
}

// Repeated "portal" keys append, so portals build up across lines, while every other key replaces
// its field.
int sim_target_set(sim_target_cfg *t, std::string_view key, std::string_view value, std::string &err)
{
    if (key == "nqn") {
        // The entry's name field is 256 bytes; keep room for the terminator.
        if (value.empty() || !text_ok(value, 255) || value.find(' ') != std::string_view::npos) {
            err = "nqn: one word of at most 255 printable characters";
            return -1;
        }
        t->nqn = std::string(value);
        return 0;
    }
    if (key == "group") {
        if (tool_parse_u32(value, UINT32_MAX, &t->group) != 0) {
            err = "group: not a number";
            return -1;
        }
        return 0;
    }
    if (key == "portal") {
        // An empty portal value adds nothing; sim_target_check then reports a target left with no
        // portal.
        for (const auto &w : tool_split_words(value)) {
            sim_portal p;
            if (sim_addr_port_parse(w, &p.addr, &p.port) != 0) {
                err = "portal: expected ADDRESS:PORT or [IPV6]:PORT, got '" + w + "'";
                return -1;
            }
            t->portals.push_back(p);
        }
        return 0;
    }
    if (key == "io_queue_size") {
        if (tool_parse_u32(value, UINT32_MAX, &t->io_queue_size) != 0) {
            err = "io_queue_size: not a number";
            return -1;
        }
        return 0;
    }
    if (key == "zone") {
        t->zone = parse_name_list(value);
        for (const auto &z : t->zone) {
            if (!text_ok(z, 255)) {
                err = "zone: names of at most 255 printable characters";
                return -1;
            }
        }
        return 0;
    }
    if (key == "servers") {
        t->servers = parse_name_list(value);
        return 0;
    }
    err = "unknown target key '" + std::string(key) + "'";
    return -1;
}

int sim_target_check(const sim_target_cfg &t, std::string &err)
{
    if (t.nqn.empty()) {
        err = "target " + t.name + ": no nqn";
        return -1;
    }
    if (t.portals.empty()) {
        err = "target " + t.name + ": no portal";
        return -1;
    }
    return 0;
}

// Each rule is checked in turn, and the first failure is reported.
int sim_config_check(const sim_config &cfg, std::string &err)
{
    if (cfg.servers.empty()) {
        err = "no [server NAME] section";
        return -1;
    }
    if (cfg.servers.size() > SIM_MAX_SERVERS) {
        err = "at most " + std::to_string(SIM_MAX_SERVERS) + " servers";
        return -1;
    }
    // Portal entries are summed over all targets, since every portal becomes one entry in a query
    // response.
    size_t entries = 0;
    for (size_t i = 0; i < cfg.servers.size(); ++i) {
        const auto &s = cfg.servers[i];
        // Family 0 is treated as an address never set in the server's section.
        if (s.addr.family == 0) {
            err = "server " + s.name + ": no address";
            return -1;
        }
        if (s.listener && (s.scn_port == 0 || s.esi_port == 0)) {
            err = "server " + s.name + ": listener mode needs scn_port and esi_port";
            return -1;
        }
        // Each server is compared only with earlier ones, so every pair is checked once and a
        // duplicate is reported under the later definition.
        for (size_t j = 0; j < i; ++j) {
            const auto &o = cfg.servers[j];
            if (o.name == s.name) {
                err = "server " + s.name + " defined twice";
                return -1;
            }
            // Servers on port 0 never clash, because the kernel gives each one its own port.
            if (sim_addr_equal(o.addr, s.addr) && s.port != 0 && o.port == s.port) {
                err = "servers " + o.name + " and " + s.name + " share address and port";
                return -1;
            }
        }
        // Every backup must name a different server that exists; a server naming itself fails.
        for (const auto &b : s.backups) {
            bool found = false;
            for (const auto &o : cfg.servers)
                found = found || (o.name == b && o.name != s.name);
            if (!found) {
                err = "server " + s.name + ": unknown backup server '" + b + "'";
                return -1;
            }
        }
    }
    for (size_t i = 0; i < cfg.targets.size(); ++i) {
        const auto &t = cfg.targets[i];
        if (sim_target_check(t, err) != 0)
            return -1;
        for (size_t j = 0; j < i; ++j) {
            if (cfg.targets[j].name == t.name) {
                err = "target " + t.name + " defined twice";
                return -1;
            }
        }
        for (const auto &sn : t.servers) {
            bool found = false;
            for (const auto &s : cfg.servers)
                found = found || s.name == sn;
            if (!found) {
                err = "target " + t.name + ": unknown server '" + sn + "'";
                return -1;
            }
        }
        entries += t.portals.size();
    }
    if (entries > SIM_MAX_TARGET_ENTRIES) {
        err = "at most " + std::to_string(SIM_MAX_TARGET_ENTRIES) + " target portals in all";
        return -1;
    }
    return 0;
}

// *cfg is reset only after the INI syntax is accepted. A later error leaves it partly filled, and
// each run starts from the defaults in sim_config.
int sim_config_parse(std::string_view text, sim_config *cfg, std::string &err)
{
    std::vector<tool_ini_entry> entries;
    if (tool_ini_parse(text, entries, err) != 0)
        return -1;
    *cfg = sim_config();
    for (const auto &e : entries) {
        std::string where = "line " + std::to_string(e.line) + ": ";
        if (e.header) {
            // A bare "[global]" opens no record; its keys carry section "global" and reach the
            // global branch below. "[global x]" is not skipped and ends as an unknown section.
            if (e.section == "global" && e.section_arg.empty())
                continue;
            // The name is checked before the kind, so "[foo]" with no argument reports a name
            // error rather than an unknown section.
            if (!sim_name_ok(e.section_arg)) {
                err = where + "section needs a name of letters, digits, '-', '_' or '.'";
                return -1;
            }
            if (e.section == "server") {
                sim_server_cfg s;
                s.name = e.section_arg;
                cfg->servers.push_back(std::move(s));
            } else if (e.section == "target") {
                sim_target_cfg t;
                t.name = e.section_arg;
                cfg->targets.push_back(std::move(t));
            } else {
                err = where + "unknown section [" + e.section + "]";
                return -1;
            }
            continue;
        }
        std::string msg;
        int rc = 0;
        if (e.section.empty() || e.section == "global") {
            if (e.key == "hosts") {
                rc = parse_addr_list(e.value, &cfg->hosts, msg);
            } else if (e.key == "heartbeat_port") {
                rc = parse_port(e.value, &cfg->heartbeat_port);
                // msg is set every time but used only when rc is nonzero.
                msg = "heartbeat_port: not a port number";
            } else if (e.key == "idle_timeout") {
                rc = tool_parse_u32(e.value, 86400, &cfg->idle_timeout_s);
                msg = "idle_timeout: not a number of seconds up to 86400";
            } else if (e.key == "log") {
                // log and control take any text, including an empty value.
                cfg->log_path = e.value;
            } else if (e.key == "control") {
                cfg->control_path = e.value;
            } else {
                rc = -1;
                msg = "unknown global key '" + e.key + "'";
            }
        } else if (e.section == "server") {
            // An entry in section "server" can only follow a "[server NAME]" header, since unknown
            // sections fail at their header, so back() always has a record; the same holds for
            // targets in the next branch.
            rc = sim_server_set(&cfg->servers.back(), e.key, e.value, false, msg);
        } else {
            rc = sim_target_set(&cfg->targets.back(), e.key, e.value, msg);
        }
        if (rc != 0) {
            err = where + msg;
            return -1;
        }
    }
    return sim_config_check(*cfg, err);
}

int sim_config_load(const char *path, sim_config *cfg, std::string &err)
{
    std::string text;
    if (tool_read_text(path, text, err) != 0)
        return -1;
    if (sim_config_parse(text, cfg, err) != 0) {
        // Read errors already name the file, so only parse errors get the path prefix here.
        err = std::string(path) + ": " + err;
        return -1;
    }
    return 0;
}
