// The daemon's process model and administration channel, run for real.
#include <arpa/inet.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/orla_msg.h"
#include "core/orla_paths.h"
#include "protocol/orla_kivp.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using sandbox::AdminSocket;
using sandbox::Daemon;
using sandbox::count;
using sandbox::expect_clean_exit;

namespace {

class DaemonTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
    }

    static ctl_msg record(uint32_t type, uint16_t data_len = 0)
    {
        ctl_msg m;
        memset(&m, 0, sizeof(m));
        m.type = type;
        m.data_len = data_len;
        return m;
    }

    // Sends a status query carrying `echo` and returns the reply (empty
    // when none came).
    static std::string query(AdminSocket &sock, const char (&echo)[9],
                             std::chrono::milliseconds timeout = 5s)
    {
        ctl_msg q = record(ORLA_STATUS_QUERY, 5);
        memcpy(q.data, echo, 8);
        if (!sock.send(&q, sizeof(q)))
            return {};
        std::string reply(CTL_MSG_LARGE_SIZE + 16, '\0');
        ssize_t n = sock.recv(reply.data(), reply.size(), timeout);
        reply.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return reply;
    }
};

TEST_F(DaemonTest, UsageTextAndExitStatus)
{
    std::string out, err;
    int status = Daemon::run_once({"-h"}, &out, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "Usage : \n"
              "kivd [options] \n"
              " Options:\n"
              "  [-d debug level] \n"
              "       1 - error messages only. \n"
              "       2 - error and warning messages. \n"
              "       3 - errors, warning and informational messages. \n"
              "       4 - all messages including debug messages. \n"
              "  [ -f] foreground mode - no daemon. \n"
              "Example:\n"
              "#kivd -d 4 -f & \n"
              "#kivd -f & \n"
              "#kivd & \n"
              "#kivd \n"
              "1.In case of Issues - Get Logs with Debug on \n"
              "Start KIVD with following option & Contact Support with Log File.\n"
              "Note - Continuous Debug Logging Impacts Performance, Use only for issue "
              "reproduction\n"
              "#kivd -d 4 -f &> velmont.log \n"
              "2. Additionally capture Wireshark traces (tcpdump) on associated Interfaces.\n"
              "3. Make sure you are using Compatible KIV version. \n"
              "4. Check Release Notes or drop a note to storage-support@ovix.example for "
              "support. \n");
    // -H is the same; -h with a second argument is not a usage request.
    std::string err_upper;
    Daemon::run_once({"-H"}, nullptr, &err_upper);
    EXPECT_EQ(err_upper, err);
}

TEST_F(DaemonTest, StartsThreeProcessesAndAnswersStatusQuery)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    EXPECT_EQ(sandbox::pids_named("kivd").size(), 3u);
    EXPECT_EQ(d.out(), "KIVp NVME RDMA Client Version: 0.0.1\n");

    // The queue carries administration commands: owner read and write only.
    ASSERT_EQ(sandbox::sh("mkdir -p /run/mq"), 0);
    ASSERT_EQ(mount("mqueue", "/run/mq", "mqueue", 0, nullptr), 0);
    struct stat st {};
    ASSERT_EQ(stat("/run/mq/kivc", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    umount("/run/mq");

    AdminSocket sock;
    ASSERT_TRUE(sock.ok());
    std::string reply = query(sock, "ECHO1234");
    ASSERT_EQ(reply.size(), CTL_MSG_LARGE_SIZE);
    const char text[] = "No interfaces in list.\n";
    uint32_t type;
    uint16_t data_len;
    memcpy(&type, reply.data(), 4);
    memcpy(&data_len, reply.data() + 20, 2);
    EXPECT_EQ(type, 20u);
    EXPECT_EQ(data_len, 8 + strlen(text) + 1);
    EXPECT_EQ(reply.substr(22, 8), "ECHO1234");
    EXPECT_EQ(reply.substr(30, sizeof(text)), std::string(text, sizeof(text)));
    // Nothing behind the text.
    EXPECT_EQ(reply.find_first_not_of('\0', 30 + sizeof(text)), std::string::npos);
}

// Another user creates the daemon's queue before it starts, open to all,
// and keeps a descriptor to forge commands through. The daemon makes a
// queue of its own; the forged shutdown reaches nobody.
TEST_F(DaemonTest, AQueueMadeFirstByAnotherUserIsNeitherUsedNorReachable)
{
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        umask(0);
        mq_attr a {};
        a.mq_maxmsg = 2;
        a.mq_msgsize = CTL_MSG_SIZE;
        mqd_t q = mq_open(orla_paths::MQ_NAME, O_RDWR | O_CREAT, 0666, &a);
        char b = q == static_cast<mqd_t>(-1) ? 0 : 1;
        (void)!write(ready[1], &b, 1);
        if (!b || read(go[0], &b, 1) != 1)
            _exit(11);
        ctl_msg stop = record(ORLA_SHUTDOWN);
        _exit(mq_send(q, reinterpret_cast<const char *>(&stop), sizeof(stop), 0) == 0 ? 0 : 12);
    }
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 1) << "the other user could not create the queue";

    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    ASSERT_EQ(sandbox::sh("mkdir -p /run/mq"), 0);
    ASSERT_EQ(mount("mqueue", "/run/mq", "mqueue", 0, nullptr), 0);
    struct stat st {};
    EXPECT_EQ(stat("/run/mq/kivc", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    umount("/run/mq");

    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(d.alive()) << d.err();
    AdminSocket sock;
    ASSERT_TRUE(sock.ok());
    EXPECT_EQ(query(sock, "ECHO1234").size(), CTL_MSG_LARGE_SIZE);
    EXPECT_NE(d.err().find("An existing message queue /kivc was removed"), std::string::npos)
        << d.err();
    for (int fd : {go[0], go[1], ready[0], ready[1]})
        close(fd);
    ctl_msg stop = record(ORLA_SHUTDOWN);
    ASSERT_TRUE(sock.send(&stop, sizeof(stop)));
    expect_clean_exit(d);
}

TEST_F(DaemonTest, DropsUnknownAndEmptyDatagramsAndKeepsAnswering)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket sock;
    for (uint32_t type : {0u, 2u, 33u}) {
        ctl_msg m = record(type);
        ASSERT_TRUE(sock.send(&m, sizeof(m)));
        EXPECT_TRUE(d.wait_err("Unknown IPC command " + std::to_string(type) + "\n")) << d.err();
    }
    ASSERT_TRUE(sock.send("", 0));
    EXPECT_TRUE(d.wait_err("No data from socket\n")) << d.err();

    std::string reply = query(sock, "STILLOK!");
    ASSERT_EQ(reply.size(), CTL_MSG_LARGE_SIZE);
    EXPECT_EQ(reply.substr(22, 8), "STILLOK!");
    // None of the dropped records reached the state process.
    EXPECT_EQ(d.err().find("Invalid command 0 on the queue"), std::string::npos);
    EXPECT_EQ(d.err().find("Invalid command 33 on the queue"), std::string::npos);
}

TEST_F(DaemonTest, ShortDatagramCarriesNothingOfThePreviousOne)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket sock;
    ctl_msg rescan = record(ORLA_RESCAN, 10);
    memset(rescan.data, 'X', 200);
    ASSERT_TRUE(sock.send(&rescan, sizeof(rescan)));
    // A query of the header alone: its echo bytes must come back zero, not
    // as the rescan's list.
    ctl_msg q = record(ORLA_STATUS_QUERY, 5);
    ASSERT_TRUE(sock.send(&q, CTL_MSG_HDR_SIZE));
    std::string reply(CTL_MSG_LARGE_SIZE, '\0');
    ASSERT_EQ(sock.recv(reply.data(), reply.size(), 5s), static_cast<ssize_t>(CTL_MSG_LARGE_SIZE));
    EXPECT_EQ(reply.substr(22, 8), std::string(8, '\0'));
}

TEST_F(DaemonTest, UnprivilegedSenderIsIgnored)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket anyone(false);
    ASSERT_TRUE(anyone.ok());
    ctl_msg stop = record(ORLA_SHUTDOWN);
    ASSERT_TRUE(anyone.send(&stop, sizeof(stop)));
    EXPECT_TRUE(d.wait_err("Dropped administration command 26 from unprivileged port " +
                           std::to_string(anyone.port())))
        << d.err();
    std::string reply = query(anyone, "NOREPLY!", 500ms);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(sandbox::pids_named("kivd").size(), 3u);
    AdminSocket root;
    EXPECT_EQ(query(root, "ROOTASKS").size(), CTL_MSG_LARGE_SIZE);
}

TEST_F(DaemonTest, SecondInstanceIsRefused)
{
    Daemon first;
    ASSERT_TRUE(first.start_ready()) << first.err();
    const std::string warning =
        "\nWarning: kivd process is already running.... \nPlease restart the daemon if needed.\n";

    std::string out;
    int status = Daemon::run_once({"-f"}, &out, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, warning);

    // A copy under another name is invisible to the process count; the
    // instance lock stops it before it can touch the queue.
    const std::string copy = "/tmp/storage-agent";
    ASSERT_EQ(sandbox::sh("cp " + sandbox::bin_dir() + "/kivd " + copy), 0);
    status = Daemon::run_once({"-f"}, &out, nullptr, copy);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, warning);

    EXPECT_EQ(sandbox::pids_named("kivd").size(), 3u);
    AdminSocket sock;
    EXPECT_EQ(query(sock, "FIRSTOK!").size(), CTL_MSG_LARGE_SIZE);
    EXPECT_TRUE(sandbox::queue_exists());
}

TEST_F(DaemonTest, UnrelatedCommandLinesMentioningTheNameAreNotADaemon)
{
    // Three log viewers whose command lines name the daemon: as many as a
    // running daemon has processes.
    std::vector<pid_t> viewers;
    for (int i = 0; i < 3; ++i) {
        pid_t viewer = fork();
        ASSERT_GE(viewer, 0);
        if (viewer == 0) {
            // The trailing ':' keeps the shell from exec'ing sleep, so the
            // command line stays the shell's with its arguments.
            execlp("sh", "sh", "-c", "sleep 30; :", "tail", "-f", "./kivd.log", nullptr);
            _exit(127);
        }
        viewers.push_back(viewer);
    }
    for (pid_t viewer : viewers)
        ASSERT_TRUE(sandbox::wait_until([&] {
            return sandbox::read_file("/proc/" + std::to_string(viewer) + "/cmdline")
                       .find("./kivd") != std::string::npos;
        }));
    Daemon d;
    EXPECT_TRUE(d.start_ready()) << d.out() << d.err();
    for (pid_t viewer : viewers) {
        kill(viewer, SIGKILL);
        waitpid(viewer, nullptr, 0);
    }
}

TEST_F(DaemonTest, TermSignalToSupervisorStopsEverything)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    // A signal's shutdown line names what the last command left behind.
    AdminSocket sock;
    ctl_msg enable = record(ORLA_IFACE_ENABLE, 7);
    memcpy(enable.ifname, "nosuch0", 7);
    ASSERT_TRUE(sock.send(&enable, sizeof(enable)));
    ASSERT_TRUE(d.wait_err("Adding to q 1 nosuch0\n")) << d.err();
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    expect_clean_exit(d);
    EXPECT_NE(d.err().find("Adding to q 26 nosuch0\n"), std::string::npos) << d.err();
}

TEST_F(DaemonTest, ShutdownCommandStopsEverything)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    AdminSocket sock;
    ctl_msg stop = record(ORLA_SHUTDOWN);
    ASSERT_TRUE(sock.send(&stop, sizeof(stop)));
    expect_clean_exit(d);
    // One shutdown record reached the state process; the line carries the
    // name field, empty for a shutdown command.
    EXPECT_EQ(count(d.err(), "Adding to q 26"), 1u);
    EXPECT_EQ(count(d.err(), "Adding to q 26 \n"), 1u) << d.err();
}

TEST_F(DaemonTest, TermSignalToAChildStopsNothing)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    auto pids = sandbox::pids_named("kivd");
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t p : pids)
        if (p != d.pid())
            kill(p, SIGTERM);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sandbox::pids_named("kivd").size(), 3u);
    AdminSocket sock;
    EXPECT_EQ(query(sock, "ALIVE!!!").size(), CTL_MSG_LARGE_SIZE);
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    expect_clean_exit(d);
}

TEST_F(DaemonTest, StalledStateProcessCatchesUpWithEveryReply)
{
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    // The state process is the supervisor's first child.
    pid_t state = 0;
    for (pid_t p : sandbox::pids_named("kivd"))
        if (p != d.pid() && (state == 0 || p < state))
            state = p;
    ASSERT_GT(state, 0);
    ASSERT_EQ(kill(state, SIGSTOP), 0);

    // Two queries, then more commands than the 128-record queue holds: the
    // supervisor must keep the overflow waiting without ever blocking on
    // the queue, and still collect both replies (the second does not fit
    // into main_pipe beside the first until the supervisor reads).
    AdminSocket sock;
    for (const char *echo : {"QUERY--A", "QUERY--B"}) {
        ctl_msg q = record(ORLA_STATUS_QUERY, 5);
        memcpy(q.data, echo, 8);
        ASSERT_TRUE(sock.send(&q, sizeof(q)));
    }
    ctl_msg enable = record(ORLA_IFACE_ENABLE, 6);
    memcpy(enable.ifname, "nosuch", 6);
    for (int i = 0; i < 140; ++i) {
        ASSERT_TRUE(sock.send(&enable, sizeof(enable)));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::count(d.err(), "Adding to q 1 ") >= 127; }))
        << sandbox::count(d.err(), "Adding to q 1 ");
    ASSERT_EQ(kill(state, SIGCONT), 0);

    std::string reply(CTL_MSG_LARGE_SIZE, '\0');
    for (const char *echo : {"QUERY--A", "QUERY--B"}) {
        ASSERT_EQ(sock.recv(reply.data(), reply.size(), 10s), static_cast<ssize_t>(CTL_MSG_LARGE_SIZE))
            << echo;
        EXPECT_EQ(reply.substr(22, 8), echo);
    }
    EXPECT_EQ(query(sock, "AFTERALL").size(), CTL_MSG_LARGE_SIZE);
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    sandbox::expect_clean_exit(d);
}

TEST_F(DaemonTest, ShortQueueLimitFailsWithAdvice)
{
    ASSERT_TRUE(sandbox::write_file(orla_paths::MQUEUE_MSG_MAX, "10\n"));
    std::string err;
    int status = Daemon::run_once({"-f"}, nullptr, &err);
    sandbox::write_file(orla_paths::MQUEUE_MSG_MAX, "128\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 251);
    EXPECT_NE(err.find("Opening message queue failed: Invalid argument\n"), std::string::npos) << err;
    EXPECT_NE(err.find(orla_paths::MQUEUE_MSG_MAX), std::string::npos) << err;
    EXPECT_TRUE(sandbox::pids_named("kivd").empty());
}

TEST_F(DaemonTest, BusyAdministrationPortEndsStartUp)
{
    // Someone else holds 127.0.0.1:8080.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ORLA_ADMIN_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    std::string err;
    int status = Daemon::run_once({"-f"}, nullptr, &err);
    close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("ERROR: "), std::string::npos);
    EXPECT_NE(err.find("Can't bind the administration socket to 127.0.0.1:8080"), std::string::npos)
        << err;
    EXPECT_TRUE(sandbox::pids_named("kivd").empty());
    EXPECT_FALSE(sandbox::queue_exists());
}

// The packet process cannot work without its heartbeat socket: it ends
// at once, and its status says so, so that the supervisor (and a service
// manager after it) sees a failed daemon rather than an orderly end.
TEST_F(DaemonTest, BusyHeartbeatPortEndsTheDaemonWithAFailure)
{
    // Someone else holds the heartbeat port, without sharing it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(KIV_HEARTBEAT_PORT);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    Daemon d;
    ASSERT_TRUE(d.start());
    int status = d.wait_exit();
    close(fd);
    ASSERT_NE(status, -1) << "the supervisor did not exit\n" << d.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << d.err();
    const std::string err = d.err();
    EXPECT_NE(err.find("Unable to open heart beat socket"), std::string::npos) << err;
    const size_t at = err.find("Packet process ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(line.size() > 21 && line.substr(line.size() - 21) == " exited with status 1")
        << line;
    EXPECT_NE(err.find("The Packet process ended unexpectedly"), std::string::npos) << err;
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("kivd").empty(); }));
    EXPECT_FALSE(sandbox::queue_exists());
    EXPECT_TRUE(sandbox::lock_free());
}

TEST_F(DaemonTest, ProgramsAreFoundFromABuildTreeUnderTmp)
{
    // A build under a directory that a sandbox replaces with its own (many
    // CI systems build under /tmp): a nested sandbox started from there
    // must still find the programs, on its PATH and by the tree's own path
    // (where the tests find the source tree and the unpacked package).
    for (const std::string tree : {"/tmp/ci-checkout/build/bin", "/mnt/ci/build/bin", "/run/ci/bin"}) {
        SCOPED_TRACE(tree);
        ASSERT_EQ(sandbox::sh("mkdir -p " + tree), 0);
        ASSERT_EQ(mount(sandbox::bin_dir().c_str(), tree.c_str(), nullptr, MS_BIND, nullptr), 0);
        std::string out;
        int status = sandbox::sh(tree + "/sandbox-run sh -c 'test -x " + tree +
                                     "/kivadm || exit 3; "
                                     "cd \"$(dirname \"$(command -v kivadm)\")\" && ./kivadm version'",
                                 &out);
        umount(tree.c_str());
        // kivadm ran (no daemon runs in the nested sandbox, which it says);
        // a program not found would be status 127, a tree lost status 3.
        EXPECT_EQ(status, 254);
        EXPECT_NE(out.find("Please start kivd application and use kivadm utility"), std::string::npos)
            << out;
    }
}

TEST_F(DaemonTest, HostNqnIsCreatedWhenMissing)
{
    ASSERT_EQ(sandbox::sh("rm -rf /etc/nvme/hostnqn"), 0);
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    std::string nqn = sandbox::read_file(orla_paths::HOSTNQN_FILE);
    EXPECT_EQ(nqn.rfind("nqn.2014-08.org.nvmexpress:uuid:", 0), 0u) << nqn;
    EXPECT_NE(d.err().find("Entity name  :" + nqn + " \n"), std::string::npos) << d.err();
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
