// The NVMe layer's counters since start: every tool call by command, and
// the connects the session poll queued again. The worker thread and the
// loop count; each note is a relaxed atomic update.
#pragma once

#include <cstdint>

#include "core/orla_view.h"

// Now on the monotonic clock, in milliseconds: the start of a call.
int64_t nvme_stats_now_ms();
// One tool call of `verb` ("discover", "connect", ...) that began at
// `start_ms` and ended with `status` (-1: could not run, was killed or
// timed out; a -1 that took `timeout_ms` or longer counts as a time-out).
void nvme_stats_note_call(const char *verb, int status, int64_t start_ms, int timeout_ms);
// `n` subsystems the session poll connects again.
void nvme_stats_note_reconnects(uint64_t n);

// Fills the NVMe part of `out` (nvme[] and controllers_reconnected).
void nvme_stats_snapshot(orla_state_counters *out);
void nvme_stats_reset();
