// The simulator's own reading of the KIVp wire: encoders for what a KIV
// server sends and decoders for what a host sends. Written apart from the
// daemon's protocol unit on purpose, so that one misreading of the layout
// cannot hide in both ends.
//
// Return convention: decoders return 0 when the record could be read and -1
// when it is too short to say what it is; encoders cannot fail.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Function ids.
constexpr uint16_t SIM_FN_REG = 0x0001;
constexpr uint16_t SIM_FN_QRY = 0x0002;
constexpr uint16_t SIM_FN_DEREG = 0x0004;
constexpr uint16_t SIM_FN_SCN_REG = 0x0005;
constexpr uint16_t SIM_FN_SCN = 0x0008;
constexpr uint16_t SIM_FN_ESI = 0x000D;
constexpr uint16_t SIM_FN_HEARTBEAT = 0x000E;
constexpr uint16_t SIM_FN_RSP = 0x8000;

// Request types of the registration, deregistration and query payloads.
constexpr uint16_t SIM_REQ_BASIC = 0x0100;
constexpr uint16_t SIM_REQ_EXT = 0x0200;
constexpr uint16_t SIM_REQ_FAILOVER = 0x0400;
constexpr uint16_t SIM_REQ_DEREG = 0x00FF;
constexpr uint16_t SIM_QRY_VERIFY = 0x1001;
constexpr uint16_t SIM_QRY_TARGETS = 0x1002;

constexpr uint16_t SIM_FLAGS_HOST = 0x8C00;    // client, last, first
constexpr uint16_t SIM_FLAGS_SERVER = 0x4C00;  // server, last, first

constexpr size_t SIM_HDR_LEN = 12;
// Heartbeats are read by the host into 1428 bytes: 52 + 20 N must fit.
constexpr size_t SIM_HB_MAX_BACKUPS = 8;
constexpr size_t SIM_TARGET_ENTRY_LEN = 316;
constexpr size_t SIM_SCN_LEN = 544;
constexpr size_t SIM_ESI_LEN = 296;
static_assert(52 + 20 * SIM_HB_MAX_BACKUPS <= 1428);

// An IPv4 or IPv6 address. IPv4 lives in the first four bytes.
struct sim_addr {
    int family = 0;
    uint8_t a[16] = {};
};

int sim_addr_parse(std::string_view text, sim_addr *out);
std::string sim_addr_text(const sim_addr &addr);
// The 16-byte wire form: IPv6 as is, IPv4 as ::ffff:a.b.c.d.
void sim_addr_to16(const sim_addr &addr, uint8_t out[16]);
sim_addr sim_addr_from16(const uint8_t in[16]);
bool sim_addr_equal(const sim_addr &x, const sim_addr &y);
socklen_t sim_addr_sockaddr(const sim_addr &addr, uint16_t port, sockaddr_storage *ss);
int sim_addr_from_sockaddr(const sockaddr_storage &ss, sim_addr *addr, uint16_t *port);
// "a.b.c.d:port" or "[v6]:port".
int sim_addr_port_parse(std::string_view text, sim_addr *addr, uint16_t *port);

struct sim_hdr {
    uint16_t version = 0;
    uint16_t function_id = 0;
    uint16_t pdu_length = 0;
    uint16_t flags = 0;
    uint16_t xid = 0;
    uint16_t seq = 0;
};

int sim_hdr_decode(const uint8_t *p, size_t n, sim_hdr *h);
uint16_t sim_be16(const uint8_t *p);
uint32_t sim_be32(const uint8_t *p);
void sim_put_be16(uint8_t *p, uint16_t v);
void sim_put_be32(uint8_t *p, uint32_t v);

// ---- server to host ----

struct sim_backup_rec {
    sim_addr addr;
    uint16_t tcp_port = 0;
};

std::vector<uint8_t> sim_enc_heartbeat(const sim_addr &server, uint16_t udp_port, uint16_t tcp_port,
                                       uint32_t interval_ms, uint32_t counter,
                                       const std::vector<sim_backup_rec> &backups, uint32_t vfid);
// Registration response; the entity name is cut to 223 characters.
std::vector<uint8_t> sim_enc_reg_rsp(uint16_t xid, uint32_t status, uint16_t request_type,
                                     std::string_view entity_name);

struct sim_target_entry {
    sim_addr portal;
    uint16_t port = 0;
    std::string nqn;  // cut to 255 characters
    uint32_t io_queue_size = 0;
};
struct sim_target_group {
    uint32_t id = 0;
    std::vector<sim_target_entry> entries;
};
std::vector<uint8_t> sim_enc_query_rsp(uint16_t xid, uint32_t status,
                                       const std::vector<sim_target_group> &groups);
// Deregistration and SCN registration responses: a status and nothing else.
std::vector<uint8_t> sim_enc_status_rsp(uint16_t function_id, uint16_t xid, uint32_t status);
std::vector<uint8_t> sim_enc_scn(uint16_t xid, uint32_t bitmap, std::string_view source_name,
                                 std::string_view node_name, uint32_t dd_id);
std::vector<uint8_t> sim_enc_esi(uint16_t xid, std::string_view entity_name, const uint8_t addr16[16],
                                 uint16_t port);

// ---- host to server ----

enum class sim_kind {
    unknown,
    basic_reg,
    ext_reg,
    failover_reg,
    reg_other,
    dereg,
    scn_reg,
    query_targets,
    query_verify,
    query_other,
    scn_rsp,
    esi_rsp,
};
const char *sim_kind_name(sim_kind k);

enum class sim_ftype { u8, u16, u32, text, addr16, mac, copy, raw16 };

// One decoded field: numbers in `num`, texts and addresses in `text`.
struct sim_field {
    const char *name = "";
    sim_ftype type = sim_ftype::u16;
    uint32_t num = 0;
    std::string text;
};

struct sim_request {
    sim_hdr hdr;
    sim_kind kind = sim_kind::unknown;
    size_t expected_len = 0;  // full size the kind has on the wire, 0 unknown
    std::vector<sim_field> fields;
    // Deviations from the layout: wrong constants, bytes that should be
    // zero, a length that does not fit the kind. Empty for a clean PDU.
    std::vector<std::string> problems;
};

// `p` holds one whole PDU of `n` bytes (12 + pdu_length as received).
int sim_decode_request(const uint8_t *p, size_t n, sim_request *out);
const sim_field *sim_req_field(const sim_request &r, std::string_view name);
std::string sim_req_text(const sim_request &r, std::string_view name);
uint32_t sim_req_num(const sim_request &r, std::string_view name);
