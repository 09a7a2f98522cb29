// The supervisor's command ring: 11 slots of one ctl_msg each, of which 10
// can hold unread records. `stop` is the slot read last; the writer may not
// write into it. Single-threaded: only the supervisor loop uses it.
//
// Returns 0 on success, -1 when the ring is full (add) or empty (get).
#pragma once

#include <cstdint>

#include "core/orla_msg.h"

constexpr uint16_t ORLA_Q_SLOTS = 11;

struct orla_q {
    uint16_t head;  // next slot to read
    uint16_t tail;  // next slot to write
    uint16_t stop;  // slot read last
    uint8_t slots[ORLA_Q_SLOTS][CTL_MSG_SIZE];
};

void orla_q_init(orla_q *q);
int orla_q_add_cmd(orla_q *q, const void *rec);
int orla_q_get_cmd(orla_q *q, void *out);
