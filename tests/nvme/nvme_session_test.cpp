// Connect, disconnect and rescan through a stand-in runner that records
// the exact argument vectors and keeps a controller tree of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/nvme/nvme_test_util.h"

using namespace nvmetest;
using argv_t = std::vector<std::string>;

namespace {

const char HERE[] = "192.0.2.7";
const char HOST_NQN[] = "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01";
// The port's own host ID: the name-based UUID of its NQN.
const char HOST_ID[] = "06367f99-3cd0-5c11-9ff3-bca7ca7c16a7";

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_conf.esi_interval = 15;
        state_conf.esi_timeout_counter = 2;
    }
    void TearDown() override { state_conf = state_config(); }
    // Every value the real tool would otherwise take from the host (its
    // shared host ID, port 4420) is given; no option it refuses (-m).
    argv_t discover_argv(const char *host = "192.0.2.1", const char *addr = HERE, const char *port = "4420")
    {
        return {"discover", "-w", host, "-t", "rdma", "-a", addr, "-s", port, "-q", HOST_NQN, "-I", HOST_ID,
                "-r", s.disc + "/tarn.discover"};
    }
    static argv_t connect_argv(const std::string &nqn, const char *queues, const char *c = "15", const char *l = "30",
                               const char *host = "192.0.2.1", const char *port = "4420")
    {
        return {"connect", "-n", nqn, "-w", host, "-t", "rdma", "-a", HERE, "-s", port, "-q", HOST_NQN,
                "-I", HOST_ID, "-i", queues, "-c", c, "-l", l};
    }
    nvme_scratch s;
    iface_rec eth2 {"eth2", "192.0.2.1", HOST_NQN};
    iface_rec eth3 {"eth3", "192.0.2.2", HOST_NQN};
    target_rec target {"nqn.target", 32};
    nvme_interface *portal = target.portal(HERE);
};

TEST_F(Session, LoginDiscoversThenConnectsEachSubsystemOnce)
{
    state_conf.esi_interval = 10;
    state_conf.esi_timeout_counter = 3;
    s.tool.page = make_page({{"nqn.a", HERE}, {"nqn.far", "192.0.2.99"}, {"nqn.b", HERE}, {"nqn.c", HERE}});
    EXPECT_EQ(nvme_login_target(portal, &target.rec, &eth2.rec), 0);
    nvme_connect_threads_wait();
    // 32 IO queues shared by 3 subsystems: 11 each; -c and -l from the ESI
    // settings (10 s, 10 x 3 s).
    EXPECT_EQ(s.tool.take(), (std::vector<argv_t> {discover_argv(), connect_argv("nqn.a", "11", "10", "30"),
                                                    connect_argv("nqn.b", "11", "10", "30"),
                                                    connect_argv("nqn.c", "11", "10", "30")}));
    EXPECT_EQ(portal->connect_in_progress, 0u);
    EXPECT_FALSE(std::filesystem::exists(s.disc + "/tarn.discover")) << "the page is removed after reading";

    // Bound again (a restarted agent, a repeated list): what sysfs already
    // shows from this interface to this portal is not connected again.
    EXPECT_EQ(nvme_login_target(portal, &target.rec, &eth2.rec), 0);
    nvme_connect_threads_wait();
    EXPECT_EQ(s.tool.of("connect").size(), 0u);
    EXPECT_EQ(ctrl_lines(s.ctl).size(), 3u);
}

TEST(IoQueues, ShareOfTheTargetsQueues)
{
    struct {
        unsigned size;
        unsigned long count;
        unsigned queues;
    } cases[] = {{0, 3, 8}, {0, 0, 8}, {16, 4, 4}, {32, 3, 11}, {5, 2, 3}, {7, 2, 4}, {1, 4, 1}, {3, 8, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(nvme_io_queues(c.size, c.count), c.queues) << c.size << "/" << c.count;
}

TEST_F(Session, LoginWithoutRecordsForThePortal)
{
    s.tool.page = make_page({{"nqn.far", "192.0.2.99"}});
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    EXPECT_EQ(s.tool.take(), std::vector<argv_t> {discover_argv()});
    EXPECT_EQ(portal->connect_in_progress, 0u) << "a later login must still run";

    // A login while the portal's discovery runs starts nothing.
    portal->connect_in_progress = 1;
    EXPECT_EQ(nvme_login_target(portal, &target.rec, &eth2.rec), 0);
    EXPECT_TRUE(s.tool.take().empty());
    portal->connect_in_progress = 0;

    // No page at all (the tool failed): nothing is connected.
    s.tool.page.clear();
    EXPECT_EQ(tarn_connect_nvme_port(portal, &eth2.rec, 0), 0);
    nvme_connect_threads_wait();
    EXPECT_EQ(s.tool.take(), std::vector<argv_t> {discover_argv()});
    EXPECT_EQ(portal->connect_in_progress, 0u);
}

TEST_F(Session, HostileTextsAreRefusedAndRunNothing)
{
    std::string long_nqn = "nqn." + std::string(252, 'x');  // fills the 256-byte field, no terminator
    for (const std::string &nqn : {std::string("nqn.$(touch /tmp/pwned)"), std::string("nqn.a;reboot"),
                                   std::string("nqn.a\nb"), std::string("-n"), std::string("nqn.a b"), long_nqn,
                                   std::string(300, 'q')}) {
        SCOPED_TRACE(nqn);
        s.tool.page = make_page({{nqn, HERE}});
        nvme_login_target(portal, &target.rec, &eth2.rec);
        nvme_connect_threads_wait();
        EXPECT_EQ(s.tool.take(), std::vector<argv_t> {discover_argv()}) << "discovery only, no connect";
    }
    // An address from the server that is no address: not even a discovery.
    for (const char *addr : {"192.0.2.7;reboot", "$(id)", "-w", "", "192.0.2.7 192.0.2.8", "fe80::1%eth0;x"}) {
        SCOPED_TRACE(addr);
        snprintf(portal->traddr, sizeof portal->traddr, "%s", addr);
        EXPECT_EQ(nvme_login_target(portal, &target.rec, &eth2.rec), 0);
        nvme_disconnect_perport_subsystems(portal, &eth2.rec);
        rescan_nvme_discover_targetspecific_subsystems(portal, &eth2.rec);
        nvme_connect_threads_wait();
        EXPECT_TRUE(s.tool.take().empty());
    }
    // Nor a host NQN that is not one.
    snprintf(portal->traddr, sizeof portal->traddr, "%s", HERE);
    snprintf(eth2.rec.port_nqn, sizeof eth2.rec.port_nqn, "nqn.x`id`");
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    EXPECT_TRUE(s.tool.take().empty());
}

TEST(Plausible, NqnAndAddressTexts)
{
    for (const char *ok : {"nqn.2014-08.org.nvmexpress:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                           "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01", "nqn.1988-11.com.example:sub_1.x"})
        EXPECT_EQ(nvme_nqn_plausible(ok), 1) << ok;
    for (const char *bad : {"", "nqn.", "iqn.2001-04.com.example:x", "nqn.a b", "nqn.a|b", "nqn.a'b", "nqn.a\tb",
                            "nqn.\xc3\xa9"})
        EXPECT_EQ(nvme_nqn_plausible(bad), 0) << bad;
    EXPECT_EQ(nvme_nqn_plausible(("nqn." + std::string(219, 'a')).c_str()), 1);
    EXPECT_EQ(nvme_nqn_plausible(("nqn." + std::string(220, 'a')).c_str()), 0);
    for (const char *ok : {"192.0.2.7", "fd00::10", "::ffff:192.0.2.7"})
        EXPECT_EQ(nvme_addr_plausible(ok), 1) << ok;
    for (const char *bad : {"", "192.0.2", "192.0.2.7;", "fd00::10 ", "localhost", "192.0.2.256"})
        EXPECT_EQ(nvme_addr_plausible(bad), 0) << bad;
}

TEST_F(Session, LogoutDisconnectsEveryControllerFromTheInterfaceToThePortal)
{
    add_ctrl(s.ctl, 0, "nqn.a", "192.0.2.99", "192.0.2.1");  // another portal
    add_ctrl(s.ctl, 3, "nqn.a", HERE, "192.0.2.1");
    add_ctrl(s.ctl, 7, "nqn.b", HERE, "192.0.2.2");          // another interface
    add_ctrl(s.ctl, 129, "nqn.b", HERE, "192.0.2.1");        // past nvme128
    add_ctrl(s.ctl, 1000, "nqn.c", HERE, "192.0.2.1");
    mkdir((s.ctl + "/nvme-fabrics").c_str(), 0755);            // not a controller
    // No kept records at all (another interface's logout freed them):
    // the controllers still go.
    ASSERT_EQ(nvme_kept_count(portal, eth2.rec.ip), 0u);
    EXPECT_EQ(nvme_logout_target(portal, &target.rec, &eth2.rec), 0);
    nvme_connect_threads_wait();
    EXPECT_EQ(s.tool.take(), (std::vector<argv_t> {{"disconnect", "-d", "nvme3"},
                                                    {"disconnect", "-d", "nvme129"},
                                                    {"disconnect", "-d", "nvme1000"}}));
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {"nqn.a 192.0.2.99 192.0.2.1", "nqn.b 192.0.2.7 192.0.2.2"}));
}

TEST_F(Session, AReusedControllerNumberIsNeverDisconnected)
{
    s.tool.page = make_page({{"nqn.a", HERE}, {"nqn.b", HERE}});
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    ASSERT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {"nqn.a 192.0.2.7 192.0.2.1", "nqn.b 192.0.2.7 192.0.2.1"}));
    s.tool.take();
    // While the logout disconnects nvme0, someone else removes nvme1 and
    // the kernel gives its number to a new controller of another subsystem
    // at the same address: the logout's listing is out of date.
    s.tool.after_disconnect = [&] {
        s.tool.after_disconnect = nullptr;
        std::filesystem::remove_all(s.ctl + "/nvme1");
        add_ctrl(s.ctl, 1, "nqn.other", HERE, "192.0.2.1");
    };
    nvme_logout_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    EXPECT_EQ(s.tool.take(), (std::vector<argv_t> {{"disconnect", "-d", "nvme0"}}));
    EXPECT_EQ(ctrl_lines(s.ctl), std::vector<std::string> {"nqn.other 192.0.2.7 192.0.2.1"});
}

TEST_F(Session, QueuedWorkRunsInTheOrderItWasGiven)
{
    s.tool.page = make_page({{"nqn.a", HERE}, {"nqn.b", HERE}});
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_login_target(portal, &target.rec, &eth3.rec);
    nvme_connect_threads_wait();
    s.tool.take();

    // The worker is busy with a slow discovery of another portal when
    // eth2 logs out of this one and logs in again behind it: the connects
    // come after the disconnects.
    target_rec other {"nqn.other"};
    nvme_interface *slow = other.portal("192.0.2.8");
    s.tool.delay_us = 200000;
    nvme_login_target(slow, &other.rec, &eth2.rec);
    nvme_logout_target(portal, &target.rec, &eth2.rec);
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    std::vector<std::string> verbs;
    for (const auto &c : s.tool.take())
        verbs.push_back(c[0] + (c[0] == "connect" ? " " + c[2] : ""));
    EXPECT_EQ(verbs, (std::vector<std::string> {"discover", "disconnect", "disconnect", "discover", "connect nqn.a",
                                                "connect nqn.b"}));
    EXPECT_EQ(ctrl_lines(s.ctl).size(), 4u);

    // Unbound and bound again before the worker got to it (an interface
    // whose registration failed registers anew at once): the storage goes
    // with the old binding and comes back with the new one, in that order.
    s.tool.delay_us = 0;
    nvme_logout_target(portal, &target.rec, &eth3.rec);
    nvme_login_target(portal, &target.rec, &eth3.rec);
    nvme_connect_threads_wait();
    verbs.clear();
    for (const auto &c : s.tool.take())
        verbs.push_back(c[0]);
    EXPECT_EQ(verbs, (std::vector<std::string> {"disconnect", "disconnect", "discover", "connect", "connect"}));
    EXPECT_EQ(ctrl_lines(s.ctl).size(), 4u);
    nvme_logout_target(slow, &other.rec, &eth2.rec);
}

TEST_F(Session, LogoutFreesTheKeptRecords)
{
    s.tool.page = make_page({{"nqn.a", HERE}, {"nqn.b", HERE}});
    long before = global_con_count;
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    EXPECT_EQ(global_con_count, before + 2);
    nvme_logout_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    EXPECT_EQ(nvme_kept_count(portal, eth2.rec.ip), 0u);
    EXPECT_EQ(portal->logs, nullptr);
    EXPECT_EQ(global_con_count, before);
    EXPECT_TRUE(ctrl_lines(s.ctl).empty());
}

TEST_F(Session, RescanConnectsTheNewAndDisconnectsTheGone)
{
    s.tool.page = make_page({{"nqn.a", HERE}, {"nqn.b", HERE}});
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    add_ctrl(s.ctl, 5, "nqn.a", HERE, "192.0.2.2");  // the same subsystem from eth3 stays
    s.tool.take();

    s.tool.page = make_page({{"nqn.b", HERE}, {"nqn.c", HERE}});
    EXPECT_EQ(rescan_nvme_discover_targetspecific_subsystems(portal, &eth2.rec), 0);
    nvme_connect_threads_wait();
    auto calls = s.tool.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][0], "discover");
    EXPECT_EQ(calls[1], (argv_t {"disconnect", "-d", "nvme0"}));
    EXPECT_EQ(calls[2], connect_argv("nqn.c", "16"));
    EXPECT_EQ(nvme_kept_count(portal, eth2.rec.ip), 2u);
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {"nqn.c 192.0.2.7 192.0.2.1", "nqn.b 192.0.2.7 192.0.2.1",
                                                             "nqn.a 192.0.2.7 192.0.2.2"}));

    // A rescan whose discovery brings no page changes nothing: without it
    // every subsystem would look gone.
    std::filesystem::remove(s.disc + "/tarn.discover");
    s.tool.page.clear();
    EXPECT_EQ(rescan_nvme_discover_targetspecific_subsystems(portal, &eth2.rec), 0);
    nvme_connect_threads_wait();
    EXPECT_EQ(s.tool.take().size(), 1u) << "the discovery only";
    EXPECT_EQ(ctrl_lines(s.ctl).size(), 3u);
}

TEST_F(Session, DiscoveryFileLivesInAPrivateDirectoryAndNeverFollowsALink)
{
    s.tool.page = make_page({{"nqn.a", HERE}});
    std::string victim = s.dir / "victim";
    write_file(victim, "precious");
    // An existing directory open to others is closed; a link planted at
    // the file's name is removed, not followed.
    mkdir(s.disc.c_str(), 0777);
    chmod(s.disc.c_str(), 0777);
    ASSERT_EQ(symlink(victim.c_str(), (s.disc + "/tarn.discover").c_str()), 0);
    EXPECT_EQ(nvme_discover_targetspecific_subsystems(portal, &eth2.rec), 0);
    EXPECT_EQ(read_file(victim), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(s.disc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(portal->log_count, 1u);

    // A directory replaced by a link is refused: no discovery runs.
    std::filesystem::remove_all(s.disc);
    std::filesystem::create_directory(s.dir / "elsewhere");
    ASSERT_EQ(symlink((s.dir / "elsewhere").c_str(), s.disc.c_str()), 0);
    s.tool.take();
    EXPECT_EQ(nvme_discover_targetspecific_subsystems(portal, &eth2.rec), -1);
    EXPECT_TRUE(s.tool.take().empty());
}

TEST(Tool, AHungToolIsKilledAtItsTimeOut)
{
    scratch_dir dir;
    std::string hang = dir / "hang";
    write_file(hang, "#!/bin/sh\nsleep 30 &\nexec sleep 30\n");
    chmod(hang.c_str(), 0755);
    const char *argv[] = {hang.c_str(), "discover", nullptr};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nvme_run_tool(argv, 300), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    const char *ok[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(nvme_run_tool(ok, 10000), 3);
    const char *missing[] = {"/nonexistent/nvme", "list-subsys", nullptr};
    EXPECT_EQ(nvme_run_tool(missing, 10000), -1);
}

TEST_F(Session, AHungDiscoveryNeverHoldsTheCaller)
{
    std::string hang = s.dir / "hang";
    write_file(hang, "#!/bin/sh\nexec sleep 30\n");
    chmod(hang.c_str(), 0755);
    nvme_cfg.tool = hang.c_str();
    nvme_cfg.run = nvme_run_tool;
    nvme_cfg.timeout_ms = 2000;
    // The login and the rescan return while the tool still hangs: the loop
    // goes on answering. The calls end at the time-out, having changed
    // nothing.
    EXPECT_EQ(nvme_login_target(portal, &target.rec, &eth2.rec), 0);
    EXPECT_EQ(rescan_nvme_discover_targetspecific_subsystems(portal, &eth2.rec), 0);
    EXPECT_EQ(nvme_connect_pending(portal, eth2.rec.ip), 1);
    EXPECT_EQ(portal->connect_in_progress, 0u);
    nvme_connect_threads_wait();
    EXPECT_EQ(nvme_connect_pending(portal, eth2.rec.ip), 0);
    EXPECT_EQ(nvme_kept_count(portal, eth2.rec.ip), 0u);
    EXPECT_TRUE(ctrl_lines(s.ctl).empty());
}

TEST_F(Session, StopDropsTheJobsNotYetCarriedOut)
{
    s.tool.page = make_page({{"nqn.a", HERE}, {"nqn.b", HERE}});
    s.tool.delay_us = 100000;
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_login_target(portal, &target.rec, &eth3.rec);
    rescan_nvme_discover_targetspecific_subsystems(portal, &eth2.rec);
    nvme_connect_threads_stop();
    // At most the discovery already under way ran.
    EXPECT_LE(s.tool.take().size(), 1u);
    EXPECT_TRUE(ctrl_lines(s.ctl).empty());
}

TEST(Ctrl, AddressLines)
{
    nvme_ctrl c;
    ASSERT_EQ(nvme_parse_ctrl_address("traddr=192.0.2.7,trsvcid=4420,host_traddr=192.0.2.1\n", &c), 0);
    EXPECT_EQ(c.traddr, "192.0.2.7");
    EXPECT_EQ(c.trsvcid, "4420");
    EXPECT_EQ(c.host_traddr, "192.0.2.1");
    nvme_ctrl d;
    ASSERT_EQ(nvme_parse_ctrl_address("traddr=fd00::10,trsvcid=4420,host_traddr=fd00::1,src_addr=fd00::1", &d), 0);
    EXPECT_EQ(d.host_traddr, "fd00::1");
    nvme_ctrl e;
    EXPECT_EQ(nvme_parse_ctrl_address("traddr=192.0.2.7,trsvcid=4420", &e), -1);
    EXPECT_EQ(nvme_same_addr("fd00:0:0::10", "fd00::10"), 1);
    EXPECT_EQ(nvme_same_addr("192.0.2.7", "192.0.2.70"), 0);
}

}  // namespace

namespace {

// The poll's view of one interface with one bound portal.
void bind_for_poll(iface_rec &i, nvme_interface *portal, target_rec &t)
{
    i.rec.state = STATE_DT_RECEIVED;
    i.rec.si_state.portals[0] = portal;
    i.rec.si_state.targets[0] = &t.rec;
    i.rec.targets_count = 1;
}

size_t verbs(const std::vector<argv_t> &calls, const char *verb)
{
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const argv_t &c) { return c[0] == verb; }));
}

// A discovery that failed, or found nothing (an array that has not yet
// allowed the port), is tried again by the poll: at the next poll, then
// at growing delays, until it finds the subsystems.
TEST_F(Session, AFailedOrEmptyDiscoveryIsTriedAgainByThePoll)
{
    bind_for_poll(eth2, portal, target);
    struct {
        const char *what;
        int status;
        std::string page;
    } failures[] = {{"the tool failed (its page is not taken)", 1, make_page({{"nqn.a", HERE}})},
                    {"no page at all", 0, ""},
                    {"a page without subsystems", 0, make_page({})}};
    for (const auto &f : failures) {
        SCOPED_TRACE(f.what);
        s.tool.discover_status = f.status;
        s.tool.page = f.page;
        nvme_login_target(portal, &target.rec, &eth2.rec);
        nvme_connect_threads_wait();
        EXPECT_EQ(verbs(s.tool.take(), "connect"), 0u);
        EXPECT_EQ(nvme_kept_count(portal, eth2.rec.ip), 0u);
        // The first retry is due at once; the next one only after a delay.
        state_handle_nvme_session(&eth2.rec, nullptr);
        nvme_connect_threads_wait();
        EXPECT_EQ(verbs(s.tool.take(), "discover"), 1u);
        state_handle_nvme_session(&eth2.rec, nullptr);
        nvme_connect_threads_wait();
        EXPECT_TRUE(s.tool.take().empty()) << "the delay grows";
        nvme_logout_target(portal, &target.rec, &eth2.rec);
        nvme_connect_threads_wait();
        s.tool.take();
    }
    // Found at the first retry: connected, and the poll then has nothing
    // to do.
    s.tool.discover_status = 0;
    s.tool.page.clear();
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    s.tool.page = make_page({{"nqn.a", HERE}, {"nqn.b", HERE}});
    for (int poll = 0; poll < 2; ++poll) {
        state_handle_nvme_session(&eth2.rec, nullptr);
        nvme_connect_threads_wait();
    }
    auto calls = s.tool.take();
    EXPECT_EQ(verbs(calls, "discover"), 2u);
    EXPECT_EQ(verbs(calls, "connect"), 2u);
    EXPECT_EQ(ctrl_lines(s.ctl).size(), 2u);
    nvme_logout_target(portal, &target.rec, &eth2.rec);
}

// Two ports bound to one portal get pages of their own (an array zoning
// per host NQN): each keeps its own, and a rescan through one leaves the
// other's alone.
TEST_F(Session, EachInterfaceKeepsItsOwnPage)
{
    s.tool.page_for["192.0.2.1"] = make_page({{"nqn.a", HERE}, {"nqn.b", HERE}});
    s.tool.page_for["192.0.2.2"] = make_page({{"nqn.c", HERE}});
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_login_target(portal, &target.rec, &eth3.rec);
    nvme_connect_threads_wait();
    EXPECT_EQ(nvme_kept_count(portal, eth2.rec.ip), 2u);
    EXPECT_EQ(nvme_kept_count(portal, eth3.rec.ip), 1u);
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {"nqn.a 192.0.2.7 192.0.2.1", "nqn.b 192.0.2.7 192.0.2.1",
                                                             "nqn.c 192.0.2.7 192.0.2.2"}));
    // eth2's array withdrew nqn.b: only eth2's controller of it goes.
    s.tool.page_for["192.0.2.1"] = make_page({{"nqn.a", HERE}});
    s.tool.take();
    rescan_nvme_discover_targetspecific_subsystems(portal, &eth2.rec);
    nvme_connect_threads_wait();
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {"nqn.a 192.0.2.7 192.0.2.1", "nqn.c 192.0.2.7 192.0.2.2"}));
    EXPECT_EQ(nvme_kept_count(portal, eth3.rec.ip), 1u);
    nvme_logout_target(portal, &target.rec, &eth2.rec);
    nvme_logout_target(portal, &target.rec, &eth3.rec);
    nvme_connect_threads_wait();
    EXPECT_TRUE(ctrl_lines(s.ctl).empty());
}

// The poll disconnects what the interface made (its port NQN, from its
// address, over RDMA) that no binding keeps, and nothing else: a failed
// disconnect is tried again this way.
TEST_F(Session, ThePollReapsOnlyWhatTheInterfaceMadeAndNothingKeeps)
{
    s.tool.page = make_page({{"nqn.a", HERE}});
    bind_for_poll(eth2, portal, target);
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    add_ctrl(s.ctl, 5, "nqn.gone", HERE, "192.0.2.1", "4420", "rdma", HOST_NQN);        // ours, kept by nobody
    add_ctrl(s.ctl, 6, "nqn.a", HERE, "192.0.2.1", "4421", "rdma", HOST_NQN);           // ours, another port
    add_ctrl(s.ctl, 7, "nqn.admin", HERE, "192.0.2.1", "4420", "rdma", "nqn.someone");  // not ours
    add_ctrl(s.ctl, 8, "nqn.tcp", HERE, "192.0.2.1", "4420", "tcp", HOST_NQN);          // not ours: TCP
    add_ctrl(s.ctl, 9, "nqn.other", HERE, "192.0.2.2", "4420", "rdma", HOST_NQN);       // another interface
    s.tool.take();
    // While a new target list is on its way the bindings are in flux:
    // nothing is taken for a leftover.
    eth2.rec.state = STATE_SCN_RECEIVED;
    state_handle_nvme_session(&eth2.rec, nullptr);
    nvme_connect_threads_wait();
    EXPECT_TRUE(s.tool.take().empty());
    eth2.rec.state = STATE_DT_RECEIVED;
    state_handle_nvme_session(&eth2.rec, nullptr);
    nvme_connect_threads_wait();
    EXPECT_EQ(s.tool.take(), (std::vector<argv_t> {{"disconnect", "-d", "nvme5"}, {"disconnect", "-d", "nvme6"}}));
    EXPECT_EQ(ctrl_lines(s.ctl), (std::vector<std::string> {"nqn.a 192.0.2.7 192.0.2.1", "nqn.admin 192.0.2.7 192.0.2.1",
                                                             "nqn.tcp 192.0.2.7 192.0.2.1",
                                                             "nqn.other 192.0.2.7 192.0.2.2"}));
    nvme_logout_target(portal, &target.rec, &eth2.rec);
}

// At shutdown a connect under way is given up at once, not waited for:
// the disconnects behind it run, and no call outlives the deadline.
TEST_F(Session, ShutdownGivesUpAHungConnectAndStillDisconnects)
{
    s.tool.page = make_page({{"nqn.a", HERE}});
    nvme_login_target(portal, &target.rec, &eth2.rec);
    nvme_connect_threads_wait();
    ASSERT_EQ(ctrl_lines(s.ctl).size(), 1u);
    // A second portal whose connect hangs in the real runner.
    std::string hang = s.dir / "hang";
    write_file(hang, "#!/bin/sh\nexec sleep 30\n");
    chmod(hang.c_str(), 0755);
    target_rec other {"nqn.other"};
    nvme_interface *stuck = other.portal("192.0.2.8");
    nvme_cfg.timeout_ms = 60000;
    nvme_cfg.run = [](const char *const *argv, int timeout_ms) -> int {
        if (std::string(argv[1]) == "discover")
            return fake_run(argv, timeout_ms);
        const char *hang_argv[] = {fake->hang.c_str(), nullptr};
        return std::string(argv[1]) == "connect" && std::string(argv[3]) == "nqn.slow"
                   ? nvme_run_tool(hang_argv, timeout_ms)
                   : fake_run(argv, timeout_ms);
    };
    s.tool.hang = hang;
    s.tool.page = make_page({{"nqn.slow", "192.0.2.8"}});
    nvme_login_target(stuck, &other.rec, &eth2.rec);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    nvme_shutdown_begin(5);
    nvme_logout_target(portal, &target.rec, &eth2.rec);
    nvme_logout_target(stuck, &other.rec, &eth2.rec);
    nvme_connect_threads_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(ctrl_lines(s.ctl).empty());
    nvme_shutdown_end();
}

// The tool gets standard input, output and error, and no other
// descriptor of the daemon (a pipe held by a stuck tool would hide the
// death of the process at its other end).
TEST(Tool, OnlyTheStandardDescriptorsReachTheTool)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // without close-on-exec, on purpose
    std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fds[0]) + " && test ! -e /proc/self/fd/" +
                        std::to_string(fds[1]);
    const char *argv[] = {"/bin/sh", "-c", probe.c_str(), nullptr};
    EXPECT_EQ(nvme_run_tool(argv, 10000), 0);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
