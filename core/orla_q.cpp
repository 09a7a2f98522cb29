/*
 * Copies whole CTL_MSG_SIZE records into and out of a fixed ring: add advances tail, and get
 * advances head and moves stop.
 */
#include "core/orla_q.h"

#include <cstring>

namespace {
uint16_t next_slot(uint16_t i) { return i + 1 == ORLA_Q_SLOTS ? 0 : i + 1; }
}  // namespace

void orla_q_init(orla_q *q)
{
    q->head = 0;
    q->tail = 0;
    // After init, adds fill slots 0 to 9 before tail meets stop.
    q->stop = ORLA_Q_SLOTS - 1;
}

int orla_q_add_cmd(orla_q *q, const void *rec)
{
    if (q->tail == q->stop)
        return -1;
    memcpy(q->slots[q->tail], rec, CTL_MSG_SIZE);
    q->tail = next_slot(q->tail);
    return 0;
}

int orla_q_get_cmd(orla_q *q, void *out)
{
    if (q->head == q->tail)
        return -1;
    memcpy(out, q->slots[q->head], CTL_MSG_SIZE);
    q->stop = q->head;
    q->head = next_slot(q->head);
    return 0;
}
