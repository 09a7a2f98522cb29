// The state process's frame: its signal handlers and the message loop.
#include "state/orla_state.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orlad.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

// Only the supervisor acts on SIGINT and SIGTERM; a Ctrl-C to the whole
// process group must not stop this process behind its back.
void ignore_stop_signal(int) {}

// The interface list; records arrive with the lifecycle work.
state_iface *state_ifaces = nullptr;

void send_status_reply(const ctl_msg *query)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (!out) {
        KIV_LOG(KIV_LOG_ERR, "Can't build the status report: %s\n", strerror(errno));
        return;
    }
    state_query_ifaces(out, state_ifaces);
    fclose(out);
    static ctl_msg_large reply;
    state_build_status_reply(query, text, &reply);
    free(text);
    if (orla_write_full(main_pipe[1], &reply, sizeof(reply)) != 0)
        KIV_LOG(KIV_LOG_ERR, "Can't send the status reply: %s\n", strerror(errno));
}

void send_to_packet(uint32_t type)
{
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    if (orla_write_full(packet_pipe[1], &msg, sizeof(msg)) != 0)
        KIV_LOG(KIV_LOG_ERR, "Can't write to the packet process: %s\n", strerror(errno));
}

}  // namespace

mqd_t msg_q = static_cast<mqd_t>(-1);

int state_query_ifaces(FILE *out, const state_iface *list)
{
    if (!list) {
        fputs("No interfaces in list.\n", out);
        return 0;
    }
    return 0;
}

int state_build_status_reply(const ctl_msg *query, const char *text, ctl_msg_large *reply)
{
    memset(reply, 0, sizeof(*reply));
    reply->type = ORLA_STATUS_REPLY;
    memcpy(reply->data, query->data, ORLA_STATUS_ECHO_LEN);
    char *dst = reinterpret_cast<char *>(reply->data) + ORLA_STATUS_ECHO_LEN;
    size_t len = text ? strlen(text) : 0;
    if (len < ORLA_STATUS_TEXT_MAX) {
        memcpy(dst, text, len);
        dst[len] = '\0';
        reply->data_len = static_cast<uint16_t>(ORLA_STATUS_ECHO_LEN + len + 1);
    } else {
        memcpy(dst, text, ORLA_STATUS_TEXT_MAX);
        dst[ORLA_STATUS_TEXT_MAX - 1] = '\0';
        reply->data_len = static_cast<uint16_t>(ORLA_STATUS_ECHO_LEN + ORLA_STATUS_TEXT_MAX);
        KIV_LOG(KIV_LOG_WARN, "Output was truncated\n");
    }
    return 0;
}

int orla_state(mqd_t queue)
{
    msg_q = queue;
    signal(SIGINT, ignore_stop_signal);
    signal(SIGTERM, ignore_stop_signal);

    char buf[ORLA_MQ_MSGSIZE];
    for (;;) {
        ssize_t n = mq_receive(queue, buf, sizeof(buf), nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            KIV_LOG(KIV_LOG_ERR, "Can't read the message queue: %s\n", strerror(errno));
            return 0;
        }
        ctl_msg msg;
        memset(&msg, 0, sizeof(msg));
        memcpy(&msg, buf, static_cast<size_t>(n) < sizeof(msg) ? static_cast<size_t>(n) : sizeof(msg));
        switch (msg.type) {
        case ORLA_STATUS_QUERY:
            send_status_reply(&msg);
            break;
        case ORLA_SHUTDOWN:
            send_to_packet(ORLA_SHUTDOWN);
            break;
        case ORLA_SHUTDOWN_DONE:
            return 0;
        default:
            KIV_LOG(KIV_LOG_DEBUG, "Invalid command %d on the queue.\n", static_cast<int>(msg.type));
            break;
        }
    }
}
