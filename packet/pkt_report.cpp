// Every record the packet process sends to the state process.
//
// The state process writes to packet_pipe while it drains the queue, and
// this process reads that pipe between its sends: if either waited for the
// other with both full, neither would move again. So a send never waits
// for room on the queue. A record that finds the queue full is kept, in
// order, and every later record queues behind it until the main loop has
// flushed the backlog (it polls with a short timeout while records are
// kept). Records of every thread go through one mutex, so they reach the
// state process in the order the calls were made.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "core/orla_common.h"
#include "packet/orla_packet.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

// Far more than any burst (a 200-target list is 202 records); reached only
// when the state process has stopped reading for good.
constexpr size_t PKT_REPORT_BACKLOG_MAX = 16384;

std::deque<std::vector<uint8_t>> backlog;  // guarded by state_pipe_mutex

// 0 sent, 1 the queue is full, -1 failed for good.
int try_send(const uint8_t *rec, size_t len)
{
    // A deadline in the past: send if there is room, never wait.
    timespec past{0, 0};
    for (;;) {
        if (mq_timedsend(pkt_msg_q, reinterpret_cast<const char *>(rec), len, 0, &past) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == ETIMEDOUT || errno == EAGAIN)
            return 1;
        return -1;
    }
}

uint32_t record_type(const void *rec)
{
    uint32_t type;
    memcpy(&type, rec, sizeof type);
    return type;
}

// Sends kept records from the oldest on; state_pipe_mutex held. 1 while
// some remain.
int flush_locked()
{
    while (!backlog.empty()) {
        const std::vector<uint8_t> &rec = backlog.front();
        int rc = try_send(rec.data(), rec.size());
        if (rc == 1)
            return 1;
        if (rc < 0) {
            KIV_LOG(KIV_LOG_ERR, "Can't send record %u to the state process: %s\n",
                    record_type(rec.data()), strerror(errno));
        }
        backlog.pop_front();
    }
    return 0;
}

int send_record(const void *rec, size_t len)
{
    const auto *bytes = static_cast<const uint8_t *>(rec);
    pthread_mutex_lock(&state_pipe_mutex);
    int rc = 0;
    if (flush_locked() == 0) {
        rc = try_send(bytes, len);
        if (rc == 0) {
            pthread_mutex_unlock(&state_pipe_mutex);
            return 0;
        }
    }
    if (rc < 0) {
        pthread_mutex_unlock(&state_pipe_mutex);
        KIV_LOG(KIV_LOG_ERR, "Can't send record %u to the state process: %s\n",
                record_type(rec), strerror(errno));
        return -1;
    }
    if (backlog.size() >= PKT_REPORT_BACKLOG_MAX) {
        pthread_mutex_unlock(&state_pipe_mutex);
        KIV_LOG(KIV_LOG_ERR, "The state process takes no records; record %u dropped\n",
                record_type(rec));
        return -1;
    }
    backlog.emplace_back(bytes, bytes + len);
    pthread_mutex_unlock(&state_pipe_mutex);
    return 0;
}
}  // namespace

int pkt_send_to_state(const void *rec, size_t len) { return send_record(rec, len); }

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
    return send_record(&msg, sizeof msg);
}

int pkt_flush_reports()
{
    pthread_mutex_lock(&state_pipe_mutex);
    int rc = flush_locked();
    pthread_mutex_unlock(&state_pipe_mutex);
    return rc;
}

int pkt_reports_pending()
{
    pthread_mutex_lock(&state_pipe_mutex);
    int n = static_cast<int>(backlog.size());
    pthread_mutex_unlock(&state_pipe_mutex);
    return n;
}

void pkt_reports_reset()
{
    pthread_mutex_lock(&state_pipe_mutex);
    backlog.clear();
    pthread_mutex_unlock(&state_pipe_mutex);
}
