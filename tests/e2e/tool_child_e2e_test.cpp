// What the daemon hands the NVMe tool it runs: only standard input, output
// and error. A descriptor of the daemon left open in a child (a pipe's
// write end above all) would outlive the process that owns it, for as long
// as the tool runs, and hide that process's death from its peers.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::Lab;

namespace {

constexpr char FD_PREFIX[] = "fds-";

std::string kivadm(const std::string &args)
{
    std::string out;
    sandbox::sh(sandbox::bin_dir() + "/kivadm " + args + " 2>&1", &out);
    return out;
}

class ToolChildE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        ASSERT_TRUE(lab_.start()) << lab_.error();
    }

    // Puts a shell script in the tool's place that writes its own open
    // descriptors to /tmp/lab/fds-VERB-PID, runs `hang_verb` as a long
    // sleep and every other call through the stand-in tool. The listing is
    // taken by a child shell, so that no redirection of the script's own
    // shell shows in it.
    static void install_tool(const std::string &hang_verb)
    {
        const std::string tool = orla_paths::NVME_TOOL;
        unlink(tool.c_str());
        std::string script = "#!/bin/sh\nsh -c \"ls -l /proc/\\$PPID/fd > " + std::string(Lab::DIR) + "/" +
                             FD_PREFIX + "$1-$$\"\n";
        if (!hang_verb.empty())
            script += "[ \"$1\" = " + hang_verb + " ] && exec sleep 600\n";
        script += "exec " + sandbox::bin_dir() + "/kiv-nvme-sim \"$@\"\n";
        ASSERT_TRUE(sandbox::write_file(tool, script));
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    }

    // The descriptor listings the script wrote, by file name.
    static std::vector<std::pair<std::string, std::string>> listings()
    {
        std::vector<std::pair<std::string, std::string>> out;
        DIR *d = opendir(Lab::DIR);
        if (!d)
            return out;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(FD_PREFIX, 0) == 0)
                out.emplace_back(name, sandbox::read_file(std::string(Lab::DIR) + "/" + name));
        }
        closedir(d);
        return out;
    }

    // The descriptors of one listing other than 0, 1 and 2 and the script
    // itself, as "N -> target".
    static std::vector<std::string> foreign(const std::string &listing)
    {
        std::vector<std::string> out;
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line)) {
            const size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            const std::string target = line.substr(arrow + 4);
            const std::string before = line.substr(0, arrow);
            const std::string fd = before.substr(before.rfind(' ') + 1);
            if (fd == "0" || fd == "1" || fd == "2" || target == orla_paths::NVME_TOOL)
                continue;
            out.push_back(fd + " -> " + target);
        }
        return out;
    }

    Lab lab_;
};

TEST_F(ToolChildE2E, DiscoverAndConnectRunWithTheStandardDescriptorsOnly)
{
    install_tool("");
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    ASSERT_TRUE(sandbox::wait_until([] { return !Lab::controllers().empty(); }, 30s)) << d.err();

    bool discover = false, connect = false;
    for (const auto &[name, listing] : listings()) {
        discover = discover || name.rfind("fds-discover-", 0) == 0;
        connect = connect || name.rfind("fds-connect-", 0) == 0;
        EXPECT_NE(listing.find(" 0 -> "), std::string::npos) << name << "\n" << listing;
        EXPECT_EQ(foreign(listing), std::vector<std::string> {}) << name << "\n" << listing;
    }
    EXPECT_TRUE(discover);
    EXPECT_TRUE(connect);
    kivadm("shutdown");
    sandbox::expect_clean_exit(d);
}

// The state process dies while the tool hangs: the packet process sees its
// control pipe close and the supervisor ends at once, long before the hung
// tool or the shutdown deadline would end anything.
TEST_F(ToolChildE2E, StateProcessDeathIsSeenWhileTheToolHangs)
{
    install_tool("discover");
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    kivadm("enable rdma0");
    std::vector<pid_t> hung;
    ASSERT_TRUE(sandbox::wait_until([&] { return !(hung = sandbox::pids_named("sleep")).empty(); }, 30s))
        << d.err();

    // The tool's parent is the state process.
    std::istringstream stat(sandbox::read_file("/proc/" + std::to_string(hung[0]) + "/stat"));
    std::string pid, comm, state;
    pid_t parent = 0;
    stat >> pid >> comm >> state >> parent;
    ASSERT_GT(parent, 0);
    ASSERT_NE(parent, d.pid());
    ASSERT_EQ(kill(parent, SIGKILL), 0);

    int status = d.wait_exit(10s);
    ASSERT_NE(status, -1) << "the supervisor did not exit while the tool hung\n" << d.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << d.err();
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("kivd").empty(); }, 5s));
    const std::string err = d.err();
    EXPECT_NE(err.find("The control pipe closed: the state process is gone"), std::string::npos) << err;
    EXPECT_EQ(err.find("Shutdown took longer than"), std::string::npos) << err;
    EXPECT_FALSE(sandbox::queue_exists());
    EXPECT_TRUE(sandbox::lock_free());
    EXPECT_FALSE(sandbox::pids_named("sleep").empty()) << "the tool ended first: nothing was shown";
    for (pid_t p : sandbox::pids_named("sleep"))
        kill(p, SIGKILL);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
