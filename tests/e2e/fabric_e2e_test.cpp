// What a real fabric asks of the NVMe calls, end to end: portals and
// subsystems on ports other than the default one, discovery pages that
// list more than RDMA subsystems, and ports that each need a host identity
// of their own. The stand-in tool holds the daemon to the real tool's
// options and the kernel's one-NQN-one-ID rule; the verdicts come from its
// log of argument vectors and its controller tree.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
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
using lines = std::vector<std::string>;

namespace {

constexpr char DISK1[] = "nqn.2014-08.org.example:disk1";
constexpr char DISK2[] = "nqn.2014-08.org.example:disk2";
constexpr char HOST[] = "192.168.60.2";

// One file of controller nvme<n> in the stand-in's tree.
std::string ctrl_file(const std::string &name, const char *file)
{
    std::string text = sandbox::read_file(std::string(orla_paths::SYS_NVME_FABRICS_CTL) + "/" + name + "/" + file);
    return text.substr(0, text.find('\n'));
}

// The controllers as "nqn address-line", sorted.
lines controller_addresses()
{
    lines out;
    for (int n = 0; n < 64; ++n) {
        std::string name = "nvme" + std::to_string(n);
        std::string nqn = ctrl_file(name, "subsysnqn");
        if (!nqn.empty())
            out.push_back(nqn + " " + ctrl_file(name, "address"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void no_layout_problem(const Lab &lab)
{
    for (const auto &l : lab.pdus())
        EXPECT_EQ(json_get(l, "problems"), "[]") << l;
}

// The server announces its portal on 4430; the discovery controller there
// lists its own discovery subsystem, the two subsystems on ports of their
// own, and disk1 again over TCP. Only the two RDMA subsystems are
// connected, each on its record's port.
TEST(FabricE2E, PortsOtherThanTheDefaultAndOnlyRdmaSubsystems)
{
    if (!sandbox::active())
        GTEST_SKIP() << "needs root: runs in its own namespaces";
    Lab lab;
    sandbox::LabOptions o;
    o.sim_config = sandbox::LAB_SERVER + std::string(R"([target disk]
nqn = nqn.2014-08.org.example:disk
group = 1
portal = 192.168.60.11:4430
)");
    o.nvme_config = std::string("[portal 192.168.60.11]\nport = 4430\n"
                                "record = current rdma nqn.2014-08.org.nvmexpress.discovery 4430\n"
                                "subsystem = ") + DISK1 + " 4431\nrecord = nvme tcp " + DISK1 +
                    " 4420\nsubsystem = " + DISK2 + " 4432\n";
    ASSERT_TRUE(lab.start(o)) << lab.error();
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    const lines want = {std::string(DISK1) + " traddr=192.168.60.11,trsvcid=4431,host_traddr=" + HOST,
                        std::string(DISK2) + " traddr=192.168.60.11,trsvcid=4432,host_traddr=" + HOST};
    lines got;
    EXPECT_TRUE(sandbox::wait_until([&] { return (got = controller_addresses()) == want; }, 20s))
        << testing::PrintToString(got) << d.err();

    size_t discovers = 0, connects = 0;
    for (const auto &l : lab.nvme_log()) {
        lines argv = tooltest::json_strings(l, "argv");
        SCOPED_TRACE(l);
        EXPECT_EQ(json_get(l, "status"), "0") << "the real tool would have refused it";
        if (argv.at(0) == "discover") {
            ++discovers;
            EXPECT_EQ(opt(argv, "-s"), "4430") << "the port the server announced";
        } else if (argv.at(0) == "connect") {
            ++connects;
            EXPECT_EQ(opt(argv, "-t"), "rdma");
            EXPECT_EQ(opt(argv, "-s"), opt(argv, "-n") == DISK1 ? "4431" : "4432");
        }
    }
    EXPECT_EQ(discovers, 1u);
    EXPECT_EQ(connects, 2u) << "neither the discovery subsystem nor the TCP record";
    no_layout_problem(lab);

    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
    EXPECT_TRUE(controller_addresses().empty()) << "the disconnects found the controllers on their ports";
}

// Two ports, each registered with its own NQN: each presents an ID of its
// own with it, which the kernel requires, and the same one that kivadm
// reports. With one shared ID the second port's discovery would be refused.
TEST(FabricE2E, EachPortHasAHostIdOfItsOwn)
{
    if (!sandbox::active())
        GTEST_SKIP() << "needs root: runs in its own namespaces";
    constexpr int PORTS = 2;
    Lab lab;
    ASSERT_TRUE(lab.start(sandbox::lab_with_ports(PORTS, 200, 1000))) << lab.error();
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    for (int i = 0; i < PORTS; ++i)
        kivadm("enable rdma" + std::to_string(i));
    EXPECT_TRUE(sandbox::wait_until([] { return Lab::controllers().size() == PORTS; }, 30s))
        << testing::PrintToString(Lab::controllers()) << d.err();

    // The IDs the daemon reports, by port NQN.
    std::map<std::string, std::string> id_of;
    std::string json = kivadm("query --json");
    for (size_t p = json.find("\"port_nqn\":\""); p != std::string::npos; p = json.find("\"port_nqn\":\"", p + 1)) {
        size_t start = p + 12;
        std::string nqn = json.substr(start, json.find('"', start) - start);
        size_t q = json.find("\"host_id\":\"", start) + 11;
        id_of[nqn] = json.substr(q, json.find('"', q) - q);
    }
    ASSERT_EQ(id_of.size(), static_cast<size_t>(PORTS)) << json;

    std::set<std::string> ids;
    for (int n = 0; n < PORTS; ++n) {
        std::string name = "nvme" + std::to_string(n);
        std::string nqn = ctrl_file(name, "hostnqn"), id = ctrl_file(name, "hostid");
        SCOPED_TRACE(name + " " + nqn);
        EXPECT_EQ(id, id_of[nqn]);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(PORTS));
    for (const auto &l : lab.nvme_log())
        EXPECT_EQ(json_get(l, "status"), "0") << l;
    no_layout_problem(lab);
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
