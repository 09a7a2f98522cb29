// The packet core tests run, as root, in private mount, network and IPC
// namespaces: a veth pair gives a second interface with a known MAC, the
// queues stay off the host, and /etc is a scratch tmpfs, so the
// disabled-interface list is written there. Nothing outlives the process.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/orla_common.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    set_daemon_mode(0);
    if (geteuid() != 0) {
        fprintf(stderr, "the packet core tests need root (private namespaces)\n");
        return 1;
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("private namespaces");
        return 1;
    }
    if (system("ip link set lo up && "
               "ip link add pk0 address 02:00:00:5e:10:01 type veth peer name pk1 && "
               "ip addr add 192.0.2.10/24 dev pk0 && ip addr add 192.0.2.20/24 dev pk0 && "
               "ip link set pk0 up && ip link set pk1 up") != 0) {
        fprintf(stderr, "cannot set up the test interfaces\n");
        return 1;
    }
    if (mount("scratch", "/etc", "tmpfs", 0, "size=1m") != 0 || mkdir("/etc/tarn_nvme", 0755) != 0) {
        perror("scratch /etc");
        return 1;
    }
    return RUN_ALL_TESTS();
}
