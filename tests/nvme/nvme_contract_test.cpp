// The command lines the agent builds, run through the installed NVMe tool
// itself. In a private mount namespace /dev/nvme-fabrics is a plain file
// and /sys/class an empty tree, so the real tool parses every argument
// and writes into that file the option string the kernel would get, and
// finds the controllers this test lays out. The stand-in tool is then
// held to the same table: whatever the real one refuses, it refuses too.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/orla_common.h"
#include "core/orla_paths.h"
#include "nvme/nvme_cmd.h"
#include "tests/tools/tool_test_util.h"

using namespace tooltest;

namespace {

const char PORT_A[] = "nqn.2019-04.com.ovix:nvme:host:0c:42:a1:ff:00:9b";
const char PORT_B[] = "nqn.2019-04.com.ovix:nvme:host:0c:42:a1:ff:00:9c";

// Where the real tool is, and why the test cannot run.
std::string skip_reason;

bool setup_namespace()
{
    if (geteuid() != 0) {
        skip_reason = "needs root: mounts in a private namespace";
        return false;
    }
    if (access(orla_paths::NVME_TOOL, X_OK) != 0) {
        skip_reason = std::string("the NVMe tool is not installed at ") + orla_paths::NVME_TOOL +
                      " (apt-get install nvme-cli)";
        return false;
    }
    // Nothing done here is seen outside this process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/sys/class", "tmpfs", 0, nullptr) != 0 || mount("none", "/etc/nvme", "tmpfs", 0, nullptr) != 0 ||
        mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0 || mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) {
        skip_reason = std::string("cannot prepare the private mounts: ") + strerror(errno);
        return false;
    }
    for (const char *d : {"/sys/class/nvme", "/sys/class/nvme-subsystem", "/sys/class/nvme-fabrics",
                          "/sys/class/nvme-fabrics/ctl"})
        mkdir(d, 0755);
    return true;
}

// The option string as "key=value" pairs.
std::map<std::string, std::string> options(const std::string &text)
{
    std::map<std::string, std::string> out;
    std::string line = text.substr(0, text.find('\n'));
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t comma = line.find(',', pos);
        std::string field = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t eq = field.find('=');
        if (eq != std::string::npos)
            out[field.substr(0, eq)] = field.substr(eq + 1);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

class Contract : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
        write_file(orla_paths::NVME_FABRICS_DEV, "");
    }
    // Runs the real tool with the agent's words.
    static run_result tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv {orla_paths::NVME_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    // What the tool wrote for the kernel.
    static std::map<std::string, std::string> written() { return options(read_file(orla_paths::NVME_FABRICS_DEV)); }
    static void no_parse_error(const run_result &r)
    {
        for (const char *bad : {"unrecognized option", "invalid option", "requires an argument", "Usage:",
                                "Expected integer", "ambiguous"})
            EXPECT_EQ(r.err.find(bad), std::string::npos) << r.err;
    }
};

TEST_F(Contract, DiscoveryGoesToTheAnnouncedPortWithThePortsOwnHost)
{
    nvme_host h = nvme_host_of("192.0.2.1", PORT_A);
    auto r = tool(nvme_discover_args(h, "192.0.2.7", "4430", "/tmp/page"));
    no_parse_error(r);
    auto o = written();
    EXPECT_EQ(o["nqn"], "nqn.2014-08.org.nvmexpress.discovery");
    EXPECT_EQ(o["transport"], "rdma");
    EXPECT_EQ(o["traddr"], "192.0.2.7");
    EXPECT_EQ(o["trsvcid"], "4430");
    EXPECT_EQ(o["host_traddr"], "192.0.2.1");
    EXPECT_EQ(o["hostnqn"], PORT_A);
    EXPECT_EQ(o["hostid"], h.id);
}

TEST_F(Contract, ConnectCarriesTheRecordsPortTheQueuesAndTheTimeOuts)
{
    // Two ports: each its own NQN and its own ID, which the kernel needs.
    for (const char *port : {PORT_A, PORT_B}) {
        SCOPED_TRACE(port);
        write_file(orla_paths::NVME_FABRICS_DEV, "");
        nvme_host h = nvme_host_of("fd00::1", port);
        auto r = tool(nvme_connect_args(h, "nqn.2014-08.org.example:disk1", "fd00::7", "4422", 3, 15, 30));
        no_parse_error(r);
        auto o = written();
        EXPECT_EQ(o["nqn"], "nqn.2014-08.org.example:disk1");
        EXPECT_EQ(o["transport"], "rdma");
        EXPECT_EQ(o["traddr"], "fd00::7");
        EXPECT_EQ(o["trsvcid"], "4422");
        EXPECT_EQ(o["host_traddr"], "fd00::1");
        EXPECT_EQ(o["hostnqn"], port);
        EXPECT_EQ(o["hostid"], h.id);
        EXPECT_EQ(o["nr_io_queues"], "3");
        EXPECT_EQ(o["reconnect_delay"], "15");
        EXPECT_EQ(o["ctrl_loss_tmo"], "30");
    }
    EXPECT_NE(nvme_host_of("fd00::1", PORT_A).id, nvme_host_of("fd00::1", PORT_B).id);
}

TEST_F(Contract, DisconnectAndListFindTheController)
{
    // A controller as the kernel shows it, in its subsystem.
    const std::string d = "/sys/class/nvme/nvme3";
    mkdir(d.c_str(), 0755);
    write_file(d + "/transport", "rdma\n");
    write_file(d + "/address", "traddr=192.0.2.7,trsvcid=4422,host_traddr=192.0.2.1\n");
    write_file(d + "/subsysnqn", "nqn.2014-08.org.example:disk1\n");
    write_file(d + "/state", "live\n");
    write_file(d + "/cntlid", "1\n");
    write_file(d + "/delete_controller", "");
    const std::string sub = "/sys/class/nvme-subsystem/nvme-subsys3";
    mkdir(sub.c_str(), 0755);
    write_file(sub + "/subsysnqn", "nqn.2014-08.org.example:disk1\n");
    ASSERT_EQ(symlink(d.c_str(), (sub + "/nvme3").c_str()), 0);

    auto list = tool({"list-subsys"});
    no_parse_error(list);
    EXPECT_NE(list.out.find("nvme3 rdma traddr=192.0.2.7,trsvcid=4422"), std::string::npos) << list.out;

    auto r = tool(nvme_disconnect_args(3));
    no_parse_error(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d + "/delete_controller").substr(0, 1), "1") << "the tool found nvme3 by the name given";
}

// The stand-in refuses what the real tool refuses, with the same first
// line, and accepts what it accepts.
TEST_F(Contract, TheStandInReadsOptionsAsTheRealToolDoes)
{
    scratch_dir dir;
    mkdir((dir / "ctl").c_str(), 0755);
    write_file(dir / "nvme.conf", "[portal 192.0.2.7]\nsubsystem = nqn.sub.one\n");
    const std::vector<std::string> env {"KIV_NVME_SIM_CONFIG=" + (dir / "nvme.conf"),
                                        "KIV_NVME_SIM_SYSFS=" + (dir / "ctl"), "KIV_NVME_SIM_ETC=" + (dir / "etc")};
    const std::vector<std::vector<std::string>> lines = {
        {"discover", "-t", "rdma", "-a", "192.0.2.7", "-m", "-r", "x"},
        {"discover", "-t", "rdma", "-a", "192.0.2.7", "-i", "8", "-x"},
        {"discover", "--transport=rdma", "--traddr", "192.0.2.7", "--trsvcid=4420", "--nr-bogus=1"},
        {"connect", "-n", "nqn.sub.one", "-t", "rdma", "-a", "192.0.2.7", "--bogus"},
        {"connect", "-n", "nqn.sub.one", "-t", "rdma", "-a", "192.0.2.7", "-m"},
        {"connect", "-n", "nqn.sub.one", "-t", "rdma", "-a", "192.0.2.7", "-r", "x"},
        {"disconnect", "-d", "nvme0", "-m"},
        {"disconnect", "-d", "nvme0", "--raw=x"},
        {"list-subsys", "-x"},
        // One dash and a letter the command lacks: a long name's prefix.
        {"connect", "-n", "nqn.sub.one", "-t", "rdma", "-a", "192.0.2.7", "-r", "soon"},
        {"connect", "-n", "nqn.sub.one", "-t", "rdma", "-a", "192.0.2.7", "-i", "many"},
        {"discover", "-t", "rdma", "-a", "192.0.2.7", "--n", "x"},
        {"connect", "-n", "nqn.sub.one", "-t", "rdma", "-a", "192.0.2.7", "-Dgi"},
    };
    for (const auto &args : lines) {
        std::string text = nvme_args_text(args);
        SCOPED_TRACE(text);
        auto real = tool(args);
        std::vector<std::string> argv {KIV_NVME_SIM_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto sim = run(argv, env);
        EXPECT_EQ(sim.status, real.status) << "real: " << real.err << "\nsim: " << sim.err;
        EXPECT_EQ(sim.err.substr(0, sim.err.find('\n')), real.err.substr(0, real.err.find('\n')));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    set_daemon_mode(0);
    // Before any thread: the mount namespace is the whole process's.
    setup_namespace();
    return RUN_ALL_TESTS();
}
