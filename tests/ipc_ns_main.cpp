// Tests that create message queues of their own. As root they do it in a
// private IPC namespace, so the host's queues and its queue budget are
// never touched; the namespace dies with the process.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (geteuid() == 0 && unshare(CLONE_NEWIPC) != 0) {
        perror("unshare(CLONE_NEWIPC)");
        return 1;
    }
    return RUN_ALL_TESTS();
}
