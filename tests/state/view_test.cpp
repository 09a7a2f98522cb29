// The operator's views in the state process: the order of replies while a
// view waits for the packet process, the answer when it never comes, the
// metrics file, and what the renderings say and how they are cut.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "state/state_stats.h"
#include "state/state_view.h"
#include "tests/state/state_fixture.h"

namespace state_test {
namespace {

ctl_msg view_query(int kind, bool json, const char *echo)
{
    ctl_msg q = make_record(ORLA_STATUS_QUERY);
    memcpy(q.data, echo, ORLA_STATUS_ECHO_LEN);
    q.data_len = orla_view_fill_query(q.data, kind, json);
    return q;
}

ctl_msg facts_record(uint32_t seq)
{
    static orla_pkt_facts f;
    memset(&f, 0, sizeof(f));
    f.seq = seq;
    f.counters.tx[ORLA_PDU_REG] = 7;
    f.counters.heartbeats_heard = 40;
    ctl_msg m = make_record(ORLA_PKT_FACTS);
    memcpy(m.data, &f, sizeof(f));
    return m;
}

uint32_t seq_of(const ctl_msg &query)
{
    uint32_t seq = 0;
    memcpy(&seq, query.data, sizeof(seq));
    return seq;
}

class ViewFlow : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        state_view_reset();
    }
    void TearDown() override
    {
        state_view_reset();
        state_view_facts_wait_ms = 2000;
        state_conf.metrics_file[0] = '\0';
        StateTest::TearDown();
    }
    // The next reply on main_pipe: its type, echo and text; type 0 when
    // there is none.
    struct reply_seen {
        uint32_t type = 0;
        std::string echo, text;
    };
    reply_seen next_reply()
    {
        static ctl_msg_large reply;
        reply_seen r;
        if (read(main_fd[0], &reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply)))
            return r;
        r.type = reply.type;
        r.echo.assign(reinterpret_cast<const char *>(reply.data), ORLA_STATUS_ECHO_LEN);
        r.text = reinterpret_cast<const char *>(reply.data) + ORLA_STATUS_ECHO_LEN;
        return r;
    }
    // The facts query sent to the packet process; fails the test unless
    // exactly one went out.
    uint32_t asked()
    {
        std::vector<ctl_msg> out = packet_out();
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1 || out[0].type != ORLA_PKT_FACTS_QUERY)
            return 0;
        return seq_of(out[0]);
    }
};

// Walking to STATE_DISCOVERED first gives the status report an interface to name. packet_out() is
// called to drop what the walk sent, so that asked() then sees only the facts query.
TEST_F(ViewFlow, StatusQueryBehindAWaitingViewIsAnsweredAfterItInOrder)
{
    walk_to("lo", STATE_DISCOVERED);
    packet_out();
    feed(view_query(ORLA_VIEW_STATS, true, "V0000001"));
    uint32_t seq = asked();
    ctl_msg status = make_record(ORLA_STATUS_QUERY);
    memcpy(status.data, "Q0000002", 8);
    // The status query is built by hand with an echo of its own, so each reply can be told apart
    // by its echo.
    status.data_len = 5;
    feed(status);
    // The status query waits behind the view, which has asked for facts and has no answer yet, so
    // nothing may be on main_pipe.
    EXPECT_EQ(next_reply().type, 0u) << "answered before the view ahead of it";
    // Facts of an earlier, given-up request answer nothing.
    feed(facts_record(seq + 100));
    EXPECT_EQ(next_reply().type, 0u);

    // Only facts whose seq equals the one in the query release the view. The status query queued
    // behind the view is answered right after it, in the order the queries came.
    feed(facts_record(seq));
    reply_seen view = next_reply();
    EXPECT_EQ(view.type, ORLA_VIEW_REPLY);
    EXPECT_EQ(view.echo, "V0000001");
    // The counter tx[ORLA_PDU_REG] = 7 set by facts_record shows up in the JSON under
    // "dev_attr_reg".
    EXPECT_NE(view.text.find(R"("sent":{"dev_attr_reg":7,)"), std::string::npos) << view.text;
    EXPECT_NE(view.text.find(R"("heartbeats":{"heard":40,)"), std::string::npos) << view.text;
    reply_seen report = next_reply();
    EXPECT_EQ(report.type, ORLA_STATUS_REPLY);
    EXPECT_EQ(report.echo, "Q0000002");
    EXPECT_EQ(report.text.find("Interface: lo"), 0u) << report.text;
    // Nothing waits any more: the next status query is answered at once.
    feed(status);
    EXPECT_EQ(next_reply().type, ORLA_STATUS_REPLY);
}

// With a 20 ms wait, the servers view asks for facts and the targets view queues behind it.
// asked() checks that exactly one query went out, so the targets view asks for nothing.
TEST_F(ViewFlow, ViewWithoutThePacketProcessIsAnsweredEmptyAtItsDeadline)
{
    state_view_facts_wait_ms = 20;
    feed(view_query(ORLA_VIEW_SERVERS, false, "V0000003"));
    feed(view_query(ORLA_VIEW_TARGETS, false, "V0000004"));
    ASSERT_NE(asked(), 0u);
    // state_view_wait_ms() is the time left until the waiting view's deadline. It is 0 once the
    // deadline has passed and -1 when no view waits.
    EXPECT_GE(state_view_wait_ms(), 0);
    // Expiring before the deadline must leave the view waiting.
    state_view_expire();
    EXPECT_EQ(next_reply().type, 0u) << "answered before its deadline";
    // A 30 ms sleep is longer than the 20 ms wait, so the next state_view_expire() finds the
    // deadline past.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(state_view_wait_ms(), 0);
    state_view_expire();
    // The view given up on is answered with empty text, and the queued targets view is answered
    // right after it.
    reply_seen empty = next_reply();
    EXPECT_EQ(empty.type, ORLA_VIEW_REPLY);
    EXPECT_EQ(empty.echo, "V0000003");
    EXPECT_EQ(empty.text, "");
    // The targets view behind it needs no facts.
    reply_seen targets = next_reply();
    EXPECT_EQ(targets.echo, "V0000004");
    EXPECT_EQ(targets.text, "No interfaces in list.\n");
    EXPECT_EQ(state_view_wait_ms(), -1);
}

// The metrics file goes in a fresh directory from mkdtemp, so the test can also check that no
// ".tmp" file is left beside it.
TEST_F(ViewFlow, MetricsTickWritesTheFileFromThePacketsFacts)
{
    char dir[] = "/tmp/view_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/m.prom";
    // Without a file the tick asks nothing.
    feed(make_record(ORLA_METRICS_TICK));
    EXPECT_TRUE(packet_out().empty());

    snprintf(state_conf.metrics_file, sizeof(state_conf.metrics_file), "%s", path.c_str());
    // Reaching STATE_DT_RECEIVED on "lo" is what the kiv_interface_ready and kiv_interface_state
    // lines below report.
    walk_to("lo", STATE_DT_RECEIVED);
    packet_out();
    feed(make_record(ORLA_METRICS_TICK));
    uint32_t seq = asked();
    // A second tick while the first waits asks nothing more.
    feed(make_record(ORLA_METRICS_TICK));
    EXPECT_TRUE(packet_out().empty());
    // Once the facts for the pending seq arrive, the file is written. The read takes at most 8192
    // bytes.
    feed(facts_record(seq));
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[8192];
        text.assign(buf, fread(buf, 1, sizeof(buf), f));
        fclose(f);
    }
    for (const char *line : {"kiv_packet_counters_known 1\n", "kiv_pdus_sent_total{kind=\"dev_attr_reg\"} 7\n",
                             "kiv_heartbeats_heard_total 40\n", "kiv_interface_ready{interface=\"lo\"} 1\n",
                             "kiv_interface_state{interface=\"lo\",state=\"DT_RECEIVED\"} 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the temporary file stayed";
    unlink(path.c_str());
    rmdir(dir);
}

// ---- renderings -------------------------------------------------------

constexpr time_t NOW = 1'800'000'000;

// The target has a portal and a discovery run 60 s before NOW, so its JSON shows "at":1799999940.
// It has no subsystems; callers add them.
tv_target portal_target(const char *name)
{
    tv_target t;
    t.name = name;
    t.has_portal = true;
    t.traddr = "10.0.0.1";
    t.port = 4420;
    t.discovered = true;
    t.discovery_at = NOW - 60;
    return t;
}

tv_subsystem subsystem(const char *nqn)
{
    tv_subsystem s;
    s.nqn = nqn;
    s.traddr = "10.0.0.1";
    s.trsvcid = "4420";
    return s;
}

// Each case changes one field from the plain target and subsystem, then checks the line under
// "Subsystem:" in the text and one member of the JSON. For example, next_retry_at = NOW + 12 is
// shown as "retry in 12 s", and connect_at = NOW - 5 is shown as "at":1799999995.
TEST(ViewRender, TargetsSayWhyASubsystemHasNoController)
{
    struct Case {
        const char *what;
        void (*change)(tv_target &, tv_subsystem &);
        const char *text_line;
        const char *json_member;
    } cases[] = {
        {"live controller", [](tv_target &, tv_subsystem &s) { s.ctrl = 3, s.ctrl_state = "live"; },
         "\t\t\tController: nvme3 live\n", R"("controller":{"name":"nvme3","state":"live"},"reason":null,)"},
        {"connect failed",
         [](tv_target &, tv_subsystem &s) { s.connect_failed = true, s.connect_status = 1, s.connect_at = NOW - 5; },
         "\t\t\tNo controller: connect failed with status 1 at 2027-01-15 07:59:55 UTC\n",
         R"("reason":"connect failed with status 1 at 2027-01-15 07:59:55 UTC","connect_error":{"status":1,"at":1799999995})"},
        {"retry due", [](tv_target &t, tv_subsystem &) { t.next_retry_at = NOW + 12; },
         "\t\t\tNo controller: waiting for retry in 12 s\n", R"("next_retry_in_s":12,)"},
        {"job queued", [](tv_target &t, tv_subsystem &) { t.pending = true; },
         "\t\t\tNo controller: connect under way\n", R"("reason":"connect under way")"},
        {"nothing known", [](tv_target &, tv_subsystem &) {}, "\t\t\tNo controller: not connected\n",
         R"("reason":"not connected","connect_error":null})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tv_iface i {"eth2", "10.0.0.5", "DT_RECEIVED", {portal_target("nqn.t")}};
        i.targets[0].subsystems.push_back(subsystem("nqn.s"));
        c.change(i.targets[0], i.targets[0].subsystems[0]);
        // Both renderings get the same limit, and it is large enough that nothing is cut.
        std::string text = state_view_targets_text({i}, NOW, 64991);
        std::string json = state_view_targets_json({i}, NOW, 64991);
        EXPECT_NE(text.find("\t\tSubsystem: nqn.s at 10.0.0.1:4420\n" + std::string(c.text_line)), std::string::npos)
            << text;
        EXPECT_NE(json.find(c.json_member), std::string::npos) << json;
    }
}

TEST(ViewRender, DiscoveryStatesOfAPortal)
{
    // A discovery_result of -1 is shown as failed. discovered = false is shown as "not run yet". A
    // target with has_portal left unset prints "Portal: none" and gives "portal":null in the JSON.
    tv_target failed = portal_target("nqn.f");
    failed.discovery_result = -1;
    tv_target never = portal_target("nqn.n");
    never.discovered = false;
    tv_target none;
    none.name = "nqn.none";
    tv_iface i {"eth2", "10.0.0.5", "DT_RECEIVED", {failed, never, none}};
    std::string text = state_view_targets_text({i}, NOW, 64991);
    EXPECT_NE(text.find("\t\tPortal: 10.0.0.1 port 4420\n\t\tDiscovery: failed at 2027-01-15 07:59:00 UTC (result -1)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tTarget: nqn.n\n\t\tPortal: 10.0.0.1 port 4420\n\t\tDiscovery: not run yet\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tTarget: nqn.none\n\t\tPortal: none\n"), std::string::npos) << text;
    std::string json = state_view_targets_json({i}, NOW, 64991);
    EXPECT_NE(json.find(R"("discovery":{"status":"failed","at":1799999940,"result":-1})"), std::string::npos);
    EXPECT_NE(json.find(R"("discovery":{"status":"none","at":null,"result":null})"), std::string::npos);
    EXPECT_NE(json.find(R"({"name":"nqn.none","portal":null,)"), std::string::npos);
}

// Two interfaces with 60 targets each, each target with one subsystem, make a report larger than
// every limit tried below.
TEST(ViewRender, TargetsCutAtTheLimitStayWholeAndSaySo)
{
    tv_iface a {"eth2", "10.0.0.5", "DT_RECEIVED", {}};
    for (int n = 0; n < 60; ++n) {
        a.targets.push_back(portal_target(("nqn.target" + std::to_string(n)).c_str()));
        a.targets.back().subsystems.push_back(subsystem("nqn.s"));
    }
    tv_iface b = a;
    b.name = "eth3";
    const std::string whole = state_view_targets_json({a, b}, NOW, 64991);
    // The 22 characters are exactly the uncut ending, with "truncated":false.
    EXPECT_EQ(whole.substr(whole.size() - 22), R"(]}],"truncated":false})");
    // The limits are a very small one, a middle one, and one just over half the whole report. Each
    // cut must fit the limit, end with "truncated":true (21 characters), and keep braces and
    // brackets in balance. That shows whole entries are dropped and none are left open.
    for (size_t limit : {size_t {300}, size_t {5000}, whole.size() / 2 + 10}) {
        SCOPED_TRACE(limit);
        std::string cut = state_view_targets_json({a, b}, NOW, limit);
        EXPECT_LE(cut.size(), limit);
        EXPECT_EQ(cut.substr(cut.size() - 21), R"(]}],"truncated":true})");
        EXPECT_EQ(std::count(cut.begin(), cut.end(), '{'), std::count(cut.begin(), cut.end(), '}'));
        EXPECT_EQ(std::count(cut.begin(), cut.end(), '['), std::count(cut.begin(), cut.end(), ']'));
        std::string text = state_view_targets_text({a, b}, NOW, limit);
        EXPECT_LE(text.size(), limit);
        // The text rendering ends with a 36-character note when it is cut.
        EXPECT_EQ(text.substr(text.size() - 36), "(cut: the report outgrew the reply)\n");
    }
    EXPECT_EQ(state_view_targets_text({a, b}, NOW, 64991).find("(cut"), std::string::npos);
}

TEST(ViewRender, MetricsWithoutThePacketsCountersLeaveThemOut)
{
    // The model has nvme and retry counters from the state process only. Passing nullptr as the
    // facts gives "kiv_packet_counters_known 0" and leaves out every packet metric. longest_ms of
    // 1250 is shown as 1.250 seconds.
    stats_model m;
    m.state.nvme[ORLA_NVME_CONNECT].calls = 3;
    m.state.nvme[ORLA_NVME_CONNECT].longest_ms = 1250;
    m.state.registrations_retried = 2;
    std::string text = state_view_metrics(m, nullptr);
    for (const char *line :
         {"kiv_packet_counters_known 0\n", "kiv_nvme_calls_total{command=\"connect\"} 3\n",
          "kiv_nvme_call_longest_seconds{command=\"connect\"} 1.250\n", "kiv_registrations_retried_total 2\n",
          "# TYPE kiv_nvme_calls_total counter\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("kiv_pdus_sent_total"), std::string::npos) << text;
    EXPECT_EQ(text.find("kiv_heartbeats"), std::string::npos) << text;
}

// The stats counters persist across tests, so they are reset before and after. Of the six states
// resent once each, only three add to registrations_retried.
TEST(ViewStats, RegistrationResendsCountOnlyRegistrations)
{
    state_stats_reset();
    for (uint16_t s : {STATE_ACTIVATED, STATE_DISCOVERED, STATE_BASIC_REGISTERED, STATE_EXTEND_REGISTERED,
                       STATE_SCN_REGISTRED, STATE_DT_RECEIVED})
        state_stats_note_resend(s);
    orla_state_counters c;
    state_stats_snapshot(&c);
    EXPECT_EQ(c.registrations_retried, 3u);
    state_stats_reset();
}

}  // namespace
}  // namespace state_test
