// The supervisor's reading of one administration datagram: only a sender
// on a privileged port is heard, and what it sent becomes one whole record
// in the command ring. Kept apart from the socket so that any bytes can be
// put through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orla_msg.h"
#include "core/orla_q.h"

enum orla_admin_take_result {
    ORLA_ADMIN_TAKEN,         // the record is in the ring
    ORLA_ADMIN_EMPTY,         // nothing was received
    ORLA_ADMIN_UNPRIVILEGED,  // sent from a port above the privileged range
    ORLA_ADMIN_RING_FULL,     // ten records wait already: this one is lost
};

// `rec` holds the first `n` bytes received (a longer datagram was cut to
// one record); the rest of it is zeroed here, so a short datagram never
// carries what an earlier one left. `from_port` is the sender's port in
// host order.
orla_admin_take_result orla_admin_take(orla_q *ring, ctl_msg *rec, size_t n, uint16_t from_port);
