#include "core/orla_admin_rx.h"

#include <cstring>

#include "core/orla_paths.h"

orla_admin_take_result orla_admin_take(orla_q *ring, ctl_msg *rec, size_t n, uint16_t from_port)
{
    if (n == 0)
        return ORLA_ADMIN_EMPTY;
    if (n < sizeof(*rec))
        memset(reinterpret_cast<uint8_t *>(rec) + n, 0, sizeof(*rec) - n);
    // Only root can bind a privileged port: anyone else could otherwise
    // disable interfaces (and so disconnect storage) or stop the daemon.
    if (from_port > ORLA_ADMIN_PRIVILEGED_PORT_MAX)
        return ORLA_ADMIN_UNPRIVILEGED;
    if (orla_q_add_cmd(ring, rec) != 0)
        return ORLA_ADMIN_RING_FULL;
    return ORLA_ADMIN_TAKEN;
}
