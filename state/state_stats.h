// The state process's own counters since start; the NVMe layer keeps its
// counters in nvme/nvme_stats.h.
#pragma once

#include <cstdint>

#include "core/orla_view.h"

// A request resent by the retry timer of an interface in `state`: counted
// when it is a registration (basic, extended or SCN).
void state_stats_note_resend(uint16_t state);
// Every counter of the state process, the NVMe layer's included.
void state_stats_snapshot(orla_state_counters *out);
void state_stats_reset();
