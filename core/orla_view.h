// The operator's views (kivadm show servers, show targets, stats) and the
// records that carry their facts between the processes.
//
// A view is asked for with an ORLA_STATUS_QUERY that names it in the 8
// bytes behind the format word; the state process answers every view with
// ORLA_VIEW_REPLY, laid out like the status reply. A daemon that predates
// the views answers with its status report instead, which tells kivadm so.
//
// The packet process owns the servers and the PDU counters: the state
// process asks it with ORLA_PKT_FACTS_QUERY on packet_pipe and gets one
// ORLA_PKT_FACTS record back on the queue. Both are plain ctl_msg records,
// so the packet facts are bounded by the record's payload and say when
// they were cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/orla_msg.h"
#include "net/corla_network.h"

// ---- the request --------------------------------------------------------

constexpr size_t ORLA_VIEW_WORD_OFF = ORLA_STATUS_FORMAT_OFF + ORLA_STATUS_FORMAT_LEN;  // 16
constexpr size_t ORLA_VIEW_WORD_LEN = 8;
constexpr uint16_t ORLA_VIEW_QUERY_LEN = ORLA_VIEW_WORD_OFF + ORLA_VIEW_WORD_LEN;  // 24
static_assert(ORLA_VIEW_QUERY_LEN <= CTL_MSG_DATA_SIZE);
// The text format word; the JSON one is ORLA_STATUS_FORMAT_JSON.
constexpr char ORLA_STATUS_FORMAT_TEXT[ORLA_STATUS_FORMAT_LEN] = {'t', 'e', 'x', 't', 0, 0, 0, 0};

enum orla_view_kind : int {
    ORLA_VIEW_NONE = 0,
    ORLA_VIEW_SERVERS = 1,
    ORLA_VIEW_TARGETS = 2,
    ORLA_VIEW_STATS = 3,
};
// The view word of each kind, NUL-padded to ORLA_VIEW_WORD_LEN.
const char *orla_view_word(int kind);
// The view a status query asks for (ORLA_VIEW_NONE: the status report).
int orla_view_requested(const uint8_t *data, uint16_t data_len);
// Fills a query's payload for `kind` in JSON or text. Returns its data_len.
uint16_t orla_view_fill_query(uint8_t *data, int kind, bool json);
// Version of every view's JSON layout, its "schema_version" member.
constexpr int ORLA_VIEW_JSON_SCHEMA = 1;

// ---- counters -------------------------------------------------------------

// PDU kinds as the counters keep them.
enum orla_pdu_kind : int {
    ORLA_PDU_REG = 0,
    ORLA_PDU_QRY,
    ORLA_PDU_DEREG,
    ORLA_PDU_SCN_REG,
    ORLA_PDU_SCN,
    ORLA_PDU_ESI,
    ORLA_PDU_HEARTBEAT,
    ORLA_PDU_REG_RSP,
    ORLA_PDU_QRY_RSP,
    ORLA_PDU_DEREG_RSP,
    ORLA_PDU_SCN_REG_RSP,
    ORLA_PDU_SCN_RSP,
    ORLA_PDU_ESI_RSP,
    ORLA_PDU_OTHER,
    ORLA_PDU_KINDS,
};
constexpr int ORLA_PDU_SLOTS = 16;
static_assert(ORLA_PDU_KINDS <= ORLA_PDU_SLOTS);
// The kind of a KIVp function id; ORLA_PDU_OTHER for an unknown one.
int orla_pdu_kind_of(uint16_t function_id);
// Its name in the views and the metrics ("dev_attr_reg" ...).
const char *orla_pdu_kind_name(int kind);

struct __attribute__((packed)) orla_pkt_counters {
    uint64_t tx[ORLA_PDU_SLOTS];  // PDUs sent to servers, by kind
    uint64_t rx[ORLA_PDU_SLOTS];  // PDUs received on connections, by kind
    uint64_t rx_malformed;        // received PDUs refused as malformed
    uint64_t heartbeats_heard;    // heartbeats taken into the server lists
    uint64_t heartbeats_dropped;  // heartbeat datagrams ignored or held back
    uint64_t failovers;           // interfaces moved to a backup server
    uint64_t scns;                // SCNs received
    uint64_t esis_answered;
    uint64_t esis_missed;         // ESI watchdog expiries
    uint64_t reserved[9];
};
static_assert(sizeof(orla_pkt_counters) == 384);
static_assert(offsetof(orla_pkt_counters, rx) == 128);
static_assert(offsetof(orla_pkt_counters, rx_malformed) == 256);
static_assert(offsetof(orla_pkt_counters, esis_missed) == 304);

// NVMe tool commands as the counters keep them.
enum orla_nvme_cmd : int {
    ORLA_NVME_DISCOVER = 0,
    ORLA_NVME_CONNECT,
    ORLA_NVME_DISCONNECT,
    ORLA_NVME_OTHER,
    ORLA_NVME_CMDS,
};
const char *orla_nvme_cmd_name(int cmd);

struct __attribute__((packed)) orla_nvme_cmd_counters {
    uint64_t calls;
    uint64_t failures;    // ended with a non-zero status, or could not run
    uint64_t timeouts;    // killed at the time-out (also counted as failures)
    uint64_t longest_ms;  // the longest call
};
static_assert(sizeof(orla_nvme_cmd_counters) == 32);

struct __attribute__((packed)) orla_state_counters {
    orla_nvme_cmd_counters nvme[ORLA_NVME_CMDS];
    uint64_t registrations_retried;    // registration requests sent again
    uint64_t controllers_reconnected;  // connects the session poll queued
    uint64_t reserved[6];
};
static_assert(sizeof(orla_state_counters) == 192);
static_assert(offsetof(orla_state_counters, registrations_retried) == 128);
static_assert(offsetof(orla_state_counters, controllers_reconnected) == 136);

// ---- the packet process's facts ------------------------------------------

struct __attribute__((packed)) orla_view_backup {
    uint8_t addr[16];  // as the heartbeat gives it (IPv4-mapped for IPv4)
    uint16_t tcp_port;
    uint16_t reserved;
};
static_assert(sizeof(orla_view_backup) == 20);

constexpr int ORLA_VIEW_BACKUPS = 2;

struct __attribute__((packed)) orla_view_server {
    net_addr addr;
    uint16_t tcp_port;
    uint16_t backup_count;   // backups the last heartbeat named
    uint32_t vfid;           // 0: none
    uint32_t interval_ms;    // heartbeat interval
    uint32_t since_ms;       // since the last heartbeat
    int16_t fabric;          // index in the fabric lists; -1: not placed
    uint16_t backups_kept;   // entries of `backups` filled
    orla_view_backup backups[ORLA_VIEW_BACKUPS];
};
static_assert(sizeof(orla_view_server) == 80);
static_assert(offsetof(orla_view_server, tcp_port) == 20);
static_assert(offsetof(orla_view_server, vfid) == 24);
static_assert(offsetof(orla_view_server, since_ms) == 32);
static_assert(offsetof(orla_view_server, fabric) == 36);
static_assert(offsetof(orla_view_server, backups) == 40);

// A VFID whose servers are held back until it has been heard often enough.
struct __attribute__((packed)) orla_view_held {
    uint32_t vfid;
    uint32_t heartbeats;
};
static_assert(sizeof(orla_view_held) == 8);

// An interface of the packet process's table.
struct __attribute__((packed)) orla_view_pkt_iface {
    char ifname[ORLA_IFNAME_LEN];
    char server_ip[48];   // NUL-terminated; empty: no server
    uint16_t server_port;
    uint8_t registered;
    uint8_t connected;
    uint32_t vfid;        // the interface's fabric; 0 unknown
    int32_t fabric;       // -1 unknown
    net_addr network;     // family 0: not known
    net_addr mask;
};
static_assert(sizeof(orla_view_pkt_iface) == 116);
static_assert(offsetof(orla_view_pkt_iface, server_port) == 64);
static_assert(offsetof(orla_view_pkt_iface, vfid) == 68);
static_assert(offsetof(orla_view_pkt_iface, network) == 76);

constexpr int ORLA_FACTS_SERVERS = 28;
constexpr int ORLA_FACTS_HELD = 24;
constexpr int ORLA_FACTS_IFACES = 8;

// The payload of ORLA_PKT_FACTS. The *_total fields say how many there
// were; fewer kept than there were means the record cut them.
struct __attribute__((packed)) orla_pkt_facts {
    uint32_t seq;  // the query's, echoed
    uint16_t servers_total;
    uint8_t server_count;
    uint8_t held_count;
    uint8_t held_total;
    uint8_t iface_count;
    uint16_t reserved;
    orla_pkt_counters counters;
    orla_view_server servers[ORLA_FACTS_SERVERS];
    orla_view_held held[ORLA_FACTS_HELD];
    orla_view_pkt_iface ifaces[ORLA_FACTS_IFACES];
};
static_assert(sizeof(orla_pkt_facts) == 3756);
static_assert(offsetof(orla_pkt_facts, counters) == 12);
static_assert(offsetof(orla_pkt_facts, servers) == 396);
static_assert(offsetof(orla_pkt_facts, held) == 2636);
static_assert(offsetof(orla_pkt_facts, ifaces) == 2828);
static_assert(sizeof(orla_pkt_facts) <= CTL_MSG_DATA_SIZE);
