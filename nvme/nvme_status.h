// What the NVMe layer last saw for each (portal address, interface
// address): the last discovery's result and time, the last connect error
// of each subsystem, and when the next retry is due. The worker sets it
// where it sees those facts; the status view reads it. Guarded by a lock
// of its own, held only to copy a record in or out, so a reader never
// waits for a tool call.
#pragma once

#include <cstdint>
#include <ctime>

struct nvme_portal_status {
    bool discovered = false;  // a discovery has run
    int discovery_result = 0;  // 0: a page was read; else the failure
    time_t discovery_at = 0;
    time_t next_retry_at = 0;  // 0: none due
};

struct nvme_connect_status {
    int status = 0;  // the tool's exit status; -1: could not run or timed out
    time_t at = 0;
};

// Keeps this many (portal, interface) records and, per record, this many
// subsystems with a connect error; the oldest go first.
constexpr int NVME_STATUS_MAX_PORTALS = 1024;
constexpr int NVME_STATUS_MAX_ERRORS = 64;

void nvme_status_note_discovery(const char *traddr, const char *host_ip, int result);
// A connect of `subnqn` ended with `status`; a success clears its error.
void nvme_status_note_connect(const char *traddr, const char *host_ip, const char *subnqn,
                              int status);
// When the next retry of the pair is due (seconds since 1970; 0: none).
void nvme_status_set_next_retry(const char *traddr, const char *host_ip, time_t when);

// Copies what is known of the pair; false when nothing is.
bool nvme_status_get(const char *traddr, const char *host_ip, nvme_portal_status *out);
// The last connect error of `subnqn` through the pair; false when none.
bool nvme_status_connect_error(const char *traddr, const char *host_ip, const char *subnqn,
                               nvme_connect_status *out);
// Forgets everything (tests).
void nvme_status_reset();
// The clock of the records; tests replace it.
extern time_t (*nvme_status_clock)();
