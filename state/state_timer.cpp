// Retry timers and the signal handlers.
//
// The loop thread is the only reader of the queue, so nothing it does may
// wait for room in that queue: a full queue would then never drain. Timer
// expiries therefore reach the loop through a pipe that the signal handler
// writes (async-signal-safe, never blocking).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/orla_common.h"
#include "state/orla_state.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

// What the signal handler reports to the loop; one write of 16 bytes is
// atomic on a pipe.
enum timer_event_kind : uint64_t {
    TIMER_EVENT_EXPIRED = 1,
    TIMER_EVENT_STRAY = 2,  // SIGRTMIN+1 that no timer sent
};
struct timer_event {
    uint64_t kind;
    uint64_t value;
};
static_assert(sizeof(timer_event) <= PIPE_BUF);

int timer_pipe[2] = {-1, -1};

int posix_create(state_iface *iface)
{
    sigevent sev;
    memset(&sev, 0, sizeof(sev));
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGRTMIN + 1;
    sev.sigev_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(iface->timer_id));
    return timer_create(CLOCK_REALTIME, &sev, &iface->timer);
}

int posix_arm(state_iface *iface, int seconds)
{
    itimerspec its;
    memset(&its, 0, sizeof(its));
    its.it_value.tv_sec = seconds;
    return timer_settime(iface->timer, 0, &its, nullptr);
}

int posix_armed(state_iface *iface)
{
    itimerspec its;
    memset(&its, 0, sizeof(its));
    if (timer_gettime(iface->timer, &its) != 0)
        return 0;
    return its.it_value.tv_sec != 0 || its.it_value.tv_nsec != 0;
}

void posix_destroy(state_iface *iface) { timer_delete(iface->timer); }

}  // namespace

const state_timer_ops state_posix_timers = {posix_create, posix_arm, posix_armed, posix_destroy};
const state_timer_ops *state_timer_backend = &state_posix_timers;

void state_signal_handler(int) {}

void state_timer_signal_handler(int sig, siginfo_t *si, void *)
{
    int saved = errno;
    timer_event ev {TIMER_EVENT_STRAY, 0};
    if (sig == SIGRTMIN + 1 && si && si->si_code == SI_TIMER) {
        ev.kind = TIMER_EVENT_EXPIRED;
        ev.value = reinterpret_cast<uintptr_t>(si->si_value.sival_ptr);
    }
    if (timer_pipe[1] >= 0) {
        // Non-blocking: at most one expiry per interface is outstanding, so
        // the pipe cannot fill in practice; if it ever did, the write fails
        // rather than stopping the thread the signal interrupted.
        ssize_t rc = write(timer_pipe[1], &ev, sizeof(ev));
        (void)rc;
    }
    errno = saved;
}

int state_timer_init()
{
    if (timer_pipe[0] < 0) {
        if (pipe2(timer_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            KIV_LOG(KIV_LOG_ERR, "Can't create the timer pipe: %s\n", strerror(errno));
            return -1;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = state_timer_signal_handler;
    // SA_RESTART: a timer must not make a slow write or read elsewhere in
    // the process fail with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGRTMIN + 1, &sa, nullptr) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Setting signal handler.\n");
        return -1;
    }
    return 0;
}

int state_timer_fd() { return timer_pipe[0]; }

void state_timer_drain()
{
    timer_event ev;
    while (read(timer_pipe[0], &ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev))) {
        if (ev.kind != TIMER_EVENT_EXPIRED) {
            KIV_LOG(KIV_LOG_DEBUG, "si->si_code != SI_TIMER\n");
            continue;
        }
        ctl_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = ORLA_TIMER_EXPIRED;
        msg.data_len = sizeof(ev.value);
        memcpy(msg.data, &ev.value, sizeof(ev.value));
        state_handle_msg(&msg);
    }
}

int state_create_timer(state_iface *iface)
{
    if (state_timer_backend->create(iface) != 0)
        return -1;
    iface->timer_created = 1;
    return 0;
}

void state_delete_timer(state_iface *iface)
{
    if (!iface->timer_created)
        return;
    state_timer_backend->destroy(iface);
    iface->timer_created = 0;
}

void state_set_timer(state_iface *iface, int seconds)
{
    if (!iface->timer_created)
        return;
    if (state_timer_backend->armed(iface))
        KIV_LOG(KIV_LOG_WARN, "Timer is already armed!\n");
    if (state_timer_backend->arm(iface, seconds) != 0)
        KIV_LOG(KIV_LOG_DEBUG, "Starting timer.\n");
}

void state_unset_timer(state_iface *iface)
{
    if (!iface->timer_created)
        return;
    if (state_timer_backend->arm(iface, 0) != 0)
        KIV_LOG(KIV_LOG_DEBUG, "Disarming timer.\n");
}
