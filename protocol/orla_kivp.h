// Name-server protocol (KIVp): the wire records, the builders of every PDU
// the host sends, the sender, the decoders of what the server sends, and
// the two sockets (the TCP connection to a server, bound to the
// interface's own address, and the heartbeat datagram socket).
//
// Wire rules: every 16- and 32-bit integer is big-endian; records are
// byte arrays, so no field is padded or aligned; offsets count from the
// first header byte. Every record is pinned below by static_assert.
//
// Return conventions: builders return nothing (they cannot fail: every
// input is a bounded copy into the caller's zero-filled buffer);
// kiv_send_PDU returns the byte count the send call took, or -1; decoders
// return 0 with their output filled, or -1 when the bytes do not hold a
// whole record of that kind (nothing beyond `len` is ever read); sockets
// are returned open or -1.
//
// Address text fields are 16 bytes wide. An IPv4 text always fits; an IPv6
// text of 16 characters or more cannot fit with its terminator, and a cut
// text could read as another valid address, so such a field is left all
// zero (a warning is logged). The 16-byte binary address fields, which the
// extended registration, failover registration and query carry, are
// always complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "net/corla_network.h"

// Function ids (a response is its request with 0x8000 set).
constexpr uint16_t KIVP_DEV_ATTR_REG = 0x0001;
constexpr uint16_t KIVP_DEV_ATTR_QRY = 0x0002;
constexpr uint16_t KIVP_DEV_DEREG = 0x0004;
constexpr uint16_t KIVP_SCN_REG = 0x0005;
constexpr uint16_t KIVP_SCN = 0x0008;
constexpr uint16_t KIVP_ESI = 0x000D;
constexpr uint16_t KIVP_HEARTBEAT = 0x000E;
constexpr uint16_t KIVP_DEV_ATTR_REG_RSP = 0x8001;
constexpr uint16_t KIVP_DEV_ATTR_QRY_RSP = 0x8002;
constexpr uint16_t KIVP_DEV_DEREG_RSP = 0x8004;
constexpr uint16_t KIVP_SCN_REG_RSP = 0x8005;
constexpr uint16_t KIVP_SCN_RSP = 0x8008;
constexpr uint16_t KIVP_ESI_RSP = 0x800D;

constexpr uint16_t KIVP_VERSION = 2;
constexpr uint16_t KIVP_FLAG_CLIENT = 0x8000;
constexpr uint16_t KIVP_FLAG_LAST_PDU = 0x0800;
constexpr uint16_t KIVP_FLAG_FIRST_PDU = 0x0400;
constexpr uint16_t KIVP_HOST_FLAGS = KIVP_FLAG_CLIENT | KIVP_FLAG_LAST_PDU | KIVP_FLAG_FIRST_PDU;

// Request types: the first u16 of registrations, deregistration and query.
constexpr uint16_t KIVP_REQ_BASIC_REG = 0x0100;
constexpr uint16_t KIVP_REQ_EXT_REG = 0x0200;
constexpr uint16_t KIVP_REQ_FAILOVER_REG = 0x0400;
constexpr uint16_t KIVP_REQ_DEREG = 0x00FF;
constexpr uint16_t KIVP_QRY_ESI_VERIFY = 0x1001;
constexpr uint16_t KIVP_QRY_TARGETS = 0x1002;

// SCN bitmap bits.
constexpr uint32_t KIVP_SCN_TARGET_AND_SELF = 0x40;
constexpr uint32_t KIVP_SCN_OBJECT_REMOVED = 0x10;
constexpr uint32_t KIVP_SCN_OBJECT_ADDED = 0x08;
constexpr uint32_t KIVP_SCN_OBJECT_UPDATED = 0x04;
constexpr uint32_t KIVP_SCN_HOST_BITMAP = 0x5C;

constexpr uint16_t KIV_HEARTBEAT_PORT = 3206;
// The largest heartbeat datagram read.
constexpr size_t KIVP_HEARTBEAT_MAX = 1428;

constexpr size_t KIVP_HEADER_LEN = 12;
constexpr size_t KIVP_ADDR_TEXT_LEN = 16;
// The request buffer every sender uses; every PDU the host sends fits.
constexpr size_t KIVP_PDU_BUF_LEN = 1440;

// ---- Header ------------------------------------------------------------

struct kivp_header {
    uint8_t version[2];
    uint8_t function_id[2];
    uint8_t pdu_length[2];  // payload bytes behind the header
    uint8_t flags[2];
    uint8_t transaction_id[2];
    uint8_t sequence_id[2];
};
static_assert(sizeof(kivp_header) == 12);
static_assert(offsetof(kivp_header, version) == 0);
static_assert(offsetof(kivp_header, function_id) == 2);
static_assert(offsetof(kivp_header, pdu_length) == 4);
static_assert(offsetof(kivp_header, flags) == 6);
static_assert(offsetof(kivp_header, transaction_id) == 8);
static_assert(offsetof(kivp_header, sequence_id) == 10);

// ---- Records the host sends ----------------------------------------------
// The constant fields (one_u32, one_u16, byte_flags, all_ones) carry fixed
// values the server expects; the host gives them no further meaning.

struct kivp_basic_reg {
    kivp_header hdr;
    uint8_t request_type[2];
    uint8_t zero14[2];
    uint8_t entity_name[256];
    uint8_t one_u32[4];
    uint8_t one_u16[2];
    uint8_t local_port[2];
    uint8_t esi_interval[2];
    uint8_t local_port2[2];
    uint8_t zero284[4];
    uint8_t host_name[64];
    uint8_t os_name[64];
    uint8_t byte_flags[4];  // 1, 1, 0, 0
    uint8_t zero420[2];
    uint8_t all_ones[2];
    uint8_t zero424[2];
    uint8_t local_port3[2];
    uint8_t zero428[236];
    uint8_t mac[6];
    uint8_t zero670[2];
    uint8_t port_nqn[256];
    uint8_t addr_text[16];
    uint8_t zero944[496];
};
static_assert(sizeof(kivp_basic_reg) == 1440);
static_assert(offsetof(kivp_basic_reg, request_type) == 12);
static_assert(offsetof(kivp_basic_reg, zero14) == 14);
static_assert(offsetof(kivp_basic_reg, entity_name) == 16);
static_assert(offsetof(kivp_basic_reg, one_u32) == 272);
static_assert(offsetof(kivp_basic_reg, one_u16) == 276);
static_assert(offsetof(kivp_basic_reg, local_port) == 278);
static_assert(offsetof(kivp_basic_reg, esi_interval) == 280);
static_assert(offsetof(kivp_basic_reg, local_port2) == 282);
static_assert(offsetof(kivp_basic_reg, zero284) == 284);
static_assert(offsetof(kivp_basic_reg, host_name) == 288);
static_assert(offsetof(kivp_basic_reg, os_name) == 352);
static_assert(offsetof(kivp_basic_reg, byte_flags) == 416);
static_assert(offsetof(kivp_basic_reg, zero420) == 420);
static_assert(offsetof(kivp_basic_reg, all_ones) == 422);
static_assert(offsetof(kivp_basic_reg, zero424) == 424);
static_assert(offsetof(kivp_basic_reg, local_port3) == 426);
static_assert(offsetof(kivp_basic_reg, zero428) == 428);
static_assert(offsetof(kivp_basic_reg, mac) == 664);
static_assert(offsetof(kivp_basic_reg, zero670) == 670);
static_assert(offsetof(kivp_basic_reg, port_nqn) == 672);
static_assert(offsetof(kivp_basic_reg, addr_text) == 928);
static_assert(offsetof(kivp_basic_reg, zero944) == 944);

// The basic registration without host and OS name.
struct kivp_dereg {
    kivp_header hdr;
    uint8_t request_type[2];
    uint8_t zero14[2];
    uint8_t entity_name[256];
    uint8_t one_u32[4];
    uint8_t one_u16[2];
    uint8_t local_port[2];
    uint8_t esi_interval[2];
    uint8_t local_port2[2];
    uint8_t zero284[4];
    uint8_t byte_flags[4];
    uint8_t zero292[2];
    uint8_t all_ones[2];
    uint8_t zero296[2];
    uint8_t local_port3[2];
    uint8_t zero300[236];
    uint8_t mac[6];
    uint8_t zero542[2];
    uint8_t port_nqn[256];
    uint8_t addr_text[16];
    uint8_t zero816[496];
};
static_assert(sizeof(kivp_dereg) == 1312);
static_assert(offsetof(kivp_dereg, request_type) == 12);
static_assert(offsetof(kivp_dereg, zero14) == 14);
static_assert(offsetof(kivp_dereg, entity_name) == 16);
static_assert(offsetof(kivp_dereg, one_u32) == 272);
static_assert(offsetof(kivp_dereg, one_u16) == 276);
static_assert(offsetof(kivp_dereg, local_port) == 278);
static_assert(offsetof(kivp_dereg, esi_interval) == 280);
static_assert(offsetof(kivp_dereg, local_port2) == 282);
static_assert(offsetof(kivp_dereg, zero284) == 284);
static_assert(offsetof(kivp_dereg, byte_flags) == 288);
static_assert(offsetof(kivp_dereg, zero292) == 292);
static_assert(offsetof(kivp_dereg, all_ones) == 294);
static_assert(offsetof(kivp_dereg, zero296) == 296);
static_assert(offsetof(kivp_dereg, local_port3) == 298);
static_assert(offsetof(kivp_dereg, zero300) == 300);
static_assert(offsetof(kivp_dereg, mac) == 536);
static_assert(offsetof(kivp_dereg, zero542) == 542);
static_assert(offsetof(kivp_dereg, port_nqn) == 544);
static_assert(offsetof(kivp_dereg, addr_text) == 800);
static_assert(offsetof(kivp_dereg, zero816) == 816);

struct kivp_ext_reg {
    kivp_header hdr;
    uint8_t request_type[2];
    uint8_t zero14[2];
    uint8_t entity_name[256];
    uint8_t port_nqn[256];
    uint8_t address[16];
    uint8_t local_port[2];
    uint8_t one_u16[2];
    uint8_t manufacturer[32];
    uint8_t model[64];
    uint8_t serial[32];
    uint8_t driver[32];
    uint8_t firmware[32];
    uint8_t bios[32];
    uint8_t zero772[8];
    uint8_t supported_speed[4];
    uint8_t current_speed[4];
    uint8_t zero788[4];
};
static_assert(sizeof(kivp_ext_reg) == 792);
static_assert(offsetof(kivp_ext_reg, request_type) == 12);
static_assert(offsetof(kivp_ext_reg, zero14) == 14);
static_assert(offsetof(kivp_ext_reg, entity_name) == 16);
static_assert(offsetof(kivp_ext_reg, port_nqn) == 272);
static_assert(offsetof(kivp_ext_reg, address) == 528);
static_assert(offsetof(kivp_ext_reg, local_port) == 544);
static_assert(offsetof(kivp_ext_reg, one_u16) == 546);
static_assert(offsetof(kivp_ext_reg, manufacturer) == 548);
static_assert(offsetof(kivp_ext_reg, model) == 580);
static_assert(offsetof(kivp_ext_reg, serial) == 644);
static_assert(offsetof(kivp_ext_reg, driver) == 676);
static_assert(offsetof(kivp_ext_reg, firmware) == 708);
static_assert(offsetof(kivp_ext_reg, bios) == 740);
static_assert(offsetof(kivp_ext_reg, zero772) == 772);
static_assert(offsetof(kivp_ext_reg, supported_speed) == 780);
static_assert(offsetof(kivp_ext_reg, current_speed) == 784);
static_assert(offsetof(kivp_ext_reg, zero788) == 788);

struct kivp_failover_reg {
    kivp_header hdr;
    uint8_t request_type[2];
    uint8_t failover[2];  // 1
    uint8_t entity_name[256];
    uint8_t address[16];
    uint8_t local_port[2];
    uint8_t esi_interval[2];
};
static_assert(sizeof(kivp_failover_reg) == 292);
static_assert(offsetof(kivp_failover_reg, request_type) == 12);
static_assert(offsetof(kivp_failover_reg, failover) == 14);
static_assert(offsetof(kivp_failover_reg, entity_name) == 16);
static_assert(offsetof(kivp_failover_reg, address) == 272);
static_assert(offsetof(kivp_failover_reg, local_port) == 288);
static_assert(offsetof(kivp_failover_reg, esi_interval) == 290);

struct kivp_scn_reg {
    kivp_header hdr;
    uint8_t scn_bitmap[4];
    uint8_t entity_name[256];
    uint8_t zero272[4];
    uint8_t port_nqn[256];
    uint8_t zero532[8];
};
static_assert(sizeof(kivp_scn_reg) == 540);
static_assert(offsetof(kivp_scn_reg, scn_bitmap) == 12);
static_assert(offsetof(kivp_scn_reg, entity_name) == 16);
static_assert(offsetof(kivp_scn_reg, zero272) == 272);
static_assert(offsetof(kivp_scn_reg, port_nqn) == 276);
static_assert(offsetof(kivp_scn_reg, zero532) == 532);

struct kivp_query {
    kivp_header hdr;
    uint8_t request_type[2];
    uint8_t zero14[2];
    uint8_t entity_name[256];
    uint8_t query_kind[4];  // 2 for the target query, 0 for verification
    uint8_t address[16];
    uint8_t local_port[2];
    uint8_t reserved[4];
    uint8_t zero298[2];
};
static_assert(sizeof(kivp_query) == 300);
static_assert(offsetof(kivp_query, request_type) == 12);
static_assert(offsetof(kivp_query, zero14) == 14);
static_assert(offsetof(kivp_query, entity_name) == 16);
static_assert(offsetof(kivp_query, query_kind) == 272);
static_assert(offsetof(kivp_query, address) == 276);
static_assert(offsetof(kivp_query, local_port) == 292);
static_assert(offsetof(kivp_query, reserved) == 294);
static_assert(offsetof(kivp_query, zero298) == 298);

struct kivp_scn_rsp {
    kivp_header hdr;
    uint8_t zero12[4];
    uint8_t time[4];  // seconds since 1970, low 32 bits
    uint8_t scn_20[256];
    uint8_t zero276[4];
    uint8_t scn_280[256];
    uint8_t zero536[8];
};
static_assert(sizeof(kivp_scn_rsp) == 544);
static_assert(offsetof(kivp_scn_rsp, zero12) == 12);
static_assert(offsetof(kivp_scn_rsp, time) == 16);
static_assert(offsetof(kivp_scn_rsp, scn_20) == 20);
static_assert(offsetof(kivp_scn_rsp, zero276) == 276);
static_assert(offsetof(kivp_scn_rsp, scn_280) == 280);
static_assert(offsetof(kivp_scn_rsp, zero536) == 536);

struct kivp_esi_rsp {
    kivp_header hdr;
    uint8_t zero12[4];
    uint8_t time[4];
    uint8_t entity_name[256];
    uint8_t portal_addr[16];
    uint8_t portal_port[2];  // raw, as received
    uint8_t zero294[2];
};
static_assert(sizeof(kivp_esi_rsp) == 296);
static_assert(offsetof(kivp_esi_rsp, zero12) == 12);
static_assert(offsetof(kivp_esi_rsp, time) == 16);
static_assert(offsetof(kivp_esi_rsp, entity_name) == 20);
static_assert(offsetof(kivp_esi_rsp, portal_addr) == 276);
static_assert(offsetof(kivp_esi_rsp, portal_port) == 292);
static_assert(offsetof(kivp_esi_rsp, zero294) == 294);

// ---- Records the server sends (the fields the host reads) ---------------

struct kivp_reg_rsp {
    kivp_header hdr;
    uint8_t status[4];
    uint8_t request_type[2];
    uint8_t unread18[2];
    uint8_t entity_name[224];  // NUL-terminated, may end early with the PDU
};
static_assert(sizeof(kivp_reg_rsp) == 244);
static_assert(offsetof(kivp_reg_rsp, status) == 12);
static_assert(offsetof(kivp_reg_rsp, request_type) == 16);
static_assert(offsetof(kivp_reg_rsp, unread18) == 18);
static_assert(offsetof(kivp_reg_rsp, entity_name) == 20);

// Fixed part of a query response; target groups follow from offset 36.
struct kivp_query_rsp {
    kivp_header hdr;
    uint8_t status[4];
    uint8_t unread16[4];
    uint8_t group_count[4];
    uint8_t unread24[12];
};
static_assert(sizeof(kivp_query_rsp) == 36);
static_assert(offsetof(kivp_query_rsp, status) == 12);
static_assert(offsetof(kivp_query_rsp, unread16) == 16);
static_assert(offsetof(kivp_query_rsp, group_count) == 20);
static_assert(offsetof(kivp_query_rsp, unread24) == 24);

struct kivp_target_group {
    uint8_t unread0[4];
    uint8_t entry_count[4];  // kivp_target_entry records follow
};
static_assert(sizeof(kivp_target_group) == 8);
static_assert(offsetof(kivp_target_group, unread0) == 0);
static_assert(offsetof(kivp_target_group, entry_count) == 4);

struct kivp_target_entry {
    uint8_t unread0[4];
    uint8_t portal_port[2];
    uint8_t unread6[34];
    uint8_t portal_addr[16];
    uint8_t target_name[256];
    uint8_t io_queue_size[4];
};
static_assert(sizeof(kivp_target_entry) == 316);
static_assert(offsetof(kivp_target_entry, unread0) == 0);
static_assert(offsetof(kivp_target_entry, portal_port) == 4);
static_assert(offsetof(kivp_target_entry, unread6) == 6);
static_assert(offsetof(kivp_target_entry, portal_addr) == 40);
static_assert(offsetof(kivp_target_entry, target_name) == 56);
static_assert(offsetof(kivp_target_entry, io_queue_size) == 312);

struct kivp_scn {
    kivp_header hdr;
    uint8_t bitmap[4];
    uint8_t unread16[4];
    uint8_t copied20[256];  // echoed into the response
    uint8_t unread276[4];
    uint8_t node_name[256];
    uint8_t unread536[4];
    uint8_t dd_id[4];
};
static_assert(sizeof(kivp_scn) == 544);
static_assert(offsetof(kivp_scn, bitmap) == 12);
static_assert(offsetof(kivp_scn, unread16) == 16);
static_assert(offsetof(kivp_scn, copied20) == 20);
static_assert(offsetof(kivp_scn, unread276) == 276);
static_assert(offsetof(kivp_scn, node_name) == 280);
static_assert(offsetof(kivp_scn, unread536) == 536);
static_assert(offsetof(kivp_scn, dd_id) == 540);

struct kivp_esi {
    kivp_header hdr;
    uint8_t unread12[4];
    uint8_t entity_name[256];
    uint8_t portal_addr[16];
    uint8_t portal_port[2];
};
static_assert(sizeof(kivp_esi) == 290);
static_assert(offsetof(kivp_esi, unread12) == 12);
static_assert(offsetof(kivp_esi, entity_name) == 16);
static_assert(offsetof(kivp_esi, portal_addr) == 272);
static_assert(offsetof(kivp_esi, portal_port) == 288);

// Fixed part of a heartbeat; backup_count records of 20 bytes follow, then
// the 4-byte vendor attribute and the 4-byte VFID.
struct kivp_heartbeat {
    kivp_header hdr;
    uint8_t server_ip[16];  // IPv4 servers in IPv4-mapped form
    uint8_t udp_port[2];
    uint8_t tcp_port[2];
    uint8_t interval_ms[4];
    uint8_t counter[4];
    uint8_t ext[2];
    uint8_t backup_count[2];
};
static_assert(sizeof(kivp_heartbeat) == 44);
static_assert(offsetof(kivp_heartbeat, server_ip) == 12);
static_assert(offsetof(kivp_heartbeat, udp_port) == 28);
static_assert(offsetof(kivp_heartbeat, tcp_port) == 30);
static_assert(offsetof(kivp_heartbeat, interval_ms) == 32);
static_assert(offsetof(kivp_heartbeat, counter) == 36);
static_assert(offsetof(kivp_heartbeat, ext) == 40);
static_assert(offsetof(kivp_heartbeat, backup_count) == 42);
constexpr size_t KIVP_BACKUP_RECORD_LEN = 20;
constexpr size_t KIVP_HB_TAIL_LEN = 8;  // vendor attribute and VFID

// ---- Builders ------------------------------------------------------------
// `buffer` is caller-owned, zero-filled and at least the PDU's full size.
// Integers are passed in host order. Texts are copied without terminator,
// cut to their field's width less one byte, so a field always ends in NUL.

// Writes the header. pdu_length stays in host order until kiv_send_PDU
// converts it in place: a built buffer is sent once, then built again.
void kiv_create_header(uint16_t function_id, uint8_t *buffer, uint16_t pdu_length, uint16_t flags,
                       uint16_t transaction_id);
// kiv_create_header with the default payload length of the id (1428, 288,
// 1300 and 528 for ids 1, 2, 4 and 5; 0 for any other) and flags 0.
void kiv_build_header(uint8_t *buffer, uint16_t function_id, uint16_t transaction_id);

// Payloads; the header is written before.
void kiv_build_reg_request(uint8_t *buffer, const char *ifname, const char *port_nqn,
                           const net_addr *local_address, uint16_t local_port,
                           const char *entity_name, uint16_t esi_interval);
void kiv_build_dereg_request(uint8_t *buffer, const char *ifname, const char *port_nqn,
                             const net_addr *local_address, uint16_t local_port,
                             const char *entity_name, uint16_t esi_interval);
// Vendor fields are filled only on hosts whose OS id starts with "rhel" or
// "sles".
void kiv_build_ext_reg_request(uint8_t *buffer, const char *ifname, const char *port_nqn,
                               const net_addr *local_address, uint16_t local_port,
                               const char *entity_name);
void kiv_build_fail_reg_request(uint8_t *buffer, const char *ifname, const net_addr *local_address,
                                uint16_t local_port, const char *entity_name,
                                uint16_t esi_interval);

// Header and payload.
void kiv_reg_SCN(uint8_t *buffer, uint16_t transaction_id, const char *port_nqn,
                 uint32_t scn_bitmap, const char *entity_name);
void kiv_query_nvme(uint8_t *buffer, uint16_t transaction_id, const char *entity_name,
                    const net_addr *local_address, int verify, uint16_t local_port,
                    uint32_t reserved);

// Responses to a received SCN (544-byte output) or ESI (296-byte output),
// from the received bytes: the transaction id's two bytes exchanged, `now`
// in the time field, the echoed ranges byte for byte. -1 (output
// untouched) when the received bytes are not a whole SCN or ESI.
int kiv_build_SCN_resp(uint8_t *out, const uint8_t *scn_pdu, size_t scn_len, time_t now);
int kiv_build_ESI_resp(uint8_t *out, const uint8_t *esi_pdu, size_t esi_len, time_t now);
// Build with the current time and send on `sock`: kiv_send_PDU's result,
// or -1 when the received PDU is refused.
int kiv_send_SCN_resp(const uint8_t *scn_pdu, size_t scn_len, int sock);
int kiv_send_ESI_resp(const uint8_t *esi_pdu, size_t esi_len, int sock);

// Converts pdu_length to network order in the buffer, then sends all 12 +
// pdu_length bytes, waiting at most kiv_send_limit_ms in all for room.
// Returns the byte count, or -1. A peer that has gone away gives -1, never
// SIGPIPE. A peer that stopped reading costs no more than the limit: the
// connection is then shut down (part of a PDU may be on the wire, so the
// stream is lost either way) and its reader sees the end of it.
int kiv_send_PDU(uint8_t *buffer, int sock);
// Told the function id of every PDU kiv_send_PDU handed to the kernel;
// set once before any thread sends (the packet process counts with it).
extern void (*kiv_pdu_sent_hook)(uint16_t function_id);
// The time limit of one kiv_send_PDU, in milliseconds; tests shorten it.
extern int kiv_send_limit_ms;

// Zero-fills out_size bytes of out and writes the 16-byte address form
// (IPv4 as ::ffff:a.b.c.d) at its start when it fits; all zero for a
// family other than AF_INET and AF_INET6.
void kiv_convert_ip2binary(const net_addr *address, uint8_t *out, size_t out_size);
// The interface's hardware address; six zero bytes when it cannot be read.
void net_get_mac_from_name(const char *ifname, uint8_t mac_out[6]);

// ---- Decoders ------------------------------------------------------------
// Each takes the bytes received and their count, and checks in this order:
// room for a header, the header's pdu_length against the bytes present,
// the function id, the record's fixed fields within the PDU, then any
// counts against the bytes present. Bytes behind 12 + pdu_length are not
// part of the PDU. The header's version is not checked.

struct kivp_header_info {
    uint16_t version;
    uint16_t function_id;
    uint16_t pdu_length;
    uint16_t flags;
    uint16_t transaction_id;
    uint16_t sequence_id;
};
// Reads the header alone (len >= 12); the PDU's size is 12 + pdu_length.
int kivp_decode_header(const uint8_t *pdu, size_t len, kivp_header_info *out);

// Responses that carry only a u32 status at offset 12 (SCN registration
// response; also the first field of the others).
int kivp_decode_status(const uint8_t *pdu, size_t len, uint16_t function_id, uint32_t *status);

struct kivp_reg_rsp_info {
    uint32_t status;
    uint16_t request_type;
    char entity_name[224];  // empty when the server sent none
};
int kivp_decode_reg_rsp(const uint8_t *pdu, size_t len, kivp_reg_rsp_info *out);

struct kivp_target_info {
    uint16_t portal_port;
    uint8_t portal_addr[16];
    char target_name[257];
    uint32_t io_queue_size;
};

// Walks the entries of a decoded query response in order. It points into
// the decoded bytes, which must outlive the walk.
struct kivp_target_iter {
    const uint8_t *pdu;
    size_t end;
    size_t off;
    uint32_t groups_left;
    uint32_t entries_left;
};
// 1 with the next entry in `out`, 0 after the last.
int kivp_target_next(kivp_target_iter *it, kivp_target_info *out);

struct kivp_query_rsp_info {
    uint32_t status;
    uint32_t group_count;
    uint32_t entry_count;      // entries in all groups
    kivp_target_iter targets;  // empty unless status is 0
};
// With status 0 every group and entry the counts announce must lie inside
// the PDU, or the whole response is refused. A failed query's counts are
// not looked at beyond the group count.
int kivp_decode_query_rsp(const uint8_t *pdu, size_t len, kivp_query_rsp_info *out);

struct kivp_scn_info {
    uint16_t transaction_id;
    uint32_t bitmap;
    char node_name[257];
    uint32_t dd_id;
};
int kivp_decode_scn(const uint8_t *pdu, size_t len, kivp_scn_info *out);

struct kivp_esi_info {
    uint16_t transaction_id;
    char entity_name[257];
    uint8_t portal_addr[16];
    uint8_t portal_port[2];  // raw
};
int kivp_decode_esi(const uint8_t *pdu, size_t len, kivp_esi_info *out);

struct kivp_heartbeat_info {
    uint8_t server_ip[16];
    uint16_t udp_port;
    uint16_t tcp_port;
    uint32_t interval_ms;
    uint32_t counter;
    uint16_t backup_count;
    uint8_t vendor_attr[8];  // the vendor attribute and VFID bytes as sent
    uint32_t vfid;
};
// Heartbeats come as datagrams: `len` is the datagram's size, which bounds
// the record (servers' pdu_length is not relied upon); only the function id
// of the header is checked.
int kivp_decode_heartbeat(const uint8_t *dgram, size_t len, kivp_heartbeat_info *out);

// ---- Sockets -------------------------------------------------------------

// TCP connection to the server, bound to the interface's own address (port
// 0, with the interface as scope for IPv6 link-local), connect bounded by
// 1 second. Family from get_family(). The socket or -1.
int kiv_open_fd(const char *ifname, const char *server_address_text, const char *server_port_text);
// The time a connect to a server may take.
constexpr int KIV_CONNECT_LIMIT_MS = 1000;
// The same connect without waiting for it: the socket (non-blocking) or -1;
// *in_progress 1 while the connect is under way (wait for POLLOUT, then
// kiv_open_fd_finish), 0 when it is done already.
int kiv_open_fd_start(const char *ifname, const char *server_address_text,
                      const char *server_port_text, int *in_progress);
// Whether the started connect succeeded: 0 (the socket is then blocking,
// as kiv_open_fd returns it), or -1.
int kiv_open_fd_finish(int fd);
// Datagram socket bound to the wildcard address and KIV_HEARTBEAT_PORT,
// exclusively: no other socket can share the port while it is open.
int kiv_open_heartbeat_fd();
