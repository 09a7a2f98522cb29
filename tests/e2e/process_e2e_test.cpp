// The three processes survive each other: whichever one dies or stalls,
// the daemon ends within seconds (every process gone, the instance lock
// free, the queue removed) and starts again; replies reach their queriers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/orla_msg.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using sandbox::AdminSocket;
using sandbox::Daemon;

namespace {

class ProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        ASSERT_TRUE(d.start_ready()) << d.err();
        // The state process is forked first.
        for (pid_t p : sandbox::pids_named("kivd")) {
            if (p == d.pid())
                continue;
            if (state == 0 || p < state) {
                packet = state;
                state = p;
            } else {
                packet = p;
            }
        }
        ASSERT_GT(state, 0);
        ASSERT_GT(packet, 0);
    }

    static ctl_msg record(uint32_t type, const char *ifname = "")
    {
        ctl_msg m;
        memset(&m, 0, sizeof(m));
        m.type = type;
        orla_set_ifname(m.ifname, ifname);
        m.data_len = static_cast<uint16_t>(strlen(ifname));
        return m;
    }

    static ctl_msg query(const char (&echo)[9])
    {
        ctl_msg q = record(ORLA_STATUS_QUERY);
        q.data_len = 5;
        memcpy(q.data, echo, 8);
        return q;
    }

    // The echo of the reply `sock` receives, empty when none comes.
    static std::string reply_echo(AdminSocket &sock, std::chrono::milliseconds timeout = 10s)
    {
        std::string reply(CTL_MSG_LARGE_SIZE, '\0');
        ssize_t n = sock.recv(reply.data(), reply.size(), timeout);
        if (n != static_cast<ssize_t>(CTL_MSG_LARGE_SIZE))
            return {};
        return reply.substr(CTL_MSG_HDR_SIZE, 8);
    }

    // Nothing of the daemon is left within a few seconds, and a new one
    // starts (what a service manager's restart does) and stops cleanly.
    void expect_gone_and_restartable()
    {
        EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("kivd").empty(); }, 10s))
            << d.err();
        EXPECT_TRUE(sandbox::lock_free());
        EXPECT_FALSE(sandbox::queue_exists());
        Daemon again;
        ASSERT_TRUE(again.start_ready()) << again.err() << again.out();
        AdminSocket sock;
        ASSERT_TRUE(sock.send(&probe, sizeof(probe)));
        EXPECT_EQ(reply_echo(sock), "AGAINOK!");
        ASSERT_EQ(kill(again.pid(), SIGTERM), 0);
        sandbox::expect_clean_exit(again);
    }

    // The supervisor's exit status after a child ended on its own: a
    // failure, so that a service manager restarts the daemon.
    void expect_failed_exit()
    {
        int status = d.wait_exit(10s);
        ASSERT_NE(status, -1) << "the supervisor did not exit\n" << d.err();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << d.err();
    }

    Daemon d;
    pid_t state = 0;
    pid_t packet = 0;
    const ctl_msg probe = query("AGAINOK!");
};

TEST_F(ProcessTest, PacketProcessKilledThenTermEndsEverything)
{
    ASSERT_EQ(kill(packet, SIGKILL), 0);
    kill(d.pid(), SIGTERM);  // may find the supervisor already stopping
    expect_failed_exit();
    const std::string err = d.err();
    EXPECT_NE(err.find("Packet process " + std::to_string(packet) + " was killed by signal 9"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("State process " + std::to_string(state) + " exited with status 0"),
              std::string::npos)
        << err;
    expect_gone_and_restartable();
}

TEST_F(ProcessTest, StateProcessKilledEndsEverything)
{
    ASSERT_EQ(kill(state, SIGKILL), 0);
    expect_failed_exit();
    const std::string err = d.err();
    EXPECT_NE(err.find("State process " + std::to_string(state) + " was killed by signal 9"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("process ended unexpectedly; stopping the daemon."), std::string::npos)
        << err;
    // The packet process saw its control pipe close.
    EXPECT_NE(err.find("Packet process " + std::to_string(packet) + " exited with status 0"),
              std::string::npos)
        << err;
    expect_gone_and_restartable();
}

TEST_F(ProcessTest, SupervisorKilledEndsItsChildrenAndANewStartSucceeds)
{
    ASSERT_EQ(kill(d.pid(), SIGKILL), 0);
    d.wait_exit(5s);
    EXPECT_TRUE(d.wait_err("The supervisor is gone; shutting down.")) << d.err();
    expect_gone_and_restartable();
}

TEST_F(ProcessTest, StalledStateProcessAnswersTwoQueriesBeforeTheShutdown)
{
    ASSERT_EQ(kill(state, SIGSTOP), 0);
    // Two replies do not fit into main_pipe together: the supervisor must
    // keep reading while it waits for its children to end.
    AdminSocket first, second, stopper;
    ctl_msg q1 = query("FIRST--Q"), q2 = query("SECOND-Q"), stop = record(ORLA_SHUTDOWN);
    ASSERT_TRUE(first.send(&q1, sizeof(q1)));
    ASSERT_TRUE(second.send(&q2, sizeof(q2)));
    ASSERT_TRUE(stopper.send(&stop, sizeof(stop)));
    ASSERT_TRUE(d.wait_err("Adding to q 26")) << d.err();
    ASSERT_EQ(kill(state, SIGCONT), 0);
    EXPECT_EQ(reply_echo(first), "FIRST--Q");
    EXPECT_EQ(reply_echo(second), "SECOND-Q");
    sandbox::expect_clean_exit(d);
}

TEST_F(ProcessTest, ReplyGoesToTheQuerierNotToTheLastSender)
{
    ASSERT_EQ(kill(state, SIGSTOP), 0);
    AdminSocket querier, enabler;
    ctl_msg q = query("MYREPLY!");
    ctl_msg enable = record(ORLA_IFACE_ENABLE, "nosuch0");
    ASSERT_TRUE(querier.send(&q, sizeof(q)));
    ASSERT_TRUE(d.wait_err("Adding to q 19")) << d.err();
    ASSERT_TRUE(enabler.send(&enable, sizeof(enable)));
    ASSERT_TRUE(d.wait_err("Adding to q 1 nosuch0")) << d.err();
    ASSERT_EQ(kill(state, SIGCONT), 0);
    EXPECT_EQ(reply_echo(querier), "MYREPLY!");
    EXPECT_EQ(reply_echo(enabler, 500ms), "");
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    sandbox::expect_clean_exit(d);
}

TEST_F(ProcessTest, ShutdownFromAnUnprivilegedUserIsDroppedWherePortsAreNotReserved)
{
    const std::string setting = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
    ASSERT_TRUE(sandbox::write_file(setting, "0\n"));
    // Any user may now bind a port below 1024.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        AdminSocket sock;  // a privileged port, as kivadm takes one
        ctl_msg stop = record(ORLA_SHUTDOWN);
        if (!sock.ok() || !sock.send(&stop, sizeof(stop)))
            _exit(4);
        std::string port = std::to_string(sock.port());
        (void)!write(ready[1], port.data(), port.size());
        close(ready[1]);
        // Keeps the socket for the daemon to look at.
        std::this_thread::sleep_for(2s);
        _exit(0);
    }
    close(ready[1]);
    char port[16] = {};
    ASSERT_GT(read(ready[0], port, sizeof(port) - 1), 0) << "the unprivileged sender failed";
    close(ready[0]);
    EXPECT_TRUE(d.wait_err(std::string("Dropped administration command 26 from unprivileged port ") +
                           port))
        << d.err();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sandbox::pids_named("kivd").size(), 3u);
    // Root's commands still count.
    AdminSocket root;
    ctl_msg q = query("ROOTASKS");
    ASSERT_TRUE(root.send(&q, sizeof(q)));
    EXPECT_EQ(reply_echo(root), "ROOTASKS");
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    sandbox::write_file(setting, "1024\n");
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    sandbox::expect_clean_exit(d);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
