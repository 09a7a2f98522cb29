// The supervisor's taking of one administration datagram: a sender that may
// command the daemon (orla_admin_sender_allowed) has what it sent put in
// the command ring as one whole record. Kept apart from the socket so that
// any bytes can be put through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orla_msg.h"
#include "core/orla_q.h"

enum orla_admin_take_result {
    ORLA_ADMIN_TAKEN,         // the record is in the ring
    ORLA_ADMIN_EMPTY,         // nothing was received
    ORLA_ADMIN_REFUSED,       // the sender may not command the daemon
    ORLA_ADMIN_RING_FULL,     // ten records wait already: this one is lost
};

// `rec` holds the first `n` bytes received (a longer datagram was cut to
// one record); the rest of it is zeroed here, so a short datagram never
// carries what an earlier one left. `allowed`: the sender's verdict.
orla_admin_take_result orla_admin_take(orla_q *ring, ctl_msg *rec, size_t n, bool allowed);
