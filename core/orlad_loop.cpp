// The supervisor loop: administration datagrams in, through the command
// ring, on to the state process; status replies back to kivadm; shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/orla_admin_rx.h"
#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_paths.h"
#include "core/orlad.h"

namespace {
constexpr char kiv_unit[] = "orlad";
constexpr int POLL_SLOTS = 10;

// Both buffers are large; keep them off the stack.
ctl_msg cmd_buf;
ctl_msg_large pipe_buf;

// The signal handler only wakes the loop through this pipe; the loop then
// starts the shutdown itself.
int sig_pipe[2] = {-1, -1};

// A record taken from the ring that found the queue full, and a shutdown
// still to be forwarded. The supervisor never blocks on the queue: the
// state process may itself be waiting for the supervisor to read a status
// reply from main_pipe, and would then never drain the queue.
ctl_msg pending;
bool has_pending = false;
const char *pending_error = nullptr;
bool shutdown_pending = false;
}  // namespace

volatile uint8_t running = 1;
orla_q orla_ipc_cmds;
int orla_admin_fd = -1;

void signal_handler(int sig)
{
    if (sig == SIGINT || sig == SIGTERM) {
        // Non-blocking: a byte already waiting means the same thing.
        const char wake = 1;
        int saved = errno;
        if (write(sig_pipe[1], &wake, 1) < 0 && errno != EAGAIN)
            perror("Write");
        errno = saved;
    } else {
        KIV_LOG(KIV_LOG_DEBUG, "Unhandled signal\n");
    }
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

// Reads one record from main_pipe: a status reply is a large record,
// everything else a ctl_msg. Returns the record size, or -1.
ssize_t read_pipe_record()
{
    if (orla_read_full(main_pipe[0], &pipe_buf, CTL_MSG_SIZE) != 0)
        return -1;
    if (pipe_buf.type != ORLA_STATUS_REPLY)
        return CTL_MSG_SIZE;
    if (orla_read_full(main_pipe[0], reinterpret_cast<uint8_t *>(&pipe_buf) + CTL_MSG_SIZE,
                       CTL_MSG_LARGE_SIZE - CTL_MSG_SIZE) != 0)
        return -1;
    return CTL_MSG_LARGE_SIZE;
}

// Tries to put one record on the queue without waiting. Returns true when
// it is done with (sent, or failed for good), false when the queue is full.
bool try_send(mqd_t queue, const ctl_msg &rec, const char *error_text)
{
    const timespec now {0, 0};  // already past: never wait for room
    if (mq_timedsend(queue, reinterpret_cast<const char *>(&rec), sizeof(rec), 0, &now) == 0)
        return true;
    if (errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR)
        return false;
    perror(error_text);
    return true;
}

// Forwards what waits for the queue, oldest first. A shutdown goes last
// and ends the loop once it is on the queue.
void flush_pending(mqd_t queue)
{
    if (has_pending) {
        if (!try_send(queue, pending, pending_error))
            return;
        has_pending = false;
    }
    if (shutdown_pending) {
        ctl_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = ORLA_SHUTDOWN;
        if (!try_send(queue, msg, "Failed to send message to packet process."))
            return;
        shutdown_pending = false;
        running = 0;
    }
}

void request_shutdown()
{
    if (shutdown_pending || !running)
        return;
    KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d \n", static_cast<int>(ORLA_SHUTDOWN));
    shutdown_pending = true;
}

void handle_pipe(int reply_fd, const sockaddr_in &peer)
{
    if (read_pipe_record() <= 0) {
        perror("socket read error !");
        return;
    }
    switch (pipe_buf.type) {
    case ORLA_STATUS_REPLY:
        if (reply_fd >= 0)
            sendto(reply_fd, &pipe_buf, sizeof(pipe_buf), 0,
                   reinterpret_cast<const sockaddr *>(&peer), sizeof(peer));
        break;
    case ORLA_SHUTDOWN:
        request_shutdown();
        break;
    default:
        KIV_LOG(KIV_LOG_DEBUG, "Got unexpected message from the pipe\n");
        break;
    }
}

// Receives one administration datagram into the ring. Returns 1 when the
// datagram was a status query (its sender gets the reply), else 0.
int handle_datagram(int fd, sockaddr_in &peer)
{
    // A short datagram must not carry what the previous command left.
    memset(&cmd_buf, 0, sizeof(cmd_buf));
    sockaddr_in from {};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd, &cmd_buf, sizeof(cmd_buf), 0, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to read from socket\n");
        return 0;
    }
    switch (orla_admin_take(&orla_ipc_cmds, &cmd_buf, static_cast<size_t>(n), ntohs(from.sin_port))) {
    case ORLA_ADMIN_EMPTY:
        KIV_LOG(KIV_LOG_ERR, "No data from socket\n");
        return 0;
    case ORLA_ADMIN_UNPRIVILEGED:
        // A dropped datagram leaves the reply address alone.
        KIV_LOG(KIV_LOG_WARN, "Dropped administration command %u from unprivileged port %u\n",
                cmd_buf.type, ntohs(from.sin_port));
        memset(&cmd_buf, 0, sizeof(cmd_buf));
        return 0;
    case ORLA_ADMIN_RING_FULL:
        KIV_LOG(KIV_LOG_WARN, "Dropped administration command %u: %d commands wait already\n",
                cmd_buf.type, ORLA_Q_SLOTS - 1);
        break;
    case ORLA_ADMIN_TAKEN:
        break;
    }
    peer = from;
    return cmd_buf.type == ORLA_STATUS_QUERY;
}

void queue_for_state(const char *error_text)
{
    pending = cmd_buf;
    pending_error = error_text;
    has_pending = true;
}

void dispatch_one()
{
    // While a record waits for room, later ones stay in the ring (which
    // drops what no longer fits, as it always has); once a shutdown is on
    // its way nothing more is forwarded.
    if (has_pending || shutdown_pending || orla_q_get_cmd(&orla_ipc_cmds, &cmd_buf) != 0)
        return;
    switch (cmd_buf.type) {
    case ORLA_IFACE_ENABLE:
    case ORLA_IFACE_DISABLE:
    case ORLA_RESCAN:
        KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d %.16s\n", static_cast<int>(cmd_buf.type),
                cmd_buf.ifname);
        queue_for_state("Failed to send message to state process.");
        break;
    case ORLA_STATUS_QUERY:
        KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d\n", static_cast<int>(cmd_buf.type));
        queue_for_state("Failed to send message to packet process.");
        break;
    case ORLA_SHUTDOWN:
        // The same road as a signal.
        request_shutdown();
        break;
    default:
        KIV_LOG(KIV_LOG_DEBUG, "Unknown IPC command %d\n", static_cast<int>(cmd_buf.type));
        break;
    }
}

void reap_child(pid_t pid, const char *which)
{
    if (pid <= 0)
        return;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return;
    if (WIFEXITED(status))
        KIV_LOG(KIV_LOG_DEBUG, "%s process %d exited with status %d\n", which, static_cast<int>(pid),
                WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        KIV_LOG(KIV_LOG_ERR, "%s process %d was killed by signal %d\n", which, static_cast<int>(pid),
                WTERMSIG(status));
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
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);

    pollfd fds[POLL_SLOTS];
    for (auto &p : fds) {
        p.fd = -1;
        p.events = 0;
        p.revents = 0;
    }
    fds[0].fd = main_pipe[0];
    fds[0].events = POLLIN;
    if (orla_admin_fd < 0)
        orla_admin_fd = orla_admin_socket_open();
    if (orla_admin_fd < 0)
        exit(1);
    fds[1].fd = orla_admin_fd;
    fds[1].events = POLLIN;
    fds[2].fd = sig_pipe[0];
    fds[2].events = POLLIN;

    sockaddr_in peer {};
    int reply_fd = -1;
    KIV_LOG(KIV_LOG_DEBUG, "Starting the main event loop.\n");
    while (running) {
        // A record waiting for room on the queue is retried every few
        // milliseconds, commands left in the ring are forwarded at once;
        // otherwise the loop sleeps until something arrives.
        int timeout = -1;
        if (has_pending || shutdown_pending)
            timeout = 20;
        else if (orla_ipc_cmds.head != orla_ipc_cmds.tail)
            timeout = 0;
        int rc = poll(fds, POLL_SLOTS, timeout);
        if (rc < 0) {
            if (errno == EINTR) {
                KIV_LOG(KIV_LOG_DEBUG, "Interrupted.\n");
                continue;
            }
            perror("Polling failed");
            break;
        }
        if (fds[0].revents & POLLIN)
            handle_pipe(reply_fd, peer);
        if (fds[1].revents & POLLIN) {
            if (handle_datagram(fds[1].fd, peer))
                reply_fd = fds[1].fd;
        }
        if (fds[2].revents & POLLIN) {
            char drain[16];
            while (read(sig_pipe[0], drain, sizeof(drain)) > 0) {
            }
            request_shutdown();
        }
        dispatch_one();
        flush_pending(queue);
    }

    reap_child(packet_pid, "Packet");
    reap_child(state_pid, "State");
    mq_unlink(orla_paths::MQ_NAME);
    return 0;
}
