// The whole road against the simulated name server across a veth pair:
// enable (by kivadm, or by the first heartbeat in automatic registration
// mode), the walk to DT_RECEIVED, ESIs, an SCN, disable and shutdown. The
// verdicts come from kiv-sim's log of what the host sent and kiv-nvme-sim's
// log of what the host ran, not only from the daemon's own words.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

namespace {

constexpr char DT_RECEIVED_STATUS[] =
    "Status: ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED DT_RECEIVED\n";

// The report text as the daemon wrote it (kivadm frames it in "\n " and
// "\n").
std::string query()
{
    std::string out = kivadm("query");
    if (out.rfind("\n ", 0) == 0 && out.size() >= 3 && out.back() == '\n')
        return out.substr(2, out.size() - 3);
    return out;
}

class PacketE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        ASSERT_TRUE(lab_.start()) << lab_.error();
    }
    void TearDown() override
    {
        if (sandbox::active())
            unlink(orla_paths::CONFIG_FILE);
    }

    // Waits until `kivadm query` shows rdma0 in DT_RECEIVED at the lab's
    // server, with the target the server offers.
    bool reaches_dt_received(Daemon &d)
    {
        std::string last;
        bool ok = sandbox::wait_until(
            [&] {
                last = query();
                return last.find(DT_RECEIVED_STATUS) != std::string::npos;
            },
            20s);
        EXPECT_TRUE(ok) << last << "\n" << d.err() << "\nkiv-sim's log ends:\n" << sim_tail();
        EXPECT_EQ(last.find("Interface: rdma0\n"), 0u) << last;
        EXPECT_NE(last.find("\tKIV server_ip: 192.168.60.1\n"), std::string::npos) << last;
        EXPECT_NE(last.find("( 192.168.60.2 )"), std::string::npos) << last;
        return ok;
    }

    // Every PDU the host sent is laid out as it should be; every SCN and
    // ESI answer names its request by the exchanged id and copies it.
    void expect_clean_wire()
    {
        std::vector<std::string> all = lab_.pdus();
        EXPECT_FALSE(all.empty());
        for (const auto &l : all) {
            EXPECT_EQ(json_get(l, "problems"), "[]") << l;
            std::string kind = json_get(l, "kind");
            EXPECT_NE(kind, "unknown") << l;
            if (kind == "scn_rsp" || kind == "esi_rsp") {
                EXPECT_EQ(json_get(l, "copies_match"), "true") << l;
                EXPECT_EQ(json_get(l, "xid_swapped"), "true") << l;
            }
        }
    }

    size_t count(const std::string &kind) const { return lab_.pdus(kind).size(); }

    std::string sim_tail() const
    {
        std::vector<std::string> log = lab_.sim_log();
        std::string out;
        for (size_t i = log.size() > 8 ? log.size() - 8 : 0; i < log.size(); ++i)
            out += log[i] + "\n";
        return out;
    }

    Lab lab_;
};

TEST_F(PacketE2E, ManualEnableWalksToDtReceivedAndEverythingAfter)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    std::string out = kivadm("enable rdma0");
    ASSERT_TRUE(reaches_dt_received(d)) << out;
    for (const char *kind : {"dereg", "basic_reg", "ext_reg", "scn_reg", "query_targets"})
        EXPECT_GE(count(kind), 1u) << kind;
    EXPECT_EQ(count("dereg"), 1u) << "the deregistration ahead of the first registration";
    EXPECT_EQ(json_get(lab_.pdus("basic_reg")[0], "address_text"), "192.168.60.2");

    // ESIs come every second and are answered.
    EXPECT_TRUE(sandbox::wait_until([&] { return count("esi_rsp") >= 2; }, 5s)) << d.err();

    // One SCN, exactly one new query.
    size_t queries = count("query_targets");
    EXPECT_EQ(lab_.ctl("esi primary pause"), "ok\n");
    EXPECT_EQ(lab_.ctl("scn primary 0x08"), "ok sent 1\n");
    EXPECT_TRUE(sandbox::wait_until([&] { return count("scn_rsp") == 1; }, 5s)) << d.err();
    EXPECT_TRUE(sandbox::wait_until([&] { return count("query_targets") == queries + 1; }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count("query_targets"), queries + 1);
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return query().find(DT_RECEIVED_STATUS) != std::string::npos; }));
    EXPECT_EQ(lab_.ctl("esi primary resume"), "ok\n");

    // Disable: deregistered on the wire, gone from the report.
    size_t deregs = count("dereg");
    out = kivadm("disable rdma0");
    EXPECT_TRUE(sandbox::wait_until([&] { return count("dereg") == deregs + 1; }, 5s))
        << out << d.err();
    EXPECT_TRUE(sandbox::wait_until([&] { return query() == "No interfaces in list.\n"; }))
        << query();
    // Switched off by the administrator: kept in the configuration file,
    // and taken out again once the interface registers anew.
    EXPECT_EQ(sandbox::read_file(orla_paths::CONFIG_FILE), "disabled_interface=rdma0\n");

    // Enabled again, then shut down: deregistered once more, and the three
    // processes end in order.
    kivadm("enable rdma0");
    ASSERT_TRUE(reaches_dt_received(d));
    EXPECT_EQ(sandbox::read_file(orla_paths::CONFIG_FILE), "");
    deregs = count("dereg");
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    EXPECT_TRUE(sandbox::wait_until([&] { return count("dereg") == deregs + 1; }, 5s));
    expect_clean_wire();
}

TEST_F(PacketE2E, AutomaticModeEnablesOnTheFirstHeartbeat)
{
    ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE, "registration_mode=auto\n"));
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    ASSERT_TRUE(reaches_dt_received(d));
    EXPECT_TRUE(sandbox::wait_until([&] { return count("esi_rsp") >= 1; }, 5s)) << d.err();
    // One activation: heartbeats keep coming but ask for no second one.
    EXPECT_EQ(count("basic_reg"), 1u);

    size_t deregs = count("dereg");
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    EXPECT_EQ(count("dereg"), deregs + 1);
    expect_clean_wire();
}

// The configuration kept by a configuration manager and linked into
// place: the daemon's list of switched-off interfaces goes to the managed
// file, and the link stays a link.
TEST_F(PacketE2E, DisabledListKeptInALinkedConfigurationFile)
{
    const std::string managed = "/etc/managed/agent.conf";
    ASSERT_EQ(sandbox::sh("mkdir -p /etc/managed"), 0);
    ASSERT_TRUE(sandbox::write_file(managed, "# kept by the configuration manager\n"));
    ASSERT_EQ(symlink(managed.c_str(), orla_paths::CONFIG_FILE), 0);
    auto still_linked = [&] {
        char to[256] = {};
        return readlink(orla_paths::CONFIG_FILE, to, sizeof(to) - 1) > 0 && to == managed;
    };

    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    ASSERT_TRUE(reaches_dt_received(d));
    kivadm("disable rdma0");
    EXPECT_TRUE(sandbox::wait_until([&] {
        return sandbox::read_file(managed) ==
               "# kept by the configuration manager\ndisabled_interface=rdma0\n";
    })) << sandbox::read_file(managed) << d.err();
    EXPECT_TRUE(still_linked());

    kivadm("enable rdma0");
    ASSERT_TRUE(reaches_dt_received(d));
    EXPECT_EQ(sandbox::read_file(managed), "# kept by the configuration manager\n");
    EXPECT_TRUE(still_linked());
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
}

// Ports on subnets of their own, each with a name server of its own: every
// port registers from its own address with its own server and connects
// the target that server offers.
TEST(PacketPortsE2E, EveryPortRegistersWithItsOwnServer)
{
    if (!sandbox::active())
        GTEST_SKIP() << "needs root: runs in its own namespaces";
    constexpr int PORTS = 3;
    Lab lab;
    ASSERT_TRUE(lab.start(sandbox::lab_with_ports(PORTS, 200, 1000))) << lab.error();
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    for (int i = 0; i < PORTS; ++i)
        kivadm("enable rdma" + std::to_string(i));
    std::string report;
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return sandbox::count(report = query(), DT_RECEIVED_STATUS) == PORTS; }, 30s))
        << report << d.err();

    // How often the tool connected port i's target from port i.
    auto connects = [&](int i) {
        const std::string n = std::to_string(i);
        const std::string net = "192.168." + std::to_string(60 + i);
        const std::vector<std::string> want = {"connect", "-n", "nqn.2014-08.org.example:d" + n,
                                               "-w", net + ".2", "-t", "rdma", "-a", net + ".1"};
        const std::vector<std::string> runs = lab.nvme_log();
        return std::count_if(runs.begin(), runs.end(), [&](const std::string &l) {
            const std::vector<std::string> argv = tooltest::json_strings(l, "argv");
            return argv.size() >= want.size() && std::equal(want.begin(), want.end(), argv.begin());
        });
    };
    EXPECT_TRUE(sandbox::wait_until([&] {
        for (int i = 0; i < PORTS; ++i)
            if (connects(i) == 0)
                return false;
        return true;
    }));
    for (int i = 0; i < PORTS; ++i) {
        const std::string n = std::to_string(i);
        const std::string net = "192.168." + std::to_string(60 + i);
        SCOPED_TRACE("rdma" + n);
        EXPECT_NE(report.find("Interface: rdma" + n + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\tKIV server_ip: " + net + ".1\n"), std::string::npos) << report;
        size_t registrations = 0;
        for (const auto &l : lab.pdus("basic_reg")) {
            if (json_get(l, "server") != "s" + n)
                continue;
            ++registrations;
            EXPECT_EQ(json_get(l, "address_text"), net + ".2") << l;
        }
        EXPECT_GE(registrations, 1u);
        EXPECT_EQ(connects(i), 1);
    }
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
