// The operator's views as text, as JSON and as Prometheus text exposition,
// each from its model, never one from another.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/orla_common.h"
#include "state/orla_state.h"
#include "state/state_view.h"

namespace {

// Room kept for what closes a document that was cut.
constexpr size_t CLOSE_RESERVE = 64;

// Decimal text of an unsigned value, used for every count and port in the renderings.
std::string num(uint64_t n) { return std::to_string(n); }

std::string addr_text(const net_addr &a)
{
    // The buffer starts as an empty string, so the result is empty if the conversion writes
    // nothing into it.
    char buf[NET_IPV6_STR_LEN] = "";
    net_addr copy = a;
    net_get_str_from_ip_n(&copy, buf, sizeof(buf));
    return buf;
}

// Converts the backup's stored address into a net_addr through net_sns_ip_to_ip, then prints it
// the same way as any other address.
std::string backup_text(const orla_view_backup &b)
{
    net_addr a {};
    net_sns_ip_to_ip(b.addr, &a);
    return addr_text(a);
}

int prefix_len(const net_addr &mask)
{
    int bits = 0;
    size_t bytes = mask.family == AF_INET ? 4 : 16;
    for (size_t i = 0; i < bytes; ++i)
        bits += __builtin_popcount(mask.addr[i]);
    return bits;
}

// A subnet is shown only when the network is IPv4 or IPv6 and the mask has the same family. A
// family of 0 in sv_iface means the subnet is not known.
bool subnet_known(const sv_iface &i)
{
    return (i.network.family == AF_INET || i.network.family == AF_INET6) &&
           i.mask.family == i.network.family;
}

std::string subnet_text(const sv_iface &i)
{
    return addr_text(i.network) + "/" + std::to_string(prefix_len(i.mask));
}

bool on_subnet(const orla_view_server &s, const sv_iface &i)
{
    if (!subnet_known(i) || s.addr.family != i.network.family)
        return false;
    net_addr masked {};
    net_addr a = s.addr, m = i.mask, n = i.network;
    net_apply_mask(&masked, &a, &m);
    return net_is_same_addr(&masked, &n) != 0;
}

// The order of checks decides the role. The interface's own server, compared by address text and
// port, is "current" even when its VFID also matches. A "backup" needs a nonzero interface VFID,
// the same VFID and a server in a fabric. Anything else is "heard".
const char *role_of(const orla_view_server &s, const sv_iface &i)
{
    if (!i.server_ip.empty() && addr_text(s.addr) == i.server_ip && s.tcp_port == i.server_port)
        return "current";
    if (i.vfid != 0 && s.vfid == i.vfid && s.fabric >= 0)
        return "backup";
    return "heard";
}

// Lower-case hex with no padding. The widest value, "0x" plus 8 digits and the terminator, fits in
// 16 bytes.
std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

// Always prints UTC via gmtime_r. "YYYY-MM-DD HH:MM:SS UTC" is 23 characters, well within the
// 32-byte buffer.
std::string time_text(time_t t)
{
    tm parts {};
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return buf;
}

// Every string value in the JSON goes through here, so it is quoted and escaped by
// state_json_put_string.
std::string jstr(std::string_view s)
{
    std::string out;
    state_json_put_string(out, s);
    return out;
}

// True when the facts record carries fewer servers or held-back VFIDs than the packet process
// counted in total.
bool servers_cut(const orla_pkt_facts &f)
{
    return f.servers_total > f.server_count || f.held_total > f.held_count;
}

}  // namespace

// Values outside the known lifecycle states print as "UNKNOWN". The names keep the spelling of the
// constants.
const char *state_view_state_name(uint16_t state)
{
    switch (state) {
    case STATE_ACTIVATED: return "ACTIVATED";
    case STATE_DISCOVERED: return "DISCOVERED";
    case STATE_BASIC_REGISTERED: return "BASIC_REGISTERED";
    case STATE_EXTEND_REGISTERED: return "EXTEND_REGISTERED";
    case STATE_SCN_REGISTRED: return "SCN_REGISTRED";
    case STATE_DT_RECEIVED: return "DT_RECEIVED";
    case STATE_SCN_RECEIVED: return "SCN_RECEIVED";
    case STATE_DEACTIVATING: return "DEACTIVATING";
    default: return "UNKNOWN";
    }
}

// ---- show servers ------------------------------------------------------------

std::string state_view_servers_text(const orla_pkt_facts &f, const std::vector<sv_iface> &ifaces,
                                    size_t limit)
{
    // The header counts every server heard (servers_total), which may exceed the servers actually
    // listed below.
    std::string out = "KIV servers heard: " + num(f.servers_total) + "\n";
    // Bounded by both the reported count and the array's capacity, so an oversized server_count
    // never reads past servers[].
    for (int k = 0; k < f.server_count && k < ORLA_FACTS_SERVERS; ++k) {
        const orla_view_server &s = f.servers[k];
        out += "\t" + addr_text(s.addr) + " port " + num(s.tcp_port) + " VFID " + hex(s.vfid);
        out += s.fabric >= 0 ? "" : " (not in a fabric)";
        // Time since the last heartbeat, shown as seconds with one truncated decimal. For example,
        // 12345 ms gives 12 and 345/100 = 3, printed as "12.3 s ago".
        out += ", heartbeat every " + num(s.interval_ms) + " ms, last " + num(s.since_ms / 1000) + "." +
               num(s.since_ms % 1000 / 100) + " s ago";
        // Lists the kept backups, at most ORLA_VIEW_BACKUPS, then the rest as a count. For
        // example, backup_count 5 with 3 kept prints three addresses and "and 2 more".
        if (s.backup_count) {
            out += ", backups:";
            for (int b = 0; b < s.backups_kept && b < ORLA_VIEW_BACKUPS; ++b)
                out += " " + backup_text(s.backups[b]) + ":" + num(s.backups[b].tcp_port);
            if (s.backup_count > s.backups_kept)
                out += " and " + num(s.backup_count - s.backups_kept) + " more";
        }
        out += "\n";
    }
    out += "Held-back VFIDs:";
    // The total, not the listed count, decides between "none" and a list.
    out += f.held_total ? "\n" : " none\n";
    for (int k = 0; k < f.held_count && k < ORLA_FACTS_HELD; ++k)
        out += "\t" + hex(f.held[k].vfid) + " (" + num(f.held[k].heartbeats) + " heartbeats heard)\n";
    for (const sv_iface &i : ifaces) {
        out += "Interface: " + i.name;
        out += subnet_known(i) ? " (subnet " + subnet_text(i) + ")\n" : " (subnet not known)\n";
        if (i.server_ip.empty())
            out += "\tKIV server: none\n";
        else
            out += "\tKIV server: " + i.server_ip + " port " + num(i.server_port) +
                   (i.registered ? " (registered)" : " (not registered)") + "\n";
        // Under each interface, only the servers whose address lies in its subnet are listed. An
        // interface with an unknown subnet lists none.
        for (int k = 0; k < f.server_count && k < ORLA_FACTS_SERVERS; ++k) {
            const orla_view_server &s = f.servers[k];
            if (!on_subnet(s, i))
                continue;
            std::string role = role_of(s, i);
            out += "\t\t" + addr_text(s.addr) + " port " + num(s.tcp_port) + " VFID " + hex(s.vfid) + ": " +
                   (role == "backup" ? "backup candidate" : role) + "\n";
        }
    }
    // The numbers left out are the totals minus the counts carried in the facts record.
    if (servers_cut(f))
        out += "(cut: " + num(f.servers_total - f.server_count) + " servers and " +
               num(f.held_total - f.held_count) + " held-back VFIDs not shown)\n";
    // Keeps limit-40 bytes, which may end mid-line, and appends the 37-byte marker. For limits
    // above 40 the result stays within the limit.
    if (out.size() > limit)
        out = out.substr(0, limit > 40 ? limit - 40 : 0) + "\n(cut: the report outgrew the reply)\n";
    return out;
}

std::string state_view_servers_json(const orla_pkt_facts &f, const std::vector<sv_iface> &ifaces,
                                    size_t limit)
{
    // VFIDs appear here as decimal numbers, unlike the hex of the text view.
    std::string out = "{\"schema_version\":" + std::to_string(ORLA_VIEW_JSON_SCHEMA) + ",\"servers\":[";
    for (int k = 0; k < f.server_count && k < ORLA_FACTS_SERVERS; ++k) {
        const orla_view_server &s = f.servers[k];
        // A comma goes before every server except the first.
        if (k)
            out += ',';
        out += "{\"address\":" + jstr(addr_text(s.addr)) + ",\"tcp_port\":" + num(s.tcp_port) +
               ",\"vfid\":" + num(s.vfid) + ",\"in_fabric\":" + (s.fabric >= 0 ? "true" : "false") +
               ",\"heartbeat_interval_ms\":" + num(s.interval_ms) +
               ",\"since_last_heartbeat_ms\":" + num(s.since_ms) + ",\"backup_count\":" +
               num(s.backup_count) + ",\"backups\":[";
        for (int b = 0; b < s.backups_kept && b < ORLA_VIEW_BACKUPS; ++b)
            out += std::string(b ? "," : "") + "{\"address\":" + jstr(backup_text(s.backups[b])) +
                   ",\"tcp_port\":" + num(s.backups[b].tcp_port) + "}";
        out += "]}";
    }
    // servers_total is reported so a reader can compare it with the length of the servers array.
    out += "],\"servers_total\":" + num(f.servers_total) + ",\"held_back_vfids\":[";
    for (int k = 0; k < f.held_count && k < ORLA_FACTS_HELD; ++k)
        out += std::string(k ? "," : "") + "{\"vfid\":" + num(f.held[k].vfid) +
               ",\"heartbeats\":" + num(f.held[k].heartbeats) + "}";
    out += "],\"interfaces\":[";
    bool first = true;
    for (const sv_iface &i : ifaces) {
        out += first ? "" : ",";
        first = false;
        // The subnet is null when it is not known, and otherwise in "address/prefix" form.
        out += "{\"name\":" + jstr(i.name) + ",\"subnet\":" + (subnet_known(i) ? jstr(subnet_text(i)) : "null");
        out += ",\"server\":";
        if (i.server_ip.empty())
            out += "null";
        else
            out += "{\"address\":" + jstr(i.server_ip) + ",\"tcp_port\":" + num(i.server_port) +
                   ",\"registered\":" + (i.registered ? "true" : "false") + "}";
        out += ",\"vfid\":" + num(i.vfid) + ",\"servers\":[";
        bool first_server = true;
        for (int k = 0; k < f.server_count && k < ORLA_FACTS_SERVERS; ++k) {
            const orla_view_server &s = f.servers[k];
            if (!on_subnet(s, i))
                continue;
            out += first_server ? "" : ",";
            first_server = false;
            out += "{\"address\":" + jstr(addr_text(s.addr)) + ",\"tcp_port\":" + num(s.tcp_port) +
                   ",\"vfid\":" + num(s.vfid) + ",\"role\":\"" + role_of(s, i) + "\"}";
        }
        out += "]}";
    }
    // "truncated" here reflects only whether the facts record was cut, not the size of the reply.
    out += std::string("],\"truncated\":") + (servers_cut(f) ? "true" : "false") + "}";
    // The facts record bounds every list far below a reply.
    if (out.size() > limit)
        return "{\"schema_version\":" + std::to_string(ORLA_VIEW_JSON_SCHEMA) +
               ",\"servers\":[],\"servers_total\":" + num(f.servers_total) +
               ",\"held_back_vfids\":[],\"interfaces\":[],\"truncated\":true}";
    return out;
}

// ---- show targets ----------------------------------------------------------

namespace {

// Why a subsystem has no controller.
std::string no_controller_reason(const tv_subsystem &s, const tv_target &t, time_t now)
{
    // A recorded connect failure takes precedence over a pending retry, then a running job, then
    // "not connected". For example, with no failure and next_retry_at = now+30, the reason is
    // "waiting for retry in 30 s".
    if (s.connect_failed)
        return "connect failed with status " + std::to_string(s.connect_status) + " at " +
               time_text(s.connect_at);
    if (t.next_retry_at > now)
        return "waiting for retry in " + std::to_string(t.next_retry_at - now) + " s";
    if (t.pending)
        return "connect under way";
    return "not connected";
}

// What the portal's discovery says when it found no subsystem.
std::string discovery_text(const tv_target &t)
{
    // Before any discovery result, pending tells "under way" from "not run yet". A nonzero result
    // is reported as a failure, and zero as the subsystem count.
    if (!t.discovered)
        return t.pending ? "under way" : "not run yet";
    if (t.discovery_result != 0)
        return "failed at " + time_text(t.discovery_at) + " (result " + std::to_string(t.discovery_result) + ")";
    // The noun follows the count: "1 subsystem", "3 subsystems", and also "0 subsystems".
    return std::to_string(t.subsystems.size()) + (t.subsystems.size() == 1 ? " subsystem" : " subsystems") +
           " at " + time_text(t.discovery_at);
}

// A target without a portal prints only its name and "Portal: none". Discovery and subsystems need
// a portal.
std::string target_text(const tv_target &t, time_t now)
{
    std::string out = "\tTarget: " + t.name + "\n";
    if (!t.has_portal)
        return out + "\t\tPortal: none\n";
    out += "\t\tPortal: " + t.traddr + " port " + std::to_string(t.port) + "\n";
    out += "\t\tDiscovery: " + discovery_text(t) + "\n";
    // The retry line appears only when there are no subsystems, because otherwise each subsystem's
    // reason already carries the retry wait.
    if (t.subsystems.empty() && t.next_retry_at > now)
        out += "\t\tRetry: in " + std::to_string(t.next_retry_at - now) + " s\n";
    for (const tv_subsystem &s : t.subsystems) {
        out += "\t\tSubsystem: " + s.nqn + " at " + s.traddr + ":" + s.trsvcid + "\n";
        // ctrl of -1 means no nvmeN controller, so the reason for its absence is printed instead.
        if (s.ctrl >= 0)
            out += "\t\t\tController: nvme" + std::to_string(s.ctrl) + " " + s.ctrl_state + "\n";
        else
            out += "\t\t\tNo controller: " + no_controller_reason(s, t, now) + "\n";
    }
    return out;
}

// Every key is always present, using null where a value does not apply. The portal's trsvcid is a
// number, while each subsystem's trsvcid is a string.
std::string target_json(const tv_target &t, time_t now)
{
    std::string out = "{\"name\":" + jstr(t.name) + ",\"portal\":";
    out += t.has_portal ? "{\"traddr\":" + jstr(t.traddr) + ",\"trsvcid\":" + std::to_string(t.port) + "}"
                        : std::string("null");
    out += ",\"discovery\":{\"status\":\"";
    // Status is "none" until discovery has a result, then "failed" for a nonzero result, else
    // "ok". "at" and "result" are null while no result exists.
    out += !t.discovered ? "none" : t.discovery_result != 0 ? "failed" : "ok";
    out += "\",\"at\":" + (t.discovered ? std::to_string(t.discovery_at) : std::string("null"));
    out += ",\"result\":" + (t.discovered ? std::to_string(t.discovery_result) : std::string("null")) + "}";
    // Null when no retry is scheduled or its time has already passed.
    out += ",\"next_retry_in_s\":" +
           (t.next_retry_at > now ? std::to_string(t.next_retry_at - now) : std::string("null"));
    out += std::string(",\"pending\":") + (t.pending ? "true" : "false") + ",\"subsystems\":[";
    bool first = true;
    for (const tv_subsystem &s : t.subsystems) {
        out += first ? "" : ",";
        first = false;
        out += "{\"nqn\":" + jstr(s.nqn) + ",\"traddr\":" + jstr(s.traddr) + ",\"trsvcid\":" + jstr(s.trsvcid);
        // Exactly one of controller and reason is null for each subsystem.
        if (s.ctrl >= 0)
            out += ",\"controller\":{\"name\":\"nvme" + std::to_string(s.ctrl) + "\",\"state\":" +
                   jstr(s.ctrl_state) + "},\"reason\":null";
        else
            out += ",\"controller\":null,\"reason\":" + jstr(no_controller_reason(s, t, now));
        out += ",\"connect_error\":";
        // connect_error is independent of the controller, so a subsystem can show both a
        // controller and a recorded failure.
        out += s.connect_failed ? "{\"status\":" + std::to_string(s.connect_status) +
                                      ",\"at\":" + std::to_string(s.connect_at) + "}"
                                : std::string("null");
        out += "}";
    }
    return out + "]}";
}

}  // namespace

// An empty list gets a fixed message whatever the limit. Otherwise, each interface header and each
// target is added whole, only if it still leaves room for the cut line. When the limit is at least
// the cut line's length, the result never exceeds it.
std::string state_view_targets_text(const std::vector<tv_iface> &ifaces, time_t now, size_t limit)
{
    if (ifaces.empty())
        return "No interfaces in list.\n";
    const std::string cut_line = "(cut: the report outgrew the reply)\n";
    std::string out;
    for (const tv_iface &i : ifaces) {
        // The "No targets bound" line is attached to the header so that both fit or both are left
        // out.
        std::string head = "Interface: " + i.name + " (" + i.address + ") " + i.state + "\n";
        if (i.targets.empty())
            head += "\tNo targets bound.\n";
        if (out.size() + head.size() + cut_line.size() > limit)
            return out + cut_line;
        out += head;
        for (const tv_target &t : i.targets) {
            std::string one = target_text(t, now);
            if (out.size() + one.size() + cut_line.size() > limit)
                return out + cut_line;
            out += one;
        }
    }
    return out;
}

// CLOSE_RESERVE keeps room for the closing brackets and the "truncated" field. Cutting at a header
// leaves that interface out entirely. Cutting inside one still closes its targets array and object
// before stopping.
std::string state_view_targets_json(const std::vector<tv_iface> &ifaces, time_t now, size_t limit)
{
    std::string out = "{\"schema_version\":" + std::to_string(ORLA_VIEW_JSON_SCHEMA) + ",\"interfaces\":[";
    bool cut = false;
    bool first_iface = true;
    for (const tv_iface &i : ifaces) {
        std::string head = std::string(first_iface ? "" : ",") + "{\"name\":" + jstr(i.name) +
                           ",\"address\":" + jstr(i.address) + ",\"state\":" + jstr(i.state) + ",\"targets\":[";
        if (out.size() + head.size() + CLOSE_RESERVE > limit) {
            cut = true;
            break;
        }
        out += head;
        // Set only once the header is actually added, so the next interface's leading comma is
        // right even after a skipped one.
        first_iface = false;
        bool first = true;
        for (const tv_target &t : i.targets) {
            // The comma is included before measuring, so the size check covers it.
            std::string one = (first ? "" : ",") + target_json(t, now);
            if (out.size() + one.size() + CLOSE_RESERVE > limit) {
                cut = true;
                break;
            }
            out += one;
            first = false;
        }
        // Always closes the interface, even when the loop above stopped early, keeping the JSON
        // well formed.
        out += "]}";
        if (cut)
            break;
    }
    out += std::string("],\"truncated\":") + (cut ? "true" : "false") + "}";
    return out;
}

// ---- stats ---------------------------------------------------------------------

std::string state_view_stats_text(const stats_model &m)
{
    // Fixed-width columns through snprintf; every formatted row is far shorter than the 160-byte
    // line buffer.
    char line[160];
    std::string out = "Counters since start (" + time_text(static_cast<time_t>(m.started_at)) + ", up " +
                      num(static_cast<uint64_t>(m.uptime_s)) + " s)\n";
    snprintf(line, sizeof(line), "%-20s %10s %10s\n", "PDUs", "sent", "received");
    out += line;
    // One row per PDU kind index, named by orla_pdu_kind_name, with sent and received side by
    // side.
    for (int k = 0; k < ORLA_PDU_KINDS; ++k) {
        snprintf(line, sizeof(line), "  %-18s %10" PRIu64 " %10" PRIu64 "\n", orla_pdu_kind_name(k),
                 m.pkt.tx[k], m.pkt.rx[k]);
        out += line;
    }
    out += "PDUs refused as malformed: " + num(m.pkt.rx_malformed) + "\n";
    out += "Heartbeats heard: " + num(m.pkt.heartbeats_heard) + ", dropped: " + num(m.pkt.heartbeats_dropped) + "\n";
    out += "Failovers: " + num(m.pkt.failovers) + "\n";
    out += "SCNs received: " + num(m.pkt.scns) + "\n";
    out += "ESIs answered: " + num(m.pkt.esis_answered) + ", missed: " + num(m.pkt.esis_missed) + "\n";
    out += "Registrations retried: " + num(m.state.registrations_retried) + "\n";
    snprintf(line, sizeof(line), "%-20s %10s %10s %10s %12s\n", "nvme calls", "calls", "failures", "time-outs",
             "longest");
    out += line;
    // One row per nvme command with its calls, failures, time-outs and longest call in
    // milliseconds.
    for (int c = 0; c < ORLA_NVME_CMDS; ++c) {
        const orla_nvme_cmd_counters &n = m.state.nvme[c];
        snprintf(line, sizeof(line), "  %-18s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %9" PRIu64 " ms\n",
                 orla_nvme_cmd_name(c), n.calls, n.failures, n.timeouts, n.longest_ms);
        out += line;
    }
    out += "Controllers reconnected by the session poll: " + num(m.state.controllers_reconnected) + "\n";
    return out;
}

std::string state_view_stats_json(const stats_model &m)
{
    // The counters are packed: copied out, never pointed into.
    auto kinds = [](const auto &counts) {
        // Copies ORLA_PDU_SLOTS entries but prints only the first ORLA_PDU_KINDS of them.
        uint64_t v[ORLA_PDU_SLOTS];
        memcpy(v, counts, sizeof(v));
        std::string s = "{";
        for (int k = 0; k < ORLA_PDU_KINDS; ++k)
            s += std::string(k ? "," : "") + "\"" + orla_pdu_kind_name(k) + "\":" + num(v[k]);
        return s + "}";
    };
    // started_at and uptime_seconds are plain integers: seconds since 1970 and seconds.
    std::string out = "{\"schema_version\":" + std::to_string(ORLA_VIEW_JSON_SCHEMA) +
                      ",\"started_at\":" + std::to_string(m.started_at) +
                      ",\"uptime_seconds\":" + std::to_string(m.uptime_s);
    out += ",\"pdus\":{\"sent\":" + kinds(m.pkt.tx) + ",\"received\":" + kinds(m.pkt.rx) +
           ",\"malformed\":" + num(m.pkt.rx_malformed) + "}";
    out += ",\"heartbeats\":{\"heard\":" + num(m.pkt.heartbeats_heard) + ",\"dropped\":" +
           num(m.pkt.heartbeats_dropped) + "}";
    out += ",\"failovers\":" + num(m.pkt.failovers) + ",\"scns\":" + num(m.pkt.scns);
    out += ",\"esis\":{\"answered\":" + num(m.pkt.esis_answered) + ",\"missed\":" + num(m.pkt.esis_missed) + "}";
    out += ",\"registrations_retried\":" + num(m.state.registrations_retried) + ",\"nvme\":{";
    for (int c = 0; c < ORLA_NVME_CMDS; ++c) {
        const orla_nvme_cmd_counters &n = m.state.nvme[c];
        out += std::string(c ? "," : "") + "\"" + orla_nvme_cmd_name(c) + "\":{\"calls\":" + num(n.calls) +
               ",\"failures\":" + num(n.failures) + ",\"timeouts\":" + num(n.timeouts) +
               ",\"longest_ms\":" + num(n.longest_ms) + "}";
    }
    out += "},\"controllers_reconnected\":" + num(m.state.controllers_reconnected) + "}";
    return out;
}

// ---- metrics ------------------------------------------------------------------------

namespace {

// Writes a metric family's HELP and TYPE lines, which must come before that family's samples.
void family(std::string &out, const char *name, const char *type, const char *help)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The label braces are left out entirely when there are no labels.
void sample(std::string &out, const char *name, const std::string &labels, const std::string &value)
{
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += " " + value + "\n";
}

// Quotes a label value, putting a backslash before backslashes and double quotes and writing
// newlines as \n. For example, a"b becomes "a\"b".
std::string label_value(std::string_view v)
{
    std::string out = "\"";
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The packet counters appear only when the packet process answered. Otherwise only
// kiv_packet_counters_known is emitted, at 0, so missing counters are not mistaken for zeros. The
// state process's counters and the interface gauges are always written.
std::string state_view_metrics(const stats_model &m, const state_iface *list)
{
    std::string out;
    family(out, "kiv_start_time_seconds", "gauge", "When the daemon started, seconds since 1970.");
    sample(out, "kiv_start_time_seconds", "", std::to_string(m.started_at));
    family(out, "kiv_packet_counters_known", "gauge",
           "1 when the packet process gave its counters for this file, 0 when it did not answer.");
    sample(out, "kiv_packet_counters_known", "", m.have_pkt ? "1" : "0");
    if (m.have_pkt) {
        family(out, "kiv_pdus_sent_total", "counter", "KIVp PDUs sent to KIV servers, by kind.");
        for (int k = 0; k < ORLA_PDU_KINDS; ++k)
            sample(out, "kiv_pdus_sent_total", std::string("kind=\"") + orla_pdu_kind_name(k) + "\"",
                   num(m.pkt.tx[k]));
        family(out, "kiv_pdus_received_total", "counter", "KIVp PDUs received from KIV servers, by kind.");
        for (int k = 0; k < ORLA_PDU_KINDS; ++k)
            sample(out, "kiv_pdus_received_total", std::string("kind=\"") + orla_pdu_kind_name(k) + "\"",
                   num(m.pkt.rx[k]));
        // Each single-value counter gets its own HELP and TYPE lines and one unlabelled sample.
        struct {
            const char *name, *help;
            uint64_t value;
        } const plain[] = {
            {"kiv_pdus_malformed_total", "Received PDUs refused as malformed.", m.pkt.rx_malformed},
            {"kiv_heartbeats_heard_total", "Heartbeat datagrams heard.", m.pkt.heartbeats_heard},
            {"kiv_heartbeats_dropped_total", "Heartbeats that changed no server list (ignored or held back).",
             m.pkt.heartbeats_dropped},
            {"kiv_failovers_total", "Interfaces moved to a backup server.", m.pkt.failovers},
            {"kiv_scns_total", "SCNs received.", m.pkt.scns},
            {"kiv_esis_answered_total", "ESIs answered.", m.pkt.esis_answered},
            {"kiv_esis_missed_total", "ESI watchdog expiries.", m.pkt.esis_missed},
        };
        for (const auto &p : plain) {
            family(out, p.name, "counter", p.help);
            sample(out, p.name, "", num(p.value));
        }
    }
    family(out, "kiv_registrations_retried_total", "counter", "Registration requests sent again.");
    sample(out, "kiv_registrations_retried_total", "", num(m.state.registrations_retried));
    // Pointers to members let one loop emit each family over all commands, reading a different
    // field of orla_nvme_cmd_counters each time.
    struct {
        const char *name, *type, *help;
        uint64_t orla_nvme_cmd_counters::*field;
    } const nvme[] = {
        {"kiv_nvme_calls_total", "counter", "nvme tool calls, by command.", &orla_nvme_cmd_counters::calls},
        {"kiv_nvme_call_failures_total", "counter", "nvme tool calls that failed, by command.",
         &orla_nvme_cmd_counters::failures},
        {"kiv_nvme_call_timeouts_total", "counter", "nvme tool calls killed at the time-out, by command.",
         &orla_nvme_cmd_counters::timeouts},
    };
    for (const auto &f : nvme) {
        family(out, f.name, f.type, f.help);
        for (int c = 0; c < ORLA_NVME_CMDS; ++c)
            sample(out, f.name, std::string("command=\"") + orla_nvme_cmd_name(c) + "\"",
                   num(m.state.nvme[c].*f.field));
    }
    family(out, "kiv_nvme_call_longest_seconds", "gauge", "The longest nvme tool call, by command.");
    for (int c = 0; c < ORLA_NVME_CMDS; ++c) {
        char v[32];
        // Milliseconds to seconds with three decimals. For example, 1234 ms gives "1.234".
        snprintf(v, sizeof(v), "%.3f", static_cast<double>(m.state.nvme[c].longest_ms) / 1000.0);
        sample(out, "kiv_nvme_call_longest_seconds", std::string("command=\"") + orla_nvme_cmd_name(c) + "\"", v);
    }
    family(out, "kiv_controllers_reconnected_total", "counter",
           "Subsystems the session poll connected again.");
    sample(out, "kiv_controllers_reconnected_total", "", num(m.state.controllers_reconnected));
    family(out, "kiv_interface_state", "gauge", "1 for the lifecycle state each enabled interface is in.");
    // One sample of 1 per listed interface, labelled with its current state, so only the current
    // state's series exists. strnlen bounds the name by the array, so an unterminated name still
    // stops at the array's end.
    for (const state_iface *i = list; i; i = i->next)
        sample(out, "kiv_interface_state",
               "interface=" + label_value(std::string_view(i->ifname, strnlen(i->ifname, sizeof(i->ifname)))) +
                   ",state=\"" + state_view_state_name(i->state) + "\"",
               "1");
    family(out, "kiv_interface_ready", "gauge",
           "1 while an enabled interface has its target list (DT_RECEIVED), else 0.");
    // 1 only in DT_RECEIVED, and 0 in every other state.
    for (const state_iface *i = list; i; i = i->next)
        sample(out, "kiv_interface_ready",
               "interface=" + label_value(std::string_view(i->ifname, strnlen(i->ifname, sizeof(i->ifname)))),
               i->state == STATE_DT_RECEIVED ? "1" : "0");
    return out;
}
