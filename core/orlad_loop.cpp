// The supervisor loop: administration datagrams in, through the command
// ring, on to the state process; status replies back to the queriers;
// shutdown, and the end of the daemon when one of its processes dies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "core/orla_admin.h"
#include "core/orla_admin_rx.h"
#include "core/orla_common.h"
#include "core/orla_mq_send.h"
#include "core/orla_paths.h"
#include "core/orlad.h"

namespace {
constexpr char kiv_unit[] = "orlad";

using steady = std::chrono::steady_clock;

enum poll_slot { SLOT_PIPE, SLOT_ADMIN, SLOT_SIGNAL, POLL_SLOTS };

// What the signal handler tells the loop through the signal pipe.
constexpr char WAKE_STOP = 'T';
constexpr char WAKE_CHILD = 'C';

// Both buffers are large; keep them off the stack.
ctl_msg cmd_buf;
ctl_msg_large pipe_buf;
// Bytes of the record on main_pipe read so far: a record may arrive in
// pieces, and the loop must never block inside one.
size_t pipe_have = 0;

int sig_pipe[2] = {-1, -1};

// Records for the state process. The supervisor never waits for room on
// the queue: the state process may itself be waiting for the supervisor
// to read a status reply from main_pipe, and would then never drain it.
orla_mq_sender to_state;

// Senders of the status queries still in the ring, and of those forwarded
// and not yet answered, oldest first: the state process answers queries
// in the order it gets them, so each reply goes to its own querier.
std::deque<sockaddr_in> ring_queriers;
std::deque<sockaddr_in> queriers;

struct child {
    pid_t *pid;
    const char *name;
};
const child children[] = {{&packet_pid, "Packet"}, {&state_pid, "State"}};

// Shutdown under way: nothing more is forwarded, replies are still read
// and answered until both children have ended or the deadline passes.
bool stopping = false;
steady::time_point stop_deadline;
// A child ended before it was asked to, or had to be ended.
bool failed = false;

void wake_loop(char why)
{
    // Non-blocking: a byte already waiting means the same thing.
    int saved = errno;
    if (write(sig_pipe[1], &why, 1) < 0 && errno != EAGAIN)
        perror("Write");
    errno = saved;
}

void child_signal_handler(int) { wake_loop(WAKE_CHILD); }

}  // namespace

volatile uint8_t running = 1;
orla_q orla_ipc_cmds;
int orla_admin_fd = -1;

void signal_handler(int sig)
{
    if (sig == SIGINT || sig == SIGTERM)
        wake_loop(WAKE_STOP);
    else
        KIV_LOG(KIV_LOG_DEBUG, "Unhandled signal\n");
}

int orla_admin_socket_open()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket creation failed");
        return -1;
    }
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ORLA_ADMIN_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each datagram tells on which interface it arrived (see handle_datagram).
    int one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) != 0) {
        perror("setsockopt(IP_PKTINFO) on the administration socket");
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        KIV_LOG(KIV_LOG_ERR, "Can't bind the administration socket to %s:%u: %s\n", ORLA_ADMIN_ADDR,
                ORLA_ADMIN_PORT, strerror(err));
        fprintf(stderr,
                "Can't bind the administration socket to %s:%u: %s. Is another program using "
                "the port?\n",
                ORLA_ADMIN_ADDR, ORLA_ADMIN_PORT, strerror(err));
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

void request_shutdown()
{
    if (stopping)
        return;
    // The command buffer's name is whatever the last command left there.
    KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d %.16s\n", static_cast<int>(ORLA_SHUTDOWN),
            cmd_buf.ifname);
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = ORLA_SHUTDOWN;
    if (orla_mq_send_rec(&to_state, &msg, sizeof(msg), 0) != 0)
        perror("Failed to send message to packet process.");
    stopping = true;
    running = 0;
    stop_deadline = steady::now() + std::chrono::seconds(ORLA_SHUTDOWN_DEADLINE_S);
}

// Status replies, text or JSON, and the views are the large records on
// main_pipe.
bool is_status_reply(uint32_t type)
{
    return type == ORLA_STATUS_REPLY || type == ORLA_STATUS_REPLY_JSON || type == ORLA_VIEW_REPLY;
}

void answer_query()
{
    if (queriers.empty()) {
        KIV_LOG(KIV_LOG_DEBUG, "Status reply without a query waiting for it\n");
        return;
    }
    sockaddr_in to = queriers.front();
    queriers.pop_front();
    if (sendto(orla_admin_fd, &pipe_buf, sizeof(pipe_buf), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(to)) < 0)
        KIV_LOG(KIV_LOG_ERR, "Can't send the status reply to port %u: %s\n", ntohs(to.sin_port),
                strerror(errno));
}

// Reads what main_pipe holds of the current record and handles each
// record once it is whole. Returns false once no writer is left.
bool handle_pipe()
{
    auto *buf = reinterpret_cast<uint8_t *>(&pipe_buf);
    for (;;) {
        size_t want = CTL_MSG_SIZE;
        if (pipe_have >= CTL_MSG_SIZE && is_status_reply(pipe_buf.type))
            want = CTL_MSG_LARGE_SIZE;
        if (pipe_have < want) {
            ssize_t n = read(main_pipe[0], buf + pipe_have, want - pipe_have);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return true;
            if (n <= 0) {
                if (n < 0)
                    perror("socket read error !");
                return n < 0;
            }
            pipe_have += static_cast<size_t>(n);
            continue;
        }
        // A reply's first part is only its header; read on.
        if (want == CTL_MSG_SIZE && is_status_reply(pipe_buf.type))
            continue;
        pipe_have = 0;
        switch (pipe_buf.type) {
        case ORLA_STATUS_REPLY:
        case ORLA_STATUS_REPLY_JSON:
        case ORLA_VIEW_REPLY: answer_query(); break;
        case ORLA_SHUTDOWN: request_shutdown(); break;
        default: KIV_LOG(KIV_LOG_DEBUG, "Got unexpected message from the pipe\n"); break;
        }
    }
}

bool arrived_on_loopback(msghdr &mh)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof(info));
        return info.ipi_ifindex == static_cast<int>(if_nametoindex("lo"));
    }
    return false;
}

// Receives one administration datagram into the ring.
void handle_datagram(int fd)
{
    // A short datagram must not carry what the previous command left.
    memset(&cmd_buf, 0, sizeof(cmd_buf));
    sockaddr_in from {};
    iovec iov {&cmd_buf, sizeof(cmd_buf)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr mh {};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to read from socket\n");
        return;
    }
    // Only root may disable interfaces (and so disconnect storage) or stop
    // the daemon; and only this host's root: a datagram that came in on
    // any other interface than loopback (route_localnet) is not from here,
    // whatever its source address says.
    bool allowed = n > 0 && arrived_on_loopback(mh) &&
                   orla_admin_sender_allowed(&from, orla_paths::UNPRIVILEGED_PORT_START,
                                             orla_paths::PROC_NET_UDP);
    switch (orla_admin_take(&orla_ipc_cmds, &cmd_buf, static_cast<size_t>(n), allowed)) {
    case ORLA_ADMIN_EMPTY:
        KIV_LOG(KIV_LOG_ERR, "No data from socket\n");
        break;
    case ORLA_ADMIN_REFUSED:
        KIV_LOG(KIV_LOG_WARN, "Dropped administration command %u from unprivileged port %u\n",
                cmd_buf.type, ntohs(from.sin_port));
        memset(&cmd_buf, 0, sizeof(cmd_buf));
        break;
    case ORLA_ADMIN_RING_FULL:
        KIV_LOG(KIV_LOG_WARN, "Dropped administration command %u: %d commands wait already\n",
                cmd_buf.type, ORLA_Q_SLOTS - 1);
        break;
    case ORLA_ADMIN_TAKEN:
        // The ring carries whole records only; a querier waits beside it.
        if (cmd_buf.type == ORLA_STATUS_QUERY)
            ring_queriers.push_back(from);
        break;
    }
}

void forward_to_state(const char *error_text)
{
    if (orla_mq_send_rec(&to_state, &cmd_buf, sizeof(cmd_buf), 0) != 0)
        perror(error_text);
}

void dispatch_one()
{
    // Once a shutdown is on its way nothing more is forwarded.
    if (stopping || orla_q_get_cmd(&orla_ipc_cmds, &cmd_buf) != 0)
        return;
    switch (cmd_buf.type) {
    case ORLA_IFACE_ENABLE:
    case ORLA_IFACE_DISABLE:
    case ORLA_RESCAN:
        KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d %.16s\n", static_cast<int>(cmd_buf.type),
                cmd_buf.ifname);
        forward_to_state("Failed to send message to state process.");
        break;
    case ORLA_STATUS_QUERY: {
        KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d\n", static_cast<int>(cmd_buf.type));
        sockaddr_in from = ring_queriers.front();
        ring_queriers.pop_front();
        if (orla_mq_send_rec(&to_state, &cmd_buf, sizeof(cmd_buf), 0) == 0)
            queriers.push_back(from);
        else
            perror("Failed to send message to packet process.");
        break;
    }
    case ORLA_SHUTDOWN:
        // The same road as a signal.
        request_shutdown();
        break;
    default: KIV_LOG(KIV_LOG_DEBUG, "Unknown IPC command %d\n", static_cast<int>(cmd_buf.type)); break;
    }
}

// Reaps every child that has ended. A child that ends before the daemon
// was asked to stop leaves a daemon that can no longer work: the other one
// is stopped too and the supervisor exits with a failure, so that a
// service manager brings the daemon back.
void reap_children(bool block)
{
    for (const child &c : children) {
        if (*c.pid <= 0)
            continue;
        int status = 0;
        pid_t r = waitpid(*c.pid, &status, block ? 0 : WNOHANG);
        if (r != *c.pid)
            continue;
        if (WIFEXITED(status))
            KIV_LOG(KIV_LOG_DEBUG, "%s process %d exited with status %d\n", c.name,
                    static_cast<int>(*c.pid), WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            KIV_LOG(KIV_LOG_ERR, "%s process %d was killed by signal %d\n", c.name,
                    static_cast<int>(*c.pid), WTERMSIG(status));
        *c.pid = -1;
        // Also when a shutdown was asked for at the same moment.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = true;
        if (!stopping) {
            KIV_LOG(KIV_LOG_ERR, "The %s process ended unexpectedly; stopping the daemon.\n",
                    c.name);
            failed = true;
            request_shutdown();
        }
    }
}

bool children_left() { return packet_pid > 0 || state_pid > 0; }

// The children ignore SIGTERM by design; what has not ended by the
// deadline is ended outright.
void end_the_rest()
{
    KIV_LOG(KIV_LOG_ERR, "Shutdown took longer than %d seconds; ending what is left.\n",
            ORLA_SHUTDOWN_DEADLINE_S);
    for (const child &c : children)
        if (*c.pid > 0)
            kill(*c.pid, SIGKILL);
    failed = true;
    reap_children(true);
}

int poll_timeout()
{
    int timeout = -1;
    if (orla_mq_kept_count(&to_state) > 0)
        timeout = 20;  // records waiting for room are retried often
    else if (!stopping && orla_ipc_cmds.head != orla_ipc_cmds.tail)
        timeout = 0;  // commands left in the ring go on at once
    if (stopping) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline -
                                                                          steady::now())
                        .count();
        if (left < 0)
            left = 0;
        if (timeout < 0 || left < timeout)
            timeout = static_cast<int>(left);
    }
    return timeout;
}

}  // namespace

int orla_main(mqd_t queue)
{
    memset(&cmd_buf, 0, sizeof(cmd_buf));
    memset(&pipe_buf, 0, sizeof(pipe_buf));
    if (pipe2(sig_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        perror("Failed to create signal pipe");
        exit(1);
    }
    fcntl(main_pipe[0], F_SETFL, fcntl(main_pipe[0], F_GETFL) | O_NONBLOCK);
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = child_signal_handler;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    // Start-up held these back until the handler was in place.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
    orla_mq_sender_init(&to_state, queue);

    pollfd fds[POLL_SLOTS];
    fds[SLOT_PIPE] = {main_pipe[0], POLLIN, 0};
    fds[SLOT_ADMIN] = {orla_admin_fd, POLLIN, 0};
    fds[SLOT_SIGNAL] = {sig_pipe[0], POLLIN, 0};
    // A child that ended before the handler was in place.
    reap_children(false);

    KIV_LOG(KIV_LOG_DEBUG, "Starting the main event loop.\n");
    while (children_left()) {
        if (stopping && steady::now() >= stop_deadline) {
            end_the_rest();
            break;
        }
        // Once stopping, no new commands are taken.
        if (stopping)
            fds[SLOT_ADMIN].fd = -1;
        int rc = poll(fds, POLL_SLOTS, poll_timeout());
        if (rc < 0) {
            if (errno == EINTR) {
                KIV_LOG(KIV_LOG_DEBUG, "Interrupted.\n");
                continue;
            }
            perror("Polling failed");
            break;
        }
        if (fds[SLOT_PIPE].revents & (POLLIN | POLLHUP | POLLERR)) {
            // No writer left: the state process is gone; its end is
            // noticed through SIGCHLD.
            if (!handle_pipe())
                fds[SLOT_PIPE].fd = -1;
        }
        if (fds[SLOT_ADMIN].revents & POLLIN)
            handle_datagram(fds[SLOT_ADMIN].fd);
        if (fds[SLOT_SIGNAL].revents & POLLIN) {
            char why[16];
            ssize_t n;
            bool stop = false;
            while ((n = read(sig_pipe[0], why, sizeof(why))) > 0)
                for (ssize_t i = 0; i < n; ++i)
                    stop |= why[i] == WAKE_STOP;
            if (stop)
                request_shutdown();
            reap_children(false);
        }
        dispatch_one();
        orla_mq_flush(&to_state);
    }
    if (children_left())
        end_the_rest();
    mq_unlink(orla_paths::MQ_NAME);
    return failed ? 1 : 0;
}
