// Failover against kiv-sim: a primary and a backup of one fabric on the
// far side of the lab. The primary falls silent, the backup heart-beats:
// the host moves at the backup's third heartbeat and registers there with
// a failover registration from its new connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"
#include "tests/tools/tool_test_util.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::Lab;
using tooltest::json_get;

namespace {

std::string query()
{
    std::string out;
    sandbox::sh(sandbox::bin_dir() + "/kivadm query 2>&1", &out);
    return out;
}

std::string servers(const std::string &backup_extra)
{
    return "[server primary]\naddress = 192.168.60.1\nport = 3205\nvfid = 0x10\n"
           "heartbeat_interval = 1000\nheartbeat_period = 300\nesi_interval = 1000\n"
           "[server backup]\naddress = 192.168.60.3\nport = 3205\nvfid = 0x10\n"
           "heartbeat_interval = 1000\nheartbeat_period = 300\nheartbeat = off\n"
           "esi_interval = 1000\n" +
           backup_extra +
           "[server other]\naddress = 192.168.60.4\nport = 3205\nvfid = 0x20\n"
           "heartbeat_interval = 1000\nheartbeat_period = 300\nheartbeat = off\n"
           "[target disk1]\nnqn = nqn.2014-08.org.example:disk1\nportal = 192.168.60.1:4420\n";
}

class FailoverE2E : public testing::Test {
protected:
    void start(const std::string &backup_extra = "")
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        sandbox::LabOptions o;
        o.far_more_ips = {"192.168.60.3", "192.168.60.4"};
        o.sim_config = servers(backup_extra);
        ASSERT_TRUE(lab_.start(o)) << lab_.error();
        ASSERT_TRUE(d_.start_ready()) << d_.err();
        // The fabric is known once the primary's fourth heartbeat is in.
        std::this_thread::sleep_for(1500ms);
        sandbox::sh(sandbox::bin_dir() + "/kivadm enable rdma0");
        ASSERT_TRUE(sandbox::wait_until([] { return query().find("DT_RECEIVED") != std::string::npos; }))
            << query() << d_.err();
        ASSERT_TRUE(sandbox::wait_until(
            [] { return query().find("KIV server_ip: 192.168.60.1\n") != std::string::npos; }))
            << query();
        ASSERT_TRUE(sandbox::wait_until([] { return !Lab::controllers().empty(); })) << d_.err();
        controllers_ = Lab::controllers();
        nvme_runs_ = lab_.nvme_log().size();
    }

    // Waits for `pred`, watching on every look that the controllers found
    // connected at the start are still the only ones.
    bool wait_keeping_controllers(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
    {
        return sandbox::wait_until(
            [&] {
                if (Lab::controllers() != controllers_)
                    controllers_changed_ = true;
                return pred();
            },
            timeout);
    }
    // No controller went or came at any look, and the NVMe tool was never
    // asked to connect or disconnect since the start.
    void expect_controllers_kept()
    {
        EXPECT_FALSE(controllers_changed_);
        EXPECT_EQ(Lab::controllers(), controllers_);
        std::vector<std::string> runs = lab_.nvme_log();
        for (size_t i = nvme_runs_; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].find("\"disconnect\""), std::string::npos) << runs[i];
            EXPECT_EQ(runs[i].find("\"connect\""), std::string::npos) << runs[i];
        }
    }

    // The received PDUs of one server and kind.
    std::vector<std::string> pdus(const std::string &server, const std::string &kind) const
    {
        std::vector<std::string> out;
        for (const auto &l : lab_.pdus(kind))
            if (json_get(l, "server") == server)
                out.push_back(l);
        return out;
    }
    // Heartbeats `server` sent before the first log line holding `needle`.
    size_t heartbeats_before(const std::string &server, const std::string &needle) const
    {
        size_t n = 0;
        for (const auto &l : lab_.sim_log()) {
            if (l.find(needle) != std::string::npos)
                return n;
            n += json_get(l, "event") == "heartbeat" && json_get(l, "server") == server;
        }
        return n;
    }

    Lab lab_;
    Daemon d_;
    std::vector<std::string> controllers_;
    size_t nvme_runs_ = 0;
    bool controllers_changed_ = false;
};

TEST_F(FailoverE2E, BackupTakesOverAtItsThirdHeartbeat)
{
    start();
    uint16_t first_port = static_cast<uint16_t>(std::stoi(json_get(pdus("primary", "basic_reg")[0], "local_port")));
    ASSERT_EQ(lab_.ctl("heartbeat primary pause"), "ok\n");
    ASSERT_EQ(lab_.ctl("heartbeat backup resume"), "ok\n");
    ASSERT_TRUE(wait_keeping_controllers([&] { return !pdus("backup", "failover_reg").empty(); }, 5s))
        << d_.err();
    EXPECT_EQ(heartbeats_before("backup", "\"kind\":\"failover_reg\""), 3u);
    std::string reg = pdus("backup", "failover_reg")[0];
    EXPECT_EQ(json_get(reg, "problems"), "[]") << reg;
    EXPECT_EQ(json_get(reg, "xid"), "0") << reg;
    uint16_t new_port = static_cast<uint16_t>(std::stoi(json_get(reg, "local_port")));
    EXPECT_NE(new_port, 0);
    EXPECT_NE(new_port, first_port) << "registered from the new connection";

    EXPECT_TRUE(wait_keeping_controllers(
        [] { return query().find("KIV server_ip: 192.168.60.3\n") != std::string::npos; }, 10s))
        << query();
    // The backup's ESIs are answered from now on, on the new connection.
    EXPECT_TRUE(wait_keeping_controllers([&] { return !pdus("backup", "esi_rsp").empty(); }, 5s));
    // The storage never noticed: the same controllers throughout.
    expect_controllers_kept();
    for (const auto &l : pdus("backup", "esi_rsp"))
        EXPECT_EQ(json_get(l, "copies_match"), "true") << l;
    EXPECT_EQ(pdus("backup", "failover_reg").size(), 1u) << "answered: no re-send";

    sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown");
    sandbox::expect_clean_exit(d_);
    EXPECT_EQ(pdus("backup", "dereg").size(), 1u);
    for (const auto &l : lab_.pdus())
        EXPECT_EQ(json_get(l, "problems"), "[]") << l;
}

TEST_F(FailoverE2E, UnansweredFailoverIsResentFiveTimesThenGivenUp)
{
    start("failover_status = 3\n");
    ASSERT_EQ(lab_.ctl("heartbeat primary pause"), "ok\n");
    ASSERT_EQ(lab_.ctl("heartbeat backup resume"), "ok\n");
    EXPECT_TRUE(wait_keeping_controllers(
        [&] { return d_.err().find("Unable to update port info for rdma0") != std::string::npos; }, 15s))
        << d_.err();
    EXPECT_EQ(pdus("backup", "failover_reg").size(), 6u) << "the first and five re-sends";
    std::vector<std::string> regs = pdus("backup", "failover_reg");
    for (size_t i = 0; i < regs.size(); ++i)
        EXPECT_EQ(json_get(regs[i], "xid"), std::to_string(i)) << regs[i];
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pdus("backup", "failover_reg").size(), 6u) << "nothing after the give-up";
    expect_controllers_kept();
}

TEST_F(FailoverE2E, NoSwitchForAnotherFabricOrACounterOfZero)
{
    start();
    ASSERT_EQ(lab_.ctl("heartbeat other resume"), "ok\n");  // VFID 0x20: another fabric
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(lab_.ctl("heartbeat backup once 0"), "ok\n");
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(pdus("backup", "failover_reg").empty());
    EXPECT_TRUE(pdus("other", "failover_reg").empty());
    EXPECT_NE(query().find("KIV server_ip: 192.168.60.1\n"), std::string::npos) << query();
    sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown");
    sandbox::expect_clean_exit(d_);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
