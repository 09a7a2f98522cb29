// The state process inside the running daemon: enabling interfaces, the
// status report, resends while no name server answers, and shutdown with
// interfaces still enabled.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/orla_msg.h"
#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using sandbox::AdminSocket;
using sandbox::Daemon;
using sandbox::count;
using sandbox::expect_clean_exit;

namespace {

class StateE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        // Adding both ends with addresses gives the daemon two real, up interfaces to enable,
        // independent of the host's own.
        ASSERT_TRUE(sandbox::add_veth("sv0", "sv1", "192.0.2.10/24", "192.0.2.11/24"));
    }

    void TearDown() override
    {
        if (!sandbox::active())
            return;
        // Deleting one end of a veth pair removes its peer too, so sv1 goes as well; errors are
        // silenced because a failed SetUp may have left nothing.
        sandbox::sh("ip link del sv0 2>/dev/null");
        // Only the resend test writes this file; removing it lets later daemons start with default
        // settings.
        unlink(orla_paths::CONFIG_FILE);
    }

    // Builds a zeroed control message of the given type naming one interface; data_len is the
    // name's length, 3 for "sv0". The whole fixed-size struct is sent, and the result is only
    // whether the socket accepted it.
    static bool send(AdminSocket &sock, uint32_t type, const std::string &ifname)
    {
        ctl_msg m;
        // Zeroing first leaves every byte after the name and the unused fields at zero.
        memset(&m, 0, sizeof(m));
        m.type = type;
        orla_set_ifname(m.ifname, ifname);
        m.data_len = static_cast<uint16_t>(ifname.size());
        return sock.send(&m, sizeof(m));
    }

    // The report text of a status query, empty when no reply came.
    static std::string report(AdminSocket &sock)
    {
        ctl_msg q;
        memset(&q, 0, sizeof(q));
        q.type = ORLA_STATUS_QUERY;
        q.data_len = 5;
        // The eight tag bytes are expected back in the reply, which ties the answer to this query.
        memcpy(q.data, "STATE-E2", 8);
        if (!sock.send(&q, sizeof(q)))
            return {};
        std::string reply(CTL_MSG_LARGE_SIZE, '\0');
        // The reply must arrive within 5 s and be exactly CTL_MSG_LARGE_SIZE bytes; anything
        // shorter yields an empty report, so the caller's comparison fails.
        if (sock.recv(reply.data(), reply.size(), 5s) != static_cast<ssize_t>(CTL_MSG_LARGE_SIZE))
            return {};
        // In the reply, the echoed tag sits at offset 22 and the report text starts at offset 30.
        EXPECT_EQ(reply.substr(22, 8), "STATE-E2");
        // Building from c_str() stops at the first NUL, which trims the zero padding of the
        // fixed-size reply.
        return std::string(reply.c_str() + 30);
    }
};

TEST_F(StateE2E, EnableOfAMissingAndOfAValidNameAndTheReport)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket sock;
    ASSERT_TRUE(send(sock, ORLA_IFACE_ENABLE, "nosuch9"));
    EXPECT_TRUE(d.wait_err("Wrong interface name nosuch9\n")) << d.err();
    EXPECT_EQ(report(sock), "No interfaces in list.\n");

    ASSERT_TRUE(send(sock, ORLA_IFACE_ENABLE, "sv0"));
    EXPECT_TRUE(d.wait_err("Interface sv0 activated. vlan_id=0\n")) << d.err();
    // The sysfs file ends with a newline; cutting to 17 keeps exactly the colon-separated MAC that
    // ends the host NQN.
    std::string mac = sandbox::read_file("/sys/class/net/sv0/address");
    mac.resize(17);
    EXPECT_EQ(report(sock), "Interface: sv0 (No KIV server connection in Network)\n"
                            "\tNQN ( IP ): nqn.2019-04.com.ovix:nvme:host:" +
                                mac +
                                " ( 192.0.2.10 )\n"
                                "\tKIV server_ip: \n"
                                "\tStatus: ACTIVATED\n"
                                "\tTargets:\n");
}

TEST_F(StateE2E, UnansweredDiscoveryIsResentThenTheInterfaceIsGivenUp)
{
    // One-second delay and three resends keep the whole discovery and deregistration cycle within
    // the waits below.
    ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE,
                                    "resend_delay=1\nresend_count=3\ndiscovery_mode=heartbeat\n"));
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket sock;
    ASSERT_TRUE(send(sock, ORLA_IFACE_ENABLE, "sv0"));
    // Waits for the activation of sv0.
    ASSERT_TRUE(send(sock, ORLA_IFACE_ENABLE, "nosuch8"));
    EXPECT_TRUE(d.wait_err("New interface nosuch8 added to list. Waiting list count is 1\n"))
        << d.err();

    // Three discovery requests reach the packet process, each after a
    // time-out of its own; no server was ever heard.
    EXPECT_TRUE(d.wait_err("Retry count is 3 and resend delay is", 15s)) << d.err();
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return count(d.err(), "Failed to get Server IP via HB") == 3; }, 5s))
        << d.err();
    // Position 0 means the report still begins with sv0 while discovery keeps failing.
    EXPECT_EQ(report(sock).find("Interface: sv0 (No KIV server connection in Network)"), 0u);

    // No mode left: deregistration, unanswered as well, then the record is
    // dropped and the waiting request gets its turn.
    EXPECT_TRUE(d.wait_err("Interface sv0 deactivated.\n", 20s)) << d.err();
    // Deregistration is expected to be tried as many times as resend_count before the record is
    // dropped.
    EXPECT_EQ(count(d.err(), "Interface sv0 not found."), 3u) << d.err();
    EXPECT_TRUE(d.wait_err("Previous registration is over. Next interface nosuch8.\n", 5s))
        << d.err();
    EXPECT_TRUE(d.wait_err("Wrong interface name nosuch8\n")) << d.err();
    EXPECT_EQ(report(sock), "No interfaces in list.\n");
    // No more discovery requests after the record is gone.
    EXPECT_EQ(count(d.err(), "Failed to get Server IP via HB"), 3u);
}

// sv0 is activated and sv1 is queued behind it when the shutdown arrives; both must be handled
// before the state process reports it finished.
TEST_F(StateE2E, ShutdownWithEnabledInterfacesEndsAllThreeProcesses)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket sock;
    ASSERT_TRUE(send(sock, ORLA_IFACE_ENABLE, "sv0"));
    ASSERT_TRUE(send(sock, ORLA_IFACE_ENABLE, "sv1"));
    EXPECT_TRUE(d.wait_err("Interface sv0 activated.")) << d.err();
    EXPECT_TRUE(d.wait_err("New interface sv1 added to list.")) << d.err();

    ctl_msg stop;
    memset(&stop, 0, sizeof(stop));
    // Shutdown carries only its type: no name, no data.
    stop.type = ORLA_SHUTDOWN;
    ASSERT_TRUE(sock.send(&stop, sizeof(stop)));
    expect_clean_exit(d);
    EXPECT_NE(d.err().find("state_delete_iface sv0\n"), std::string::npos) << d.err();
    EXPECT_NE(d.err().find("orla_state() finished\n"), std::string::npos) << d.err();
}

TEST_F(StateE2E, TermSignalWithAnInterfaceBeingDeregisteredEndsAllThreeProcesses)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket sock;
    ASSERT_TRUE(send(sock, ORLA_IFACE_ENABLE, "sv0"));
    EXPECT_TRUE(d.wait_err("Interface sv0 activated.")) << d.err();
    ASSERT_TRUE(send(sock, ORLA_IFACE_DISABLE, "sv0"));
    EXPECT_TRUE(d.wait_err("Deactivate interface.\n")) << d.err();
    // The signal goes to the supervisor, d.pid(), not to the state process that is
    // mid-deregistration.
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    expect_clean_exit(d);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
