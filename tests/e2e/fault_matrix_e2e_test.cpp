// The fault matrix: the whole daemon against the lab's faults, one case a
// test. Every case starts from rdma0 in DT_RECEIVED, does its harm, and
// ends with the daemon answering kivadm, holding no more descriptors than
// before and rdma0 back in (or still in) DT_RECEIVED. The process cases
// instead want the daemon gone in order and a new one able to start.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_io.h"
#include "core/orla_mq_send.h"
#include "core/orla_msg.h"
#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"
#include "tests/tools/tool_test_util.h"
#include "tools/kiv-sim/sim_wire.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::kivadm;
using sandbox::opt;
using sandbox::Lab;

namespace {

constexpr char DT_RECEIVED_STATUS[] =
    "Status: ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED DT_RECEIVED\n";
// How many distinct servers the heartbeat flood pretends to be.
constexpr int FLOOD_SOURCES = 1000;

// Open descriptors of all the daemon's processes together.
size_t daemon_fds()
{
    size_t n = 0;
    for (pid_t p : sandbox::pids_named("kivd")) {
        DIR *d = opendir(("/proc/" + std::to_string(p) + "/fd").c_str());
        if (!d)
            continue;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// The state process is forked before the packet process.
void child_pids(const Daemon &d, pid_t *state, pid_t *packet)
{
    *state = *packet = 0;
    for (pid_t p : sandbox::pids_named("kivd")) {
        if (p == d.pid())
            continue;
        if (*state == 0 || p < *state) {
            *packet = *state;
            *state = p;
        } else {
            *packet = p;
        }
    }
}

testing::AssertionResult answers_with_rdma0()
{
    std::string out = kivadm("query");
    if (out.find("Interface: rdma0\n") != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "kivadm query: " << out;
}

struct Ctx {
    Lab &lab;
    std::unique_ptr<Daemon> &d;
    size_t count(const std::string &kind) const { return lab.pdus(kind).size(); }
    bool ok(const std::string &line) const { return lab.ctl(line).rfind("ok", 0) == 0; }
    size_t nvme_runs() const { return lab.nvme_log().size(); }
    size_t events(const std::string &event) const
    {
        size_t n = 0;
        for (const auto &l : lab.sim_log())
            n += tooltest::json_get(l, "event") == event;
        return n;
    }
};

// Heartbeats of the lab's fabric from `sources` addresses that are not
// servers, sent from the far namespace, `rounds` rounds of them, each
// announcing `interval_ms`.
bool heartbeat_flood(int sources = FLOOD_SOURCES, uint32_t rounds = 3, uint32_t interval_ms = 1000)
{
    std::string batch;
    for (int i = 0; i < sources; ++i)
        batch += "addr add 10.61." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                 "/32 dev rdma0p\n";
    const std::string file = std::string(Lab::DIR) + "/flood.batch";
    if (!sandbox::write_file(file, batch) ||
        sandbox::sh(std::string("ip netns exec ") + Lab::FAR_NS + " ip -batch " + file) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        int ns = open((std::string("/run/netns/") + Lab::FAR_NS).c_str(), O_RDONLY);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
            _exit(2);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(3206);
        inet_pton(AF_INET, "192.168.60.2", &to.sin_addr);
        int sent = 0;
        for (uint32_t round = 1; round <= rounds; ++round)
            for (int i = 0; i < sources; ++i) {
                std::string ip = "10.61." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                sim_addr a;
                sim_addr_parse(ip, &a);
                std::vector<uint8_t> hb = sim_enc_heartbeat(a, 3206, 3205, interval_ms, round, {}, 0x10);
                int fd = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in from {};
                from.sin_family = AF_INET;
                inet_pton(AF_INET, ip.c_str(), &from.sin_addr);
                if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
                    sendto(fd, hb.data(), hb.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                        static_cast<ssize_t>(hb.size()))
                    ++sent;
                if (fd >= 0)
                    close(fd);
                // Paced, so that the daemon's socket buffer takes them all.
                if (i % 10 == 9)
                    usleep(3000);
            }
        _exit(sent == static_cast<int>(rounds) * sources ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FaultCase {
    const char *name;
    // Does the harm; false when it could not be done at all.
    void (*inject)(Ctx &);
    // The fault ends the daemon: it must be gone in order and restartable.
    bool ends_daemon = false;
    // The daemon's configuration file for the case (none: no file).
    const char *config = nullptr;
};

void killed_mid_pdu(Ctx &c)
{
    // The ESI goes out in two halves 3 s apart; the server dies between.
    ASSERT_TRUE(c.ok("set primary split_gap 3000"));
    ASSERT_TRUE(c.ok("set primary split yes"));
    ASSERT_TRUE(c.ok("esi primary now"));
    std::this_thread::sleep_for(500ms);
    size_t accepts = c.events("accept");
    ASSERT_TRUE(c.ok("drop primary"));
    ASSERT_TRUE(c.ok("set primary split no"));
    // The host comes back on a new connection of its own.
    EXPECT_TRUE(sandbox::wait_until([&] { return c.events("accept") > accepts; }, 30s))
        << c.d->err();
}

// Every PDU the server sends arrives one byte at a time.
void split_pdus(Ctx &c)
{
    size_t queries = c.count("query_targets");
    size_t esis = c.count("esi_rsp");
    ASSERT_TRUE(c.ok("set primary split_gap 2"));
    ASSERT_TRUE(c.ok("set primary split_size 1"));
    ASSERT_TRUE(c.ok("set primary split yes"));
    ASSERT_TRUE(c.ok("scn primary 0x08"));
    ASSERT_TRUE(c.ok("esi primary now"));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("scn_rsp") >= 1; }, 20s));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("esi_rsp") > esis; }, 20s));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("query_targets") > queries; }, 20s));
    // The query's response goes out byte by byte too.
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(c.ok("set primary split no"));
    ASSERT_TRUE(c.ok("set primary split_size 0"));
}

void coalesced_pdus(Ctx &c)
{
    size_t queries = c.count("query_targets");
    size_t esis = c.count("esi_rsp");
    ASSERT_TRUE(c.ok("set primary coalesce 500"));
    ASSERT_TRUE(c.ok("esi primary now"));
    ASSERT_TRUE(c.ok("scn primary 0x08"));
    ASSERT_TRUE(c.ok("esi primary now"));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("scn_rsp") >= 1; }, 10s));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("esi_rsp") >= esis + 2; }, 10s));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("query_targets") > queries; }, 10s));
    ASSERT_TRUE(c.ok("set primary coalesce 0"));
}

// One malformed PDU of the given kind, carried by an ESI.
template <const char *KIND> void malformed_esi(Ctx &c)
{
    ASSERT_TRUE(c.ok(std::string("set primary malformed ") + KIND));
    ASSERT_TRUE(c.ok("esi primary now"));
    std::this_thread::sleep_for(2s);
}
constexpr char OVERSIZED[] = "oversized";
constexpr char OVERLENGTH[] = "overlength";
constexpr char SHORT_HEADER[] = "short-header";

void bad_counts(Ctx &c)
{
    size_t queries = c.count("query_targets");
    ASSERT_TRUE(c.ok("set primary malformed bad-count"));
    ASSERT_TRUE(c.ok("scn primary 0x08"));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("query_targets") > queries; }, 10s));
    std::this_thread::sleep_for(1s);
}

void silent_server(Ctx &c)
{
    size_t queries = c.count("query_targets");
    ASSERT_TRUE(c.ok("set primary mute yes"));
    ASSERT_TRUE(c.ok("scn primary 0x08"));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("query_targets") > queries; }, 10s));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(answers_with_rdma0());
    ASSERT_TRUE(c.ok("set primary mute no"));
}

void flood(Ctx &) { ASSERT_TRUE(heartbeat_flood()); }

void config_dir_full(Ctx &c)
{
    const std::string dir = orla_paths::CONFIG_DIR;
    const std::string file = orla_paths::CONFIG_FILE;
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
    ASSERT_TRUE(sandbox::write_file(file, "esi_interval=1\n"));
    sandbox::sh("dd if=/dev/zero of=" + dir + "/filler bs=4k 2>/dev/null");
    size_t deregs = c.count("dereg");
    kivadm("disable rdma0");
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("dereg") > deregs; }, 10s));
    std::this_thread::sleep_for(1s);
    // The rewrite could not be stored; what was there must still be.
    EXPECT_EQ(sandbox::read_file(file).find("esi_interval=1\n"), 0u) << sandbox::read_file(file);
    EXPECT_NE(kivadm("query").find("No interfaces in list."), std::string::npos);
    unlink((dir + "/filler").c_str());
    kivadm("enable rdma0");
    // Later cases see the sandbox's own directory again.
    std::this_thread::sleep_for(3s);
    umount2(dir.c_str(), MNT_DETACH);
}

void nvme_failing(Ctx &c)
{
    const std::string conf = std::string(Lab::DIR) + "/nvme.conf";
    const std::string good = sandbox::read_file(conf);
    ASSERT_TRUE(sandbox::write_file(conf, "discover_status = 1\nconnect_status = 1\ndisconnect_status = 1\n" + good));
    size_t runs = c.nvme_runs();
    kivadm("rescan rdma0 192.168.60.1");
    EXPECT_TRUE(sandbox::wait_until([&] { return c.nvme_runs() > runs; }, 10s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(sandbox::write_file(conf, good));
    // A rescan once the tool works again finds the subsystem connected.
    runs = c.nvme_runs();
    kivadm("rescan rdma0 192.168.60.1");
    EXPECT_TRUE(sandbox::wait_until(
        [&] {
            std::vector<std::string> log = c.lab.nvme_log();
            return log.size() > runs && log.back().find("\"status\":0") != std::string::npos;
        },
        10s));
}

void nvme_hanging(Ctx &c)
{
    const std::string tool = orla_paths::NVME_TOOL;
    const std::string real = sandbox::bin_dir() + "/kiv-nvme-sim";
    unlink(tool.c_str());
    ASSERT_TRUE(sandbox::write_file(tool, "#!/bin/sh\nexec sleep 600\n"));
    chmod(tool.c_str(), 0755);
    kivadm("rescan rdma0 192.168.60.1");
    ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("sleep").empty(); }, 10s));
    // The administrator is answered while the tool hangs.
    EXPECT_TRUE(answers_with_rdma0());
    // Killed at the configured bound, not the 30 s default.
    EXPECT_TRUE(c.d->wait_err("did not end within 3000 ms", 15s)) << c.d->err();
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("sleep").empty(); }, 5s))
        << "the hung tool was left behind";
    unlink(tool.c_str());
    ASSERT_EQ(symlink(real.c_str(), tool.c_str()), 0);
}

// The state process stops while a root sender keeps sending status
// queries: the supervisor's command ring, the state process's queue and the
// records kept for it behind the queue all fill until commands are
// refused. Once the state process runs again everything drains; nothing
// on rdma0 was undone meanwhile.
void queue_full(Ctx &c)
{
    pid_t state = 0, packet = 0;
    child_pids(*c.d, &state, &packet);
    ASSERT_GT(state, 0);
    auto disconnects = [&] {
        size_t n = 0;
        for (const auto &l : c.lab.nvme_log())
            n += l.find("\"disconnect\"") != std::string::npos;
        return n;
    };
    const size_t before = disconnects();
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_port = htons(1000);  // privileged: only root can send from it
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to = from;
    to.sin_port = htons(ORLA_ADMIN_PORT);
    ctl_msg rec;
    memset(&rec, 0, sizeof rec);
    rec.type = ORLA_STATUS_QUERY;

    ASSERT_EQ(kill(state, SIGSTOP), 0);
    // At most the queue's records and the kept ones, twice over.
    const size_t limit = 2 * (ORLA_MQ_MAXMSG + ORLA_MQ_BACKLOG_MAX);
    bool refused = false;
    for (size_t sent = 0; sent < limit && !refused; ++sent) {
        sendto(fd.get(), &rec, sizeof rec, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // A pace the supervisor keeps up with, so that the records reach
        // the queue rather than being lost at the socket.
        if (sent % 8 == 7)
            std::this_thread::sleep_for(2ms);
        if (sent % 256 == 255)
            refused = c.d->err().find("records already wait for room") != std::string::npos;
    }
    EXPECT_TRUE(refused || c.d->wait_err("records already wait for room", 5s))
        << "the queue never filled";
    ASSERT_EQ(kill(state, SIGCONT), 0);
    fd.reset();
    EXPECT_TRUE(sandbox::wait_until([] { return answers_with_rdma0(); }, 30s));
    EXPECT_EQ(disconnects(), before) << "storage was disconnected";
}

template <bool STATE> void process_killed(Ctx &c)
{
    pid_t state = 0, packet = 0;
    child_pids(*c.d, &state, &packet);
    ASSERT_GT(state, 0);
    ASSERT_GT(packet, 0);
    ASSERT_EQ(kill(STATE ? state : packet, SIGKILL), 0);
    int status = c.d->wait_exit(15s);
    ASSERT_NE(status, -1) << "the supervisor did not exit\n" << c.d->err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << c.d->err();
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("kivd").empty(); }, 10s));
    EXPECT_TRUE(sandbox::lock_free());
    EXPECT_FALSE(sandbox::queue_exists());
}

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

const FaultCase CASES[] = {
    {"ServerKilledMidPdu", killed_mid_pdu},
    {"PdusSplit", split_pdus},
    {"PdusCoalesced", coalesced_pdus},
    {"OversizedPdu", malformed_esi<OVERSIZED>},
    {"OverlengthPdu", malformed_esi<OVERLENGTH>},
    {"ShortHeaderPdu", malformed_esi<SHORT_HEADER>},
    {"BadCounts", bad_counts},
    {"SilentServer", silent_server},
    {"HeartbeatFlood", flood},
    {"ConfigDirFull", config_dir_full},
    {"NvmeToolFailing", nvme_failing},
    {"NvmeToolHanging", nvme_hanging, false, "nvme_tool_timeout=3\n"},
    {"QueueFull", queue_full},
    {"PacketProcessKilled", process_killed<false>, true},
    {"StateProcessKilled", process_killed<true>, true},
};

// The lab, and a daemon brought to DT_RECEIVED in it.
class FaultLab : public testing::Test {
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

    // rdma0 in DT_RECEIVED with its server connected and alive (the
    // status alone outlives a lost connection).
    bool reaches_dt_received(std::chrono::milliseconds timeout = 30s)
    {
        std::string last;
        bool ok = sandbox::wait_until(
            [&] {
                last = kivadm("query");
                return last.find(DT_RECEIVED_STATUS) != std::string::npos &&
                       last.find("Interface: rdma0\n") != std::string::npos;
            },
            timeout);
        EXPECT_TRUE(ok) << last << "\n" << d_->err() << "\nkiv-sim's log ends:\n" << sim_tail();
        return ok;
    }

    std::string sim_tail() const
    {
        std::vector<std::string> log = lab_.sim_log();
        std::string out;
        for (size_t i = log.size() > 10 ? log.size() - 10 : 0; i < log.size(); ++i)
            out += log[i] + "\n";
        return out;
    }

    // A daemon with rdma0 enabled, in DT_RECEIVED and with its target
    // connected; `config`, when given, is its configuration file.
    void start_daemon(const char *config = nullptr)
    {
        if (config) {
            ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE, config));
        }
        d_ = std::make_unique<Daemon>();
        ASSERT_TRUE(d_->start_ready()) << d_->err();
        kivadm("enable rdma0");
        ASSERT_TRUE(reaches_dt_received());
        ASSERT_TRUE(sandbox::wait_until(
            [&] {
                for (const auto &l : lab_.nvme_log())
                    if (l.find("\"connect\"") != std::string::npos)
                        return true;
                return false;
            },
            10s));
        std::this_thread::sleep_for(500ms);
    }

    // Descriptors left behind by the harm are closed soon after.
    void expect_fds_at_most(size_t fds)
    {
        size_t now = 0;
        EXPECT_TRUE(sandbox::wait_until([&] { return (now = daemon_fds()) <= fds; }, 10s))
            << "descriptors before " << fds << ", after " << now;
    }

    void answer_and_shut_down()
    {
        EXPECT_TRUE(answers_with_rdma0());
        kivadm("shutdown");
        sandbox::expect_clean_exit(*d_);
    }

    Lab lab_;
    std::unique_ptr<Daemon> d_;
};

class FaultMatrix : public FaultLab, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMatrix, DaemonSurvivesAndRecovers)
{
    const FaultCase &fc = GetParam();
    start_daemon(fc.config);
    if (HasFatalFailure())
        return;
    const size_t fds = daemon_fds();
    Ctx ctx {lab_, d_};
    fc.inject(ctx);
    if (HasFatalFailure())
        return;

    if (fc.ends_daemon)
        start_daemon();  // what a service manager's restart does
    ASSERT_TRUE(reaches_dt_received());
    if (!fc.ends_daemon)
        expect_fds_at_most(fds);
    answer_and_shut_down();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// More invented servers than the server list holds, each announcing the
// longest interval there is, fill the list before the real server is first
// heard: it is learned all the same and its interface enabled.
TEST_F(FaultLab, AFloodOfPinnedInventedServersLeavesRoomForTheRealOne)
{
#if defined(__SANITIZE_THREAD__)
    // An instrumented daemon takes a heartbeat of a full list some tens of
    // times slower, and its socket drops most of the burst before the list
    // fills: the flood proves nothing here. The plain and ASan builds run it.
    GTEST_SKIP() << "the burst outpaces a ThreadSanitizer daemon";
#endif
    ASSERT_EQ(lab_.ctl("heartbeat primary pause"), "ok\n");
    d_ = std::make_unique<Daemon>();
    // Warnings only: debug lines for each of the invented servers would slow
    // the daemon until its socket drops heartbeats.
    ASSERT_TRUE(d_->start({"-f", "-d", "2"})) << d_->err();
    ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("kivd").size() == 3; }));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(heartbeat_flood(1200, 1, 0xFFFFFFFFu));
    EXPECT_TRUE(d_->wait_err("The server list is full", 5s)) << d_->err();
    ASSERT_EQ(lab_.ctl("heartbeat primary resume"), "ok\n");
    std::this_thread::sleep_for(1s);
    kivadm("enable rdma0");
    ASSERT_TRUE(reaches_dt_received());
    EXPECT_FALSE(lab_.pdus("basic_reg").empty());
    EXPECT_TRUE(answers_with_rdma0());
    kivadm("shutdown");
    int status = d_->wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << d_->err();
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("kivd").empty(); }));
}

// The server closes the connection, unanswered, at one step of the walk
// (kind: the request it closes at) or in DT_RECEIVED (kind null).
struct DropCase {
    const char *name;
    const char *kind;
};

void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

const DropCase DROPS[] = {
    {"AtDeregistrationBeforeRegistering", "dereg"},
    {"AtBasicRegistration", "basic_reg"},
    {"AtExtendedRegistration", "ext_reg"},
    {"AtScnRegistration", "scn_reg"},
    {"AtTargetQuery", "query_targets"},
    {"InDtReceived", nullptr},
};

class ConnectionDrop : public FaultLab, public testing::WithParamInterface<DropCase> {
protected:
    // The JSON log lines after the first one for which `from` holds.
    std::vector<std::string> log_after(const std::function<bool(const std::string &)> &from) const
    {
        std::vector<std::string> log = lab_.sim_log();
        auto at = std::find_if(log.begin(), log.end(), from);
        return at == log.end() ? std::vector<std::string> {} : std::vector<std::string>(at + 1, log.end());
    }
};

// Each time the interface is reported lost, comes back through the state
// process's retries (or, once registered, through a new connection to the
// server still heart-beating) to DT_RECEIVED with its server connected, and
// holds no descriptor more than before.
TEST_P(ConnectionDrop, InterfaceIsReportedLostAndRecovers)
{
    const DropCase &dc = GetParam();
    // Retries a second apart keep the walk back short.
    start_daemon("resend_delay=1\n");
    if (HasFatalFailure())
        return;
    const std::string lost = "Connection to the server lost via rdma0";
    const size_t fds = daemon_fds();
    if (dc.kind) {
        // The step is taken again from the start: disabled (deregistered,
        // record gone), armed, enabled.
        kivadm("disable rdma0");
        ASSERT_TRUE(sandbox::wait_until([] { return kivadm("query").find("No interfaces in list.") != std::string::npos; }))
            << kivadm("query");
    }
    const size_t lost_before = sandbox::count(d_->err(), lost);
    ASSERT_EQ(lab_.ctl("mark harm").rfind("ok", 0), 0u);
    if (dc.kind) {
        ASSERT_EQ(lab_.ctl(std::string("set primary drop_on ") + dc.kind).rfind("ok", 0), 0u);
        kivadm("enable rdma0");
    } else {
        ASSERT_EQ(lab_.ctl("drop primary").rfind("ok", 0), 0u);
    }
    const char *reason = dc.kind ? "drop_on" : "dropped";
    auto is_mark = [](const std::string &l) { return tooltest::json_get(l, "event") == "mark"; };
    auto closed = [&](const std::string &l) {
        return tooltest::json_get(l, "event") == "close" && tooltest::json_get(l, "reason") == reason;
    };
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            std::vector<std::string> since = log_after(is_mark);
            return std::any_of(since.begin(), since.end(), closed);
        },
        10s))
        << sim_tail();
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::count(d_->err(), lost) > lost_before; }, 10s))
        << "the loss was never reported";

    ASSERT_TRUE(reaches_dt_received(60s));
    // On the wire: a new connection after the close, and on it the walk
    // from the step that was cut off (or, registered already, the failover
    // registration), up to the target list.
    std::vector<std::string> after = log_after(is_mark);
    after.erase(after.begin(), std::find_if(after.begin(), after.end(), closed));
    auto seen = [&](const char *event, const char *kind) {
        return std::any_of(after.begin(), after.end(), [&](const std::string &l) {
            return tooltest::json_get(l, "event") == event && (!kind || tooltest::json_get(l, "kind") == kind);
        });
    };
    EXPECT_TRUE(seen("accept", nullptr)) << sim_tail();
    if (dc.kind) {
        EXPECT_TRUE(seen("pdu", dc.kind)) << dc.kind << " never sent again";
        EXPECT_TRUE(seen("pdu", "query_targets"));
    } else {
        EXPECT_TRUE(seen("pdu", "failover_reg"));
    }
    for (const auto &l : lab_.pdus())
        EXPECT_EQ(tooltest::json_get(l, "problems"), "[]") << l;

    expect_fds_at_most(fds);
    answer_and_shut_down();
}

INSTANTIATE_TEST_SUITE_P(Drops, ConnectionDrop, testing::ValuesIn(DROPS),
                         [](const testing::TestParamInfo<DropCase> &i) { return std::string(i.param.name); });

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
