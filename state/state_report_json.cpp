// The status report as one JSON document (kivadm query --json), built from
// the interface records, never from the text, so that monitoring needs no
// screen-scraping. It carries the facts of the text report plus what the
// text folds away (the VLAN, the state's own name, the two server flags).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/orla_common.h"
#include "core/orla_msg.h"
#include "nvme/nvme_iface.h"
#include "state/orla_state.h"

namespace {

// The words the text report prints for each state, in order.
constexpr const char *STATE_WORDS[] = {"ACTIVATED",         "DISCOVERED",    "BASIC_REGISTERED",
                                       "EXTEND_REGISTERED", "SCN_REGISTRED", "DT_RECEIVED"};
constexpr int STATE_WORD_COUNT = sizeof(STATE_WORDS) / sizeof(STATE_WORDS[0]);
static_assert(STATE_WORD_COUNT == STATE_DT_RECEIVED + 1);

const char *state_name(uint16_t state)
{
    if (state <= STATE_DT_RECEIVED)
        return STATE_WORDS[state];
    if (state == STATE_SCN_RECEIVED)
        return "SCN_RECEIVED";
    if (state == STATE_DEACTIVATING)
        return "DEACTIVATING";
    return "UNKNOWN";
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is
// not one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_sequence(std::string_view s)
{
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (c > 0xf4 || len == 0 || s.size() < len)
        return 0;
    for (size_t i = 1; i < len; ++i)
        if ((b(i) & 0xc0) != 0x80)
            return 0;
    if ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) > 0x9f) || (c == 0xf0 && b(1) < 0x90) ||
        (c == 0xf4 && b(1) > 0x8f))
        return 0;
    return len;
}

}  // namespace

void state_json_put_string(std::string &out, std::string_view s)
{
    // Target names come from the server: anything may be in them. Bytes
    // that are not UTF-8 become U+FFFD, so the document stays valid JSON.
    out += '"';
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s.front());
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else if (c >= 0x80) {
            size_t len = utf8_sequence(s);
            if (len == 0) {
                out += "\\ufffd";
                len = 1;
            } else {
                out.append(s.data(), len);
            }
            s.remove_prefix(len);
            continue;
        } else {
            out += static_cast<char>(c);
        }
        s.remove_prefix(1);
    }
    out += '"';
}

namespace {

// A fixed-width field that may lack its terminator.
template <size_t N>
std::string_view field(const char (&f)[N])
{
    return std::string_view(f, strnlen(f, N));
}

void put_iface(std::string &out, const state_iface &i)
{
    out += "{\"name\":";
    state_json_put_string(out, field(i.ifname));
    out += ",\"vlan\":" + std::to_string(i.vlan_id);
    out += ",\"state\":{\"code\":" + std::to_string(i.state) + ",\"name\":\"";
    out += state_name(i.state);
    out += "\",\"passed\":[";
    // As in the text: every state up to the current one; none for the
    // transient SCN_RECEIVED and DEACTIVATING.
    if (i.state <= STATE_DT_RECEIVED)
        for (int w = 0; w <= i.state; ++w) {
            if (w)
                out += ',';
            out += '"';
            out += STATE_WORDS[w];
            out += '"';
        }
    out += "]},\"server\":{\"address\":";
    state_json_put_string(out, field(i.server_ip));
    out += ",\"connected\":";
    out += i.server_connected ? "true" : "false";
    out += ",\"alive\":";
    out += i.server_alive ? "true" : "false";
    out += "},\"port_nqn\":";
    state_json_put_string(out, field(i.port_nqn));
    // The ID the port presents with its NQN on every NVMe call.
    char host_id[KIV_HOST_ID_LEN];
    kiv_port_hostid(host_id, sizeof host_id, std::string(field(i.port_nqn)).c_str());
    out += ",\"host_id\":";
    state_json_put_string(out, host_id);
    out += ",\"address\":";
    state_json_put_string(out, field(i.ip));
    out += ",\"targets\":[";
    // One entry per binding slot, as the text lists them: a target bound
    // through two portals appears twice.
    bool first = true;
    for (int slot = 0; slot < i.targets_count && slot < STATE_MAX_BINDINGS; ++slot) {
        const state_target *t = i.si_state.targets[slot];
        if (!t)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += "{\"name\":";
        state_json_put_string(out, field(t->name));
        out += ",\"portal\":";
        if (const nvme_interface *p = i.si_state.portals[slot]) {
            out += "{\"traddr\":";
            state_json_put_string(out, field(p->traddr));
            out += ",\"trsvcid\":" + std::to_string(p->port) + "}}";
        } else {
            out += "null}";
        }
    }
    out += "]}";
}

}  // namespace

size_t state_status_json(const state_iface *list, char *buf, size_t size)
{
    std::string doc = "{\"schema_version\":" + std::to_string(ORLA_STATUS_JSON_SCHEMA) +
                      ",\"interfaces\":[";
    // Whole interfaces only: a document cut anywhere else would not parse.
    constexpr std::string_view tail_kept = "],\"truncated\":false}";
    constexpr std::string_view tail_cut = "],\"truncated\":true}";
    static_assert(tail_cut.size() <= tail_kept.size());
    bool cut = false;
    std::string one;
    for (const state_iface *i = list; i; i = i->next) {
        one.clear();
        if (doc.back() != '[')
            one += ',';
        put_iface(one, *i);
        if (doc.size() + one.size() + tail_kept.size() + 1 > size) {
            cut = true;
            break;
        }
        doc += one;
    }
    doc += cut ? tail_cut : tail_kept;
    if (doc.size() + 1 > size)
        return 0;
    memcpy(buf, doc.data(), doc.size());
    buf[doc.size()] = '\0';
    return doc.size();
}
