// The packet process's frame: its signal handlers, the control pipe and
// the shutdown answer.
#include "packet/orla_packet.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_msg.h"
#include "core/orlad.h"

namespace {
constexpr char kiv_unit[] = "orla_packet";
void ignore_stop_signal(int) {}
}  // namespace

void pkt_set_node_name(const char *name)
{
    snprintf(entity_name, sizeof(entity_name), "%s", name);
}

const char *pkt_get_node_name() { return entity_name; }

int send_ctl_msg_to_state(int type, const char *ifname)
{
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = static_cast<uint32_t>(type);
    if (ifname)
        orla_set_ifname(msg.ifname, ifname);
    pthread_mutex_lock(&state_pipe_mutex);
    int rc = mq_send(pkt_msg_q, reinterpret_cast<const char *>(&msg), sizeof(msg), 0);
    pthread_mutex_unlock(&state_pipe_mutex);
    if (rc != 0) {
        KIV_LOG(KIV_LOG_ERR, "Can't send record %d to the state process: %s\n", type,
                strerror(errno));
        return -1;
    }
    return 0;
}

int orla_packet(mqd_t queue)
{
    pkt_msg_q = queue;
    signal(SIGINT, ignore_stop_signal);
    signal(SIGTERM, ignore_stop_signal);

    pollfd ctl {packet_pipe[0], POLLIN, 0};
    for (;;) {
        int rc = poll(&ctl, 1, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            KIV_LOG(KIV_LOG_ERR, "Polling failed: %s\n", strerror(errno));
            return 0;
        }
        ctl_msg msg;
        if (orla_read_full(packet_pipe[0], &msg, sizeof(msg)) != 0) {
            // The state process is gone; nobody can tell this one to stop.
            KIV_LOG(KIV_LOG_ERR, "The control pipe closed; stopping.\n");
            return 0;
        }
        switch (msg.type) {
        case ORLA_SHUTDOWN:
            send_ctl_msg_to_state(ORLA_SHUTDOWN_DONE, nullptr);
            return 0;
        case ORLA_DISCOVER:
        case ORLA_IFACE_DISABLE:
        case ORLA_IFACE_DEACTIVATE:
        case ORLA_IFACE_RELEASE:
        case ORLA_REGISTER:
        case ORLA_EXT_REGISTER:
        case ORLA_SCN_REGISTER:
        case ORLA_QUERY:
        case ORLA_ESI_VERIFY:
            // Say so rather than drop a request as if it were unknown; the
            // state process's retry timers handle the missing answer.
            KIV_LOG(KIV_LOG_WARN,
                    "Request %d for %.16s not carried out: name-server traffic is not supported "
                    "yet\n",
                    static_cast<int>(msg.type), msg.ifname);
            break;
        default:
            KIV_LOG(KIV_LOG_DEBUG, "Unknown control message type %d\n", static_cast<int>(msg.type));
            break;
        }
    }
}
