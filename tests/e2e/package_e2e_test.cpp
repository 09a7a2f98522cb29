// The daemon as the Debian package ships it: unpacked (dpkg-deb -x) by
// the dist_package_matches_install test, started with the packaged
// configuration in the sandbox, queried with the packaged kivadm and
// stopped the way the service unit stops it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"

using sandbox::Daemon;

namespace {

const std::string root = KIV_PACKAGE_ROOT;

TEST(PackagedDaemon, StartsAnswersAndStopsInOrder)
{
    if (!sandbox::active())
        GTEST_SKIP() << "needs root: runs in its own namespaces";
    const std::string daemon = root + "/usr/sbin/kivd";
    const std::string admin = root + "/usr/sbin/kivadm";
    if (access(daemon.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no unpacked package at " << root << " (dist_package_matches_install)";

    // As installed: the packaged configuration in place (the sandbox has
    // its own /etc/tarn_nvme).
    ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE,
                                    sandbox::read_file(root + orla_paths::CONFIG_FILE)));

    Daemon d;
    d.set_program(daemon);
    ASSERT_TRUE(d.start_ready()) << d.err();
    // The running daemon is the packaged one.
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(d.pid()) + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(std::filesystem::path(exe), std::filesystem::canonical(daemon));
    EXPECT_NE(d.out().find("KIVp NVME RDMA Client Version: 0.0.1"), std::string::npos) << d.out();
    EXPECT_EQ(d.err().find("Can't open config file"), std::string::npos) << d.err();

    std::string out;
    EXPECT_EQ(sandbox::sh(admin + " query", &out), 0);
    EXPECT_EQ(out, "\n No interfaces in list.\n\n");

    // The unit's stop: SIGTERM to the main process.
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    sandbox::expect_clean_exit(d);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
