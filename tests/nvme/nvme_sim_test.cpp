// The NVMe layer against the stand-in tool kiv-nvme-sim, run through the
// layer's own runner: its log of argument vectors and its controller tree
// show what a host would end up with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "tests/nvme/nvme_sim_env.h"

using namespace nvmetest;
using argv_t = std::vector<std::string>;

namespace {

const char HERE[] = "192.0.2.7";
const char HOST_NQN[] = "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01";
const char HOST_ID[] = "06367f99-3cd0-5c11-9ff3-bca7ca7c16a7";
const char DISK1[] = "nqn.2014-08.org.example:disk1";
const char DISK2[] = "nqn.2014-08.org.example:disk2";
const char DISK3[] = "nqn.2014-08.org.example:disk3";

// The argument vectors of the sim's JSON log, one per run.
std::vector<argv_t> sim_calls(const std::string &log)
{
    std::vector<argv_t> out;
    std::istringstream in(read_file(log));
    std::string line;
    while (std::getline(in, line)) {
        argv_t a;
        size_t p = line.find("\"argv\":[") + 8;
        while (p < line.size() && line[p] == '"') {
            std::string w;
            for (++p; p < line.size() && line[p] != '"'; ++p)
                w += line[p] == '\\' ? line[++p] : line[p];
            a.push_back(w);
            p += 2;  // closing quote and ',' or ']'
        }
        out.push_back(a);
    }
    return out;
}

size_t count_verb(const std::vector<argv_t> &calls, const char *verb)
{
    size_t n = 0;
    for (const auto &c : calls)
        n += !c.empty() && c[0] == verb;
    return n;
}

class Sim : public ::testing::Test {
protected:
    void SetUp() override
    {
        configure(std::string("subsystem = ") + DISK1 + "\nsubsystem = " + DISK2 +
                  " 4421\nsubsystem = nqn.2014-08.org.example:far 4420 192.0.2.99\n");
    }
    void TearDown() override { nvme_connect_threads_wait(); }
    void configure(const std::string &subsystems)
    {
        write_file(s.dir / "nvme.conf", std::string("[portal ") + HERE + "]\n" + subsystems +
                                            "[portal fd00::10]\nsubsystem = " + DISK1 +
                                            "\ntruncate = 1500\nnumrec = 4\n");
    }
    void login(state_iface *iface)
    {
        nvme_login_target(portal, &target.rec, iface);
        nvme_connect_threads_wait();
    }
    nvme_scratch s;
    std::string log = s.dir / "calls.jsonl";
    sim_env sim {s, s.dir / "nvme.conf", log};
    iface_rec eth2 {"eth2", "192.0.2.1", HOST_NQN};
    iface_rec eth3 {"eth3", "192.0.2.2", HOST_NQN};
    target_rec target {"nqn.target", 0};
    nvme_interface *portal = target.portal(HERE);
};

TEST_F(Sim, LoginConnectsTheSubsystemsAtThePortal)
{
    login(&eth2.rec);
    auto calls = sim_calls(log);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (argv_t {"discover", "-w", "192.0.2.1", "-t", "rdma", "-a", HERE, "-s", "4420", "-q", HOST_NQN,
                                 "-I", HOST_ID, "-r", s.disc + "/tarn.discover"}));
    EXPECT_EQ(calls[1], (argv_t {"connect", "-n", DISK1, "-w", "192.0.2.1", "-t", "rdma", "-a", HERE, "-s", "4420",
                                 "-q", HOST_NQN, "-I", HOST_ID, "-i", "8", "-c", "15", "-l", "30"}));
    EXPECT_EQ(calls[2][2], DISK2);
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {std::string(DISK1) + " 192.0.2.7 192.0.2.1",
                                                             std::string(DISK2) + " 192.0.2.7 192.0.2.1"}));
    EXPECT_EQ(read_file(s.ctl + "/nvme0/hostnqn"), std::string(HOST_NQN) + "\n");

    // The same binding again connects nothing twice.
    login(&eth2.rec);
    EXPECT_EQ(count_verb(sim_calls(log), "connect"), 2u);
    EXPECT_EQ(ctrl_lines(s.ctl).size(), 2u);
}

TEST_F(Sim, LogoutTakesOnlyTheInterfacesControllers)
{
    login(&eth2.rec);
    login(&eth3.rec);
    ASSERT_EQ(ctrl_lines(s.ctl).size(), 4u);
    nvme_logout_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    EXPECT_EQ(count_verb(sim_calls(log), "disconnect"), 2u);
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {std::string(DISK1) + " 192.0.2.7 192.0.2.2",
                                                             std::string(DISK2) + " 192.0.2.7 192.0.2.2"}));
    // eth3 is still logged in to the portal: the records stay for it, and
    // go with its own logout.
    EXPECT_EQ(nvme_kept_count(portal, eth3.rec.ip), 2u);
    nvme_logout_target(portal, &target.rec, &eth3.rec);
    nvme_connect_threads_wait();
    EXPECT_TRUE(ctrl_lines(s.ctl).empty());
    EXPECT_EQ(nvme_kept_count(portal, eth3.rec.ip), 0u);
}

TEST_F(Sim, RescanAfterTheSubsystemSetChanged)
{
    login(&eth2.rec);
    configure(std::string("subsystem = ") + DISK1 + "\nsubsystem = " + DISK3 + "\n");
    size_t before = sim_calls(log).size();
    EXPECT_EQ(rescan_nvme_discover_targetspecific_subsystems(portal, &eth2.rec), 0);
    nvme_connect_threads_wait();
    auto calls = sim_calls(log);
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][0], "discover");
    EXPECT_EQ(calls[1], (argv_t {"disconnect", "-d", "nvme1"}));
    EXPECT_EQ(calls[2][0], "connect");
    EXPECT_EQ(calls[2][2], DISK3);
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {std::string(DISK1) + " 192.0.2.7 192.0.2.1",
                                                             std::string(DISK3) + " 192.0.2.7 192.0.2.1"}));
    EXPECT_EQ(nvme_kept_count(portal, eth2.rec.ip), 2u);
}

TEST_F(Sim, SessionPollConnectsLostControllersAgain)
{
    login(&eth2.rec);
    eth2.rec.si_state.portals[0] = portal;
    eth2.rec.si_state.targets[0] = &target.rec;
    eth2.rec.targets_count = 1;
    // Nothing missing: the poll runs no tool at all.
    size_t before = sim_calls(log).size();
    state_handle_nvme_session(&eth2.rec, nullptr);
    nvme_connect_threads_wait();
    EXPECT_EQ(sim_calls(log).size(), before);

    // The kernel dropped a controller: the next poll connects it again,
    // once, and the one after that finds nothing to do.
    ASSERT_EQ(nvme_subsystem_disconnect_by_device_id(1), 0);
    for (int poll = 0; poll < 2; ++poll) {
        state_handle_nvme_session(&eth2.rec, nullptr);
        nvme_connect_threads_wait();
    }
    auto calls = sim_calls(log);
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls.back()[0], "connect");
    EXPECT_EQ(calls.back()[2], DISK2);
    EXPECT_EQ(ctrl_lines(s.ctl).size(), 2u);

    // An interface being deactivated is left alone.
    ASSERT_EQ(nvme_subsystem_disconnect_by_device_id(0), 0);
    eth2.rec.deactivating = 1;
    state_handle_nvme_session(&eth2.rec, nullptr);
    nvme_connect_threads_wait();
    EXPECT_EQ(sim_calls(log).size(), before + 3);
}

TEST_F(Sim, APageThatLiesAboutItsLengthConnectsNothing)
{
    snprintf(portal->traddr, sizeof portal->traddr, "fd00::10");
    login(&eth2.rec);
    EXPECT_EQ(count_verb(sim_calls(log), "connect"), 0u);
    EXPECT_EQ(nvme_kept_count(portal, eth2.rec.ip), 0u);
}

}  // namespace

// Two bindings at one portal address, and the logout of one of them. The
// discovery controller at an address offers every subsystem there, so two
// targets (or two ports of one) at one address keep the same subsystems,
// unless the set changed between their discoveries. A logout disconnects
// only what no binding still logged in from that interface keeps, and the
// session poll afterwards finds nothing missing.
TEST(SharedAddress, LogoutSparesWhatAnotherBindingKeeps)
{
    using nqns = std::vector<std::string>;
    const std::string d1 = DISK1, d2 = DISK2, d3 = DISK3;
    struct shared_case {
        const char *name;
        std::optional<nqns> first_page, second_page;  // none: that discovery fails
        bool same_target;    // the second binding is another port of the first target
        bool second_on_eth3;
        bool withdraw_first;
        nqns disconnected;
        nqns left_from_eth2;
    };
    const shared_case cases[] = {
        {"two targets, one page", nqns {d1, d2}, nqns {d1, d2}, false, false, true, {}, {d1, d2}},
        {"two ports of one target", nqns {d1, d2}, nqns {d1, d2}, true, false, true, {}, {d1, d2}},
        {"the withdrawn one kept more", nqns {d1}, nqns {d1, d2}, false, false, false, {d2}, {d1}},
        {"the withdrawn one kept less", nqns {d1}, nqns {d1, d2}, false, false, true, {}, {d1, d2}},
        {"the other binding is on another interface", nqns {d1, d2}, nqns {d1, d2}, false, true, true, {d1, d2}, {}},
        // Kept nothing: it stands for every subsystem at the address, a
        // leftover controller (d3) included, but not for the other's.
        {"the withdrawn one's discovery failed", std::nullopt, nqns {d1}, false, false, true, {d3}, {d1}},
        // Nothing known on either side: what is there may be the other's.
        {"both discoveries failed", std::nullopt, std::nullopt, false, false, true, {}, {d3}},
    };
    for (const shared_case &c : cases) {
        SCOPED_TRACE(c.name);
        nvme_scratch s;
        const std::string conf = s.dir / "nvme.conf", log = s.dir / "calls.jsonl";
        sim_env sim {s, conf, log};
        auto offer = [&](const std::optional<nqns> &page) {
            // Two ports of one target: its discovery controller answers on both.
            std::string text = std::string("[portal ") + HERE + "]\nport = 4420 4421\n";
            for (const auto &n : page.value_or(nqns {}))
                text += "subsystem = " + n + "\n";
            write_file(conf, text + (page ? "" : "discover_status = 1\n"));
        };
        iface_rec eth2 {"eth2", "192.0.2.1", HOST_NQN};
        iface_rec eth3 {"eth3", "192.0.2.2", HOST_NQN};
        eth2.rec.next = &eth3.rec;
        target_rec first {"nqn.first"}, second {"nqn.second"};
        nvme_interface *p1 = first.portal(HERE);
        target_rec &t2 = c.same_target ? first : second;
        nvme_interface *p2 = t2.portal(HERE, c.same_target ? 4421 : 4420);
        iface_rec &other = c.second_on_eth3 ? eth3 : eth2;

        offer(c.first_page);
        nvme_login_target(p1, &first.rec, &eth2.rec);
        nvme_connect_threads_wait();
        offer(c.second_page);
        nvme_login_target(p2, &t2.rec, &other.rec);
        nvme_connect_threads_wait();
        if (!c.first_page)
            add_ctrl(s.ctl, 9, d3, HERE, "192.0.2.1");
        std::map<std::string, std::string> nqn_of;  // "nvmeN" -> subsystem
        for (const nvme_ctrl &ctrl : nvme_list_ctrls())
            nqn_of["nvme" + std::to_string(ctrl.num)] = ctrl.subnqn;

        const size_t before = sim_calls(log).size();
        if (c.withdraw_first)
            nvme_logout_target(p1, &first.rec, &eth2.rec);
        else
            nvme_logout_target(p2, &t2.rec, &other.rec);
        nvme_connect_threads_wait();
        auto calls = sim_calls(log);
        nqns gone;
        for (size_t i = before; i < calls.size(); ++i) {
            ASSERT_EQ(calls[i][0], "disconnect");
            gone.push_back(nqn_of[calls[i][2]]);
        }
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(gone, c.disconnected);
        nqns left;
        for (const nvme_ctrl &ctrl : nvme_list_ctrls())
            if (ctrl.host_traddr == "192.0.2.1")
                left.push_back(ctrl.subnqn);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left_from_eth2);

        // The binding that stays, as the interface's table holds it: the
        // poll finds all it keeps connected and runs no tool, but for a
        // discovery that failed, which it runs again.
        iface_rec &keeper = c.withdraw_first ? other : eth2;
        keeper.rec.si_state.portals[0] = c.withdraw_first ? p2 : p1;
        keeper.rec.si_state.targets[0] = c.withdraw_first ? &t2.rec : &first.rec;
        keeper.rec.targets_count = 1;
        state_handle_nvme_session(&eth2.rec, nullptr);
        nvme_connect_threads_wait();
        const bool keeper_failed = c.withdraw_first ? !c.second_page : !c.first_page;
        auto after = sim_calls(log);
        EXPECT_EQ(after.size(), calls.size() + (keeper_failed ? 1 : 0)) << "a controller was taken for lost";
        if (keeper_failed && !after.empty()) {
            EXPECT_EQ(after.back()[0], "discover");
        }
    }
}
