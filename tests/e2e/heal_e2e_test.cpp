// Storage that heals itself, end to end: whatever fails on the way, the
// controllers converge to what the fabric offers without an administrator,
// and the daemon leaves none behind. The stand-in tool's configuration is
// changed while the daemon runs (it reads it at every run); the verdicts
// come from its log of argument vectors and its controller tree.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"
#include "tests/tools/tool_test_util.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::kivadm;
using sandbox::Lab;
using tooltest::json_get;
using lines = std::vector<std::string>;

namespace {

constexpr char DISK1[] = "nqn.2014-08.org.example:disk1";
constexpr char HOST[] = "192.168.60.2";
const std::string NVME_CONF = std::string(Lab::DIR) + "/nvme.conf";
const std::string FULL = std::string("[portal 192.168.60.1]\nsubsystem = ") + DISK1 + "\n";

// The port NQN the daemon reports for `ifname`, or "".
std::string port_nqn_of(const std::string &ifname)
{
    std::string json = kivadm("query --json");
    size_t p = json.find("\"name\":\"" + ifname + "\"");
    if (p == std::string::npos || (p = json.find("\"port_nqn\":\"", p)) == std::string::npos)
        return "";
    p += 12;
    return json.substr(p, json.find('"', p) - p);
}

size_t runs_of(const Lab &lab, const std::string &verb, const char *status = nullptr)
{
    size_t n = 0;
    for (const auto &l : lab.nvme_log()) {
        lines argv = tooltest::json_strings(l, "argv");
        n += !argv.empty() && argv[0] == verb && (!status || json_get(l, "status") == status);
    }
    return n;
}

class HealE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        // A poll every second, so that "within two polls" is short.
        ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE, "session_poll_interval=1\nnvme_tool_timeout=4\n"));
    }
    void TearDown() override
    {
        if (sandbox::active())
            unlink(orla_paths::CONFIG_FILE);
    }
    bool start(Lab &lab, Daemon &d, const std::string &nvme_config, sandbox::LabOptions o = {})
    {
        o.nvme_config = nvme_config;
        if (!lab.start(o)) {
            ADD_FAILURE() << lab.error();
            return false;
        }
        if (!d.start_ready()) {
            ADD_FAILURE() << d.err();
            return false;
        }
        return true;
    }
};

// Discovery fails at bind time (the tool fails, the array has not yet
// allowed the port, the page comes cut short): the poll tries again and
// connects, with no administrator's rescan.
TEST_F(HealE2E, DiscoveryThatFailedAtBindIsTriedAgainUntilItConnects)
{
    const struct {
        const char *what;
        std::string conf;
        const char *first_status;  // of the first discovery
    } cases[] = {
        {"the tool fails", FULL + "discover_status = 1\n", "1"},
        {"a page with no subsystem", "[portal 192.168.60.1]\n", "0"},
        {"a page cut short is refused", FULL + "truncate = 1500\n", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Lab lab;
        Daemon d;
        ASSERT_TRUE(start(lab, d, c.conf));
        kivadm("enable rdma0");
        ASSERT_TRUE(sandbox::wait_until([&] { return runs_of(lab, "discover", c.first_status) >= 1; }, 20s))
            << d.err();
        // Nothing was connected from the failed or partial discovery.
        EXPECT_TRUE(Lab::controllers().empty());
        EXPECT_EQ(runs_of(lab, "connect"), 0u);
        // The array comes round: within two polls the subsystem is there.
        ASSERT_TRUE(sandbox::write_file(NVME_CONF, FULL));
        EXPECT_TRUE(sandbox::wait_until(
            [] { return Lab::controllers() == lines {std::string(DISK1) + " 192.168.60.1 " + HOST}; }, 4s))
            << d.err();
        EXPECT_NE(d.err().find("Discovering 192.168.60.1 from 192.168.60.2 again"), std::string::npos);
        EXPECT_EQ(runs_of(lab, "connect"), 1u);
        kivadm("shutdown");
        sandbox::expect_clean_exit(d);
        EXPECT_TRUE(Lab::controllers().empty());
    }
}

// A disconnect that fails is tried again by the poll; and a controller
// the interface made that no binding keeps (here: left by a failed
// disconnect of a withdrawn target) is disconnected.
TEST_F(HealE2E, AFailedDisconnectIsTriedAgainAndWhatNothingKeepsIsReaped)
{
    Lab lab;
    Daemon d;
    ASSERT_TRUE(start(lab, d, FULL));
    kivadm("enable rdma0");
    ASSERT_TRUE(sandbox::wait_until([] { return Lab::controllers().size() == 1; }, 20s)) << d.err();
    // The server withdraws the target while every disconnect fails.
    ASSERT_TRUE(sandbox::write_file(NVME_CONF, "disconnect_status = 1\n" + FULL));
    EXPECT_EQ(lab.ctl("untarget disk1"), "ok\n");
    EXPECT_EQ(lab.ctl("scn primary 0x10"), "ok sent 1\n");
    ASSERT_TRUE(sandbox::wait_until([&] { return runs_of(lab, "disconnect", "1") >= 1; }, 20s)) << d.err();
    EXPECT_EQ(Lab::controllers().size(), 1u);
    // The fault passes: the next poll takes the controller away.
    ASSERT_TRUE(sandbox::write_file(NVME_CONF, FULL));
    EXPECT_TRUE(sandbox::wait_until([] { return Lab::controllers().empty(); }, 5s)) << d.err();
    EXPECT_NE(d.err().find("is kept by no binding: disconnecting"), std::string::npos) << d.err();
    EXPECT_GE(runs_of(lab, "disconnect", "0"), 1u);

    // A controller of this interface that nobody asked for (left by an
    // earlier run) goes too; one made with another host NQN stays.
    const std::string nqn = port_nqn_of("rdma0");
    ASSERT_FALSE(nqn.empty());
    std::string out;
    ASSERT_EQ(sandbox::sh("nvme connect -n " + std::string(DISK1) + " -t rdma -a 192.168.60.1 -w " + HOST + " -q " +
                              nqn + " -I 11111111-2222-5333-8444-555555555555 2>&1",
                          &out),
              0)
        << out;
    EXPECT_TRUE(sandbox::wait_until([] { return Lab::controllers().empty(); }, 5s)) << d.err();
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
}

// Two ports bound to one portal, whose array zones per host NQN: each
// port keeps its own page and controllers, and a rescan through one port
// changes nothing of the other's.
TEST_F(HealE2E, TwoPortsOnOnePortalKeepPagesOfTheirOwn)
{
    sandbox::LabOptions o = sandbox::lab_with_ports(2, 200, 1000);
    // Both servers announce a target at one shared portal.
    for (const char *far : {"192.168.60.1:4420", "192.168.61.1:4420"}) {
        size_t p = o.sim_config.find(std::string("portal = ") + far);
        ASSERT_NE(p, std::string::npos);
        o.sim_config.replace(p, 9 + strlen(far), "portal = 10.9.9.9:4420");
    }
    const std::string a = "nqn.2014-08.org.example:for-a", b = "nqn.2014-08.org.example:for-b",
                      both = "nqn.2014-08.org.example:shared";
    Lab lab;
    Daemon d;
    // At first every port sees only the shared subsystem.
    ASSERT_TRUE(start(lab, d, "[portal 10.9.9.9]\nsubsystem = " + both + "\n", o));
    kivadm("enable rdma0");
    kivadm("enable rdma1");
    std::string nqn0, nqn1;
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return !(nqn0 = port_nqn_of("rdma0")).empty() && !(nqn1 = port_nqn_of("rdma1")).empty(); }, 20s));
    ASSERT_NE(nqn0, nqn1);
    // Then the array zones a to port 0 and b to port 1.
    auto zoned = [&](bool with_a) {
        std::string c = "[portal 10.9.9.9]\nsubsystem = " + both + "\n";
        if (with_a)
            c += "subsystem = " + a + "\nzone = " + a + " " + nqn0 + "\n";
        return c + "subsystem = " + b + "\nzone = " + b + " " + nqn1 + "\n";
    };
    ASSERT_TRUE(sandbox::write_file(NVME_CONF, zoned(true)));
    ASSERT_TRUE(sandbox::wait_until([] { return Lab::controllers().size() == 2; }, 20s)) << d.err();
    kivadm("rescan rdma0 10.9.9.9");
    kivadm("rescan rdma1 10.9.9.9");
    const lines want = {a + " 10.9.9.9 192.168.60.2", b + " 10.9.9.9 192.168.61.2", both + " 10.9.9.9 192.168.60.2",
                        both + " 10.9.9.9 192.168.61.2"};
    lines got;
    EXPECT_TRUE(sandbox::wait_until([&] { return (got = Lab::controllers()) == want; }, 20s))
        << testing::PrintToString(got) << d.err();

    // Port 0's array withdraws a: port 0's rescan disconnects it, port 1's
    // controllers stay.
    ASSERT_TRUE(sandbox::write_file(NVME_CONF, zoned(false)));
    kivadm("rescan rdma0 10.9.9.9");
    const lines after = {b + " 10.9.9.9 192.168.61.2", both + " 10.9.9.9 192.168.60.2",
                         both + " 10.9.9.9 192.168.61.2"};
    EXPECT_TRUE(sandbox::wait_until([&] { return (got = Lab::controllers()) == after; }, 20s))
        << testing::PrintToString(got) << d.err();
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    EXPECT_TRUE(Lab::controllers().empty());
}

// Shutdown while a connect hangs in the tool: the connect is given up,
// the disconnects run, and the daemon ends by itself well within the
// supervisor's deadline, with status 0 and no controller left.
TEST_F(HealE2E, ShutdownWhileAConnectHangsEndsInTimeWithNothingLeft)
{
    ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE, "session_poll_interval=1\nnvme_tool_timeout=600\n"));
    sandbox::LabOptions o;
    o.sim_config = sandbox::LAB_SERVER + std::string(R"([target disk1]
nqn = nqn.2014-08.org.example:disk1
group = 1
portal = 192.168.60.1:4420
[target slow]
nqn = nqn.2014-08.org.example:slow
group = 1
portal = 192.168.60.12:4420
)");
    Lab lab;
    Daemon d;
    ASSERT_TRUE(start(lab, d, FULL + "[portal 192.168.60.12]\nsubsystem = nqn.2014-08.org.example:slow\n", o));
    // Every connect of "slow" hangs far past any deadline.
    const std::string tool = orla_paths::NVME_TOOL;
    const std::string real = sandbox::bin_dir() + "/kiv-nvme-sim";
    unlink(tool.c_str());
    ASSERT_TRUE(sandbox::write_file(
        tool, "#!/bin/sh\ncase \"$*\" in *nqn.2014-08.org.example:slow*) [ \"$1\" = connect ] && exec sleep 600;; "
              "esac\nexec " + real + " \"$@\"\n"));
    chmod(tool.c_str(), 0755);
    kivadm("enable rdma0");
    ASSERT_TRUE(sandbox::wait_until(
        [] { return Lab::controllers().size() == 1 && !sandbox::pids_named("sleep").empty(); }, 20s))
        << d.err();
    auto start = std::chrono::steady_clock::now();
    kivadm("shutdown");
    int status = d.wait_exit(60s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(status, -1) << "still running after 60 s\n" << d.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << d.err();
    EXPECT_LT(took, 30s) << "the hung connect was waited for";
    EXPECT_TRUE(Lab::controllers().empty());
    EXPECT_NE(d.err().find("given up for the shutdown"), std::string::npos) << d.err();
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("sleep").empty(); }, 5s));
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
