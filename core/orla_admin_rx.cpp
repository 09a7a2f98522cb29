/*
 * Sorts one received administration datagram into empty, refused, ring-full or taken, zero-padding
 * a short one first.
 */
#include "core/orla_admin_rx.h"

#include <cstring>

orla_admin_take_result orla_admin_take(orla_q *ring, ctl_msg *rec, size_t n, bool allowed)
{
    if (n == 0)
        return ORLA_ADMIN_EMPTY;
    if (n < sizeof(*rec))
        memset(reinterpret_cast<uint8_t *>(rec) + n, 0, sizeof(*rec) - n);
    if (!allowed)
        return ORLA_ADMIN_REFUSED;
    // Any nonzero return from orla_q_add_cmd is reported as a full ring, and the record is
    // dropped.
    if (orla_q_add_cmd(ring, rec) != 0)
        return ORLA_ADMIN_RING_FULL;
    return ORLA_ADMIN_TAKEN;
}
