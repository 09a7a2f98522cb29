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

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"
#include "tests/tools/tool_test_util.h"
#include "tools/kiv-sim/sim_wire.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::Lab;

namespace {

constexpr char DT_RECEIVED_STATUS[] =
    "Status: ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED DT_RECEIVED\n";
// How many distinct servers the heartbeat flood pretends to be.
constexpr int FLOOD_SOURCES = 1000;

std::string kivadm(const std::string &args)
{
    std::string out;
    sandbox::sh(sandbox::bin_dir() + "/kivadm " + args + " 2>&1", &out);
    return out;
}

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

// Heartbeats of the lab's fabric from FLOOD_SOURCES addresses that are
// not servers, sent from the far namespace, three rounds of them.
bool heartbeat_flood()
{
    std::string batch;
    for (int i = 0; i < FLOOD_SOURCES; ++i)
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
        for (uint32_t round = 1; round <= 3; ++round)
            for (int i = 0; i < FLOOD_SOURCES; ++i) {
                std::string ip = "10.61." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                sim_addr a;
                sim_addr_parse(ip, &a);
                std::vector<uint8_t> hb = sim_enc_heartbeat(a, 3206, 3205, 1000, round, {}, 0x10);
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
            }
        _exit(sent == 3 * FLOOD_SOURCES ? 0 : 1);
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

void split_pdus(Ctx &c)
{
    size_t queries = c.count("query_targets");
    ASSERT_TRUE(c.ok("set primary split_gap 100"));
    ASSERT_TRUE(c.ok("set primary split yes"));
    ASSERT_TRUE(c.ok("scn primary 0x08"));
    ASSERT_TRUE(c.ok("esi primary now"));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("query_targets") > queries; }, 10s));
    EXPECT_TRUE(sandbox::wait_until([&] { return c.count("scn_rsp") >= 1; }, 10s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(c.ok("set primary split no"));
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
    {"PacketProcessKilled", process_killed<false>, true},
    {"StateProcessKilled", process_killed<true>, true},
};

class FaultMatrix : public testing::TestWithParam<FaultCase> {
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
    // connected.
    void start_daemon()
    {
        if (const char *config = GetParam().config) {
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

    Lab lab_;
    std::unique_ptr<Daemon> d_;
};

TEST_P(FaultMatrix, DaemonSurvivesAndRecovers)
{
    const FaultCase &fc = GetParam();
    start_daemon();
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
    if (!fc.ends_daemon) {
        size_t now = 0;
        EXPECT_TRUE(sandbox::wait_until([&] { return (now = daemon_fds()) <= fds; }, 10s))
            << "descriptors before " << fds << ", after " << now;
    }
    EXPECT_TRUE(answers_with_rdma0());
    kivadm("shutdown");
    sandbox::expect_clean_exit(*d_);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
