// The helper thread: the session poll every session_listener_interval
// seconds, and the replay of enable requests that had to wait for an
// activation in progress.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/orla_common.h"
#include "state/orla_state.h"
#include "state/state_view.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

// The helper never waits for room either: a record that does not fit is
// kept in order and the loop flushes it.
int post_from_helper(const ctl_msg *msg)
{
    return orla_mq_send_rec(&state_mq, msg, sizeof(*msg), 0);
}

// A replayed record that the loop has not handled yet: the next one waits
// for it, or it could arrive while the activation it starts is already
// running and fall behind the records that waited after it.
std::atomic<int> replay_in_flight {0};
ctl_msg replay_copy;  // guarded by waiting_list_mutex

ctl_msg *take_first_waiting()
{
    ctl_msg *msg = nullptr;
    pthread_mutex_lock(&waiting_list_mutex);
    void *data = nullptr;
    xlistNode *node = xlistFirst(&waiting_list, &data);
    if (node) {
        msg = static_cast<ctl_msg *>(data);
        xlistDelete(&waiting_list, &node);
    }
    pthread_mutex_unlock(&waiting_list_mutex);
    return msg;
}

}  // namespace

int state_waiting_add(const ctl_msg *msg, bool at_front)
{
    auto *copy = static_cast<ctl_msg *>(malloc(sizeof(ctl_msg)));
    if (!copy)
        return -1;
    memcpy(copy, msg, sizeof(*copy));
    pthread_mutex_lock(&waiting_list_mutex);
    int added = at_front ? xlistAddNext(&waiting_list, nullptr, copy) : xlistAdd(&waiting_list, copy);
    int count = xlistCount(&waiting_list);
    pthread_mutex_unlock(&waiting_list_mutex);
    if (!added) {
        free(copy);
        return -1;
    }
    return count;
}

bool state_waiting_ahead()
{
    if (replay_in_flight)
        return true;
    pthread_mutex_lock(&waiting_list_mutex);
    bool any = xlistCount(&waiting_list) > 0;
    pthread_mutex_unlock(&waiting_list_mutex);
    return any;
}

void state_waiting_clear()
{
    while (ctl_msg *msg = take_first_waiting())
        free(msg);
}

void state_helper_tick(int *ticks)
{
    state_view_helper_tick();
    if (++*ticks >= state_conf.session_listener_interval) {
        ctl_msg poll;
        memset(&poll, 0, sizeof(poll));
        poll.type = ORLA_SESSION_POLL;
        poll.data_len = 8;
        post_from_helper(&poll);
        *ticks = 0;
    }
    if (reg_in_progress || replay_in_flight)
        return;
    ctl_msg *next = take_first_waiting();
    if (!next)
        return;
    KIV_LOG(KIV_LOG_DEBUG, "Previous registration is over. Next interface %.16s.\n", next->ifname);
    pthread_mutex_lock(&waiting_list_mutex);
    replay_copy = *next;
    replay_in_flight = 1;
    pthread_mutex_unlock(&waiting_list_mutex);
    if (post_from_helper(next) != 0)
        replay_in_flight = 0;
    free(next);
}

bool state_replay_seen(const ctl_msg *msg)
{
    if (!replay_in_flight)
        return false;
    pthread_mutex_lock(&waiting_list_mutex);
    bool seen = memcmp(&replay_copy, msg, sizeof(replay_copy)) == 0;
    if (seen)
        replay_in_flight = 0;
    pthread_mutex_unlock(&waiting_list_mutex);
    return seen;
}

void state_replay_reset() { replay_in_flight = 0; }

void *state_helper_thread(void *)
{
    int ticks = 0;
    while (state_run) {
        sleep(1);
        if (!state_run)
            break;
        state_helper_tick(&ticks);
    }
    return nullptr;
}

int state_start_helper()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Signals belong to the loop thread; the new thread inherits this mask.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGRTMIN + 1);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, state_helper_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    KIV_LOG(KIV_LOG_DEBUG, "Creating helper thread ret\n");
    if (rc != 0) {
        KIV_LOG(KIV_LOG_ERR, "Error creating helper thread %d\n", rc);
        return -1;
    }
    return 0;
}
