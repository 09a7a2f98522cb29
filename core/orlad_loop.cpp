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

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_mq_send.h"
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

// Records for the state process. The supervisor never waits for room on
// the queue: the state process may itself be waiting for the supervisor
// to read a status reply from main_pipe, and would then never drain it.
orla_mq_sender to_state;
bool shutdown_sent = false;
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

void request_shutdown()
{
    if (shutdown_sent)
        return;
    KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d \n", static_cast<int>(ORLA_SHUTDOWN));
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = ORLA_SHUTDOWN;
    if (orla_mq_send_rec(&to_state, &msg, sizeof(msg), 0) != 0)
        perror("Failed to send message to packet process.");
    shutdown_sent = true;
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
    if (n == 0) {
        KIV_LOG(KIV_LOG_ERR, "No data from socket\n");
        return 0;
    }
    // Only root can bind a privileged port: anyone else could otherwise
    // disable interfaces (and so disconnect storage) or stop the daemon.
    // A dropped datagram leaves the reply address alone.
    if (ntohs(from.sin_port) > ORLA_ADMIN_PRIVILEGED_PORT_MAX) {
        KIV_LOG(KIV_LOG_WARN, "Dropped administration command %u from unprivileged port %u\n",
                cmd_buf.type, ntohs(from.sin_port));
        memset(&cmd_buf, 0, sizeof(cmd_buf));
        return 0;
    }
    peer = from;
    int is_query = cmd_buf.type == ORLA_STATUS_QUERY;
    orla_q_add_cmd(&orla_ipc_cmds, &cmd_buf);
    return is_query;
}

void forward_to_state(const char *error_text)
{
    if (orla_mq_send_rec(&to_state, &cmd_buf, sizeof(cmd_buf), 0) != 0)
        perror(error_text);
}

void dispatch_one()
{
    // Once a shutdown is on its way nothing more is forwarded.
    if (shutdown_sent || orla_q_get_cmd(&orla_ipc_cmds, &cmd_buf) != 0)
        return;
    switch (cmd_buf.type) {
    case ORLA_IFACE_ENABLE:
    case ORLA_IFACE_DISABLE:
    case ORLA_RESCAN:
        KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d %.16s\n", static_cast<int>(cmd_buf.type),
                cmd_buf.ifname);
        forward_to_state("Failed to send message to state process.");
        break;
    case ORLA_STATUS_QUERY:
        KIV_LOG(KIV_LOG_DEBUG, "Adding to q %d\n", static_cast<int>(cmd_buf.type));
        forward_to_state("Failed to send message to packet process.");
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
    orla_mq_sender_init(&to_state, queue);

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
        if (orla_mq_kept_count(&to_state) > 0)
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
        // The loop ends once the shutdown is on the queue.
        if (orla_mq_flush(&to_state) == 0 && shutdown_sent)
            running = 0;
    }

    reap_child(packet_pid, "Packet");
    reap_child(state_pid, "State");
    mq_unlink(orla_paths::MQ_NAME);
    return 0;
}
