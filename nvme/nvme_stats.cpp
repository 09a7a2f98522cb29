/*
 * Counts each tool call by command in a fixed array of atomic counters, plus one running total of
 * reconnects. cmd_of picks the slot from the verb, and nvme_stats_note_call updates it without any
 * lock. Snapshot and reset go through every slot one counter at a time, so a snapshot taken while
 * calls are noted may mix counts from before and after a note.
 */
#include "nvme/nvme_stats.h"

#include <time.h>

#include <atomic>
#include <cstring>

namespace {

struct cmd_counters {
    std::atomic<uint64_t> calls, failures, timeouts, longest_ms;
};
cmd_counters cmds[ORLA_NVME_CMDS];
std::atomic<uint64_t> reconnects;

// A null or unmatched verb falls to the ORLA_NVME_OTHER slot; only the names below it are
// compared.
int cmd_of(const char *verb)
{
    for (int c = 0; c < ORLA_NVME_OTHER; ++c)
        if (verb && strcmp(verb, orla_nvme_cmd_name(c)) == 0)
            return c;
    return ORLA_NVME_OTHER;
}

}  // namespace

int64_t nvme_stats_now_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t {ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void nvme_stats_note_call(const char *verb, int status, int64_t start_ms, int timeout_ms)
{
    int64_t took = nvme_stats_now_ms() - start_ms;
    // A negative span, from a start_ms later than now, counts as 0 ms.
    uint64_t ms = took > 0 ? static_cast<uint64_t>(took) : 0;
    cmd_counters &c = cmds[cmd_of(verb)];
    c.calls.fetch_add(1, std::memory_order_relaxed);
    if (status != 0)
        c.failures.fetch_add(1, std::memory_order_relaxed);
    if (status == -1 && timeout_ms > 0 && took >= timeout_ms)
        c.timeouts.fetch_add(1, std::memory_order_relaxed);
    // On a lost race compare_exchange_weak reloads longest: with 40 stored and 120 seen, if
    // another thread writes 150 first, the retry finds 120 > 150 false and stops.
    uint64_t longest = c.longest_ms.load(std::memory_order_relaxed);
    while (ms > longest && !c.longest_ms.compare_exchange_weak(longest, ms, std::memory_order_relaxed)) {
    }
}

void nvme_stats_note_reconnects(uint64_t n) { reconnects.fetch_add(n, std::memory_order_relaxed); }

void nvme_stats_snapshot(orla_state_counters *out)
{
    for (int k = 0; k < ORLA_NVME_CMDS; ++k) {
        out->nvme[k].calls = cmds[k].calls.load(std::memory_order_relaxed);
        out->nvme[k].failures = cmds[k].failures.load(std::memory_order_relaxed);
        out->nvme[k].timeouts = cmds[k].timeouts.load(std::memory_order_relaxed);
        out->nvme[k].longest_ms = cmds[k].longest_ms.load(std::memory_order_relaxed);
    }
    out->controllers_reconnected = reconnects.load(std::memory_order_relaxed);
}

void nvme_stats_reset()
{
    for (cmd_counters &c : cmds) {
        c.calls = 0;
        c.failures = 0;
        c.timeouts = 0;
        c.longest_ms = 0;
    }
    reconnects = 0;
}
