// The state process keeps draining its queue while the queue is full and
// its own timer and failure records need room in it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/orla_common.h"
#include "core/orlad.h"
#include "state/orla_state.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Reads exactly `len` bytes within `timeout`.
bool read_within(int fd, void *buf, size_t len, std::chrono::milliseconds timeout)
{
    auto *p = static_cast<char *>(buf);
    const auto end = steady::now() + timeout;
    while (len > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ctl_msg record(uint32_t type, const char *ifname = "")
{
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    m.type = type;
    orla_set_ifname(m.ifname, ifname);
    return m;
}

ctl_msg query(uint64_t seq)
{
    ctl_msg m = record(ORLA_STATUS_QUERY);
    m.data_len = 5;
    memcpy(m.data, &seq, sizeof(seq));
    return m;
}

// The state process under test, in a child process of its own.
struct child_process {
    pid_t pid = -1;
    ~child_process()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, or -1 when it has not ended within `timeout`.
    int wait_exit(std::chrono::milliseconds timeout)
    {
        const auto end = steady::now() + timeout;
        while (steady::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
};

TEST(StateQueue, FullQueueKeepsDrainingAndLosesNoRecord)
{
    // One discovery mode, one send per request, two-second time-outs: the
    // discovery fails while the queue is full.
    const std::string conf = "resend_count=1\nresend_delay=2\ndiscovery_mode=heartbeat\n";
    int conf_fd = memfd_create("state_conf", 0);
    ASSERT_GE(conf_fd, 0);
    ASSERT_EQ(write(conf_fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
    const std::string conf_path = "/proc/self/fd/" + std::to_string(conf_fd);
    int log_fd = memfd_create("state_log", 0);
    ASSERT_GE(log_fd, 0);

    int pkt[2], sup[2];
    ASSERT_EQ(pipe(pkt), 0);
    ASSERT_EQ(pipe(sup), 0);
    // One status reply fits; the second stalls the loop until read.
    ASSERT_EQ(fcntl(sup[1], F_SETPIPE_SZ, 65536), 65536);

    mq_attr attr {};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = ORLA_MQ_MSGSIZE;
    const std::string qname = "/state_queue_" + std::to_string(getpid());
    mqd_t q = mq_open(qname.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
    mq_unlink(qname.c_str());

    child_process child;
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        packet_pipe[0] = pkt[0];
        packet_pipe[1] = pkt[1];
        main_pipe[0] = sup[0];
        main_pipe[1] = sup[1];
        dup2(log_fd, STDERR_FILENO);
        set_daemon_mode(0);
        set_log_level(4);
        state_timer_backend = &state_posix_timers;
        _exit(orla_state_run(q, conf_path.c_str()) == 0 ? 0 : 1);
    }

    ctl_msg enable = record(ORLA_IFACE_ENABLE, "lo");
    ASSERT_EQ(mq_send(q, reinterpret_cast<const char *>(&enable), sizeof(enable), 0), 0);
    auto child_log = [&] {
        std::string log(1 << 20, '\0');
        ssize_t n = pread(log_fd, log.data(), log.size(), 0);
        log.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return log;
    };
    ctl_msg out;
    ASSERT_TRUE(read_within(pkt[0], &out, sizeof(out), 5s)) << child_log();
    ASSERT_EQ(out.type, ORLA_DISCOVER);
    const auto activated = steady::now();

    // Stall the loop on a status reply nobody reads yet, then fill the
    // queue behind it.
    uint64_t sent = 0;
    for (; sent < 2; ++sent) {
        ctl_msg m = query(sent);
        ASSERT_EQ(mq_send(q, reinterpret_cast<const char *>(&m), sizeof(m), 0), 0);
    }
    for (;; ++sent) {
        ctl_msg m = query(sent);
        timespec deadline {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 300 * 1000 * 1000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        if (mq_timedsend(q, reinterpret_cast<const char *>(&m), sizeof(m), 0, &deadline) != 0)
            break;
    }
    // The discovery's timer expires while the loop is stalled and the
    // queue is full.
    std::this_thread::sleep_until(activated + 3s);
    mq_attr now {};
    mq_getattr(q, &now);
    ASSERT_EQ(now.mq_curmsgs, 10) << "the loop was not stalled";

    static ctl_msg_large reply;
    for (uint64_t seq = 0; seq < sent; ++seq) {
        ASSERT_TRUE(read_within(sup[0], &reply, sizeof(reply), 10s)) << "reply " << seq;
        uint64_t echo;
        memcpy(&echo, reply.data, sizeof(echo));
        EXPECT_EQ(echo, seq);
    }
    // The failed discovery deactivated the interface through the queue,
    // and the unanswered deregistration released it.
    ASSERT_TRUE(read_within(pkt[0], &out, sizeof(out), 10s));
    EXPECT_EQ(out.type, ORLA_IFACE_DEACTIVATE);
    ASSERT_TRUE(read_within(pkt[0], &out, sizeof(out), 10s));
    EXPECT_EQ(out.type, ORLA_IFACE_RELEASE);

    ctl_msg last = query(1000);
    ASSERT_EQ(mq_send(q, reinterpret_cast<const char *>(&last), sizeof(last), 0), 0);
    ASSERT_TRUE(read_within(sup[0], &reply, sizeof(reply), 5s));
    EXPECT_STREQ(reinterpret_cast<const char *>(reply.data) + 8, "No interfaces in list.\n");

    ctl_msg stop = record(ORLA_SHUTDOWN);
    ASSERT_EQ(mq_send(q, reinterpret_cast<const char *>(&stop), sizeof(stop), 0), 0);
    ASSERT_TRUE(read_within(pkt[0], &out, sizeof(out), 5s));
    EXPECT_EQ(out.type, ORLA_SHUTDOWN);
    ctl_msg done = record(ORLA_SHUTDOWN_DONE);
    ASSERT_EQ(mq_send(q, reinterpret_cast<const char *>(&done), sizeof(done), 0), 0);
    int status = child.wait_exit(5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The deactivation record did find the queue full.
    const std::string log = child_log();
    EXPECT_NE(log.find("Queue full; record 6 waits"), std::string::npos) << log;

    mq_close(q);
    for (int fd : {pkt[0], pkt[1], sup[0], sup[1], conf_fd, log_fd})
        close(fd);
}

}  // namespace
