// The one way to put records on the state process's message queue.
//
// Every sender (the supervisor, the state process's loop and helper
// thread, the packet process's threads) goes through a sender object: it
// tries the queue for at most a given time and keeps what does not fit in
// an in-memory backlog, which goes out first and in order as soon as the
// queue has room. So no sender ever waits for a reader that may itself be
// waiting for it, and records are never reordered.
//
// Return convention: 0 when a record was sent or kept, -1 when refused.
#pragma once

#include <mqueue.h>

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>

#include "core/orla_msg.h"

// Kept records at most: far above what any process sends while the
// reader is briefly busy; reaching it means the reader is gone or stuck.
constexpr size_t ORLA_MQ_BACKLOG_MAX = 4096;

// Records that change an interface's state (a lost server, a release, the
// end of a target list, ...) are kept beyond max_kept, up to twice it: a
// flood of answers that fills the backlog must not cost another
// interface's state. Only a reader gone for good reaches this bound.
bool orla_mq_rec_essential(uint32_t type);

struct orla_mq_kept {
    size_t len;
    std::array<char, CTL_MSG_SIZE> bytes;
};

struct orla_mq_sender {
    mqd_t queue = static_cast<mqd_t>(-1);
    size_t max_kept = ORLA_MQ_BACKLOG_MAX;
    std::mutex lock;  // every field below; held across one send attempt
    std::deque<orla_mq_kept> backlog;
    bool refused_logged = false;
};

// Points the sender at `queue` and forgets any backlog.
void orla_mq_sender_init(orla_mq_sender *s, mqd_t queue, size_t max_kept = ORLA_MQ_BACKLOG_MAX);

// Sends one record of `len` bytes (at most CTL_MSG_SIZE). With an empty
// backlog it tries the queue, waiting at most `wait_ms` milliseconds for
// room (0: not at all); what cannot go now is kept behind the backlog.
// Returns 0 when sent or kept; -1 when refused (too long, the backlog is
// full, or the queue is unusable), which is logged.
int orla_mq_send_rec(orla_mq_sender *s, const void *rec, size_t len, int wait_ms);

// Sends kept records in order while the queue has room, never waiting.
// Returns how many are still kept.
size_t orla_mq_flush(orla_mq_sender *s);

// Records kept right now.
size_t orla_mq_kept_count(orla_mq_sender *s);
