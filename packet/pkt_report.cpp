// Every record the packet process sends to the state process.
//
// The state process writes to packet_pipe while it drains the queue, and
// this process reads that pipe between its sends: if either waited for the
// other with both full, neither would move again. So a send never waits
// for room on the queue: a record that finds it full is kept, in order,
// and every later record queues behind it until the main loop has flushed
// the backlog (it polls with a short timeout while records are kept). The
// main thread and the ESI waiters share one sender, so records reach the
// state process in the order the calls were made.
#include <cstring>

#include "core/orla_mq_send.h"
#include "packet/orla_packet.h"

namespace
{
orla_mq_sender state_sender;
}  // namespace

void pkt_reports_init(mqd_t queue) { orla_mq_sender_init(&state_sender, queue); }

int pkt_send_to_state(const void *rec, size_t len)
{
    return orla_mq_send_rec(&state_sender, rec, len, 0);
}

int send_ctl_msg_to_state(int type, const char *ifname)
{
    return send_custom_data_msg_to_state(type, ifname, nullptr, 0);
}

int send_custom_data_msg_to_state(int type, const char *ifname, const void *data, size_t len)
{
    ctl_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = static_cast<uint32_t>(type);
    if (ifname)
        orla_set_ifname(msg.ifname, std::string_view(ifname, strnlen(ifname, ORLA_IFNAME_LEN)));
    if (data && len)
        memcpy(msg.data, data, len < sizeof msg.data ? len : sizeof msg.data);
    return pkt_send_to_state(&msg, sizeof msg);
}

int pkt_flush_reports() { return orla_mq_flush(&state_sender) > 0 ? 1 : 0; }

int pkt_reports_pending() { return static_cast<int>(orla_mq_kept_count(&state_sender)); }
