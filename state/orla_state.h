// The state process: the only reader of the message queue. It owns the
// per-interface records and answers the status query.
#pragma once

#include <mqueue.h>

#include <cstdio>

#include "core/orla_msg.h"

struct state_iface;

// The message queue, kept for the records the process sends to itself.
extern mqd_t msg_q;

// Runs the state process's loop until the shutdown chain completes.
// Returns 0.
int orla_state(mqd_t queue);

// Writes the status report of `list` to `out`. Returns 0.
int state_query_ifaces(FILE *out, const state_iface *list);

// Builds the status reply for `query` into `reply` (65026 bytes) from the
// report text. Returns 0.
int state_build_status_reply(const ctl_msg *query, const char *text, ctl_msg_large *reply);
