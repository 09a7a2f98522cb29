// Records exchanged between the three daemon processes and kivadm.
//
// One layout travels on the message queue, on the pipes and as the
// administration datagram: a 32-bit type, a 16-byte interface name (no
// terminator when all 16 bytes are used), a 16-bit payload length and the
// payload. Integers are in host byte order; both ends run on one host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

enum ctl_msg_type : uint32_t {
    ORLA_IFACE_ENABLE = 1,
    ORLA_DISCOVER = 3,
    ORLA_DISCOVERED = 4,
    ORLA_IFACE_DISABLE = 5,
    ORLA_IFACE_DEACTIVATE = 6,
    ORLA_IFACE_RELEASE = 7,
    ORLA_REGISTER = 8,
    ORLA_REGISTERED = 9,
    ORLA_EXT_REGISTER = 10,
    ORLA_EXT_REGISTERED = 11,
    ORLA_SCN_REGISTER = 12,
    ORLA_SCN_REGISTERED = 13,
    ORLA_QUERY = 14,
    ORLA_QUERY_DONE = 15,
    ORLA_TARGET_ADD = 16,
    ORLA_TARGET_ADD_START = 17,
    ORLA_TARGET_ADD_STOP = 18,
    ORLA_STATUS_QUERY = 19,
    ORLA_STATUS_REPLY = 20,
    ORLA_ESI_MISSED = 21,
    ORLA_ESI_VERIFY = 22,
    ORLA_ESI_VERIFY_FAILED = 23,
    ORLA_ESI_VERIFY_OK = 24,
    ORLA_TIMER_EXPIRED = 25,
    ORLA_SHUTDOWN = 26,
    ORLA_SHUTDOWN_DONE = 27,
    ORLA_SESSION_POLL = 28,
    ORLA_SERVER_LOST = 29,
    ORLA_SERVER_CONNECTED = 30,
    ORLA_SERVER_IP = 31,
    ORLA_RESCAN = 32,
    ORLA_SCN_RECEIVED = 33,
    // The status report as JSON, the answer to a status query that asks
    // for it (see ORLA_STATUS_FORMAT_JSON); laid out like ORLA_STATUS_REPLY.
    ORLA_STATUS_REPLY_JSON = 34,
    // The answer to a status query that names a view (core/orla_view.h);
    // laid out like ORLA_STATUS_REPLY.
    ORLA_VIEW_REPLY = 35,
    // The packet process's servers and counters (P to St) and the request
    // for them (St to P): core/orla_view.h.
    ORLA_PKT_FACTS = 36,
    ORLA_PKT_FACTS_QUERY = 37,
    // The state process's helper to its loop: time to write the metrics.
    ORLA_METRICS_TICK = 38,
};

constexpr size_t ORLA_IFNAME_LEN = 16;
constexpr size_t CTL_MSG_SIZE = 4026;
constexpr size_t CTL_MSG_LARGE_SIZE = 65026;
constexpr size_t CTL_MSG_HDR_SIZE = 22;
constexpr size_t CTL_MSG_DATA_SIZE = CTL_MSG_SIZE - CTL_MSG_HDR_SIZE;              // 4004
constexpr size_t CTL_MSG_LARGE_DATA_SIZE = CTL_MSG_LARGE_SIZE - CTL_MSG_HDR_SIZE;  // 65004

// ORLA_TARGET_ADD carries no data_len: its payload starts behind ifname and
// the record is 4020 bytes long on the queue.
constexpr size_t ORLA_TARGET_ADD_SIZE = 4020;
constexpr size_t ORLA_TARGET_ADD_PAYLOAD = 20;

// Status reply: 8 echoed request bytes, then at most 64992 bytes of text
// including its terminator.
constexpr size_t ORLA_STATUS_ECHO_LEN = 8;
constexpr size_t ORLA_STATUS_TEXT_MAX = 64992;
static_assert(ORLA_STATUS_ECHO_LEN + ORLA_STATUS_TEXT_MAX <= CTL_MSG_LARGE_DATA_SIZE);

// A status query asks for the JSON report by carrying this format word in
// the 8 bytes behind the echoed ones, with a data_len that covers them. A
// daemon that predates the JSON report ignores both and answers with the
// text report (ORLA_STATUS_REPLY), which tells kivadm so.
constexpr size_t ORLA_STATUS_FORMAT_OFF = ORLA_STATUS_ECHO_LEN;
constexpr size_t ORLA_STATUS_FORMAT_LEN = 8;
constexpr char ORLA_STATUS_FORMAT_JSON[ORLA_STATUS_FORMAT_LEN] = {'j', 's', 'o', 'n', 0, 0, 0, 0};
constexpr uint16_t ORLA_STATUS_QUERY_JSON_LEN = ORLA_STATUS_FORMAT_OFF + ORLA_STATUS_FORMAT_LEN;
// Version of the JSON document's layout, its "schema_version" member.
constexpr int ORLA_STATUS_JSON_SCHEMA = 1;

struct __attribute__((packed)) ctl_msg {
    uint32_t type;
    char ifname[ORLA_IFNAME_LEN];
    uint16_t data_len;
    uint8_t data[CTL_MSG_DATA_SIZE];
};
static_assert(sizeof(ctl_msg) == 4026);
static_assert(offsetof(ctl_msg, type) == 0);
static_assert(offsetof(ctl_msg, ifname) == 4);
static_assert(offsetof(ctl_msg, data_len) == 20);
static_assert(offsetof(ctl_msg, data) == 22);

struct __attribute__((packed)) ctl_msg_large {
    uint32_t type;
    char ifname[ORLA_IFNAME_LEN];
    uint16_t data_len;
    uint8_t data[CTL_MSG_LARGE_DATA_SIZE];
};
static_assert(sizeof(ctl_msg_large) == 65026);
static_assert(offsetof(ctl_msg_large, type) == 0);
static_assert(offsetof(ctl_msg_large, ifname) == 4);
static_assert(offsetof(ctl_msg_large, data_len) == 20);
static_assert(offsetof(ctl_msg_large, data) == 22);

// The message queue is read into a buffer of this size; a record is never
// longer than CTL_MSG_SIZE.
constexpr long ORLA_MQ_MSGSIZE = 4096;
constexpr long ORLA_MQ_MAXMSG = 128;

// True for a status query that asks for the JSON report.
inline bool orla_status_wants_json(const uint8_t *data, uint16_t data_len)
{
    return data_len >= ORLA_STATUS_QUERY_JSON_LEN &&
           memcmp(data + ORLA_STATUS_FORMAT_OFF, ORLA_STATUS_FORMAT_JSON,
                  ORLA_STATUS_FORMAT_LEN) == 0;
}

// Copies a name into a 16-byte ifname field: NUL-padded, not terminated
// when it fills all 16 bytes, longer names cut at 16.
inline void orla_set_ifname(char (&field)[ORLA_IFNAME_LEN], std::string_view name)
{
    memset(field, 0, sizeof(field));
    memcpy(field, name.data(), name.size() < sizeof(field) ? name.size() : sizeof(field));
}

// Reads a 16-byte ifname field that may lack its terminator.
inline std::string_view orla_get_ifname(const char (&field)[ORLA_IFNAME_LEN])
{
    return std::string_view(field, strnlen(field, sizeof(field)));
}
