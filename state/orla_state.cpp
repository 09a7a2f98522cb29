// The state process's frame: start-up, the message loop and its dispatch
// table.
#include "state/orla_state.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_paths.h"
#include "core/orlad.h"
#include "nvme/nvme_session.h"
#include "state/state_view.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

using steady = std::chrono::steady_clock;

using state_handler = void (*)(const ctl_msg *msg);

struct dispatch_entry {
    bool accepted;
    state_handler handler;  // null: not accepted
};

// Indexed by record type.
constexpr size_t DISPATCH_SIZE = ORLA_SCN_RECEIVED + 1;
constexpr dispatch_entry dispatch_table[DISPATCH_SIZE] = {
    /* 0 */ {false, nullptr},
    /* ORLA_IFACE_ENABLE */ {true, state_handle_enable},
    /* 2 */ {false, nullptr},
    /* ORLA_DISCOVER */ {false, nullptr},
    /* ORLA_DISCOVERED */ {true, state_handle_answer},
    /* ORLA_IFACE_DISABLE */ {true, state_handle_disable},
    /* ORLA_IFACE_DEACTIVATE */ {true, state_handle_deactivate},
    /* ORLA_IFACE_RELEASE */ {true, state_handle_release},
    /* ORLA_REGISTER */ {false, nullptr},
    /* ORLA_REGISTERED */ {true, state_handle_answer},
    /* ORLA_EXT_REGISTER */ {false, nullptr},
    /* ORLA_EXT_REGISTERED */ {true, state_handle_answer},
    /* ORLA_SCN_REGISTER */ {false, nullptr},
    /* ORLA_SCN_REGISTERED */ {true, state_handle_answer},
    /* ORLA_QUERY */ {false, nullptr},
    /* ORLA_QUERY_DONE */ {true, state_handle_answer},
    /* ORLA_TARGET_ADD */ {true, state_handle_target_add},
    /* ORLA_TARGET_ADD_START */ {true, state_handle_target_start},
    /* ORLA_TARGET_ADD_STOP */ {true, state_handle_target_stop},
    /* ORLA_STATUS_QUERY */ {true, state_handle_status_query},
    /* ORLA_STATUS_REPLY */ {false, nullptr},
    /* ORLA_ESI_MISSED */ {true, state_handle_answer},
    /* ORLA_ESI_VERIFY */ {false, nullptr},
    /* ORLA_ESI_VERIFY_FAILED */ {true, state_handle_answer},
    /* ORLA_ESI_VERIFY_OK */ {true, state_handle_answer},
    /* ORLA_TIMER_EXPIRED */ {true, state_handle_timer_expired},
    /* ORLA_SHUTDOWN */ {true, state_handle_shutdown},
    /* ORLA_SHUTDOWN_DONE */ {true, state_handle_shutdown_done},
    /* ORLA_SESSION_POLL */ {true, state_handle_session_poll},
    /* ORLA_SERVER_LOST */ {true, state_handle_answer},
    /* ORLA_SERVER_CONNECTED */ {true, state_handle_answer},
    /* ORLA_SERVER_IP */ {true, state_handle_answer},
    /* ORLA_RESCAN */ {true, state_handle_rescan},
    /* ORLA_SCN_RECEIVED */ {true, state_handle_answer},
};
static_assert(dispatch_table[ORLA_IFACE_ENABLE].handler == state_handle_enable);
static_assert(dispatch_table[ORLA_STATUS_QUERY].handler == state_handle_status_query);
static_assert(dispatch_table[ORLA_SHUTDOWN_DONE].handler == state_handle_shutdown_done);
static_assert(dispatch_table[ORLA_SCN_RECEIVED].handler == state_handle_answer);
static_assert(dispatch_table[ORLA_TARGET_ADD_STOP].handler == state_handle_target_stop);
static_assert(dispatch_table[ORLA_RESCAN].handler == state_handle_rescan);

int install_stop_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = state_signal_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Setting SIGINT signal handler.\n");
        return -1;
    }
    if (sigaction(SIGTERM, &sa, nullptr) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Setting SIGTERM signal handler.\n");
        return -1;
    }
    return 0;
}

// Receives one record if the queue holds one. Returns 1 when one was
// handled, 0 when there was none, -1 when the queue failed.
int receive_one()
{
    char buf[ORLA_MQ_MSGSIZE];
    // Poll said the queue is readable and this thread is its only reader,
    // but an expired deadline keeps even a surprise from blocking here.
    const timespec past {0, 0};
    ssize_t n = mq_timedreceive(msg_q, buf, sizeof(buf), nullptr, &past);
    if (n < 0) {
        if (errno == EINTR || errno == ETIMEDOUT || errno == EAGAIN)
            return 0;
        KIV_LOG(KIV_LOG_ERR, "Not able to receive msg at state machine. Something wrong.\n");
        return -1;
    }
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(&msg, buf, static_cast<size_t>(n) < sizeof(msg) ? static_cast<size_t>(n) : sizeof(msg));
    state_handle_msg(&msg);
    return 1;
}

// Shutdown under way: ORLA_SHUTDOWN went to the packet process, whose
// answer is awaited until the deadline.
bool awaiting_done = false;
steady::time_point done_deadline;

// The packet process is gone: nobody will answer a shutdown.
bool packet_gone = false;

int loop_timeout()
{
    int timeout = orla_mq_flush(&state_mq) > 0 ? 20 : -1;  // kept records are retried often
    int view = state_view_wait_ms();
    if (view >= 0 && (timeout < 0 || view < timeout))
        timeout = view;
    if (awaiting_done) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(done_deadline - steady::now())
                .count();
        left = left < 0 ? 0 : left;
        if (timeout < 0 || left < timeout)
            timeout = static_cast<int>(left);
    }
    return timeout;
}

enum loop_slot { SLOT_QUEUE, SLOT_TIMER, SLOT_SUPERVISOR, SLOT_PACKET, LOOP_SLOTS };

void run_loop()
{
    pollfd fds[LOOP_SLOTS];
    fds[SLOT_QUEUE] = {static_cast<int>(msg_q), POLLIN, 0};
    fds[SLOT_TIMER] = {state_timer_fd(), POLLIN, 0};
    // Only the supervisor writes state_pipe: its end is end of file here.
    fds[SLOT_SUPERVISOR] = {state_pipe[0], POLLIN, 0};
    // The write end reports an error once the packet process, its only
    // reader, is gone.
    fds[SLOT_PACKET] = {packet_pipe[1], 0, 0};
    while (state_run) {
        if (awaiting_done && steady::now() >= done_deadline) {
            KIV_LOG(KIV_LOG_ERR, "No shutdown answer from the packet process within %d seconds.\n",
                    STATE_SHUTDOWN_WAIT_S);
            state_handle_shutdown_done(nullptr);
            return;
        }
        int rc = poll(fds, LOOP_SLOTS, loop_timeout());
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            KIV_LOG(KIV_LOG_ERR, "Not able to receive msg at state machine. Something wrong.\n");
            return;
        }
        if (fds[SLOT_TIMER].revents & POLLIN)
            state_timer_drain();
        state_view_expire();
        if (fds[SLOT_SUPERVISOR].revents) {
            char byte;
            if (read(state_pipe[0], &byte, 1) <= 0) {
                KIV_LOG(KIV_LOG_ERR, "The supervisor is gone; shutting down.\n");
                fds[SLOT_SUPERVISOR].fd = -1;
                state_handle_shutdown(nullptr);
            }
        }
        if (fds[SLOT_PACKET].revents & (POLLERR | POLLHUP)) {
            KIV_LOG(KIV_LOG_ERR, "The packet process is gone.\n");
            fds[SLOT_PACKET].fd = -1;
            packet_gone = true;
            if (awaiting_done)
                state_handle_shutdown_done(nullptr);
        }
        if (!state_run)
            return;
        if (fds[SLOT_QUEUE].revents && receive_one() < 0)
            return;
    }
}

}  // namespace

mqd_t msg_q = static_cast<mqd_t>(-1);
orla_mq_sender state_mq;
state_config state_conf;
std::atomic<int> state_run {0};
std::atomic<int> reg_in_progress {0};
int resend_random_delay = 3;
char main_ifname[ORLA_IFNAME_LEN];
xlist waiting_list;
pthread_mutex_t waiting_list_mutex = PTHREAD_MUTEX_INITIALIZER;
state_iface *state_ifaces = nullptr;
state_target *state_targets = nullptr;

void state_handle_shutdown(const ctl_msg *)
{
    KIV_LOG(KIV_LOG_DEBUG, "Shutdown\n");
    // A second request (the supervisor's record behind its death) changes
    // nothing.
    if (awaiting_done)
        return;
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = ORLA_SHUTDOWN;
    if (packet_gone || orla_write_full(packet_pipe[1], &msg, sizeof(msg)) != 0) {
        KIV_LOG(KIV_LOG_DEBUG, "Write failed\n");
        // Nobody is left to answer: release what this process holds now.
        state_handle_shutdown_done(nullptr);
        return;
    }
    awaiting_done = true;
    done_deadline = steady::now() + std::chrono::seconds(STATE_SHUTDOWN_WAIT_S);
    // Nothing more is connected; what runs now is given up.
    if (state_nvme_backend && state_nvme_backend->shutdown)
        state_nvme_backend->shutdown(STATE_NVME_SHUTDOWN_S);
}

void state_handle_shutdown_done(const ctl_msg *)
{
    awaiting_done = false;
    // Also when the shutdown began here (the packet process gone).
    if (state_nvme_backend && state_nvme_backend->shutdown)
        state_nvme_backend->shutdown(STATE_NVME_SHUTDOWN_S);
    // Nothing is handed over to an interface that is about to go too: its
    // connects could finish after its own logout and outlive the daemon.
    for (state_iface *i = state_ifaces; i; i = i->next)
        i->deactivating = 1;
    if (state_nvme_backend && state_nvme_backend->settle)
        state_nvme_backend->settle();
    // Who the interfaces were, for the sweep after their logouts.
    std::vector<state_iface> gone;
    state_iface *next = nullptr;
    for (state_iface *i = state_ifaces; i; i = next) {
        next = i->next;
        state_iface who {};
        memcpy(who.ip, i->ip, sizeof who.ip);
        memcpy(who.port_nqn, i->port_nqn, sizeof who.port_nqn);
        gone.push_back(who);
        state_deactivate_iface(i, state_ifaces);
        state_delete_iface(&state_ifaces, i->ifname);
    }
    // The logouts only queued their disconnects: the process ends once
    // they have run, each tool call bounded by the deadline.
    if (state_nvme_backend && state_nvme_backend->settle)
        state_nvme_backend->settle();
    // No binding is left: whatever an interface made and a logout missed
    // (a disconnect that failed) goes now.
    if (state_nvme_backend && state_nvme_backend->reap) {
        for (state_iface &who : gone)
            state_nvme_backend->reap(&who);
        if (state_nvme_backend->settle)
            state_nvme_backend->settle();
    }
    state_run = 0;
}

void state_handle_msg(const ctl_msg *msg)
{
    if (state_view_handle_msg(msg))
        return;
    if (msg->type >= DISPATCH_SIZE || !dispatch_table[msg->type].accepted) {
        KIV_LOG(KIV_LOG_DEBUG, "Invalid command %d on the queue.\n", static_cast<int>(msg->type));
        return;
    }
    if (state_handler handler = dispatch_table[msg->type].handler)
        handler(msg);
}

int orla_state_run(mqd_t queue, const char *config_path)
{
    msg_q = queue;
    orla_mq_sender_init(&state_mq, queue);
    awaiting_done = false;
    packet_gone = false;
    reg_in_progress = 0;
    resend_random_delay = 3;
    if (install_stop_handlers() != 0)
        return -1;
    state_read_config_file(config_path);
    nvme_cfg.timeout_ms = state_conf.nvme_tool_timeout * 1000;
    if (state_timer_init() != 0)
        return -1;
    xlistInit(&waiting_list);
    if (pthread_mutex_init(&waiting_list_mutex, nullptr) != 0)
        KIV_LOG(KIV_LOG_ERR, "Sockets mutex initialization failed!\n");
    state_run = 1;
    state_view_reset();
    state_start_helper();
    run_loop();
    state_run = 0;
    KIV_LOG(KIV_LOG_DEBUG, "orla_state() finished\n");
    return 0;
}

int orla_state(mqd_t queue) { return orla_state_run(queue, orla_paths::CONFIG_FILE); }
