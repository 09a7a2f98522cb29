/*
 * Counts resent registration requests in one atomic and merges that count with the NVMe layer's
 * counters into a single snapshot. Relaxed ordering is enough because each counter stands alone.
 */
#include "state/state_stats.h"

#include <atomic>
#include <cstring>

#include "nvme/nvme_stats.h"
#include "state/orla_state.h"

namespace {
std::atomic<uint64_t> registrations_retried;
}  // namespace

void state_stats_note_resend(uint16_t state)
{
    // The requests of these states are the basic, extended and SCN
    // registrations.
    if (state == STATE_DISCOVERED || state == STATE_BASIC_REGISTERED ||
        state == STATE_EXTEND_REGISTERED)
        registrations_retried.fetch_add(1, std::memory_order_relaxed);
}

void state_stats_snapshot(orla_state_counters *out)
{
    // Zeroing first leaves any field that neither layer fills at 0; the NVMe snapshot runs before
    // this counter is written.
    memset(out, 0, sizeof(*out));
    nvme_stats_snapshot(out);
    out->registrations_retried = registrations_retried.load(std::memory_order_relaxed);
}

void state_stats_reset()
{
    registrations_retried = 0;
    nvme_stats_reset();
}
