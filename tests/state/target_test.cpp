// Targets, availability and bindings, fed through the real dispatch as the
// packet process sends them. The NVMe layer is a recorder here: every
// login, logout and rescan it is asked for is one line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/orla_common.h"
#include "nvme/nvme_iface.h"
#include "tests/nvme/nvme_sim_env.h"
#include "tests/state/state_fixture.h"

namespace state_test {
namespace {

using lines = std::vector<std::string>;

std::vector<uint32_t> types_of(uint32_t type) { return {type}; }

// ---- the recorder standing in for the NVMe layer ----------------------------

lines nvme_calls;

std::string portal_text(const nvme_interface *p) { return p->traddr; }

int rec_login(nvme_interface *p, state_target *t, state_iface *iface)
{
    nvme_calls.push_back("login " + std::string(iface->ifname) + " " + t->name + " " + portal_text(p));
    return 0;
}
int rec_logout(nvme_interface *p, state_target *t, state_iface *iface)
{
    nvme_calls.push_back("logout " + std::string(iface->ifname) + " " + t->name + " " + portal_text(p));
    return 0;
}
int rec_rescan(nvme_interface *p, state_iface *iface)
{
    nvme_calls.push_back("rescan " + std::string(iface->ifname) + " " + portal_text(p));
    return 0;
}
void rec_poll(state_iface *, state_target **) { nvme_calls.push_back("poll"); }
void rec_settle() { nvme_calls.push_back("settle"); }
const state_nvme_ops recorder = {rec_login, rec_logout, rec_rescan, rec_poll, rec_settle, nullptr, nullptr};

// ---- records as the packet process writes them ---------------------------------

struct portal_spec {
    std::string addr;
    uint32_t port = 4420;
};
struct target_spec {
    std::string name;
    std::vector<portal_spec> portals;
    uint32_t io_queue_size = 0;
};

// An ORLA_TARGET_ADD record, written from the layout's byte offsets: the
// target at 20 (name, portal count at +256, IO queue size at +280), portal
// i at 308 + 376 i (port at +0, address text at +8).
ctl_msg target_record(const std::string &ifname, const target_spec &t, uint32_t claimed_count)
{
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    auto *b = reinterpret_cast<uint8_t *>(&m);
    const uint32_t type = ORLA_TARGET_ADD;
    memcpy(b, &type, 4);
    memcpy(b + 4, ifname.data(), std::min<size_t>(ifname.size(), 16));
    memcpy(b + 20, t.name.data(), std::min<size_t>(t.name.size(), 256));
    memcpy(b + 20 + 256, &claimed_count, 4);
    memset(b + 20 + 264, 0xee, 16);  // the sender's references: never read
    memcpy(b + 20 + 280, &t.io_queue_size, 4);
    for (size_t i = 0; i < t.portals.size() && i < 9; ++i) {
        uint8_t *p = b + 308 + 376 * i;
        memcpy(p, &t.portals[i].port, 4);
        memcpy(p + 8, t.portals[i].addr.data(), std::min<size_t>(t.portals[i].addr.size(), 312));
    }
    return m;
}

ctl_msg target_record(const std::string &ifname, const target_spec &t)
{
    return target_record(ifname, t, static_cast<uint32_t>(t.portals.size()));
}

class Targets : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        saved_backend = state_nvme_backend;
        state_nvme_backend = &recorder;
        nvme_calls.clear();
    }
    void TearDown() override
    {
        StateTest::TearDown();
        state_target_free_all(&state_targets);
        state_nvme_backend = saved_backend;
    }
    const state_nvme_ops *saved_backend = nullptr;

    // An interface that has come through registration, made directly so
    // that any name will do.
    state_iface *iface(const std::string &name, const std::string &ip)
    {
        auto *i = static_cast<state_iface *>(calloc(1, sizeof(state_iface)));
        orla_set_ifname(i->ifname, name);
        snprintf(i->ip, sizeof(i->ip), "%s", ip.c_str());
        snprintf(i->port_nqn, sizeof(i->port_nqn), "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01");
        i->state = STATE_DT_RECEIVED;
        i->server_alive = 1;
        i->server_connected = 1;
        i->magic = IFACE_MAGIC;
        state_iface **link = &state_ifaces;
        while (*link)
            link = &(*link)->next;
        *link = i;
        return i;
    }

    // A whole list as an answered query brings it: START (when asked),
    // one record per target, QUERY_DONE, STOP.
    void list(const std::string &ifname, const std::vector<target_spec> &targets, bool start = true)
    {
        if (start)
            feed(ORLA_TARGET_ADD_START, ifname);
        for (const target_spec &t : targets)
            feed(target_record(ifname, t));
        feed(ORLA_QUERY_DONE, ifname);
        feed(ORLA_TARGET_ADD_STOP, ifname);
    }

    // "target addr" per used slot, in slot order.
    static lines bindings(const state_iface *i)
    {
        lines out;
        for (int s = 0; s < i->targets_count; ++s)
            out.push_back(std::string(i->si_state.targets[s]->name) + " " +
                          i->si_state.portals[s]->traddr);
        return out;
    }

    static lines sorted(lines l)
    {
        std::sort(l.begin(), l.end());
        return l;
    }

    lines take_calls()
    {
        lines out = sorted(nvme_calls);
        nvme_calls.clear();
        return out;
    }
};

// ---- merge and reconciliation as tables, against the stand-in NVMe tool --------

const char SIM_CONF[] = R"(
[portal 10.1.1.100]
subsystem = nqn.disk1
subsystem = nqn.disk2
[portal 10.1.1.101]
subsystem = nqn.disk3
[portal 10.1.1.102]
subsystem = nqn.disk4
[portal 10.2.1.100]
subsystem = nqn.disk5
)";

// The real NVMe layer runs kiv-nvme-sim: its log of argument vectors and
// its controller tree show what the host ends up with.
class SimTargets : public Targets {
protected:
    void SetUp() override
    {
        Targets::SetUp();
        state_nvme_backend = &state_nvme_layer;
        nvmetest::write_file(s.dir / "nvme.conf", SIM_CONF);
    }
    void TearDown() override
    {
        nvme_connect_threads_wait();
        Targets::TearDown();
    }

    // The tool runs since the last call, each as "verb [nqn] [address
    // host]", sorted; connects are waited for.
    lines tool_runs()
    {
        nvme_connect_threads_wait();
        const lines all = tooltest::read_lines(log);
        lines out;
        for (size_t i = seen; i < all.size(); ++i) {
            const lines argv = tooltest::json_strings(all[i], "argv");
            std::string run = argv.at(0);
            for (const char *flag : {"-n", "-a", "-w"}) {
                auto f = std::find(argv.begin(), argv.end(), flag);
                if (f != argv.end() && f + 1 != argv.end())
                    run += " " + *(f + 1);
            }
            out.push_back(run);
        }
        seen = all.size();
        return sorted(out);
    }
    lines controllers() { return sorted(nvmetest::ctrl_lines(s.ctl)); }

    nvmetest::nvme_scratch s;
    std::string log = s.dir / "calls.jsonl";
    nvmetest::sim_env sim {s, s.dir / "nvme.conf", log};
    size_t seen = 0;
};

struct list_step {
    const char *what;
    const char *ifname;
    std::vector<target_spec> targets;
    lines eth2, eth3;  // bindings afterwards, sorted
    lines runs;        // NVMe tool runs the list caused, sorted
    lines ctrls;       // controllers afterwards: "nqn address host", sorted
};

TEST_F(SimTargets, ListsBindAndWithdrawAsTheServerSays)
{
    iface("eth2", "10.1.1.5");
    iface("eth3", "10.2.1.5");
    const target_spec t1 {"nqn.t1", {{"10.1.1.100"}}};
    const target_spec t2 {"nqn.t2", {{"10.1.1.101"}, {"10.1.1.102"}}};
    const target_spec t2_one {"nqn.t2", {{"10.1.1.102"}}};
    const target_spec t1_moved_port {"nqn.t1", {{"10.1.1.100", 4421}}};
    const target_spec t1_on_eth3 {"nqn.t1", {{"10.2.1.100"}}};
    const lines all_eth2 {"nqn.disk1 10.1.1.100 10.1.1.5", "nqn.disk2 10.1.1.100 10.1.1.5",
                          "nqn.disk3 10.1.1.101 10.1.1.5", "nqn.disk4 10.1.1.102 10.1.1.5"};
    const lines eth2_kept {"nqn.disk1 10.1.1.100 10.1.1.5", "nqn.disk2 10.1.1.100 10.1.1.5",
                           "nqn.disk4 10.1.1.102 10.1.1.5"};

    const list_step steps[] = {
        {"announce",
         "eth2",
         {t1, t2},
         {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.101", "nqn.t2 10.1.1.102"},
         {},
         {"connect nqn.disk1 10.1.1.100 10.1.1.5", "connect nqn.disk2 10.1.1.100 10.1.1.5",
          "connect nqn.disk3 10.1.1.101 10.1.1.5", "connect nqn.disk4 10.1.1.102 10.1.1.5",
          "discover 10.1.1.100 10.1.1.5", "discover 10.1.1.101 10.1.1.5",
          "discover 10.1.1.102 10.1.1.5"},
         all_eth2},
        {"repeat unchanged",
         "eth2",
         {t1, t2},
         {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.101", "nqn.t2 10.1.1.102"},
         {},
         {},
         all_eth2},
        {"a changed port is not a new portal",
         "eth2",
         {t1_moved_port, t2},
         {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.101", "nqn.t2 10.1.1.102"},
         {},
         {},
         all_eth2},
        {"withdraw one portal",
         "eth2",
         {t1, t2_one},
         {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.102"},
         {},
         {"disconnect"},
         eth2_kept},
        {"a second interface, same target, its own portal",
         "eth3",
         {t1_on_eth3},
         {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.102"},
         {"nqn.t1 10.2.1.100"},
         {"connect nqn.disk5 10.2.1.100 10.2.1.5", "discover 10.2.1.100 10.2.1.5"},
         sorted({"nqn.disk1 10.1.1.100 10.1.1.5", "nqn.disk2 10.1.1.100 10.1.1.5",
                 "nqn.disk4 10.1.1.102 10.1.1.5", "nqn.disk5 10.2.1.100 10.2.1.5"})},
        {"the same portal announced on both interfaces is bound on both",
         "eth3",
         {t1_on_eth3, t2_one},
         {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.102"},
         {"nqn.t1 10.2.1.100", "nqn.t2 10.1.1.102"},
         {"connect nqn.disk4 10.1.1.102 10.2.1.5", "discover 10.1.1.102 10.2.1.5"},
         sorted({"nqn.disk1 10.1.1.100 10.1.1.5", "nqn.disk2 10.1.1.100 10.1.1.5",
                 "nqn.disk4 10.1.1.102 10.1.1.5", "nqn.disk5 10.2.1.100 10.2.1.5",
                 "nqn.disk4 10.1.1.102 10.2.1.5"})},
        {"the server withdraws everything from eth2",
         "eth2",
         {},
         {},
         {"nqn.t1 10.2.1.100", "nqn.t2 10.1.1.102"},
         {"disconnect", "disconnect", "disconnect"},
         sorted({"nqn.disk5 10.2.1.100 10.2.1.5", "nqn.disk4 10.1.1.102 10.2.1.5"})},
    };
    for (const list_step &st : steps) {
        SCOPED_TRACE(st.what);
        list(st.ifname, st.targets);
        EXPECT_EQ(tool_runs(), st.runs);
        EXPECT_EQ(sorted(bindings(rec("eth2"))), st.eth2);
        EXPECT_EQ(sorted(bindings(rec("eth3"))), st.eth3);
        EXPECT_EQ(controllers(), st.ctrls);
    }
    // Records stay once announced; the moved port kept its first value.
    state_target *t = state_find_target(state_targets, "nqn.t1");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->portal_count, 2u);
    EXPECT_EQ(t->portals->port, 4420u);
    EXPECT_EQ(state_find_target(state_targets, "nqn.t2")->portal_count, 2u);
}

TEST_F(SimTargets, KeepAliveTroubleCostsNoControllerUntilTheVerificationFails)
{
    iface("eth2", "10.1.1.5");
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}, {"nqn.t2", {{"10.1.1.101"}}}}, false);
    tool_runs();
    const lines connected {"nqn.disk1 10.1.1.100 10.1.1.5", "nqn.disk2 10.1.1.100 10.1.1.5",
                           "nqn.disk3 10.1.1.101 10.1.1.5"};
    ASSERT_EQ(controllers(), connected);
    ctl_msg busy_stop = make_record(ORLA_TARGET_ADD_STOP, "eth2");
    busy_stop.data[0] = 7;

    struct {
        const char *what;
        std::vector<ctl_msg> records;
        lines ctrls;
    } roads[] = {
        {"missed ESI, verification under way",
         {make_record(ORLA_ESI_MISSED, "eth2"), make_record(ORLA_TARGET_ADD_START, "eth2"),
          make_record(ORLA_TARGET_ADD_STOP, "eth2")},
         connected},
        {"verification succeeded", {make_record(ORLA_ESI_VERIFY_OK, "eth2")}, connected},
        {"a query after an SCN of removed objects, answered busy",
         {make_record(ORLA_TARGET_ADD_START, "eth2"), make_record(ORLA_QUERY_DONE, "eth2"), busy_stop},
         connected},
        {"missed ESI again, and the verification fails",
         {make_record(ORLA_ESI_MISSED, "eth2"), make_record(ORLA_TARGET_ADD_START, "eth2"),
          make_record(ORLA_TARGET_ADD_STOP, "eth2"), make_record(ORLA_ESI_VERIFY_FAILED, "eth2")},
         {}},
    };
    for (const auto &r : roads) {
        SCOPED_TRACE(r.what);
        for (const ctl_msg &m : r.records)
            feed(m);
        tool_runs();
        EXPECT_EQ(controllers(), r.ctrls);
    }
}

TEST_F(SimTargets, ListsChangeWhileConnectsRun)
{
    // The loop binds, unbinds, polls and rescans while the connect threads
    // of earlier bindings still walk their portals' records; the host ends
    // with exactly what the last lists name.
    iface("eth2", "10.1.1.5");
    iface("eth3", "10.2.1.5");
    const target_spec t1 {"nqn.t1", {{"10.1.1.100"}}};
    const target_spec t2 {"nqn.t2", {{"10.1.1.101"}, {"10.1.1.102"}}};
    const target_spec t2_one {"nqn.t2", {{"10.1.1.102"}}};
    ctl_msg poll = make_record(ORLA_SESSION_POLL);
    poll.data_len = 8;
    for (int round = 0; round < 8; ++round) {
        list("eth2", {t1, t2});
        list("eth3", {{"nqn.t1", {{"10.2.1.100"}}}});
        feed(make_record(ORLA_RESCAN, "eth2", "10.1.1.100,10.1.1.101"));
        feed(poll);
        list("eth2", {t2_one});
        list("eth3", {});
    }
    list("eth2", {t1, t2_one});
    tool_runs();
    EXPECT_EQ(controllers(), sorted({"nqn.disk1 10.1.1.100 10.1.1.5", "nqn.disk2 10.1.1.100 10.1.1.5",
                                     "nqn.disk4 10.1.1.102 10.1.1.5"}));
}

// ---- auto-VLAN: the VLAN interface outlives its controllers -----------------------

std::mutex order_mutex;
lines order;  // disconnects done and VLAN removals, as they happened

// Disconnects take a moment, as in the kernel; each is noted once done.
int slow_disconnects(const char *const *argv, int timeout_ms)
{
    const bool disconnect = argv[1] && strcmp(argv[1], "disconnect") == 0;
    if (disconnect)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int rc = nvme_run_tool(argv, timeout_ms);
    if (disconnect) {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back("disconnect");
    }
    return rc;
}

int noted_vlan_remove(const char *ifname, uint16_t vid)
{
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back("remove " + std::string(ifname) + " " + std::to_string(vid));
    return 0;
}

TEST_F(SimTargets, AVlanInterfaceGoesOnlyOnceItsControllersAreDisconnected)
{
    struct seams {
        seams()
        {
            nvme_cfg.run = slow_disconnects;
            state_vlan_remove = noted_vlan_remove;
        }
        ~seams()
        {
            nvme_connect_threads_wait();
            nvme_cfg.run = nvme_run_tool;
            state_vlan_remove = vlanInterfaceRemove;
        }
    } in_place;
    state_conf.auto_vlan_mode = 1;
    state_conf.isl_vid = 100;
    orla_set_ifname(main_ifname, "eth2");

    const struct {
        const char *what;
        std::vector<ctl_msg> records;
    } roads[] = {
        {"disabled, then the deregistration answered at once",
         {make_record(ORLA_IFACE_DISABLE, "eth2"), make_record(ORLA_IFACE_RELEASE, "eth2.100")}},
        {"released with its bindings", {make_record(ORLA_IFACE_RELEASE, "eth2.100")}},
        {"shutdown", {make_record(ORLA_SHUTDOWN_DONE)}},
    };
    for (const auto &road : roads) {
        SCOPED_TRACE(road.what);
        iface("eth2.100", "10.1.1.5")->vlan_id = 100;
        list("eth2.100", {{"nqn.t1", {{"10.1.1.100"}}}, {"nqn.t2", {{"10.1.1.101"}}}}, false);
        tool_runs();
        ASSERT_EQ(controllers().size(), 3u);
        {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.clear();
        }
        for (const ctl_msg &m : road.records)
            feed(m);
        EXPECT_EQ(rec("eth2.100"), nullptr);
        nvme_connect_threads_wait();
        std::lock_guard<std::mutex> lock(order_mutex);
        EXPECT_EQ(order, (lines {"disconnect", "disconnect", "disconnect", "remove eth2.100 100"}));
        EXPECT_EQ(controllers(), lines {});
    }
}

TEST_F(Targets, FirstListWithoutStartAddsToWhatIsThere)
{
    // The first query after registration comes without START, and so
    // does the query an SCN of added objects causes: they only add.
    iface("eth2", "10.1.1.5");
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}}, false);
    list("eth2", {{"nqn.t2", {{"10.1.1.101"}}}}, false);
    EXPECT_EQ(bindings(rec("eth2")), (lines {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.101"}));
    EXPECT_EQ(take_calls(), (lines {"login eth2 nqn.t1 10.1.1.100", "login eth2 nqn.t2 10.1.1.101"}));
}

TEST_F(Targets, ListsOfTwoInterfacesInterleaved)
{
    // Both servers report a removal at once. eth2's list ends first; eth3's
    // is still arriving and must not lose its storage in eth2's
    // reconciliation.
    iface("eth2", "10.1.1.5");
    iface("eth3", "10.2.1.5");
    list("eth2", {{"nqn.a", {{"10.1.1.100"}}}}, false);
    list("eth3", {{"nqn.b", {{"10.2.1.100"}}}}, false);
    take_calls();

    feed(ORLA_TARGET_ADD_START, "eth2");
    feed(ORLA_TARGET_ADD_START, "eth3");
    feed(target_record("eth2", {"nqn.a", {{"10.1.1.100"}}}));
    feed(ORLA_QUERY_DONE, "eth2");
    feed(ORLA_TARGET_ADD_STOP, "eth2");
    EXPECT_EQ(take_calls(), lines {});
    feed(target_record("eth3", {"nqn.b", {{"10.2.1.100"}}}));
    feed(ORLA_QUERY_DONE, "eth3");
    feed(ORLA_TARGET_ADD_STOP, "eth3");
    EXPECT_EQ(take_calls(), lines {});
    EXPECT_EQ(bindings(rec("eth3")), lines {"nqn.b 10.2.1.100"});
}

TEST_F(Targets, APortalBoundOnTwoInterfacesStaysBoundWhileOneHoldsIt)
{
    iface("eth2", "10.1.1.5");
    iface("eth3", "10.1.1.6");
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}});
    list("eth3", {{"nqn.t1", {{"10.1.1.100"}}}});
    const nvme_interface *p = state_targets->portals;
    list("eth2", {});
    EXPECT_EQ(p->bound, 1u);
    EXPECT_EQ(state_find_unused_target(state_targets), nullptr);
    list("eth3", {});
    EXPECT_EQ(p->bound, 0u);
    EXPECT_EQ(state_find_unused_target(state_targets), state_targets);
}

TEST_F(Targets, ListForAnUnknownInterfaceStillCreatesTargets)
{
    list("eth9", {{"nqn.t1", {{"10.1.1.100"}}}});
    ASSERT_NE(state_find_target(state_targets, "nqn.t1"), nullptr);
    EXPECT_EQ(take_calls(), lines {});
}

// ---- deactivation ----------------------------------------------------------------

TEST_F(Targets, DeactivationHandsOverToAnInterfaceThatMayReachThePortal)
{
    iface("eth2", "10.1.1.5");
    state_iface *eth3 = iface("eth3", "10.1.1.6");
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}, {"nqn.t2", {{"10.1.1.101"}}}}, false);
    // eth3's list is still arriving: t1's portal is available to it, not
    // yet bound.
    feed(target_record("eth3", {"nqn.t1", {{"10.1.1.100"}}}));
    take_calls();

    feed(ORLA_IFACE_DISABLE, "eth2");
    EXPECT_EQ(take_calls(), (lines {"login eth3 nqn.t1 10.1.1.100", "logout eth2 nqn.t1 10.1.1.100",
                                    "logout eth2 nqn.t2 10.1.1.101"}));
    EXPECT_EQ(rec("eth2")->targets_count, 0);
    EXPECT_EQ(bindings(eth3), lines {"nqn.t1 10.1.1.100"});
    EXPECT_EQ(packet_types(), types_of(ORLA_IFACE_DISABLE));

    // eth3's own end of list changes nothing, and eth2 takes part in no
    // binding while it goes.
    feed(ORLA_QUERY_DONE, "eth3");
    feed(ORLA_TARGET_ADD_STOP, "eth3");
    EXPECT_EQ(take_calls(), lines {});
}

TEST_F(Targets, ARecordReleasedWithBindingsLogsThemOutFirst)
{
    iface("eth2", "10.1.1.5");
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}});
    take_calls();
    feed(ORLA_IFACE_RELEASE, "eth2");
    EXPECT_EQ(rec("eth2"), nullptr);
    EXPECT_EQ(take_calls(), lines {"logout eth2 nqn.t1 10.1.1.100"});
}

TEST_F(Targets, ShutdownLogsEverythingOutAndHandsNothingOver)
{
    iface("eth2", "10.1.1.5");
    iface("eth3", "10.1.1.6");
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}});
    list("eth3", {{"nqn.t1", {{"10.1.1.100"}}}});
    take_calls();
    feed(ORLA_SHUTDOWN_DONE);
    // In order: connects finish first, then every binding goes, and none
    // is made again on an interface about to go; the process ends once
    // the logouts' disconnects have run.
    EXPECT_EQ(nvme_calls, (lines {"settle", "logout eth2 nqn.t1 10.1.1.100",
                                  "logout eth3 nqn.t1 10.1.1.100", "settle"}));
    EXPECT_EQ(state_ifaces, nullptr);
    EXPECT_EQ(state_run, 0);
}

// ---- keep-alive trouble does not cost storage ----------------------------------------

class KeepAlive : public Targets {
protected:
    state_iface *eth2 = nullptr;
    void SetUp() override
    {
        Targets::SetUp();
        eth2 = iface("eth2", "10.1.1.5");
        list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}, {"nqn.t2", {{"10.1.1.101"}}}}, false);
        take_calls();
        packet_out();
    }
    // The packet process brackets its verification query with an empty
    // START/STOP pair before the query is on the wire.
    void missed_esi()
    {
        feed(ORLA_ESI_MISSED, "eth2");
        EXPECT_EQ(packet_types(), types_of(ORLA_ESI_VERIFY));
        feed(ORLA_TARGET_ADD_START, "eth2");
        feed(ORLA_TARGET_ADD_STOP, "eth2");
    }
    const lines both {"nqn.t1 10.1.1.100", "nqn.t2 10.1.1.101"};
};

TEST_F(KeepAlive, VerificationThatSucceedsKeepsEveryBinding)
{
    missed_esi();
    EXPECT_EQ(take_calls(), lines {});
    EXPECT_EQ(sorted(bindings(eth2)), both);
    feed(ORLA_ESI_VERIFY_OK, "eth2");
    EXPECT_EQ(take_calls(), lines {});
    EXPECT_EQ(eth2->server_alive, 1);

    // Still subject to the next real list, which is complete again.
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}});
    EXPECT_EQ(take_calls(), lines {"logout eth2 nqn.t2 10.1.1.101"});
}

TEST_F(KeepAlive, VerificationThatFailsWithdrawsTheStorage)
{
    missed_esi();
    EXPECT_EQ(take_calls(), lines {});
    feed(ORLA_ESI_VERIFY_FAILED, "eth2");
    EXPECT_EQ(packet_types(), types_of(ORLA_IFACE_DEACTIVATE));
    EXPECT_EQ(take_calls(),
              (lines {"logout eth2 nqn.t1 10.1.1.100", "logout eth2 nqn.t2 10.1.1.101"}));
    EXPECT_EQ(eth2->targets_count, 0);
    // The packet process then has the interface registered again; its
    // first list binds the targets anew.
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}}, false);
    EXPECT_EQ(take_calls(), lines {"login eth2 nqn.t1 10.1.1.100"});
}

TEST_F(KeepAlive, FailedVerificationHandsThePortalToAnotherInterface)
{
    state_iface *eth3 = iface("eth3", "10.1.1.6");
    missed_esi();
    // eth3 has t1's portal available but its list has not ended.
    feed(ORLA_TARGET_ADD_START, "eth3");
    feed(target_record("eth3", {"nqn.t1", {{"10.1.1.100"}}}));
    EXPECT_EQ(take_calls(), lines {});
    feed(ORLA_ESI_VERIFY_FAILED, "eth2");
    EXPECT_EQ(take_calls(), (lines {"login eth3 nqn.t1 10.1.1.100", "logout eth2 nqn.t1 10.1.1.100",
                                    "logout eth2 nqn.t2 10.1.1.101"}));
    EXPECT_EQ(bindings(eth3), lines {"nqn.t1 10.1.1.100"});
}

TEST_F(KeepAlive, QueryAnsweredWithAnErrorStatusKeepsEveryBinding)
{
    // An SCN of removed objects: START, then the query the packet process
    // sends itself, answered "busy".
    feed(ORLA_TARGET_ADD_START, "eth2");
    feed(ORLA_QUERY_DONE, "eth2");
    ctl_msg stop = make_record(ORLA_TARGET_ADD_STOP, "eth2");
    const uint32_t busy = 7;
    stop.data_len = 4;
    memcpy(stop.data, &busy, 4);
    feed(stop);
    EXPECT_EQ(take_calls(), lines {});
    EXPECT_EQ(sorted(bindings(eth2)), both);

    // A successful list that is empty is the server's word: all goes.
    list("eth2", {});
    EXPECT_EQ(take_calls(),
              (lines {"logout eth2 nqn.t1 10.1.1.100", "logout eth2 nqn.t2 10.1.1.101"}));
}

TEST_F(KeepAlive, VerificationWhileAnScnQueryIsUnansweredKeepsEveryBinding)
{
    // An SCN of removed objects opens a list whose query is still out when
    // the ESI is missed: the verification's bracket opens it again.
    feed(ORLA_TARGET_ADD_START, "eth2");
    missed_esi();
    EXPECT_EQ(take_calls(), lines {});
    EXPECT_EQ(sorted(bindings(eth2)), both);
    feed(ORLA_ESI_VERIFY_OK, "eth2");
    // The SCN's query is answered at last, and names only t1: the server's
    // word, so t2 goes.
    feed(target_record("eth2", {"nqn.t1", {{"10.1.1.100"}}}));
    feed(ORLA_QUERY_DONE, "eth2");
    feed(ORLA_TARGET_ADD_STOP, "eth2");
    EXPECT_EQ(take_calls(), lines {"logout eth2 nqn.t2 10.1.1.101"});
    EXPECT_EQ(bindings(eth2), lines {"nqn.t1 10.1.1.100"});
}

TEST_F(KeepAlive, UnknownListLeavesTheAvailabilityAsItWas)
{
    missed_esi();
    EXPECT_EQ(eth2->avail_count, 2);
    EXPECT_EQ(eth2->list_open, 0);
    for (int s = 0; s < eth2->targets_count; ++s) {
        EXPECT_EQ(eth2->si_state.targets[s]->stale, 0u);
        EXPECT_EQ(eth2->si_state.portals[s]->stale, 0u);
    }
}

// ---- bounds ------------------------------------------------------------------------------

TEST_F(Targets, The129thPortalIsRefusedAndNothingIsWrittenPastTheTables)
{
    state_iface *eth2 = iface("eth2", "10.1.1.5");
    std::vector<target_spec> many;
    for (int i = 0; i < 129; ++i)
        many.push_back({"nqn.t" + std::to_string(i), {{"10.9." + std::to_string(i / 250) + "." +
                                                       std::to_string(i % 250 + 1)}}});
    testing::internal::CaptureStderr();
    set_log_level(1);
    list("eth2", many, false);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(eth2->avail_count, STATE_MAX_BINDINGS);
    EXPECT_EQ(eth2->targets_count, STATE_MAX_BINDINGS);
    EXPECT_EQ(take_calls().size(), 128u);
    EXPECT_NE(log.find("Portal 10.9.0.129 not available on eth2"), std::string::npos) << log;
    // The fields behind the tables are intact.
    EXPECT_EQ(eth2->list_open, 0);
    EXPECT_EQ(eth2->avail_before_count, 0);
    EXPECT_STREQ(eth2->ip, "10.1.1.5");
    EXPECT_EQ(eth2->magic, IFACE_MAGIC);

    // Binding straight into a full table is refused as well.
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_target_bind(eth2, state_targets, state_targets->portals), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already has 128 bindings"),
              std::string::npos);
    EXPECT_EQ(eth2->targets_count, STATE_MAX_BINDINGS);
    EXPECT_EQ(nvme_calls, lines {});
}

TEST_F(Targets, RecordParsingIsBoundedByTheRecord)
{
    target_spec t {"nqn.many", {}, 32};
    for (int i = 0; i < 9; ++i)
        t.portals.push_back({"10.1.1." + std::to_string(100 + i), static_cast<uint32_t>(4420 + i)});
    // A count of 12 claims more than 4020 bytes hold: cut to 9.
    ctl_msg m = target_record("eth2", t, 12);
    // An address text that fills its field without a terminator.
    memset(reinterpret_cast<uint8_t *>(&m) + 308 + 376 * 8 + 8, 'x', 312);
    state_target out;
    testing::internal::CaptureStderr();
    set_log_level(2);
    ASSERT_EQ(state_parse_target(&m, &out), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("claims 12 portals"), std::string::npos);
    EXPECT_STREQ(out.name, "nqn.many");
    EXPECT_EQ(out.io_queue_size, 32u);
    EXPECT_EQ(out.stale, 0u);
    ASSERT_EQ(out.portal_count, 9u);
    const nvme_interface *p = out.portals;
    for (int i = 0; i < 8; ++i, p = p->next) {
        EXPECT_EQ(p->port, static_cast<uint32_t>(4420 + i));
        EXPECT_EQ(std::string(p->traddr), "10.1.1." + std::to_string(100 + i));
    }
    EXPECT_EQ(strlen(p->traddr), 311u);
    EXPECT_EQ(p->next, nullptr);
    state_target_free_portals(&out);
}

// ---- rescan --------------------------------------------------------------------------------

TEST_F(Targets, RescanOfListedBoundPortals)
{
    iface("eth2", "10.1.1.5");
    iface("eth3", "10.2.1.5");
    list("eth2", {{"nqn.t1", {{"10.1.1.100"}}}, {"nqn.t2", {{"10.1.1.101"}}},
                  {"nqn.t3", {{"10.1.1.10"}}}});
    take_calls();

    struct {
        const char *ifname;
        const char *addresses;
        lines calls;
        const char *log;  // expected error line, or null
    } cases[] = {
        {"eth2", "10.1.1.100,10.1.1.101", {"rescan eth2 10.1.1.100", "rescan eth2 10.1.1.101"}, nullptr},
        // A prefix of a bound address is not that address.
        {"eth2", "10.1.1.1, 10.1.1.10", {"rescan eth2 10.1.1.10"}, nullptr},
        {"eth2", "10.9.9.9", {}, "List of target ip's not connected with interface :eth2"},
        {"eth3", "10.1.1.100", {}, "Interface eth3 is not connected with any targets ."},
        {"eth7", "10.1.1.100", {}, "Interface eth7 is not enabled ."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addresses);
        testing::internal::CaptureStderr();
        feed(make_record(ORLA_RESCAN, c.ifname, c.addresses));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(take_calls(), c.calls);
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
    // A list longer than 256 bytes is read whole, not cut inside an address.
    std::string longer(300, ',');
    longer += "10.1.1.101";
    feed(make_record(ORLA_RESCAN, "eth2", longer));
    EXPECT_EQ(take_calls(), lines {"rescan eth2 10.1.1.101"});
}

TEST_F(Targets, SessionPollGoesToTheNvmeLayer)
{
    ctl_msg poll = make_record(ORLA_SESSION_POLL);
    poll.data_len = 8;
    feed(poll);
    EXPECT_EQ(nvme_calls, lines {"poll"});
}

// ---- the status report ------------------------------------------------------------------

TEST_F(Targets, StatusReportListsTheBoundTargets)
{
    // Slot order, one line per binding: a target bound through two
    // portals is listed twice.
    iface("eth2", "10.1.1.5");
    list("eth2", {{"nqn.2014-08.org.example:disk1", {{"10.1.1.100"}, {"10.1.1.101"}}},
                  {"nqn.2014-08.org.example:disk2", {{"10.1.1.102"}}}});
    ctl_msg query = make_record(ORLA_STATUS_QUERY);
    feed(query);
    static ctl_msg_large reply;
    ASSERT_EQ(read(main_fd[0], &reply, sizeof(reply)), static_cast<ssize_t>(sizeof(reply)));
    const std::string text(reinterpret_cast<const char *>(reply.data) + 8);
    ASSERT_NE(text.find("\tTargets:\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("\tTargets:\n")),
              "\tTargets:\n"
              "\t\tnqn.2014-08.org.example:disk1\n"
              "\t\tnqn.2014-08.org.example:disk1\n"
              "\t\tnqn.2014-08.org.example:disk2\n");
}

}  // namespace
}  // namespace state_test
