// kivadm run for real: the datagrams it sends, as they arrive on the
// administration port, its daemon check, its replies and its listings.
//
// Most tests stand in for the daemon: three dummy processes carry the
// daemon's program name for the process count, and the test itself binds
// the administration port to see each datagram whole.
#include <arpa/inet.h>
#include <grp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_admin.h"
#include "core/orla_msg.h"
#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;

namespace {

// Every request datagram is exactly this long: a 22-byte header plus a 4004-byte payload, which
// holds the longest target list of 4003 characters and its terminator.
constexpr size_t REQUEST_SIZE = 4026;
// Replies use the same 22-byte header in front of a much larger payload.
constexpr size_t REPLY_SIZE = 65026;
// The user ID that kivadm and the shared sender drop to when a test needs an unprivileged caller.
constexpr uid_t NOBODY = 65534;

// Printed when the daemon check fails, together with exit status 254.
const std::string NOT_STARTED =
    "\n kivd application not started\n Please start kivd application and use kivadm utility\n";
// Printed by kivadm version, which exits with 254 even though nothing went wrong.
const std::string VERSION_LINE = "KIVp client adm Version: 0.0.1\n";
const std::string USAGE =
    "Usage:  kivadm enable <interface>\n"
    "       kivadm disable <interface>\n"
    "       kivadm query\n"
    "       kivadm shutdown\n"
    "       kivadm show nvme-iface\n"
    "       kivadm show nvme-interface-nqns\n"
    "       kivadm show nvme_session\n"
    "       kivadm rescan <host interface> <target ip's separated by comma>\n"
    "       kivadm show nqn\n"
    "       kivadm version\n"
    "       kivadm show servers [--json]\n"
    "       kivadm show targets [--json]\n"
    "       kivadm stats [--json]\n";

// Holds what one kivadm run left behind: its exit status and the full text of its standard output
// and standard error.
struct Result {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// One kivadm run with its output in files; started and finished apart so
// a test can answer it in between.
class KivadmRun {
public:
    // The parent returns at once with the child's PID. The child reads standard input from
    // /dev/null, writes its output to the two files, drops to uid when that is nonzero, and runs
    // kivadm; any failure before exec exits with 127.
    explicit KivadmRun(const std::vector<std::string> &args, uid_t uid = 0)
    {
        // The counter is static, so every run in this test program gets its own pair of output
        // files.
        static int serial = 0;
        ++serial;
        out_path_ = "/tmp/adm-" + std::to_string(serial) + ".out";
        err_path_ = "/tmp/adm-" + std::to_string(serial) + ".err";
        pid_ = fork();
        if (pid_ != 0)
            return;
        int o = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Supplementary groups must be cleared and the group set while still root, and the user ID
        // must change last, because after setresuid the process may no longer change groups.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0))
            _exit(127);
        // The stand-in nvme tool comes first.
        setenv("PATH", "/tmp/tools:/usr/sbin:/usr/bin:/sbin:/bin", 1);
        const std::string prog = sandbox::bin_dir() + "/kivadm";
        std::vector<char *> argv = {const_cast<char *>("kivadm")};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }

    // Polls for the child's exit until the timeout and kills the child if it has not ended, so a
    // hung kivadm cannot stop the test. The output files are read only after the child has been
    // reaped.
    Result finish(std::chrono::milliseconds timeout = 20s)
    {
        Result r;
        int status = 0;
        bool done = sandbox::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                        timeout);
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // A child that was killed, and did not exit normally, is reported with status -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = sandbox::read_file(out_path_);
        r.err = sandbox::read_file(err_path_);
        return r;
    }

private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
};

Result kivadm(const std::vector<std::string> &args, uid_t uid = 0) { return KivadmRun(args, uid).finish(); }

// Dummy processes that carry the daemon's program name (copies of sleep),
// counted by kivadm as daemon processes.
class StandIns {
public:
    // A copy of sleep named kivd makes each process carry the daemon's program name; each one
    // sleeps for 600 seconds unless it is killed first.
    explicit StandIns(int n)
    {
        sandbox::sh("mkdir -p /tmp/standin && cp \"$(command -v sleep)\" /tmp/standin/kivd");
        for (int i = 0; i < n; ++i)
            add("/tmp/standin/kivd", {"kivd", "600"});
    }
    // Kills every process and then reaps them all, including one left as a zombie by make_zombie.
    ~StandIns()
    {
        for (pid_t p : pids_)
            kill(p, SIGKILL);
        for (pid_t p : pids_)
            waitpid(p, nullptr, 0);
    }
    StandIns(const StandIns &) = delete;
    StandIns &operator=(const StandIns &) = delete;

    // Starts another process (an unrelated program) owned by this set.
    // Returns once the program runs under its own name: until its exec the
    // child still carries the test's name, and kivadm counts faster than
    // that. The exec closes the pipe before it renames the process, so the
    // pipe alone only says the exec has begun; the name says it is done.
    void add(const std::string &prog, const std::vector<std::string> &args)
    {
        // Because of O_CLOEXEC, the child's copy of the write end closes when its exec succeeds,
        // or when _exit runs if the exec fails. The parent's read then sees end of file.
        int exec_done[2];
        ASSERT_EQ(pipe2(exec_done, O_CLOEXEC), 0);
        pid_t p = fork();
        if (p == 0) {
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        // The parent must close its own write end first; otherwise the read below could never see
        // end of file.
        close(exec_done[1]);
        char c;
        // Retries the read only when a signal interrupts it, and stops on data, end of file or any
        // other error.
        while (read(exec_done[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(exec_done[0]);
        pids_.push_back(p);
        // This is how /proc/<pid>/comm holds the name: the last part of the path plus a line feed,
        // for example "/usr/bin/tail" gives "tail\n".
        const std::string comm = prog.substr(prog.rfind('/') + 1) + "\n";
        const std::string comm_path = "/proc/" + std::to_string(p) + "/comm";
        ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::read_file(comm_path) == comm; }))
            << prog << " did not start";
    }
    // Ends the first process without reaping it: it stays as a zombie.
    void make_zombie()
    {
        // Kills the first process without reaping it, then waits until its state letter reads Z.
        // The name is searched from the last ')', and the state sits two bytes further on, after
        // ") ".
        kill(pids_.front(), SIGKILL);
        sandbox::wait_until([&] {
            std::string stat = sandbox::read_file("/proc/" + std::to_string(pids_.front()) + "/stat");
            size_t paren = stat.rfind(')');
            return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
        });
    }
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The test in the supervisor's place on 127.0.0.1:8080.
class FakeSupervisor {
public:
    // Binds the administration address; if the bind fails, fd_ is set back to -1 so that ok()
    // reports false.
    FakeSupervisor()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = admin_addr();
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FakeSupervisor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FakeSupervisor(const FakeSupervisor &) = delete;
    FakeSupervisor &operator=(const FakeSupervisor &) = delete;
    bool ok() const { return fd_ >= 0; }

    // One datagram as it arrived (empty on time-out) and its sender.
    std::string recv(sockaddr_in *from = nullptr, std::chrono::milliseconds timeout = 2s)
    {
        // A timeout or a poll error returns an empty string, which the tests compare with "" to
        // mean that nothing was sent.
        pollfd p {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        // The buffer is larger than any expected datagram, so an oversized datagram shows up as
        // too long instead of being cut to the expected size.
        std::string buf(REPLY_SIZE + 16, '\0');
        sockaddr_in src {};
        socklen_t len = sizeof(src);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&src), &len);
        if (from)
            *from = src;
        // A failed recvfrom gives an empty string, the same as a timeout.
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
    void reply(const std::string &bytes, const sockaddr_in &to)
    {
        // Replies to the address that recv reported, which is kivadm's own socket.
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }

    static sockaddr_in admin_addr()
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(8080);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

private:
    int fd_ = -1;
};

// A record laid out by its offsets: type at 0 (32 bits), interface name at
// 4 (16 bytes), data_len at 20 (16 bits), data from 22; host byte order.
std::string record(size_t size, uint32_t type, const std::string &ifname, uint16_t data_len,
                   const std::string &data)
{
    // Builds a record of exactly size bytes, with zeros wherever no field is written. For example,
    // record(REQUEST_SIZE, 1, "rdma0", 5, "") has 1 in bytes 0 to 3, "rdma0" in bytes 4 to 8, 5 in
    // bytes 20 and 21, and zeros everywhere else.
    std::string r(size, '\0');
    memcpy(r.data(), &type, 4);
    // Names longer than 16 characters are cut to 16, and a name of exactly 16 characters leaves no
    // terminator in the field.
    r.replace(4, std::min<size_t>(ifname.size(), 16), ifname.substr(0, 16));
    memcpy(r.data() + 20, &data_len, 2);
    r.replace(22, data.size(), data);
    return r;
}

// Returns the two sizes when they differ, otherwise the index of the first differing byte, or an
// empty string when the two are equal.
std::string hex_diff(const std::string &got, const std::string &want)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "first difference at byte " + std::to_string(i);
    return "";
}

// Splits the text at line feeds, dropping them; a last line without a line feed is still included.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    return lines;
}

// Tests skip when the sandbox is not active, because they need their own namespaces.
class AdminTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
    }
};

TEST_F(AdminTest, EachCommandSendsOneRecordFromAPrivilegedPort)
{
    // Three processes named kivd are what kivadm accepts as one running daemon; the daemon-check
    // test below shows that six count as two daemons.
    StandIns daemon(3);
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    const std::string list = "10.1.1.2,10.1.1.3,fd00::4";
    // The longest list that fits the payload with its terminator.
    std::string longest;
    // Appends entries until the list has at least 4003 characters and then cuts it to exactly
    // 4003. The last entry may be cut short; only the length matters here.
    while (longest.size() < 4003)
        longest += "10.9.9." + std::to_string(longest.size() % 250) + ",";
    longest.resize(4003);
    struct Case {
        std::vector<std::string> args;
        uint32_t type;
        std::string ifname;
        uint16_t data_len;
        std::string data;
    } cases[] = {
        // A 16-character name fills the field and has no terminator.
        {{"enable", "abcdefghijklmnop"}, 1, "abcdefghijklmnop", 16, ""},
        {{"disable", "rdma0"}, 5, "rdma0", 5, ""},
        // Longer names are cut to the field; data_len keeps the full length.
        {{"enable", "abcdefghijklmnopqr"}, 1, "abcdefghijklmnop", 18, ""},
        {{"rescan", "rdma0", list}, 32, "rdma0", static_cast<uint16_t>(5 + list.size()),
         list + '\0'},
        {{"rescan", "abcdefghijklmnop", longest}, 32, "abcdefghijklmnop",
         static_cast<uint16_t>(16 + 4003), longest + '\0'},
        {{"shutdown"}, 26, "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        // Commands that change state print nothing and exit with 0 once their one record has been
        // sent.
        Result r = kivadm(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "");
        sockaddr_in from {};
        std::string got = sup.recv(&from);
        std::string want = record(REQUEST_SIZE, c.type, c.ifname, c.data_len, c.data);
        EXPECT_EQ(got, want) << hex_diff(got, want);
        // The record must come from the loopback address and from a port in 600 to 1023, the
        // privileged range the daemon accepts.
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_GE(ntohs(from.sin_port), 600);
        EXPECT_LE(ntohs(from.sin_port), 1023);
        // Exactly one record per command.
        EXPECT_EQ(sup.recv(nullptr, 50ms), "");
    }
}

TEST_F(AdminTest, SharedSenderUsesAPrivilegedPortAndNeedsRoot)
{
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    m.type = ORLA_IFACE_ENABLE;
    orla_set_ifname(m.ifname, "rdma0");
    memcpy(m.data, "10.1.1.9", 8);
    // The shared sender sends the record as it is given: data_len stays 0 even though data holds
    // an address.
    ASSERT_EQ(orla_admin_send_record(m), 0);
    sockaddr_in from {};
    std::string got = sup.recv(&from);
    std::string want = record(REQUEST_SIZE, 1, "rdma0", 0, "10.1.1.9");
    EXPECT_EQ(got, want) << hex_diff(got, want);
    EXPECT_GE(ntohs(from.sin_port), 600);
    EXPECT_LE(ntohs(from.sin_port), 1023);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child runs as nobody; the exit code 2 shows that dropping privileges failed, which
        // is not a result of the send.
        if (setresgid(NOBODY, NOBODY, NOBODY) != 0 || setresuid(NOBODY, NOBODY, NOBODY) != 0)
            _exit(2);
        // The child exits with 0 only when the send is refused with EACCES, because only root may
        // bind a privileged port.
        _exit(orla_admin_send_record(m) == -1 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The refused send must not have reached the port at all.
    EXPECT_EQ(sup.recv(nullptr, 100ms), "");
}

TEST_F(AdminTest, WrongCommandsPrintUsageAndSendNothing)
{
    StandIns daemon(3);
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    // Covers wrong argument counts, unknown words, and upper case, since command words are matched
    // by case.
    const std::vector<std::vector<std::string>> cases = {
        {"enable"},         {"enable", "a", "b"},      {"disable"},
        {"rescan", "rdma0"}, {"rescan", "a", "b", "c"}, {"query", "x"},
        {"shutdown", "now"}, {"version", "x"},          {"show"},
        {"show", "bogus"},  {"show", "nvme_session", "x"}, {"show", "nqn", "a", "b"},
        {"frobnicate"},     {"ENABLE", "rdma0"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Result r = kivadm(args);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, USAGE);
    }
    // A list that does not fit is refused rather than cut.
    Result r = kivadm({"rescan", "rdma0", std::string(4004, '1')});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "\nERROR: The target list is longer than 4003 characters\n");
    // None of the commands above sent anything.
    EXPECT_EQ(sup.recv(nullptr, 100ms), "");

    r = kivadm({"version"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, VERSION_LINE);
}

TEST_F(AdminTest, DaemonCheckCountsLiveProcessesByProgramName)
{
    // No arguments: the usage comes before any check.
    Result none = kivadm({});
    EXPECT_EQ(none.status, 254);
    EXPECT_EQ(none.out, USAGE);

    // daemons counts the processes named kivd: three make one daemon and six make two.
    struct Case {
        const char *what;
        int daemons;
        bool unrelated;
        bool zombie;
        bool works;
    } cases[] = {
        {"no daemon", 0, false, false, false},
        {"two daemons", 6, false, false, false},
        {"one daemon", 3, false, false, true},
        {"only command lines naming it", 0, true, false, false},
        {"a daemon and command lines naming it", 3, true, false, true},
        {"a daemon process that has ended", 3, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StandIns procs(c.daemons);
        if (c.unrelated) {
            // Exactly three, so that counting command lines instead of
            // program names would see a daemon where there is none and
            // six where there is one.
            sandbox::write_file("/tmp/kivd.log", "");
            // Two tail processes and one sh process whose command lines contain kivd, though none
            // of them is named kivd.
            procs.add("/usr/bin/tail", {"tail", "-f", "/tmp/kivd.log"});
            procs.add("/usr/bin/tail", {"tail", "-f", "/tmp/kivd.log"});
            procs.add("/bin/sh", {"sh", "-c", "sleep 600; : ./kivd", "kivd"});
            std::string listed;
            ASSERT_TRUE(sandbox::wait_until([&] {
                listed.clear();
                // The bracket keeps grep from matching its own command line. The loop waits until
                // ps lists the three unrelated command lines plus those of the daemon processes.
                sandbox::sh("ps -e -o args= | grep -c '[k]ivd'", &listed);
                return listed == std::to_string(3 + c.daemons) + "\n";
            })) << listed;
        }
        if (c.zombie)
            procs.make_zombie();
        for (const auto &args : std::vector<std::vector<std::string>>{{"version"}, {"query"}}) {
            Result r = kivadm(args);
            if (c.works) {
                if (args[0] == "version")
                    EXPECT_EQ(r.out, VERSION_LINE);
                else
                    EXPECT_EQ(r.out, "\n Failed to get reply \n");  // nobody on the port
                EXPECT_EQ(r.status, args[0] == "version" ? 254 : 0);
            } else {
                EXPECT_EQ(r.out, NOT_STARTED) << args[0];
                EXPECT_EQ(r.status, 254);
            }
        }
    }
}

TEST_F(AdminTest, QueryPrintsTheReplyText)
{
    StandIns daemon(3);
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    // In each reply, the 8 echoed bytes come before the text; kivadm skips them and prints the
    // text between a line feed and a space in front and a line feed behind.
    const std::string report = "Interface rdma0 : SCN_REGISTRED\n  target 10.1.1.2\n";
    struct Case {
        const char *what;
        std::string reply;
        std::string out;
    } cases[] = {
        {"full record", record(REPLY_SIZE, 20, "", 8 + report.size() + 1, "ECHO1234" + report),
         "\n " + report + "\n"},
        {"empty text", record(REPLY_SIZE, 20, "", 9, "ECHO1234"), "\n \n"},
        // The text is read no further than the record that arrived.
        {"short record without terminator",
         record(22 + 8 + 5, 20, "", 13, "ECHO1234ABCDE"), "\n ABCDE\n"},
        {"record shorter than the echo", record(22, 20, "", 0, ""), "\n \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KivadmRun run({"query"});
        sockaddr_in from {};
        std::string got = sup.recv(&from);
        // A plain query has type 19, data_len 5 and an otherwise zero record.
        std::string want = record(REQUEST_SIZE, 19, "", 5, "");
        EXPECT_EQ(got, want) << hex_diff(got, want);
        sup.reply(c.reply, from);
        Result r = run.finish();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
    // Whoever else writes to kivadm's port is not the daemon.
    KivadmRun run({"query"});
    sockaddr_in from {};
    ASSERT_EQ(sup.recv(&from).size(), REQUEST_SIZE);
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    // A second socket on another port answers first; the pause below lets this forged reply arrive
    // before the genuine one, so printing it would show that any sender was accepted.
    std::string forged = record(REPLY_SIZE, 20, "", 14, "ECHO1234forged");
    sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof(from));
    close(other);
    std::this_thread::sleep_for(200ms);
    sup.reply(record(REPLY_SIZE, 20, "", 15, "ECHO1234genuine"), from);
    EXPECT_EQ(run.finish().out, "\n genuine\n");
}

TEST_F(AdminTest, JsonQueryPrintsTheDocumentOrSaysWhyNot)
{
    StandIns daemon(3);
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    const std::string doc = R"({"schema_version":1,"interfaces":[],"truncated":false})";
    // The format word sits behind the 8 echoed bytes, inside data_len.
    const std::string request =
        record(REQUEST_SIZE, 19, "", 16, std::string("\0\0\0\0\0\0\0\0json\0\0\0\0", 16));
    struct Case {
        const char *what;
        std::string reply;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"JSON report", record(REPLY_SIZE, 34, "", 8 + doc.size() + 1, "ECHO1234" + doc), 0,
         doc + "\n", ""},
        // A daemon that predates the JSON report answers with its text.
        {"older daemon", record(REPLY_SIZE, 20, "", 20, "ECHO1234No interfaces"), 1, "",
         "kivadm: the running kivd does not report JSON: it is older than this kivadm. Use "
         "\"kivadm query\", or update kivd.\n"},
        {"empty document", record(REPLY_SIZE, 34, "", 9, "ECHO1234"), 1, "",
         "kivadm: the daemon's reply is not a JSON status report\n"},
        {"document without terminator", record(22 + 8 + 4, 34, "", 12, "ECHO1234{\"a\""), 1, "",
         "kivadm: the daemon's reply is not a JSON status report\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KivadmRun run({"query", "--json"});
        sockaddr_in from {};
        std::string got = sup.recv(&from);
        EXPECT_EQ(got, request) << hex_diff(got, request);
        sup.reply(c.reply, from);
        Result r = run.finish();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Anything else after query is the usage text, as before.
    Result r = kivadm({"query", "--yaml"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, USAGE);
}

// The views: the request names the view behind the format word, and
// kivadm prints the view's reply as it came or says why there is none.
TEST_F(AdminTest, ViewsAskByNameAndPrintTheReplyOrSayWhyNot)
{
    StandIns daemon(3);
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    // The 8 echo bytes at the start of the data, zero in each request.
    const std::string zeros(8, '\0');
    const struct {
        std::vector<std::string> args;
        std::string words;  // format and view word, 16 bytes
    } requests[] = {
        {{"show", "servers"}, std::string("text\0\0\0\0servers\0", 16)},
        {{"show", "targets", "--json"}, std::string("json\0\0\0\0targets\0", 16)},
        {{"stats"}, std::string("text\0\0\0\0stats\0\0\0", 16)},
        {{"stats", "--json"}, std::string("json\0\0\0\0stats\0\0\0", 16)},
    };
    for (const auto &q : requests) {
        SCOPED_TRACE(q.args[0] + " " + q.args.back());
        KivadmRun run(q.args);
        sockaddr_in from {};
        std::string got = sup.recv(&from);
        // data_len 24 is the 8 echo bytes, the 8-byte format word and the 8-byte view word.
        std::string want = record(REQUEST_SIZE, 19, "", 24, zeros + q.words);
        EXPECT_EQ(got, want) << hex_diff(got, want);
        // Type 35 carries a view. JSON output gets a line feed added, while text output is printed
        // exactly as it came.
        sup.reply(record(REPLY_SIZE, 35, "", 8 + 3, "ECHO1234ok\n"), from);
        Result r = run.finish();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, q.args.back() == "--json" ? "ok\n\n" : "ok\n");
    }
    const struct {
        const char *what;
        std::string reply;
        std::string err;
    } failures[] = {
        {"older daemon", record(REPLY_SIZE, 20, "", 20, "ECHO1234No interfaces"),
         "kivadm: the running kivd has no such view: it is older than this kivadm. Update kivd.\n"},
        {"packet process silent", record(REPLY_SIZE, 35, "", 9, "ECHO1234"),
         "kivadm: the daemon could not gather the view: its packet process did not answer\n"},
        {"text without terminator", record(22 + 8 + 4, 35, "", 12, "ECHO1234abcd"),
         "kivadm: the daemon's reply is not a view\n"},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.what);
        KivadmRun run({"show", "servers"});
        sockaddr_in from {};
        sup.recv(&from);
        sup.reply(c.reply, from);
        Result r = run.finish();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // An unknown format word, or any word after --json, brings the usage text instead of a
    // request.
    for (const std::vector<std::string> &bad : {std::vector<std::string> {"show", "servers", "--yaml"},
                                                std::vector<std::string> {"stats", "--json", "x"}}) {
        Result r = kivadm(bad);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, USAGE);
    }
}

// What the bash completion offers after `line` (the word being completed
// is the last, possibly empty), one per line in sorted order.
std::string complete(const std::string &line)
{
    // Splits the line into words, and adds an empty last word when the line is empty or ends in a
    // space. That word is the one being completed, and its index becomes COMP_CWORD.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (line.empty() || line.back() == ' ')
        words.emplace_back();
    // The script sources the completion file, sets the words, calls _kivadm, and prints each
    // offered word sorted on its own line. Words are put in single quotes, so none may contain
    // one.
    std::string script = "source " KIV_SOURCE_DIR "/admin/kivadm.bash-completion; COMP_WORDS=(";
    for (const auto &w : words)
        script += "'" + w + "' ";
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; _kivadm; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    std::string out;
    sandbox::write_file("/tmp/complete.sh", script);
    EXPECT_EQ(sandbox::sh("bash /tmp/complete.sh", &out), 0);
    return out;
}

TEST_F(AdminTest, BashCompletionOffersCommandsAndTheHostsInterfaces)
{
    // A veth pair gives the namespace two interfaces besides loopback.
    ASSERT_TRUE(sandbox::add_veth("cv0", "cv1", "", ""));
    const struct {
        const char *line;
        const char *offered;
    } cases[] = {
        {"kivadm ", "disable\nenable\nquery\nrescan\nshow\nshutdown\nstats\nversion\n"},
        {"kivadm s", "show\nshutdown\nstats\n"},
        {"kivadm query ", "--json\n"},
        {"kivadm stats ", "--json\n"},
        {"kivadm show s", "servers\n"},
        {"kivadm show t", "targets\n"},
        {"kivadm show targets ", "--json\n"},
        {"kivadm show servers --", "--json\n"},
        {"kivadm show nvme", "nvme-iface\nnvme-interface-nqns\nnvme_session\n"},
        {"kivadm version ", "\n"},
        // No RDMA device: every interface but loopback.
        {"kivadm enable ", "cv0\ncv1\n"},
        {"kivadm disable cv", "cv0\ncv1\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.line), c.offered) << c.line;

    // With RDMA devices: their interfaces only.
    ASSERT_EQ(sandbox::sh("mkdir -p /sys/class/infiniband/mlx_c/device/net/cv1"), 0);
    EXPECT_EQ(complete("kivadm enable "), "cv1\n");
    EXPECT_EQ(complete("kivadm show vendor_info "), "cv1\n");
    EXPECT_EQ(complete("kivadm rescan cv1 "), "\n");  // the address list is typed
    // Removing cv0 also removes its peer cv1.
    sandbox::sh("rm -rf /sys/class/infiniband/mlx_c; ip link del cv0");
}

TEST_F(AdminTest, UnansweredQueryGivesUpAfterTenSeconds)
{
    StandIns daemon(3);
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    // Times the whole run to check that kivadm waits about ten seconds for an answer, no less and
    // not much longer.
    auto start = std::chrono::steady_clock::now();
    Result r = kivadm({"query"});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n Failed to get reply \n");
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 13s);
    // The request was sent even though it was never answered.
    EXPECT_EQ(sup.recv().size(), REQUEST_SIZE);
}

TEST_F(AdminTest, OrdinaryUserIsToldItNeedsRoot)
{
    // The daemon check would pass here, so the "needs root" message comes from the user check.
    StandIns daemon(3);
    FakeSupervisor sup;
    ASSERT_TRUE(sup.ok());
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"enable", "rdma0"}, {"disable", "rdma0"}, {"rescan", "rdma0", "10.1.1.2"},
             {"query"}, {"shutdown"}}) {
        SCOPED_TRACE(args[0]);
        // Runs as nobody: commands that talk to the daemon exit with 1 and report on standard
        // error that they need root.
        Result r = kivadm(args, NOBODY);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
    }
    EXPECT_EQ(sup.recv(nullptr, 100ms), "");
    // What needs no daemon still works for anyone.
    Result r = kivadm({"version"}, NOBODY);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, VERSION_LINE);
}

TEST_F(AdminTest, RunningDaemonObeysKivadmAndIgnoresUnprivilegedSenders)
{
    // Starts a real daemon in the sandbox and waits until it is ready to take commands.
    sandbox::Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();

    Result r = kivadm({"query"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n No interfaces in list.\n\n");

    // The same enable from an ordinary port is dropped and reaches nobody.
    sandbox::AdminSocket anyone(false);
    ASSERT_TRUE(anyone.ok());
    std::string enable = record(REQUEST_SIZE, 1, "abcdefghijklmnop", 16, "");
    ASSERT_TRUE(anyone.send(enable.data(), enable.size()));
    // The daemon logs the drop with the sender's port, and the command never reaches its queue.
    EXPECT_TRUE(d.wait_err("Dropped administration command 1 from unprivileged port " +
                           std::to_string(anyone.port()) + "\n"))
        << d.err();
    EXPECT_EQ(d.err().find("Adding to q 1 "), std::string::npos) << d.err();

    // The same record from kivadm, sent from a privileged port, is queued.
    r = kivadm({"enable", "abcdefghijklmnop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(d.wait_err("Adding to q 1 abcdefghijklmnop\n")) << d.err();
    r = kivadm({"rescan", "rdma0", "10.1.1.2,10.1.1.3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(d.wait_err("Adding to q 32 rdma0\n")) << d.err();

    r = kivadm({"shutdown"});
    EXPECT_EQ(r.status, 0);
    // After shutdown the daemon exits, and no process named kivd remains, so the next query
    // reports that the daemon is not started.
    EXPECT_NE(d.wait_exit(), -1) << d.err();
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("kivd").empty(); }));

    r = kivadm({"query"});
    EXPECT_EQ(r.out, NOT_STARTED);
    EXPECT_EQ(r.status, 254);
}


// Two RDMA devices with one interface each: rdma0 up and running with an
// address, rdma1 up without an address and without carrier (its peer is
// down).
class ShowTest : public AdminTest {
protected:
    // Both interfaces get fixed MAC addresses, so the NQNs and host IDs in the listings are fixed.
    // rdma1's peer is taken down, so rdma1 has no carrier.
    void SetUp() override
    {
        AdminTest::SetUp();
        // Stops here when the base class has skipped the test.
        if (IsSkipped())
            return;
        ASSERT_TRUE(sandbox::add_veth("rdma0", "rdma0p", "192.168.50.2/24", ""));
        ASSERT_TRUE(sandbox::add_veth("rdma1", "rdma1p", "", ""));
        ASSERT_EQ(sandbox::sh("ip link set rdma1p down && "
                              "ip link set rdma0 address 0c:42:a1:ff:00:9b && "
                              "ip link set rdma1 address 0c:42:a1:ff:01:0a"),
                  0);
        // Waits for carrier on rdma0, so the listing reports it as UP.
        ASSERT_TRUE(sandbox::wait_until([] {
            std::string state;
            sandbox::sh("ip -o link show rdma0", &state);
            return state.find("LOWER_UP") != std::string::npos;
        }));
        // An nvme script placed ahead of the system tools on kivadm's PATH prints its arguments
        // and exits with 3.
        ASSERT_EQ(sandbox::sh("mkdir -p /tmp/tools && printf '#!/bin/sh\\necho \"tool: $*\"\\nexit 3\\n' "
                              "> /tmp/tools/nvme && chmod 755 /tmp/tools/nvme"),
                  0);
        // A release file with ID rhel, one of the systems that the vendor information describes.
        sandbox::write_file(orla_paths::OS_RELEASE,
                            "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\n"
                            "PRETTY_NAME=\"Red Hat Enterprise Linux 9.2 (Plow)\"\n");
    }
    void TearDown() override
    {
        sandbox::sh("ip link del rdma0 2>/dev/null; ip link del rdma1 2>/dev/null; "
                    "rm -rf /sys/class/infiniband/* /tmp/tools /etc/nvme/hostnqn");
    }
    static void add_devices()
    {
        // Each device directory links one interface, which is what kivadm lists as RDMA
        // interfaces.
        ASSERT_EQ(sandbox::sh("mkdir -p /sys/class/infiniband/mlx_a/device/net/rdma0 "
                              "/sys/class/infiniband/mlx_b/device/net/rdma1"),
                  0);
    }
    // The listing as its header (exact) and its interface lines in any
    // order: the list follows the directory order of the devices.
    static void expect_listing(const Result &r, const std::string &header,
                               std::vector<std::string> rows)
    {
        EXPECT_EQ(r.status, 0);
        // The header must match exactly; ASSERT stops the row checks when it does not.
        ASSERT_EQ(r.out.compare(0, header.size(), header), 0) << r.out;
        std::vector<std::string> got = lines_of(r.out.substr(header.size()));
        std::sort(got.begin(), got.end());
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(got, rows) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
    }
};

TEST_F(ShowTest, InterfaceListings)
{
    StandIns daemon(3);
    // Before any device exists, the listing fails with 254, and its message has no line feed.
    Result r = kivadm({"show", "nvme-iface"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "ERROR: Can't get Nvme interface list. Daemon will be stopped");

    add_devices();
    const std::string plain =
        " \nNumber of Rnic interfaces : 2\n"
        "  Interface Name \t IP addr \t  MAC addr  \t\t  Status \n"
        " ============== \t ======= \t  ========= \t\t  ====== \n";
    const std::vector<std::string> plain_rows = {
        "  rdma0 \t\t 192.168.50.2 \t  0c:42:a1:ff:00:9b\t   UP",
        "  rdma1 \t\t 0.0.0.0 \t  0c:42:a1:ff:01:0a\t   DOWN ",
    };
    expect_listing(kivadm({"show", "nvme-iface"}), plain, plain_rows);
    // A word after the view name is ignored.
    expect_listing(kivadm({"show", "nvme-iface", "ignored"}), plain, plain_rows);

    const std::string nqns =
        " \nNumber of Rnic interfaces : 2\n"
        "  Interface Name \t Interface NQN \t  \t \t \t \t  IP addr \t   Status \t Host ID\n"
        " ============== \t ============= \t  \t \t \t \t  =========\t   ====== \t =======\n";
    // Each port's own host ID, last: the name-based UUID of its NQN.
    expect_listing(kivadm({"show", "nvme-interface-nqns"}), nqns,
                   {"  rdma0 \t\t  nqn.2019-04.com.ovix:nvme:host:0c:42:a1:ff:00:9b\t192.168.50.2\t   UP \t "
                    "b3f0a536-ce63-5ad0-9ca0-bc75b4cbaf50",
                    "  rdma1 \t\t  nqn.2019-04.com.ovix:nvme:host:0c:42:a1:ff:01:0a\t0.0.0.0\t   DOWN  \t "
                    "5ed2edbe-28cd-54e1-b077-b1589bf4e566"});
}

TEST_F(ShowTest, HostNqnAndSessions)
{
    StandIns daemon(3);
    Result r = kivadm({"show", "nqn"});
    EXPECT_EQ(r.status, 254);
    // Without the host NQN file, kivadm reports an error and exits with 254.
    EXPECT_EQ(r.out, "\nERROR: NQN not present in conf file \n ");

    const std::string nqn = "nqn.2014-08.org.nvmexpress:uuid:0f8fad5b-d9cb-469f-a165-70867728950e";
    // The first line is printed with its line feed when it has one.
    const std::pair<std::string, std::string> files[] = {
        {nqn + "\nsecond line\n", nqn + "\n"},
        {nqn, nqn},
    };
    for (const auto &[file, line] : files) {
        ASSERT_TRUE(sandbox::write_file(orla_paths::HOSTNQN_FILE, file));
        for (const auto &args : std::vector<std::vector<std::string>>{{"show", "nqn"},
                                                                      {"show", "nqn", "extra"}}) {
            r = kivadm(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "\n NQN of the system :\n " + line + "\n ");
        }
    }

    // The nvme tool's listing goes straight out; its status is not ours.
    r = kivadm({"show", "nvme_session"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tool: list-subsys\n");
}

TEST_F(ShowTest, VendorInfo)
{
    StandIns daemon(3);
    add_devices();
    Result r = kivadm({"show", "vendor_info", "rdma0"});
    EXPECT_EQ(r.status, 0);
    for (const char *part : {"OS ID ::rhel\n", "Get : HOST_BASIC_INFO_VALID",
                             "OS Name :: Red Hat Enterprise Linux 9.2 (Plow)\n",
                             "Get : HOST_VENDOR_ADAPTER_INFO_VALID",
                             "Failed to get adapter manufacturer info\n", "Port curr speed :10 G"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    // Host facts come before adapter facts, and adapter facts come before link speed.
    EXPECT_LT(r.out.find("HOST_BASIC_INFO_VALID"), r.out.find("HOST_VENDOR_ADAPTER_INFO_VALID"));
    EXPECT_LT(r.out.find("HOST_VENDOR_ADAPTER_INFO_VALID"), r.out.find("Port curr speed"));

    // Without an interface: the host facts and where to find the rest.
    r = kivadm({"show", "vendor_info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("OS Name :: Red Hat"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("HOST_VENDOR_ADAPTER_INFO_VALID"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAdapter and link facts: kivadm show vendor_info <interface>\n"),
              std::string::npos)
        << r.out;

    // A name containing a path separator is rejected with 254 before anything is read.
    r = kivadm({"show", "vendor_info", "../rdma0"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "\nERROR: Invalid interface name: ../rdma0\n");

    // Only the systems the vendor block describes.
    ASSERT_TRUE(sandbox::write_file(orla_paths::OS_RELEASE, "ID=debian\nPRETTY_NAME=\"Debian\"\n"));
    r = kivadm({"show", "vendor_info", "rdma0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "OS ID ::debian\n");
    // With no release file at all, nothing is printed and kivadm again exits with 255.
    ASSERT_EQ(unlink(orla_paths::OS_RELEASE), 0);
    r = kivadm({"show", "vendor_info", "rdma0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
}

}  // namespace

// The tests run through sandbox::run_tests.
int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
