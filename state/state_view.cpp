// The flow of the operator's views through the state process, what they
// collect, and the metrics file.
#include "state/state_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orlad.h"
#include "nvme/nvme_iface.h"
#include "nvme/nvme_session.h"
#include "nvme/nvme_status.h"
#include "state/orla_state.h"
#include "state/state_stats.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

using steady = std::chrono::steady_clock;

// What a reply's text may hold, its terminator included.
constexpr size_t VIEW_LIMIT = ORLA_STATUS_TEXT_MAX - 1;

struct waiting_query {
    ctl_msg query;
    int kind = ORLA_VIEW_NONE;
    bool asked = false;  // the packet process was asked for its facts
    uint32_t seq = 0;
    steady::time_point deadline;
};
std::deque<waiting_query> waiting;
uint32_t next_seq = 1;

// The metrics file's own request for the packet process's facts.
bool metrics_asked = false;
uint32_t metrics_seq = 0;
steady::time_point metrics_deadline;
// Seconds the helper thread has counted towards the next write.
std::atomic<int> metrics_ticks {0};

const time_t process_start = time(nullptr);
const steady::time_point process_start_steady = steady::now();

// Puts `seq` in the first four bytes of the query's data. The facts that come back are matched by
// their seq field, which is how a reply is tied to this request. Returns -1 and logs when the
// write to the packet pipe fails.
int ask_packet(uint32_t seq)
{
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = ORLA_PKT_FACTS_QUERY;
    memcpy(msg.data, &seq, sizeof(seq));
    if (orla_write_full(packet_pipe[1], &msg, sizeof(msg)) != 0) {
        KIV_LOG(KIV_LOG_WARN, "Can't ask the packet process for its facts: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// The reply is built from the query, so it carries what the query carried. Its type is then set to
// ORLA_VIEW_REPLY and it is written to the main pipe. The buffer is static and is reused by every
// reply.
void send_view_reply(const ctl_msg &query, const std::string &text)
{
    // Large: keep it off the stack.
    static ctl_msg_large reply;
    state_build_status_reply(&query, text.c_str(), &reply);
    reply.type = ORLA_VIEW_REPLY;
    if (orla_write_full(main_pipe[1], &reply, sizeof(reply)) != 0)
        KIV_LOG(KIV_LOG_ERR, "Can't send the view reply: %s\n", strerror(errno));
}

bool wants_json(const ctl_msg &q) { return orla_status_wants_json(q.data, q.data_len); }

// Answers the query at the head; `facts` null when the packet process did
// not give them (the reply is then empty, which kivadm reports).
void answer(const waiting_query &w, const orla_pkt_facts *facts)
{
    // Servers and stats without facts leave `text` empty, so an empty reply is sent. Targets come
    // only from the state process's own interfaces and never wait for facts.
    bool json = wants_json(w.query);
    std::string text;
    switch (w.kind) {
    case ORLA_VIEW_SERVERS:
        if (facts) {
            std::vector<sv_iface> ifaces = state_view_server_ifaces(*facts, state_ifaces);
            text = json ? state_view_servers_json(*facts, ifaces, VIEW_LIMIT)
                        : state_view_servers_text(*facts, ifaces, VIEW_LIMIT);
        }
        break;
    case ORLA_VIEW_TARGETS: {
        std::vector<tv_iface> ifaces = state_view_collect_targets(state_ifaces);
        time_t now = time(nullptr);
        text = json ? state_view_targets_json(ifaces, now, VIEW_LIMIT)
                    : state_view_targets_text(ifaces, now, VIEW_LIMIT);
        break;
    }
    case ORLA_VIEW_STATS:
        if (facts) {
            stats_model m = state_view_collect_stats(facts);
            text = json ? state_view_stats_json(m) : state_view_stats_text(m);
        }
        break;
    // Any other kind, ORLA_VIEW_NONE included, gets the plain status answer and returns before a
    // view reply is sent.
    default: state_answer_status_query(&w.query); return;
    }
    send_view_reply(w.query, text);
}

// Answers from the head on until a query has to wait for the packet
// process.
void drain()
{
    // Only the head is ever asked for facts, so replies leave in arrival order. With [SERVERS,
    // TARGETS] queued, SERVERS is asked and drain returns. TARGETS waits behind it even though it
    // needs no facts. If the ask fails, `asked` stays false and the head is answered at once with
    // null facts.
    while (!waiting.empty()) {
        waiting_query &w = waiting.front();
        bool needs_facts = w.kind == ORLA_VIEW_SERVERS || w.kind == ORLA_VIEW_STATS;
        if (needs_facts && !w.asked) {
            w.seq = next_seq++;
            if (ask_packet(w.seq) == 0) {
                w.asked = true;
                w.deadline = steady::now() + std::chrono::milliseconds(state_view_facts_wait_ms);
                return;
            }
        }
        if (needs_facts && w.asked)
            return;
        // Copied before pop_front, since popping ends the life of the element `w` refers to.
        waiting_query done = w;
        waiting.pop_front();
        answer(done, nullptr);
    }
}

// Null facts give a metrics file without the packet process's counters.
void write_metrics(const orla_pkt_facts *facts)
{
    stats_model m = state_view_collect_stats(facts);
    if (state_view_write_atomically(state_conf.metrics_file, state_view_metrics(m, state_ifaces)) != 0)
        KIV_LOG(KIV_LOG_WARN, "Can't write the metrics file %s: %s\n", state_conf.metrics_file,
                strerror(errno));
}

// A deadline already past gives 0 rather than a negative wait.
int ms_until(steady::time_point t)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Milliseconds a view query or a metrics request waits for facts before going on without them.
int state_view_facts_wait_ms = 2000;

// Returns false only for a non-view message with nothing queued. Once anything is queued, every
// query joins the queue so its answer cannot overtake earlier ones.
bool state_view_take_query(const ctl_msg *msg)
{
    int kind = orla_view_requested(msg->data, msg->data_len);
    if (kind == ORLA_VIEW_NONE && waiting.empty())
        return false;
    waiting_query w;
    w.query = *msg;
    w.kind = kind;
    waiting.push_back(w);
    drain();
    return true;
}

bool state_view_handle_msg(const ctl_msg *msg)
{
    // At most one metrics request is out at a time, so a tick that comes while one is pending is
    // dropped. No file name means no request.
    if (msg->type == ORLA_METRICS_TICK) {
        if (state_conf.metrics_file[0] && !metrics_asked) {
            metrics_seq = next_seq++;
            if (ask_packet(metrics_seq) == 0) {
                metrics_asked = true;
                metrics_deadline = steady::now() + std::chrono::milliseconds(state_view_facts_wait_ms);
            }
        }
        return true;
    }
    if (msg->type != ORLA_PKT_FACTS)
        return false;
    // Large: keep it off the stack.
    static orla_pkt_facts facts;
    memcpy(&facts, msg->data, sizeof(facts));
    // Metrics and view queries draw their seq from the same counter, so a facts seq matches at
    // most one of them.
    if (metrics_asked && facts.seq == metrics_seq) {
        metrics_asked = false;
        write_metrics(&facts);
    } else if (!waiting.empty() && waiting.front().asked && waiting.front().seq == facts.seq) {
        waiting_query done = waiting.front();
        waiting.pop_front();
        answer(done, &facts);
        drain();
    } else {
        KIV_LOG(KIV_LOG_DEBUG, "Facts %u of the packet process came too late\n", facts.seq);
    }
    return true;
}

// Returns -1 when nothing awaits facts, otherwise the nearer deadline. For example, a head with
// 300 ms left and metrics with 1200 ms left give 300.
int state_view_wait_ms()
{
    int wait = -1;
    if (!waiting.empty() && waiting.front().asked)
        wait = ms_until(waiting.front().deadline);
    if (metrics_asked) {
        int m = ms_until(metrics_deadline);
        wait = wait < 0 || m < wait ? m : wait;
    }
    return wait;
}

// Both waits end the same way on timeout. Metrics are written without packet counters, and the
// head query is answered with empty text before the queue moves on.
void state_view_expire()
{
    auto now = steady::now();
    if (metrics_asked && now >= metrics_deadline) {
        KIV_LOG(KIV_LOG_WARN, "No facts from the packet process: metrics without its counters\n");
        metrics_asked = false;
        write_metrics(nullptr);
    }
    if (!waiting.empty() && waiting.front().asked && now >= waiting.front().deadline) {
        KIV_LOG(KIV_LOG_WARN, "No facts from the packet process within %d ms\n", state_view_facts_wait_ms);
        waiting_query done = waiting.front();
        waiting.pop_front();
        answer(done, nullptr);
        drain();
    }
}

// Called once per helper-thread tick, so the counter is atomic. With metrics_interval 10, the
// tenth call sees fetch_add return 9. Since 9+1 is not below 10, the counter resets and an
// ORLA_METRICS_TICK is queued for the loop, which does the actual request.
void state_view_helper_tick()
{
    if (!state_conf.metrics_file[0])
        return;
    if (metrics_ticks.fetch_add(1) + 1 < state_conf.metrics_interval)
        return;
    metrics_ticks = 0;
    ctl_msg tick;
    memset(&tick, 0, sizeof(tick));
    tick.type = ORLA_METRICS_TICK;
    orla_mq_send_rec(&state_mq, &tick, sizeof(tick), 0);
}

// Queued queries are dropped without any reply.
void state_view_reset()
{
    waiting.clear();
    metrics_asked = false;
    metrics_ticks = 0;
}

// ---- collection --------------------------------------------------------

std::vector<sv_iface> state_view_server_ifaces(const orla_pkt_facts &f, const state_iface *list)
{
    std::vector<sv_iface> out;
    for (int i = 0; i < f.iface_count && i < ORLA_FACTS_IFACES; ++i) {
        const orla_view_pkt_iface &p = f.ifaces[i];
        sv_iface s;
        s.name.assign(p.ifname, strnlen(p.ifname, sizeof(p.ifname)));
        s.network = p.network;
        s.mask = p.mask;
        s.server_ip.assign(p.server_ip, strnlen(p.server_ip, sizeof(p.server_ip)));
        s.server_port = p.server_port;
        s.vfid = p.vfid;
        s.registered = p.registered != 0;
        out.push_back(std::move(s));
    }
    for (const state_iface *i = list; i; i = i->next) {
        std::string name(i->ifname, strnlen(i->ifname, sizeof(i->ifname)));
        if (std::any_of(out.begin(), out.end(), [&](const sv_iface &s) { return s.name == name; }))
            continue;
        sv_iface s;
        s.name = name;
        net_addr ip {}, mask {};
        int family = get_family();
        if (net_get_ip_by_ifname(&ip, name.c_str(), family) && ip.family != 0 &&
            net_get_mask_by_ifname(&mask, name.c_str(), family) && mask.family != 0) {
            net_apply_mask(&s.network, &ip, &mask);
            s.mask = mask;
        }
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

// The controller's state file ("live", "connecting", ...), first line.
std::string ctrl_state(int num)
{
    // Reads at most 63 bytes of the controller's state file, then keeps the first line. A missing
    // or unreadable file gives "unknown".
    std::string path = std::string(nvme_cfg.sysfs_ctl) + "/nvme" + std::to_string(num) + "/state";
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd)
        return "unknown";
    char buf[64];
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return "unknown";
    std::string s(buf, static_cast<size_t>(n));
    s = s.substr(0, s.find('\n'));
    // A state is a lower-case word; anything else is not shown as it is.
    bool word = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    });
    return word ? s : "unknown";
}

}  // namespace

// The controller list is read once and matched against every kept subsystem of every bound portal.
// Slots past STATE_MAX_BINDINGS and slots without a target are skipped. A slot without a portal
// keeps has_portal false and lists no subsystems.
std::vector<tv_iface> state_view_collect_targets(const state_iface *list)
{
    std::vector<tv_iface> out;
    std::vector<nvme_ctrl> ctrls = nvme_list_ctrls();
    for (const state_iface *i = list; i; i = i->next) {
        tv_iface v;
        v.name.assign(i->ifname, strnlen(i->ifname, sizeof(i->ifname)));
        v.address.assign(i->ip, strnlen(i->ip, sizeof(i->ip)));
        v.state = state_view_state_name(i->state);
        for (int slot = 0; slot < i->targets_count && slot < STATE_MAX_BINDINGS; ++slot) {
            const state_target *t = i->si_state.targets[slot];
            if (!t)
                continue;
            tv_target tt;
            tt.name.assign(t->name, strnlen(t->name, sizeof(t->name)));
            nvme_interface *p = i->si_state.portals[slot];
            if (p) {
                tt.has_portal = true;
                tt.traddr.assign(p->traddr, strnlen(p->traddr, sizeof(p->traddr)));
                tt.port = p->port;
                nvme_portal_status st;
                if (nvme_status_get(tt.traddr.c_str(), v.address.c_str(), &st)) {
                    tt.discovered = st.discovered;
                    tt.discovery_result = st.discovery_result;
                    tt.discovery_at = st.discovery_at;
                    tt.next_retry_at = st.next_retry_at;
                }
                tt.pending = nvme_connect_pending(p, v.address.c_str()) != 0;
                // This interface's own page: the worker never holds the lock
                // over a tool call.
                for (const nvme_kept_subsystem &k : nvme_binding_subsystems(p, v.address.c_str())) {
                    tv_subsystem s;
                    s.nqn = k.nqn;
                    s.traddr = k.traddr;
                    s.trsvcid = k.trsvcid;
                    tt.subsystems.push_back(std::move(s));
                }
                // Each subsystem takes the first controller that matches its NQN, address, service
                // id and this interface's address. A recorded connect error is shown only when no
                // controller matched.
                for (tv_subsystem &s : tt.subsystems) {
                    for (const nvme_ctrl &c : ctrls)
                        if (nvme_ctrl_matches(c, s.nqn.c_str(), s.traddr.c_str(), s.trsvcid.c_str(),
                                              v.address.c_str())) {
                            s.ctrl = c.num;
                            s.ctrl_state = ctrl_state(c.num);
                            break;
                        }
                    nvme_connect_status cs;
                    if (s.ctrl < 0 &&
                        nvme_status_connect_error(s.traddr.c_str(), v.address.c_str(), s.nqn.c_str(), &cs)) {
                        s.connect_failed = true;
                        s.connect_status = cs.status;
                        s.connect_at = cs.at;
                    }
                }
            }
            v.targets.push_back(std::move(tt));
        }
        out.push_back(std::move(v));
    }
    return out;
}

// Uptime comes from the steady clock, so changes to the wall clock do not alter it. started_at
// uses the wall time taken when the process started.
stats_model state_view_collect_stats(const orla_pkt_facts *facts)
{
    stats_model m;
    if (facts) {
        m.pkt = facts->counters;
        m.have_pkt = true;
    }
    state_stats_snapshot(&m.state);
    m.started_at = process_start;
    m.uptime_s = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - process_start_steady).count();
    return m;
}

// Writes `path`.tmp and renames it over `path`, so a reader sees either the old file or the new
// one. On failure the temporary file is removed and errno is restored, so the caller's message
// shows the failure that mattered.
int state_view_write_atomically(const char *path, const std::string &text)
{
    std::string tmp = std::string(path) + ".tmp";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return -1;
    if (orla_write_full(fd.get(), text.data(), text.size()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // The descriptor is closed before the rename, so the file is complete under its final name.
    fd.reset();
    if (rename(tmp.c_str(), path) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}
