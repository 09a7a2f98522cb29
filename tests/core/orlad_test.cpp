// Start-up pieces that need no namespaces: options, host NQN, instance lock,
// who may command the daemon.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/orla_admin.h"
#include "core/orla_common.h"
#include "core/orlad.h"

namespace fs = std::filesystem;

namespace {

int parse(std::vector<std::string> args)
{
    std::vector<char *> argv;
    args.insert(args.begin(), "./prog");
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return orlad_parse_args(static_cast<int>(args.size()), argv.data());
}

class Options : public testing::Test {
protected:
    void SetUp() override
    {
        set_daemon_mode(1);
        set_log_level(0);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(Options, TableOfCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int usage, daemon, level;
    } cases[] = {
        {{"-h"}, 1, 1, 3},
        {{"-H"}, 1, 1, 3},
        {{"-h", "-f"}, 0, 0, 3},  // -h with more arguments is ignored
        {{"-f", "-d", "4"}, 0, 0, 7},
        {{"-d", "2"}, 0, 1, 4},
        {{"-d", "0"}, 0, 1, 3},
        {{"-d", "5"}, 0, 1, 3},
        {{"-d", "x"}, 0, 1, 3},
        {{"-d"}, 0, 1, 3},          // -d last is ignored
        {{"-d", "-f"}, 0, 1, 3},    // -f taken as the level value
        {{"-x", "-f", "junk"}, 0, 0, 3},
    };
    for (const auto &c : cases) {
        SetUp();
        EXPECT_EQ(parse(c.args), c.usage);
        EXPECT_EQ(daemon_state, c.daemon);
        EXPECT_EQ(log_level, c.level);
    }
}

TEST_F(Options, InvalidLevelIsReportedAtDebugLevel)
{
    set_daemon_mode(0);
    set_log_level(4);
    testing::internal::CaptureStderr();
    parse({"-d", "9"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("orlad:"), std::string::npos);
    EXPECT_NE(err.find("\tInvalid debug level: 9. Start with default log level.\n\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(log_level, 7);
}

class HostNqn : public testing::Test {
protected:
    void SetUp() override
    {
        // Below the build directory: tests leave the machine's /tmp alone.
        root_ = fs::current_path() / ("hostnqn-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        dir_ = (root_ / "nvme").string();
        file_ = dir_ + "/hostnqn";
    }
    void TearDown() override { fs::remove_all(root_); }
    static std::string slurp(const std::string &p)
    {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::regex uuid_nqn{
        "^nqn\\.2014-08\\.org\\.nvmexpress:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
        "[0-9a-f]{12}$"};
    fs::path root_;
    std::string dir_, file_;
};

TEST_F(HostNqn, ExistingNameLosesItsLineFeed)
{
    fs::create_directories(dir_);
    std::ofstream(file_) << "nqn.2014-08.org.nvmexpress:uuid:abc\n";
    ASSERT_EQ(read_node_name_at(dir_.c_str(), file_.c_str()), 0);
    EXPECT_STREQ(nodeName, "nqn.2014-08.org.nvmexpress:uuid:abc");
}

TEST_F(HostNqn, EmptyFileGetsAGeneratedName)
{
    fs::create_directories(dir_);
    std::ofstream(file_).flush();
    ASSERT_EQ(read_node_name_at(dir_.c_str(), file_.c_str()), 0);
    EXPECT_TRUE(std::regex_match(nodeName, uuid_nqn)) << nodeName;
    EXPECT_EQ(slurp(file_), nodeName);  // written without a line feed
    // The next start reads the same name back.
    std::string first = nodeName;
    ASSERT_EQ(read_node_name_at(dir_.c_str(), file_.c_str()), 0);
    EXPECT_EQ(first, nodeName);
}

TEST_F(HostNqn, NameWrittenBehindAnEmptyFirstLineIsKept)
{
    fs::create_directories(dir_);
    std::ofstream(file_) << "\n";
    ASSERT_EQ(read_node_name_at(dir_.c_str(), file_.c_str()), 0);
    EXPECT_TRUE(std::regex_match(nodeName, uuid_nqn)) << nodeName;
    std::string first = nodeName;
    EXPECT_EQ(slurp(file_), "\n" + first);
    // The host keeps its name over a restart.
    ASSERT_EQ(read_node_name_at(dir_.c_str(), file_.c_str()), 0);
    EXPECT_EQ(first, nodeName);
    EXPECT_EQ(slurp(file_), "\n" + first);
}

TEST_F(HostNqn, MissingDirectoryIsCreatedPrivate)
{
    ASSERT_EQ(read_node_name_at(dir_.c_str(), file_.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::regex_match(slurp(file_), uuid_nqn));
    EXPECT_EQ(slurp(file_), nodeName);
}

TEST_F(HostNqn, UnwritablePlaceFails)
{
    std::string bad = (root_ / "missing" / "deeper").string();
    EXPECT_EQ(read_node_name_at(bad.c_str(), (bad + "/hostnqn").c_str()), -1);
}

TEST(InstanceLock, SecondHolderIsRefused)
{
    std::string path = fs::current_path() / ("lock-" + std::to_string(getpid()));
    int fd = orlad_take_instance_lock(path.c_str());
    ASSERT_GE(fd, 0);
    // flock belongs to the open file: a second open, as a second daemon
    // would make, does not get it.
    EXPECT_EQ(orlad_take_instance_lock(path.c_str()), -1);
    close(fd);
    int again = orlad_take_instance_lock(path.c_str());
    EXPECT_GE(again, 0);
    close(again);
    unlink(path.c_str());
    EXPECT_EQ(orlad_take_instance_lock("/nonexistent-dir/lock"), -2);
}

TEST(InstanceCount, CountsLiveProcessesByProgramName)
{
    // A fixture process table: only live processes named exactly like the
    // daemon count.
    fs::path root = fs::current_path() / ("proc-" + std::to_string(getpid()));
    fs::remove_all(root);
    const std::string daemon(ORLA_DAEMON_COMM);
    const std::vector<std::pair<std::string, std::string>> procs = {
        {"101", "101 (" + daemon + ") S 1 101 101 0 -1 4194560"},
        {"102", "102 (" + daemon + ") R 101 101 101 0"},
        {"103", "103 (" + daemon + ") D 101 101 101 0"},
        {"104", "104 (" + daemon + ") Z 101 101 101 0"},        // zombie
        {"105", "105 (" + daemon + ") X 101 101 101 0"},        // dead
        {"106", "106 (" + daemon + "x) S 1 1 1 0"},             // longer name
        {"107", "107 (tail) S 1 1 1 0"},                        // e.g. tail -f <daemon>.log
        {"108", "108 (a) " + daemon + " (x) S 1 1 1 0"},        // name with ") "
        {"109", "109 (" + daemon + " S"},                       // no closing parenthesis
        {"110", ""},                                            // vanished: empty read
        {"self", "1 (" + daemon + ") S 1 1 1 0"},               // not a process directory
        // A program the state process (102) starts, caught between its
        // spawn and its exec: it still bears the daemon's name.
        {"112", "112 (" + daemon + ") R 102 112 101 0"},
    };
    for (const auto &[dir, stat] : procs) {
        fs::create_directories(root / dir);
        std::ofstream(root / dir / "stat") << stat;
    }
    fs::create_directories(root / "111");  // no stat file: ended meanwhile
    EXPECT_EQ(orla_count_daemons(root.c_str()), 3);
    fs::remove_all(root);
    EXPECT_EQ(orla_count_daemons(root.c_str()), -1);
    // The real table: this test program is not the daemon.
    EXPECT_EQ(orla_count_daemons(), 0);
}

TEST(AdminSender, OnlyRootMayCommandWhetherOrNotPortsAreReserved)
{
    const fs::path dir = fs::current_path() / ("admin-sender-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string start = (dir / "port_start").string();
    const std::string udp = (dir / "udp").string();
    // The kernel's table: root on 127.0.0.1:700, user 1000 on 127.0.0.1:701,
    // root and user 1000 both on port 702 (any address), nobody on 703.
    std::ofstream(udp)
        << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode ref pointer drops\n"
           "  1: 0100007F:02BC 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0   "
           "     0 101 2 0000000000000000 0\n"
           "  2: 0100007F:02BD 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000   "
           "     0 102 2 0000000000000000 0\n"
           "  3: 00000000:02BE 00000000:0000 07 00000000:00000000 00:00000000 00000000     0   "
           "     0 103 2 0000000000000000 0\n"
           "  4: 0100007F:02BE 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000   "
           "     0 104 2 0000000000000000 0\n";
    struct row {
        const char *port_start;  // null: the setting cannot be read
        unsigned port;
        bool allowed;
    };
    const row rows[] = {
        {"1024\n", 700, true},  {"1024\n", 701, true},  // reserved: the port proves it
        {"1024\n", 1024, false}, {nullptr, 5000, false}, {nullptr, 701, true},
        {"0\n", 700, true},      {"0\n", 701, false},  {"0\n", 702, false},
        {"0\n", 703, false},     {"600\n", 599, true}, {"600\n", 701, false},
        // Not a port number: as if unreadable.
        {"99999999999\n", 701, true}, {"-5\n", 701, true}, {"x\n", 701, true},
    };
    for (const row &r : rows) {
        fs::remove(start);
        if (r.port_start)
            std::ofstream(start) << r.port_start;
        sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<uint16_t>(r.port));
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(orla_admin_sender_allowed(&from, start.c_str(), udp.c_str()), r.allowed)
            << (r.port_start ? r.port_start : "unreadable") << " port " << r.port;
    }
    // Without the table nobody can be shown to be root.
    std::ofstream(start) << "0\n";
    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_port = htons(700);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_FALSE(orla_admin_sender_allowed(&from, start.c_str(), (dir / "none").c_str()));
    // A privileged port of another address (a neighbour reaching 127.0.0.1
    // through route_localnet), even one root holds here: refused.
    std::ofstream(start) << "1024\n";
    for (const char *other : {"192.0.2.5", "127.0.0.2", "0.0.0.0"}) {
        inet_pton(AF_INET, other, &from.sin_addr);
        EXPECT_FALSE(orla_admin_sender_allowed(&from, start.c_str(), udp.c_str())) << other;
    }
    fs::remove_all(dir);
}

}  // namespace
