// The packet process's tests mount file systems, bind the heartbeat port
// and create queues. As root they do it in private mount, network and IPC
// namespaces, so nothing of the host is touched; the namespaces die with
// the process.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/orla_common.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    set_daemon_mode(0);
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            perror("private namespaces");
            return 1;
        }
        if (system("ip link set lo up") != 0) {
            fprintf(stderr, "cannot bring up the loopback interface\n");
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
