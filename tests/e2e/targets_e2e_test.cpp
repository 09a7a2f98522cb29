// Targets end to end: the lab's server zones NVMe targets to the host, the
// daemon connects their subsystems through the stand-in tool, and follows
// the server's changes, the keep-alive trouble, an administrator's rescan
// and the shutdown. The verdicts come from the controller tree and the
// tool's log of argument vectors, and from kiv-sim's log of the wire.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"
#include "tests/tools/tool_test_util.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::kivadm;
using sandbox::opt;
using sandbox::Lab;
using tooltest::json_get;
using lines = std::vector<std::string>;

namespace {

constexpr char DISK1[] = "nqn.2014-08.org.example:disk1";
constexpr char DISK1B[] = "nqn.2014-08.org.example:disk1b";
constexpr char DISK1C[] = "nqn.2014-08.org.example:disk1c";
constexpr char DISK2[] = "nqn.2014-08.org.example:disk2";
constexpr char HOST[] = "192.168.60.2";

// Two targets, one portal each; the first portal offers two subsystems,
// which share its 32 IO queues.
const std::string SIM_CONFIG = sandbox::LAB_SERVER + std::string(R"([target disk1]
nqn = nqn.2014-08.org.example:disk1
group = 1
portal = 192.168.60.11:4420
io_queue_size = 32
[target disk2]
nqn = nqn.2014-08.org.example:disk2
group = 1
portal = 192.168.60.12:4420
)");

std::string nvme_config(const char *second_on_11)
{
    return std::string("[portal 192.168.60.11]\nsubsystem = ") + DISK1 + "\nsubsystem = " +
           second_on_11 + "\n[portal 192.168.60.12]\nsubsystem = " + DISK2 + "\n";
}

class TargetsE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        sandbox::LabOptions o;
        o.sim_config = SIM_CONFIG;
        o.nvme_config = nvme_config(DISK1B);
        ASSERT_TRUE(lab_.start(o)) << lab_.error();
    }
    void TearDown() override
    {
        if (sandbox::active())
            unlink(orla_paths::CONFIG_FILE);
    }

    // The tool's runs since the last call, as argument vectors.
    std::vector<lines> runs()
    {
        const lines all = lab_.nvme_log();
        std::vector<lines> out;
        for (size_t i = seen_; i < all.size(); ++i)
            out.push_back(tooltest::json_strings(all[i], "argv"));
        seen_ = all.size();
        return out;
    }
    static size_t count(const std::vector<lines> &rs, const std::string &verb)
    {
        return static_cast<size_t>(std::count_if(
            rs.begin(), rs.end(), [&](const lines &a) { return !a.empty() && a[0] == verb; }));
    }
    size_t pdus(const std::string &kind) const { return lab_.pdus(kind).size(); }

    bool controllers_become(const lines &want, Daemon &d)
    {
        lines last;
        bool ok = sandbox::wait_until([&] { return (last = Lab::controllers()) == want; }, 20s);
        EXPECT_TRUE(ok) << testing::PrintToString(last) << "\n" << d.err();
        return ok;
    }

    const lines all_three {std::string(DISK1) + " 192.168.60.11 " + HOST,
                           std::string(DISK1B) + " 192.168.60.11 " + HOST,
                           std::string(DISK2) + " 192.168.60.12 " + HOST};
    const lines disk1_portal {std::string(DISK1) + " 192.168.60.11 " + HOST,
                              std::string(DISK1B) + " 192.168.60.11 " + HOST};
    Lab lab_;
    size_t seen_ = 0;
};

TEST_F(TargetsE2E, ServerChangesRescanAndShutdown)
{
    // Where root once emptied the discovery file: a link planted there must
    // never lead the daemon to a file of the planter's choice.
    ASSERT_TRUE(sandbox::write_file("/tmp/victim", "precious\n"));
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/tarn.discover"), 0);

    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    ASSERT_TRUE(controllers_become(all_three, d));

    // Every subsystem at each portal, from the interface's address with
    // its port NQN; the 32 queues of disk1's portal shared by two.
    std::vector<lines> first = runs();
    EXPECT_EQ(count(first, "discover"), 2u);
    ASSERT_EQ(count(first, "connect"), 3u);
    const std::string report = kivadm("query");
    for (const lines &a : first) {
        if (a[0] != "connect")
            continue;
        SCOPED_TRACE(testing::PrintToString(a));
        EXPECT_EQ(opt(a, "-w"), HOST);
        EXPECT_EQ(opt(a, "-t"), "rdma");
        EXPECT_NE(report.find("NQN ( IP ): " + opt(a, "-q") + " ( 192.168.60.2 )"), std::string::npos)
            << report;
        EXPECT_EQ(opt(a, "-i"), opt(a, "-a") == "192.168.60.11" ? "16" : "8");
        EXPECT_EQ(opt(a, "-c"), "15");
        EXPECT_EQ(opt(a, "-l"), "30");
    }
    EXPECT_NE(report.find("\tTargets:\n\t\t" + std::string(DISK1) + "\n\t\t" + DISK2 + "\n"),
              std::string::npos)
        << report;

    // The server is busy when asked after a removal: the list is unknown,
    // and nothing is disconnected.
    size_t queries = pdus("query_targets");
    EXPECT_EQ(lab_.ctl("set primary query_status 9"), "ok\n");
    EXPECT_EQ(lab_.ctl("scn primary 0x10"), "ok sent 1\n");
    EXPECT_TRUE(sandbox::wait_until([&] { return pdus("query_targets") == queries + 1; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(runs(), "disconnect"), 0u);
    EXPECT_EQ(Lab::controllers(), all_three);

    // The server withdraws disk2: its controller goes, disk1's stay.
    EXPECT_EQ(lab_.ctl("set primary query_status 0"), "ok\n");
    EXPECT_EQ(lab_.ctl("untarget disk2"), "ok\n");
    EXPECT_EQ(lab_.ctl("scn primary 0x10"), "ok sent 1\n");
    ASSERT_TRUE(controllers_become(disk1_portal, d));
    std::vector<lines> withdraw = runs();
    EXPECT_EQ(count(withdraw, "disconnect"), 1u);
    EXPECT_EQ(count(withdraw, "connect"), 0u);

    // The portal's subsystem set changed; the administrator rescans it:
    // one disconnect, one connect.
    ASSERT_TRUE(sandbox::write_file(std::string(Lab::DIR) + "/nvme.conf", nvme_config(DISK1C)));
    kivadm("rescan rdma0 192.168.60.11");
    ASSERT_TRUE(controllers_become(lines {std::string(DISK1) + " 192.168.60.11 " + HOST,
                                          std::string(DISK1C) + " 192.168.60.11 " + HOST},
                                   d));
    std::vector<lines> rescan = runs();
    EXPECT_EQ(count(rescan, "discover"), 1u);
    EXPECT_EQ(count(rescan, "disconnect"), 1u);
    ASSERT_EQ(count(rescan, "connect"), 1u);

    // Shutdown leaves no controller behind.
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    EXPECT_EQ(Lab::controllers(), lines {});
    EXPECT_EQ(count(runs(), "disconnect"), 2u);

    // The link was never followed, and never replaced by a file of root's.
    EXPECT_EQ(sandbox::read_file("/tmp/victim"), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat("/tmp/tarn.discover", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(TargetsE2E, MissedEsiKeepsStorageUntilTheVerificationFails)
{
    // The shortest watchdog the settings allow: 2 x 5 s.
    ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE, "esi_interval=5\nesi_timeout_counter=2\n"));
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    ASSERT_TRUE(controllers_become(all_three, d));
    std::vector<lines> first = runs();
    ASSERT_EQ(count(first, "connect"), 3u);
    EXPECT_EQ(opt(first.back(), "-c"), "5");
    EXPECT_EQ(opt(first.back(), "-l"), "10");

    // ESIs stop; the host verifies its registration and the server says
    // it stands: no controller is lost.
    EXPECT_EQ(lab_.ctl("esi primary pause"), "ok\n");
    EXPECT_TRUE(sandbox::wait_until([&] { return pdus("query_verify") == 1; }, 30s)) << d.err();
    EXPECT_EQ(lab_.ctl("esi primary resume"), "ok\n");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(runs(), "disconnect"), 0u);
    EXPECT_EQ(Lab::controllers(), all_three);

    // Again, and this time the verification fails: the registration is
    // gone, and the storage with it.
    const size_t deregs = pdus("dereg");
    EXPECT_EQ(lab_.ctl("set primary verify_status 3"), "ok\n");
    EXPECT_EQ(lab_.ctl("esi primary pause"), "ok\n");
    EXPECT_TRUE(sandbox::wait_until([&] { return pdus("query_verify") == 2; }, 30s)) << d.err();
    EXPECT_TRUE(sandbox::wait_until([&] { return pdus("dereg") > deregs; }, 10s)) << d.err();
    std::vector<lines> after;
    EXPECT_TRUE(sandbox::wait_until(
        [&] {
            for (auto &r : runs())
                after.push_back(r);
            return count(after, "disconnect") >= 3;
        },
        10s))
        << d.err();
    EXPECT_EQ(count(after, "disconnect"), 3u);

    EXPECT_EQ(lab_.ctl("esi primary resume"), "ok\n");
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    EXPECT_EQ(Lab::controllers(), lines {});
}

TEST_F(TargetsE2E, ATargetSharingAnAddressComesAndGoesWithoutTouchingTheOther)
{
    // disk1's portal offers disk1 and disk1b; a second target at the same
    // address finds both already connected when it comes, and when it goes
    // they stay: disk1's binding still keeps them.
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    ASSERT_TRUE(controllers_become(all_three, d));
    runs();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(lab_.ctl("target extra nqn=" + std::string(DISK1B) + " group=1 portal=192.168.60.11:4420")
                      .rfind("ok added", 0),
                  0u);
        EXPECT_EQ(lab_.ctl("scn primary 0x08"), "ok sent 1\n");
        ASSERT_TRUE(sandbox::wait_until([&] { return kivadm("query").find(DISK1B) != std::string::npos; }, 10s))
            << d.err();
        EXPECT_EQ(lab_.ctl("untarget extra"), "ok\n");
        EXPECT_EQ(lab_.ctl("scn primary 0x10"), "ok sent 1\n");
        ASSERT_TRUE(sandbox::wait_until([&] { return kivadm("query").find(DISK1B) == std::string::npos; }, 10s))
            << d.err();
    }
    std::this_thread::sleep_for(1s);
    std::vector<lines> churn = runs();
    EXPECT_EQ(count(churn, "disconnect"), 0u);
    EXPECT_EQ(count(churn, "connect"), 0u);
    EXPECT_EQ(Lab::controllers(), all_three);
    EXPECT_EQ(d.err().find("connecting again"), std::string::npos) << d.err();
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    EXPECT_EQ(Lab::controllers(), lines {});
}

TEST_F(TargetsE2E, AHungDisconnectNeverHoldsTheAdministrator)
{
    ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE, "nvme_tool_timeout=4\n"));
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    ASSERT_TRUE(controllers_become(all_three, d));
    runs();

    // From now on every disconnect hangs; everything else still works.
    const std::string tool = orla_paths::NVME_TOOL;
    const std::string real = sandbox::bin_dir() + "/kiv-nvme-sim";
    unlink(tool.c_str());
    ASSERT_TRUE(sandbox::write_file(tool, "#!/bin/sh\n[ \"$1\" = disconnect ] && exec sleep 600\nexec " + real +
                                              " \"$@\"\n"));
    chmod(tool.c_str(), 0755);
    EXPECT_EQ(lab_.ctl("untarget disk2"), "ok\n");
    EXPECT_EQ(lab_.ctl("scn primary 0x10"), "ok sent 1\n");
    ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("sleep").empty(); }, 10s)) << d.err();

    // The administrator is answered while the disconnect hangs (the
    // figures are bench/query_latency_bench's).
    for (int i = 0; i < 3; ++i) {
        const std::string report = kivadm("query");
        EXPECT_NE(report.find("DT_RECEIVED"), std::string::npos) << report;
        EXPECT_FALSE(sandbox::pids_named("sleep").empty()) << "answered only once the tool was gone";
    }
    EXPECT_TRUE(d.wait_err("disconnect did not end within 4000 ms", 15s)) << d.err();
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("sleep").empty(); }, 5s));

    unlink(tool.c_str());
    ASSERT_EQ(symlink(real.c_str(), tool.c_str()), 0);
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    // disk1's portal was still bound: shutdown took its controllers; and
    // disk2's, whose disconnect had hung, went in the shutdown's sweep.
    EXPECT_EQ(Lab::controllers(), lines {});
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
