/*
 * Turns the simulator's INI text into an nsim_config and finds portals by address.
 * nsim_config_parse walks the entries from tool_ini_parse in file order. A [portal ADDRESS] header
 * appends a portal whose address nsim_canon_addr has canonicalised, top-level keys set global
 * fields, and keys after a header change the most recently appended portal. nsim_config_from_env
 * resets the config, parses the file named by the environment, then applies path overrides from
 * three more variables. nsim_find_portal compares canonical forms, so two spellings of one IP
 * address find the same portal.
 */
#include "tools/nvme-sim/nsim_config.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "tools/common/tool_ini.h"

namespace {

// Bounded to 0..255 by tool_parse_u32; the int target leaves -1 free to mean unset, as a portal's
// discover_status uses it.
int parse_status(std::string_view v, int *out)
{
    uint32_t s;
    if (tool_parse_u32(v, 255, &s) != 0)
        return -1;
    *out = static_cast<int>(s);
    return 0;
}

// Values are capped at 1<<30 and widened to int64_t, so a parsed size is never negative and cannot
// clash with the -1 that truncate and numrec use for not set.
int parse_size(std::string_view v, int64_t *out)
{
    uint32_t s;
    if (tool_parse_u32(v, 1u << 30, &s) != 0)
        return -1;
    *out = s;
    return 0;
}

}  // namespace

// Rejects empty words, words longer than max, and any byte at or below 0x20 (controls and space),
// DEL or a comma; bytes 0x80 and up pass because of the unsigned cast. Example: "fd00::10" passes
// with max 255, "a b" fails on the space.
bool nsim_word_ok(std::string_view w, size_t max)
{
    if (w.empty() || w.size() > max)
        return false;
    for (char c : w)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == ',')
            return false;
    return true;
}

int nsim_config_parse(std::string_view text, nsim_config *cfg, std::string &err)
{
    std::vector<tool_ini_entry> entries;
    if (tool_ini_parse(text, entries, err) != 0)
        return -1;
    // The first bad entry stops parsing with its line number in err; fields set by earlier entries
    // stay in cfg.
    for (const auto &e : entries) {
        std::string where = "line " + std::to_string(e.line) + ": ";
        if (e.header) {
            if (e.section != "portal" || !nsim_word_ok(e.section_arg, 255)) {
                err = where + "expected [portal ADDRESS]";
                return -1;
            }
            // A second section would never be found; say so instead.
            if (nsim_find_portal(*cfg, e.section_arg)) {
                err = where + "portal " + e.section_arg + " defined twice";
                return -1;
            }
            nsim_portal p;
            // Stored canonical so nsim_find_portal, which canonicalises its query, matches it; a
            // header FD00:0::10 is stored as fd00::10.
            p.addr = nsim_canon_addr(e.section_arg);
            cfg->portals.push_back(std::move(p));
            continue;
        }
        int rc = 0;
        // An empty section means the key came before any header and sets a global field.
        if (e.section.empty()) {
            if (e.key == "log") {
                cfg->log_path = e.value;
            } else if (e.key == "sysfs_root") {
                cfg->sysfs_root = e.value;
            } else if (e.key == "discover_status") {
                rc = parse_status(e.value, &cfg->discover_status);
            } else if (e.key == "connect_status") {
                rc = parse_status(e.value, &cfg->connect_status);
            } else if (e.key == "disconnect_status") {
                rc = parse_status(e.value, &cfg->disconnect_status);
            } else if (e.key == "fail_connect") {
                // Appends, so repeated fail_connect lines accumulate NQNs instead of replacing
                // them.
                for (auto &w : tool_split_words(e.value))
                    cfg->fail_connect.push_back(w);
            } else if (e.key == "duplicate_connect") {
                rc = tool_parse_bool(e.value, &cfg->duplicate_connect);
            } else if (e.key == "delay_ms") {
                rc = tool_parse_u32(e.value, NSIM_MAX_DELAY_MS, &cfg->delay_ms);
            } else {
                err = where + "unknown key '" + e.key + "'";
                return -1;
            }
        } else {
            // Section keys apply to the last portal appended, the one whose header came most
            // recently.
            nsim_portal &p = cfg->portals.back();
            if (e.key == "subsystem") {
                std::vector<std::string> w = tool_split_words(e.value);
                nsim_record r;
                // One to three words: an NQN of up to 223 characters, a TRSVCID of up to 32 and a
                // TRADDR of up to 255; omitted words keep the nsim_record defaults (4420, the
                // portal's address, rdma, nvme).
                if (w.empty() || w.size() > 3 || !nsim_word_ok(w[0], 223) || (w.size() > 1 && !nsim_word_ok(w[1], 32)) ||
                    (w.size() > 2 && !nsim_word_ok(w[2], 255))) {
                    err = where + "expected subsystem = NQN [TRSVCID [TRADDR]]";
                    return -1;
                }
                r.nqn = w[0];
                if (w.size() > 1)
                    r.trsvcid = w[1];
                if (w.size() > 2)
                    r.traddr = w[2];
                // Each record takes 1 KiB of the page; keep pages sane.
                if (p.records.size() >= 1024) {
                    err = where + "at most 1024 subsystems per portal";
                    return -1;
                }
                // The well-known discovery NQN is a referral.
                if (r.nqn == NSIM_DISCOVERY_NQN)
                    r.subtype = NSIM_SUBTYPE_REFERRAL;
                p.records.push_back(std::move(r));
            } else if (e.key == "record") {
                // Any record a discovery controller may list: SUBTYPE
                // (referral, nvme, current) TRTYPE (rdma, tcp) NQN
                // [TRSVCID [TRADDR]].
                std::vector<std::string> w = tool_split_words(e.value);
                nsim_record r;
                static const char *const subtypes[] = {"referral", "nvme", "current"};
                int st = 0;
                // st becomes the 1-based position of w[0] in subtypes, matching
                // NSIM_SUBTYPE_REFERRAL, _NVME and _CURRENT (1, 2, 3); 0 means no match and is
                // rejected below.
                for (int i = 0; i < 3 && w.size() >= 1; ++i)
                    if (w[0] == subtypes[i])
                        st = i + 1;
                if (w.size() < 3 || w.size() > 5 || st == 0 || (w[1] != "rdma" && w[1] != "tcp") ||
                    !nsim_word_ok(w[2], 223) || (w.size() > 3 && !nsim_word_ok(w[3], 32)) ||
                    (w.size() > 4 && !nsim_word_ok(w[4], 255)) || p.records.size() >= 1024) {
                    err = where + "expected record = referral|nvme|current rdma|tcp NQN [TRSVCID [TRADDR]]";
                    return -1;
                }
                r.subtype = st;
                r.trtype = w[1];
                r.nqn = w[2];
                if (w.size() > 3)
                    r.trsvcid = w[3];
                if (w.size() > 4)
                    r.traddr = w[4];
                p.records.push_back(std::move(r));
            } else if (e.key == "zone") {
                // zone = SUBNQN HOSTNQN...: the portal's records of that
                // subsystem are for those hosts only.
                std::vector<std::string> w = tool_split_words(e.value);
                bool found = false;
                // Every record with that NQN gets the host list, replacing any earlier zone. Only
                // records added before this line can match, so a zone must follow its subsystem.
                for (auto &r : p.records)
                    if (!w.empty() && r.nqn == w[0]) {
                        r.hosts.assign(w.begin() + 1, w.end());
                        found = true;
                    }
                if (w.size() < 2 || !found) {
                    err = where + "expected zone = SUBNQN HOSTNQN... after that subsystem";
                    return -1;
                }
            } else if (e.key == "port") {
                // One or more ports the discovery controller listens on.
                p.ports.clear();
                // Each word must be 1..65535 and is stored in decimal, so "04420" becomes "4420";
                // a bad word marks the line bad, but the loop still finishes.
                for (const auto &w : tool_split_words(e.value)) {
                    uint32_t v;
                    if (tool_parse_u32(w, 65535, &v) != 0 || v == 0)
                        rc = -1;
                    else
                        p.ports.push_back(std::to_string(v));
                }
                // clear() has already dropped the default 4420, so an empty value is an error.
                if (p.ports.empty())
                    rc = -1;
            } else if (e.key == "discover_status") {
                rc = parse_status(e.value, &p.discover_status);
            } else if (e.key == "truncate") {
                rc = parse_size(e.value, &p.truncate);
            } else if (e.key == "numrec") {
                rc = parse_size(e.value, &p.numrec);
            } else {
                err = where + "unknown portal key '" + e.key + "'";
                return -1;
            }
        }
        // rc gathers value-parser failures from both branches; unknown keys have already returned
        // with their own message.
        if (rc != 0) {
            err = where + "bad value for '" + e.key + "'";
            return -1;
        }
    }
    return 0;
}

// Resetting first means nothing from an earlier call survives; if KIV_NVME_SIM_CONFIG is unset or
// empty, the defaults stay and no portal is known.
int nsim_config_from_env(nsim_config *cfg, std::string &err)
{
    *cfg = nsim_config();
    const char *path = getenv("KIV_NVME_SIM_CONFIG");
    if (path && *path) {
        std::string text;
        if (tool_read_text(path, text, err) != 0)
            return -1;
        if (nsim_config_parse(text, cfg, err) != 0) {
            // Gives messages like "path: line N: ...".
            err = std::string(path) + ": " + err;
            return -1;
        }
    }
    // Applied after the file, so these win over its log and sysfs_root keys; empty variables are
    // ignored.
    if (const char *log = getenv("KIV_NVME_SIM_LOG"); log && *log)
        cfg->log_path = log;
    if (const char *root = getenv("KIV_NVME_SIM_SYSFS"); root && *root)
        cfg->sysfs_root = root;
    if (const char *etc = getenv("KIV_NVME_SIM_ETC"); etc && *etc)
        cfg->etc_dir = etc;
    return 0;
}

// Tries IPv4, then IPv6; the first that parses is printed back by inet_ntop in its standard form.
// Anything else, such as a host name, comes back unchanged.
std::string nsim_canon_addr(std::string_view addr)
{
    std::string in(addr);
    unsigned char bin[16];
    char out[INET6_ADDRSTRLEN];
    for (int af : {AF_INET, AF_INET6})
        if (inet_pton(af, in.c_str(), bin) == 1 && inet_ntop(af, bin, out, sizeof(out)))
            return out;
    return in;
}

// Linear search. The returned pointer points into cfg.portals, so it stays valid only while that
// vector is not resized.
const nsim_portal *nsim_find_portal(const nsim_config &cfg, std::string_view addr)
{
    std::string want = nsim_canon_addr(addr);
    for (const auto &p : cfg.portals)
        if (p.addr == want)
            return &p;
    return nullptr;
}
