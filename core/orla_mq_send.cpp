/*
 * Sends records to the state process's POSIX message queue without letting a full queue hold the
 * sender for long. A record that finds no room within its wait is kept in the sender's backlog.
 * The backlog is drained oldest first before any new record is tried, so records keep their order.
 * Every entry point takes the sender's mutex. The backlog is capped at max_kept for ordinary
 * records and at twice that for essential ones.
 */
#include "core/orla_mq_send.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/orla_common.h"

namespace {
constexpr char kiv_unit[] = "orla_mq_send";

timespec deadline_after(int wait_ms)
{
    timespec t {};
    if (wait_ms <= 0)
        return t;  // already past: fail at once on a full queue
    // mq_timedsend wants an absolute CLOCK_REALTIME time, so the wait is added to now: 1500 ms
    // adds 1 s and 500000000 ns.
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += wait_ms / 1000;
    t.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    // The nanosecond sum can reach a second at most once, so a single carry keeps tv_nsec below
    // 1000000000.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// 0 sent, 1 no room before the deadline, -1 failed for good (errno set).
int try_send(mqd_t q, const void *rec, size_t len, const timespec &deadline)
{
    for (;;) {
        if (mq_timedsend(q, static_cast<const char *>(rec), len, 0, &deadline) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // EAGAIN comes from a nonblocking queue and counts as no room, like a timeout.
        if (errno == ETIMEDOUT || errno == EAGAIN)
            return 1;
        return -1;
    }
}

uint32_t type_of(const void *rec, size_t len)
{
    uint32_t type = 0;
    // A record shorter than its type field reads as type 0; the type is used only for logging and
    // the essential check.
    if (len >= sizeof(type))
        memcpy(&type, rec, sizeof(type));
    return type;
}

// Sends kept records while there is room; the caller holds the lock.
void flush_locked(orla_mq_sender *s)
{
    const timespec now {};
    while (!s->backlog.empty()) {
        const orla_mq_kept &k = s->backlog.front();
        int rc = try_send(s->queue, k.bytes.data(), k.len, now);
        // Stops at the first record that still has no room, keeping it and those behind it in
        // order.
        if (rc == 1)
            return;
        if (rc < 0)
            KIV_LOG(KIV_LOG_ERR, "Kept record %u dropped: %s\n", type_of(k.bytes.data(), k.len),
                    strerror(errno));
        // A record that failed for good is dropped as well, so it cannot stall the records behind
        // it.
        s->backlog.pop_front();
    }
    // The refusal message is rearmed only once the whole backlog has drained.
    s->refused_logged = false;
}

}  // namespace

void orla_mq_sender_init(orla_mq_sender *s, mqd_t queue, size_t max_kept)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->queue = queue;
    s->max_kept = max_kept;
    s->backlog.clear();
    s->refused_logged = false;
}

bool orla_mq_rec_essential(uint32_t type)
{
    switch (type) {
    case ORLA_SERVER_LOST:
    case ORLA_SERVER_CONNECTED:
    case ORLA_DISCOVERED:
    case ORLA_IFACE_ENABLE:
    case ORLA_IFACE_RELEASE:
    case ORLA_TARGET_ADD_START:
    case ORLA_TARGET_ADD_STOP:
    case ORLA_ESI_MISSED:
    case ORLA_ESI_VERIFY_FAILED:
    case ORLA_ESI_VERIFY_OK:
    case ORLA_SHUTDOWN_DONE: return true;
    default: return false;
    }
}

int orla_mq_send_rec(orla_mq_sender *s, const void *rec, size_t len, int wait_ms)
{
    const uint32_t type = type_of(rec, len);
    // Checked before the lock is taken, so an oversized record never reaches the queue or the
    // backlog.
    if (len == 0 || len > CTL_MSG_SIZE) {
        KIV_LOG(KIV_LOG_ERR, "Record %u of %zu bytes not sent: too long\n", type, len);
        return -1;
    }
    std::lock_guard<std::mutex> g(s->lock);
    flush_locked(s);
    // A new record goes straight to the queue only when nothing waits; otherwise it joins the
    // backlog so it cannot overtake older ones.
    if (s->backlog.empty()) {
        int rc = try_send(s->queue, rec, len, deadline_after(wait_ms));
        if (rc == 0)
            return 0;
        if (rc < 0) {
            KIV_LOG(KIV_LOG_ERR, "Can't send record %u to the state process: %s\n", type,
                    strerror(errno));
            return -1;
        }
    }
    // With max_kept 10, an ordinary record is refused once 10 wait, while an essential one is
    // still kept until 20 wait.
    if (s->backlog.size() >= s->max_kept &&
        (!orla_mq_rec_essential(type) || s->backlog.size() >= 2 * s->max_kept)) {
        // One line per stall, not one per record.
        if (!s->refused_logged)
            KIV_LOG(KIV_LOG_ERR,
                    "Record %u to the state process refused: %zu records already wait for room\n",
                    type, s->backlog.size());
        s->refused_logged = true;
        return -1;
    }
    orla_mq_kept &k = s->backlog.emplace_back();
    k.len = len;
    memcpy(k.bytes.data(), rec, len);
    KIV_LOG(KIV_LOG_DEBUG, "Queue full; record %u waits (%zu waiting)\n", type, s->backlog.size());
    // A kept record counts as sent: 0 is returned, and a later send or flush delivers it.
    return 0;
}

size_t orla_mq_flush(orla_mq_sender *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    flush_locked(s);
    // The count is taken after draining, so 0 means every kept record has reached the queue or
    // been dropped.
    return s->backlog.size();
}

size_t orla_mq_kept_count(orla_mq_sender *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->backlog.size();
}
