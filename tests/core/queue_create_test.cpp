// The daemon's queue is always its own: whatever another user created
// under its name first is neither used nor reachable afterwards.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/orlad.h"

namespace {

constexpr long MAXMSG = 4;
constexpr long MSGSIZE = 64;

class QueueCreate : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to play another user";
        name = "/qcreate_" + std::to_string(getpid());
    }
    void TearDown() override
    {
        if (!name.empty())
            mq_unlink(name.c_str());
    }
    std::string name;
};

// What an unprivileged user does before the daemon starts: creates the
// queue open to all, with other attributes, and keeps a descriptor. The
// child then posts one record through it when told to (a byte on `go`)
// and exits with 0 when the post worked.
pid_t foreign_holder(const std::string &q, long msgsize, int go, int ready)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(10);
    mq_attr a {};
    a.mq_maxmsg = 2;
    a.mq_msgsize = msgsize;
    umask(0);
    mqd_t fq = mq_open(q.c_str(), O_RDWR | O_CREAT, 0666, &a);
    char b = fq == static_cast<mqd_t>(-1) ? 0 : 1;
    (void)!write(ready, &b, 1);
    if (!b)
        _exit(11);
    if (read(go, &b, 1) != 1)
        _exit(12);
    char rec[16] = "forged";
    _exit(mq_send(fq, rec, sizeof rec, 0) == 0 ? 0 : 13);
}

TEST_F(QueueCreate, AQueueCreatedFirstByAnotherUserIsReplacedAndStaysUnreachable)
{
    for (long foreign_size : {MSGSIZE, MSGSIZE * 2}) {
        SCOPED_TRACE(foreign_size);
        int go[2], ready[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = foreign_holder(name, foreign_size, go[0], ready[1]);
        ASSERT_GT(child, 0);
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        ASSERT_EQ(b, 1) << "the other user could not create the queue";

        mqd_t q = orlad_open_queue(name.c_str(), MAXMSG, MSGSIZE);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
        struct stat st {};
        ASSERT_EQ(fstat(q, &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        mq_attr got {};
        ASSERT_EQ(mq_getattr(q, &got), 0);
        EXPECT_EQ(got.mq_maxmsg, MAXMSG);
        EXPECT_EQ(got.mq_msgsize, MSGSIZE);

        // The other user's descriptor still works, on a queue nobody reads.
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(mq_getattr(q, &got), 0);
        EXPECT_EQ(got.mq_curmsgs, 0);

        mq_close(q);
        mq_unlink(name.c_str());
        for (int fd : {go[0], go[1], ready[0], ready[1]})
            close(fd);
    }
}

TEST_F(QueueCreate, NoQueueBeforeIsCreatedPrivate)
{
    mqd_t q = orlad_open_queue(name.c_str(), MAXMSG, MSGSIZE);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(q, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    mq_close(q);
}

}  // namespace
