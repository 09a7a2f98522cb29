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
#include <cstddef>
#include <cstring>
#include <mutex>

#include "core/orla_mq_send.h"
#include "packet/orla_packet.h"

namespace
{
orla_mq_sender state_sender;

// Interfaces of which a target record was refused since their list began
// (the backlog was full): the end of that list must not read as a whole
// list, or the state process would withdraw the targets it never heard.
std::mutex damaged_lock;
char damaged[PKT_SLOTS][ORLA_IFNAME_LEN];

int damaged_slot(const char *ifname, bool take)
{
    int free_slot = -1;
    for (int i = 0; i < PKT_SLOTS; ++i) {
        if (strncmp(damaged[i], ifname, ORLA_IFNAME_LEN) == 0 && damaged[i][0])
            return i;
        if (!damaged[i][0] && free_slot < 0)
            free_slot = i;
    }
    if (take && free_slot >= 0)
        memcpy(damaged[free_slot], ifname, ORLA_IFNAME_LEN);
    return take ? free_slot : -1;
}
}  // namespace

void pkt_reports_init(mqd_t queue)
{
    orla_mq_sender_init(&state_sender, queue);
    std::lock_guard<std::mutex> g(damaged_lock);
    memset(damaged, 0, sizeof damaged);
}

int pkt_send_to_state(const void *rec, size_t len)
{
    uint32_t type = 0;
    char ifname[ORLA_IFNAME_LEN] = {};
    if (len >= sizeof(ctl_msg::type) + ORLA_IFNAME_LEN) {
        memcpy(&type, rec, sizeof type);
        memcpy(ifname, static_cast<const char *>(rec) + offsetof(ctl_msg, ifname), sizeof ifname);
    }
    ctl_msg stop;
    if (type == ORLA_TARGET_ADD_STOP && len == sizeof stop) {
        std::lock_guard<std::mutex> g(damaged_lock);
        int i = damaged_slot(ifname, false);
        if (i >= 0) {
            memset(damaged[i], 0, sizeof damaged[i]);
            memcpy(&stop, rec, sizeof stop);
            uint32_t status;
            memcpy(&status, stop.data, sizeof status);
            if (status == 0) {
                status = PKT_LIST_INCOMPLETE;
                memcpy(stop.data, &status, sizeof status);
                rec = &stop;
            }
        }
    }
    int rc = orla_mq_send_rec(&state_sender, rec, len, 0);
    if (rc != 0 && type == ORLA_TARGET_ADD) {
        std::lock_guard<std::mutex> g(damaged_lock);
        damaged_slot(ifname, true);
    }
    return rc;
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
