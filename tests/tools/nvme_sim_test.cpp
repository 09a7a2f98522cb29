// The stand-in NVMe tool, run the way kivd runs it: through the shell by the
// name "nvme" from a private directory on PATH, with its configuration, log
// and controller tree in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <tuple>
#include <vector>

#include "tests/tools/tool_test_util.h"
#include "tools/nvme-sim/nsim_config.h"
#include "tools/nvme-sim/nsim_ops.h"

using namespace tooltest;

namespace {

// One subsystem takes the defaults, one names a port, and one names a port and an address.
// Discovery then reports port 4420 and the portal's own address where none is given.
const char SUBSYSTEMS[] =
    "subsystem = nqn.sub.one\n"
    "subsystem = nqn.sub.two 4421\n"
    "subsystem = nqn.sub.far 4420 192.0.2.99\n";

class NvmeSim : public ::testing::Test {
protected:
    // Under "bin", "nvme" is a symlink to the simulator, so the shell finds it by that name. "ctl"
    // is the controller tree it writes to.
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        mkdir((dir_ / "bin").c_str(), 0755);
        mkdir((dir_ / "ctl").c_str(), 0755);
        ASSERT_EQ(symlink(KIV_NVME_SIM_BIN, (dir_ / "bin/nvme").c_str()), 0);
        configure("");
    }
    // Global keys first, then the portal's own keys and its subsystems.
    void configure(const std::string &global, const std::string &portal = "")
    {
        // Global keys must come before the [portal] header. Keys written after the header belong
        // to that portal, and the subsystem lines follow them.
        write_file(dir_ / "nvme.conf", global + "[portal 192.0.2.7]\n" + portal + SUBSYSTEMS);
    }

    // A command line as kivd gives it to the shell.
    run_result sh(const std::string &line)
    {
        // "bin" goes first on PATH, so "nvme" resolves to the simulator. When PATH is unset, a
        // default search path follows. The other variables point the configuration, call log,
        // controller tree and host files into the scratch directory. "etc" is only created by the
        // test that needs it.
        const char *path = getenv("PATH");
        return run({"/bin/sh", "-c", line},
                   {"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                    "KIV_NVME_SIM_CONFIG=" + (dir_ / "nvme.conf"), "KIV_NVME_SIM_LOG=" + (dir_ / "calls.jsonl"),
                    "KIV_NVME_SIM_SYSFS=" + (dir_ / "ctl"), "KIV_NVME_SIM_ETC=" + (dir_ / "etc")});
    }
    run_result discover(const std::string &portal = "192.0.2.7")
    {
        // -r names the file the raw discovery log page is written to.
        return sh("nvme discover -w 192.0.2.1 -t rdma -a " + portal + " -s 4420 -q nqn.host.port -I " + ID + " -r " +
                  (dir_ / "page"));
    }
    run_result connect(const std::string &nqn, const std::string &host = "192.0.2.1", const std::string &port = "4420",
                       const std::string &hostnqn = "nqn.host.port", const std::string &id = ID)
    {
        return sh("nvme connect -n " + nqn + " -w " + host + " -t rdma -a 192.0.2.7 -s " + port + " -q " + hostnqn +
                  " -I " + id + " -i 4 -c 15 -l 30");
    }
    static constexpr const char *ID = "5d6a0d3e-2b8c-5f0e-8a1b-0c42a1ff009b";
    std::string ctl_file(int n, const char *f) { return read_file(dir_ / ("ctl/nvme" + std::to_string(n) + "/" + f)); }
    bool ctl_exists(int n)
    {
        struct stat sb;
        return stat((dir_ / ("ctl/nvme" + std::to_string(n))).c_str(), &sb) == 0;
    }

    scratch_dir dir_;
};

// Reads eight bytes at off as a little-endian number, from the highest byte down. For example, 03
// 00 00 00 00 00 00 00 gives 3.
uint64_t le64(const std::string &b, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(b[off + static_cast<size_t>(i)]);
    return v;
}

TEST_F(NvmeSim, DiscoveryWritesTheLogPage)
{
    auto r = discover();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = read_file(dir_ / "page");
    // The page is a 1024-byte header followed by one 1024-byte record per subsystem. numrec is at
    // byte 8 of the header.
    ASSERT_EQ(page.size(), 4u * 1024) << "header and three records";
    EXPECT_EQ(le64(page, 8), 3u) << "numrec";
    struct {
        const char *nqn, *trsvcid, *traddr;
    } want[] = {{"nqn.sub.one", "4420", "192.0.2.7"}, {"nqn.sub.two", "4421", "192.0.2.7"},
                {"nqn.sub.far", "4420", "192.0.2.99"}};
    for (size_t i = 0; i < 3; ++i) {
        std::string rec = page.substr(1024 * (i + 1), 1024);
        SCOPED_TRACE(want[i].nqn);
        EXPECT_EQ(rec[0], 1) << "trtype rdma";
        EXPECT_EQ(rec[1], 1) << "adrfam ipv4";
        EXPECT_EQ(rec[2], 2) << "an NVMe subsystem";
        // Byte 4 is the low byte and byte 5 the high byte; portid counts up from 1 in record
        // order.
        EXPECT_EQ(rec[4] | rec[5] << 8, static_cast<int>(i + 1)) << "portid, little-endian";
        std::string svc = want[i].trsvcid, addr = want[i].traddr;
        // trsvcid is padded with spaces to 32 bytes, subnqn with NULs to 256, and traddr with
        // spaces to 256.
        EXPECT_EQ(rec.substr(32, 32), svc + std::string(32 - svc.size(), ' '));
        EXPECT_EQ(rec.substr(256, 256), want[i].nqn + std::string(256 - strlen(want[i].nqn), '\0'));
        EXPECT_EQ(rec.substr(512, 256), addr + std::string(256 - addr.size(), ' '));
    }
    EXPECT_EQ(discover("192.0.2.8").status, 1) << "no discovery controller there";
}

TEST_F(NvmeSim, PageFaultsAndFailuresFromTheConfiguration)
{
    struct {
        std::string global, portal;
        int status;
        size_t size;     // bytes written; 0: no file
        uint64_t numrec;
    } cases[] = {
        {"discover_status = 3\n", "", 3, 0, 0},
        {"discover_status = 3\n", "discover_status = 0\n", 0, 4096, 3},
        {"", "truncate = 1500\n", 0, 1500, 3},
        {"", "numrec = 7\n", 0, 4096, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.global + c.portal);
        configure(c.global, c.portal);
        // The page from the last case is removed first, so a run that writes nothing reads back as
        // size 0.
        unlink((dir_ / "page").c_str());
        auto r = sh("nvme discover -t rdma -a 192.0.2.7 -s 4420 -r " + (dir_ / "page"));
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string page = read_file(dir_ / "page");
        EXPECT_EQ(page.size(), c.size);
        // numrec takes bytes 8 to 15, so it is only checked in a page of at least 16 bytes.
        if (c.size >= 16) {
            EXPECT_EQ(le64(page, 8), c.numrec);
        }
    }
}

TEST_F(NvmeSim, ASlowFabricStillDoesTheWork)
{
    // A 200 ms delay makes the connect take at least that long, but it still creates nvme0.
    configure("delay_ms = 200\n");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(connect("nqn.sub.one").status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_TRUE(ctl_exists(0));
    EXPECT_EQ(sh("nvme disconnect -d nvme0").status, 0);
    EXPECT_FALSE(ctl_exists(0));
}

TEST_F(NvmeSim, ConnectAndDisconnectKeepTheControllerTree)
{
    ASSERT_EQ(connect("nqn.sub.one").status, 0);
    // The second subsystem is offered only on 4421, so a connect on 4420 is refused and takes no
    // number. The next connect gets nvme1.
    EXPECT_EQ(connect("nqn.sub.two").status, 1) << "offered on 4421, not on 4420";
    ASSERT_EQ(connect("nqn.sub.two", "192.0.2.1", "4421").status, 0);
    EXPECT_EQ(ctl_file(0, "address"), "traddr=192.0.2.7,trsvcid=4420,host_traddr=192.0.2.1\n");
    EXPECT_EQ(ctl_file(0, "subsysnqn"), "nqn.sub.one\n");
    EXPECT_EQ(ctl_file(0, "hostid"), std::string(ID) + "\n");
    EXPECT_EQ(ctl_file(1, "address"), "traddr=192.0.2.7,trsvcid=4421,host_traddr=192.0.2.1\n");

    auto r = sh("nvme list-subsys");
    EXPECT_NE(r.out.find("NQN=nqn.sub.two"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nvme1 rdma traddr=192.0.2.7,trsvcid=4421"), std::string::npos) << r.out;

    // A controller is keyed by subsystem and host address. The same pair is refused, while a new
    // host address gets nvme2.
    EXPECT_EQ(connect("nqn.sub.one").status, 1) << "already connected from that address";
    EXPECT_EQ(connect("nqn.sub.one", "192.0.2.2").status, 0) << "another host address is another controller";
    EXPECT_TRUE(ctl_exists(2));
    EXPECT_EQ(connect("nqn.sub.none").status, 1) << "not offered at that address";
    EXPECT_FALSE(ctl_exists(3));

    // The device may be given as /dev/nvme0 or as plain nvme0.
    EXPECT_EQ(sh("nvme disconnect -d /dev/nvme0").status, 0);
    EXPECT_FALSE(ctl_exists(0));
    // Like the tool: a controller it does not find is reported, not failed.
    auto gone = sh("nvme disconnect -d nvme0");
    EXPECT_EQ(gone.status, 0);
    EXPECT_NE(gone.err.find("Did not find device nvme0"), std::string::npos) << gone.err;
    ASSERT_EQ(connect("nqn.sub.one").status, 0);
    // With nvme1 and nvme2 still present, the free number 0 is taken before 3.
    EXPECT_EQ(ctl_file(0, "subsysnqn"), "nqn.sub.one\n") << "the lowest free number is reused";

    // A connect that cannot write its files (file size limit 0, its signal
    // ignored so writes fail) leaves no controller behind.
    r = sh("trap '' XFSZ; ulimit -f 0; nvme connect -n nqn.sub.one -w 192.0.2.9 -t rdma -a 192.0.2.7 -q nqn.host.port -I " +
           std::string(ID));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(ctl_exists(3));

    // fail_connect names a subsystem whose connects fail. disconnect_status sets the status every
    // disconnect returns, and the controller stays.
    configure("fail_connect = nqn.sub.two\ndisconnect_status = 4\n");
    EXPECT_EQ(connect("nqn.sub.two", "192.0.2.3", "4421").status, 1);
    EXPECT_FALSE(ctl_exists(3));
    EXPECT_EQ(sh("nvme disconnect -d nvme1").status, 4);
    EXPECT_TRUE(ctl_exists(1)) << "a failing disconnect removes nothing";
}

TEST_F(NvmeSim, PortalWrittenInAnotherFormIsFoundByTheHostsForm)
{
    // The portal is written in upper case and with a zero group. It is still matched by the host's
    // shorter lower-case form, and the record carries the host's text padded with a space.
    write_file(dir_ / "nvme.conf", "[portal FD00:0::10]\nsubsystem = nqn.sub.six\n");
    auto r = sh("nvme discover -w fd00::1 -t rdma -a fd00::10 -q nqn.host.port -r " + (dir_ / "page"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "page").substr(1024 + 512, 9), "fd00::10 ") << "the record matches the host's text";
    r = sh("nvme connect -n nqn.sub.six -w fd00::1 -t rdma -a fd00::10 -q nqn.host.port -i 8 -c 15 -l 30");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(NvmeSim, RecordsEveryInvocationAndRefusesBadArguments)
{
    discover();
    // After the good discover come seven bad lines: an unknown option, the wrong transport, no -n,
    // no device, another unknown option, an address that does not parse, and an unknown command.
    // Every one is logged, so there are 8 lines. argv in the log leaves out the program name.
    for (const char *bad : {"nvme discover -t rdma -a 192.0.2.7 -x", "nvme connect -n nqn.sub.one -t fc -a 192.0.2.7",
                            "nvme connect -t rdma -a 192.0.2.7", "nvme disconnect", "nvme discover -t rdma -a 192.0.2.7 -m",
                            "nvme discover -t rdma -a not-an-address", "nvme frob"})
        EXPECT_EQ(sh(bad).status, 1) << bad;
    auto lines = read_lines(dir_ / "calls.jsonl");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(json_get(lines[0], "argv"),
              "[\"discover\",\"-w\",\"192.0.2.1\",\"-t\",\"rdma\",\"-a\",\"192.0.2.7\",\"-s\",\"4420\",\"-q\","
              "\"nqn.host.port\",\"-I\",\"" + std::string(ID) + "\",\"-r\",\"" + (dir_ / "page") + "\"]");
    EXPECT_EQ(json_get(lines[0], "status"), "0");
    EXPECT_EQ(json_get(lines[7], "status"), "1");
}

// The options as the real tool reads them: long and short forms, values
// inline or apart, unknown ones refused with its message before anything
// happens, and the defaults it fills in.
TEST_F(NvmeSim, ReadsItsOptionsAsTheRealToolDoes)
{
    struct {
        std::string line;
        int status;
        const char *err;  // part of standard error, or null
    } cases[] = {
        {"nvme discover -t rdma -a 192.0.2.7 -m -r x", 1, "discover: unrecognized option '-m'"},
        {"nvme discover --transport=rdma --traddr 192.0.2.7 --trsvcid=4420 --raw=" + (dir_ / "p2"), 0, nullptr},
        {"nvme discover -trdma -a192.0.2.7 --trans=rdma -r " + (dir_ / "p3"), 0, nullptr},
        {"nvme discover -t rdma -a 192.0.2.7 -s 4421 -r x", 1, "Failed to write to /dev/nvme-fabrics"},
        {"nvme connect -n nqn.sub.one -t rdma -a 192.0.2.7 --bogus", 1, "connect: unrecognized option '--bogus'"},
        {"nvme connect -n nqn.sub.one -t rdma -a 192.0.2.7 -D -g -i", 1, "requires an argument"},
        {"nvme connect -n nqn.sub.one -t rdma -a 192.0.2.7 -i many", 1, "Expected integer argument"},
        {"nvme connect -n nqn.sub.one -t rdma -a 192.0.2.7 -I not-a-uuid", 1, "Invalid argument"},
        {"nvme disconnect -d nvme0 -m", 1, "disconnect: unrecognized option '-m'"},
        {"nvme list-subsys -o json -x", 1, "list-subsys: unrecognized option '-x'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto r = sh(c.line);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(ctl_exists(0)) << "every connect above was refused";
    // Without -s the tool asks for port 4420; without -q and -I it takes
    // the host's files.
    mkdir((dir_ / "etc").c_str(), 0755);
    write_file(dir_ / "etc/hostnqn", "nqn.2014-08.org.nvmexpress:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427\n");
    write_file(dir_ / "etc/hostid", "1b4e28ba-2fa1-11d2-883f-0016d3cca427\n");
    // This connect has no -s, -q or -I, so it gets trsvcid 4420 and the hostid from etc/hostid.
    ASSERT_EQ(sh("nvme connect -n nqn.sub.one -t rdma -a 192.0.2.7 -w 192.0.2.1").status, 0);
    EXPECT_EQ(ctl_file(0, "address"), "traddr=192.0.2.7,trsvcid=4420,host_traddr=192.0.2.1\n");
    EXPECT_EQ(ctl_file(0, "hostid"), "1b4e28ba-2fa1-11d2-883f-0016d3cca427\n");
}

// The kernel keeps one host ID per host NQN and one host NQN per host ID:
// two ports with NQNs of their own and the host's one shared ID are
// refused from the second port on, discovery included.
TEST_F(NvmeSim, OneHostIdPerHostNqn)
{
    const std::string other = "0b0e2c3a-1111-5222-8333-444455556666";
    // The first connect pairs nqn.port.a with ID. The same ID under nqn.port.b is refused, and so
    // is nqn.port.a with another ID, and so is a discover under the refused pairing.
    ASSERT_EQ(connect("nqn.sub.one", "192.0.2.1", "4420", "nqn.port.a", ID).status, 0);
    auto r = connect("nqn.sub.one", "192.0.2.2", "4420", "nqn.port.b", ID);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
    EXPECT_EQ(connect("nqn.sub.one", "192.0.2.3", "4420", "nqn.port.a", other).status, 1) << "one NQN, two IDs";
    EXPECT_EQ(sh("nvme discover -t rdma -a 192.0.2.7 -q nqn.port.b -I " + std::string(ID) + " -r x").status, 1);
    // nqn.port.b with an ID of its own becomes nvme1. No nvme2 shows that the refused calls
    // created nothing.
    EXPECT_EQ(connect("nqn.sub.one", "192.0.2.2", "4420", "nqn.port.b", other).status, 0) << "an ID of its own";
    EXPECT_FALSE(ctl_exists(2));
}

// The log page is built directly. The record with an empty traddr takes the portal's address,
// padded with spaces to 256, and is marked IPv6. The next record keeps its own address and is
// marked IPv4. Header plus two records gives 3 × 1024 bytes.
TEST(NvmeSimPage, AddressFamilyFollowsEachRecordsAddress)
{
    nsim_portal p;
    p.addr = "fd00::10";
    p.records.push_back({"nqn.v6", "4420", ""});
    p.records.push_back({"nqn.v4", "4420", "192.0.2.9"});
    std::vector<uint8_t> page = nsim_build_log_page(p);
    ASSERT_EQ(page.size(), 3u * 1024);
    EXPECT_EQ(page[1024 + 1], 2) << "ipv6";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&page[1024 + 512]), 256), "fd00::10" + std::string(248, ' '));
    EXPECT_EQ(page[2048 + 1], 1) << "ipv4";
}

TEST(NvmeSimConfig, ShippedExampleParsesAndPortalsAreUnique)
{
    std::string text = read_file(KIV_NVME_SIM_EXAMPLE);
    nsim_config cfg;
    std::string err;
    ASSERT_EQ(nsim_config_parse(text, &cfg, err), 0) << err;
    ASSERT_EQ(cfg.portals.size(), 2u);
    EXPECT_EQ(cfg.portals[0].records[2].traddr, "127.0.0.99");
    EXPECT_EQ(cfg.portals[1].truncate, 1500);
    EXPECT_EQ(cfg.fail_connect.size(), 1u);

    // delay_ms defaults to 0 and is read up to 60000. A larger value, a negative one or a
    // non-number makes the parse return -1.
    EXPECT_EQ(cfg.delay_ms, 0u);
    for (const auto &[line, ok, delay] : std::vector<std::tuple<std::string, bool, uint32_t>> {
             {"delay_ms = 250\n", true, 250}, {"delay_ms = 60000\n", true, 60000},
             {"delay_ms = 60001\n", false, 0}, {"delay_ms = -1\n", false, 0}, {"delay_ms = soon\n", false, 0}}) {
        SCOPED_TRACE(line);
        nsim_config d;
        EXPECT_EQ(nsim_config_parse(line, &d, err), ok ? 0 : -1);
        if (ok) {
            EXPECT_EQ(d.delay_ms, delay);
        }
    }

    nsim_config twice;
    // A portal given twice is refused, and the error names the line of the second header.
    EXPECT_EQ(nsim_config_parse("[portal 10.0.0.1]\n[portal 10.0.0.1]\n", &twice, err), -1);
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
}

}  // namespace
