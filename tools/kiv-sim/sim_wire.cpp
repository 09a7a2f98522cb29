/*
 * Checks the PDUs a host sends to the simulated servers and builds the PDUs the servers send back.
 * Decoding reads the common header and picks a kind from the function id, plus the request type at
 * offset 12 for registrations and queries. It then walks that kind's field table. Named fields
 * become `sim_field`s, fixed-value fields are compared, text must be zero after its terminator,
 * and bytes outside the header and every field must be zero. Each deviation becomes a line in
 * `problems` rather than an error. Every encoder starts from `start_pdu`, which zero-fills the
 * buffer and writes the server header, and then places big-endian numbers and cut-down texts at
 * fixed offsets. The address helpers convert between text, sockaddr and the 16-byte form, in which
 * IPv4 is IPv4-mapped.
 */
#include "tools/kiv-sim/sim_wire.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Every host PDU kind as a table of named fields at their byte offsets from
// the start of the PDU. `expect` >= 0 marks a field with a fixed value; such
// a field with no name is checked and not reported. Bytes outside every
// field must be zero.
constexpr int64_t ANY = -1;
// One field of a table: a null name means the field is only checked, never reported; `off` and
// `width` are in bytes from the start of the PDU; `expect` is the required value or ANY.
struct fdef {
    const char *name;
    uint16_t off;
    uint16_t width;
    sim_ftype type;
    int64_t expect;
};

// A 1440-byte PDU, so gaps such as 284-287 between local_port_2 and host_name fall in no field and
// must be zero.
constexpr fdef BASIC_REG[] = {
    {"request_type", 12, 2, sim_ftype::u16, SIM_REQ_BASIC},
    {"entity_name", 16, 256, sim_ftype::text, ANY},
    {nullptr, 272, 4, sim_ftype::u32, 1},
    {nullptr, 276, 2, sim_ftype::u16, 1},
    {"local_port", 278, 2, sim_ftype::u16, ANY},
    {"esi_interval", 280, 2, sim_ftype::u16, ANY},
    {"local_port_2", 282, 2, sim_ftype::u16, ANY},
    {"host_name", 288, 64, sim_ftype::text, ANY},
    {"os_name", 352, 64, sim_ftype::text, ANY},
    {nullptr, 416, 1, sim_ftype::u8, 1},
    {nullptr, 417, 1, sim_ftype::u8, 1},
    {nullptr, 422, 2, sim_ftype::u16, 0xFFFF},
    {"local_port_3", 426, 2, sim_ftype::u16, ANY},
    {"mac", 664, 6, sim_ftype::mac, ANY},
    {"port_nqn", 672, 256, sim_ftype::text, ANY},
    {"address_text", 928, 16, sim_ftype::text, ANY},
};

// The basic registration without host and OS name: from the byte flags on,
// every field lies 128 bytes earlier.
constexpr fdef DEREG[] = {
    {"request_type", 12, 2, sim_ftype::u16, SIM_REQ_DEREG},
    {"entity_name", 16, 256, sim_ftype::text, ANY},
    {nullptr, 272, 4, sim_ftype::u32, 1},
    {nullptr, 276, 2, sim_ftype::u16, 1},
    {"local_port", 278, 2, sim_ftype::u16, ANY},
    {"esi_interval", 280, 2, sim_ftype::u16, ANY},
    {"local_port_2", 282, 2, sim_ftype::u16, ANY},
    {nullptr, 288, 1, sim_ftype::u8, 1},
    {nullptr, 289, 1, sim_ftype::u8, 1},
    {nullptr, 294, 2, sim_ftype::u16, 0xFFFF},
    {"local_port_3", 298, 2, sim_ftype::u16, ANY},
    {"mac", 536, 6, sim_ftype::mac, ANY},
    {"port_nqn", 544, 256, sim_ftype::text, ANY},
    {"address_text", 800, 16, sim_ftype::text, ANY},
};

// The bytes 772-779, between the end of bios (740 + 32) and supported_speed, lie in no field, so
// check_zero reports any non-zero byte there.
constexpr fdef EXT_REG[] = {
    {"request_type", 12, 2, sim_ftype::u16, SIM_REQ_EXT},
    {"entity_name", 16, 256, sim_ftype::text, ANY},
    {"port_nqn", 272, 256, sim_ftype::text, ANY},
    {"address", 528, 16, sim_ftype::addr16, ANY},
    {"local_port", 544, 2, sim_ftype::u16, ANY},
    {nullptr, 546, 2, sim_ftype::u16, 1},
    {"manufacturer", 548, 32, sim_ftype::text, ANY},
    {"model", 580, 64, sim_ftype::text, ANY},
    {"serial", 644, 32, sim_ftype::text, ANY},
    {"driver", 676, 32, sim_ftype::text, ANY},
    {"firmware", 708, 32, sim_ftype::text, ANY},
    {"bios", 740, 32, sim_ftype::text, ANY},
    {"supported_speed", 780, 4, sim_ftype::u32, ANY},
    {"current_speed", 784, 4, sim_ftype::u32, ANY},
};

// The last field ends exactly at the 292-byte total, so only the header and the unnamed word at 14
// surround the named fields.
constexpr fdef FAILOVER_REG[] = {
    {"request_type", 12, 2, sim_ftype::u16, SIM_REQ_FAILOVER},
    {nullptr, 14, 2, sim_ftype::u16, 1},
    {"entity_name", 16, 256, sim_ftype::text, ANY},
    {"address", 272, 16, sim_ftype::addr16, ANY},
    {"local_port", 288, 2, sim_ftype::u16, ANY},
    {"esi_interval", 290, 2, sim_ftype::u16, ANY},
};

// This kind has no request type: the first word is the SCN bitmap and must be 0x5C. The gap
// 272-275 and the tail 532-539 of the 540-byte PDU must be zero.
constexpr fdef SCN_REG[] = {
    {"bitmap", 12, 4, sim_ftype::u32, 0x5C},
    {"entity_name", 16, 256, sim_ftype::text, ANY},
    {"port_nqn", 276, 256, sim_ftype::text, ANY},
};

// The two queries differ only in request type and in the scope expected at 272 (2 here, 0 for
// verify); bytes 294-299 of the 300-byte PDU must be zero.
constexpr fdef QUERY_TARGETS[] = {
    {"request_type", 12, 2, sim_ftype::u16, SIM_QRY_TARGETS},
    {"entity_name", 16, 256, sim_ftype::text, ANY},
    {"scope", 272, 4, sim_ftype::u32, 2},
    {"address", 276, 16, sim_ftype::addr16, ANY},
    {"local_port", 292, 2, sim_ftype::u16, ANY},
};

constexpr fdef QUERY_VERIFY[] = {
    {"request_type", 12, 2, sim_ftype::u16, SIM_QRY_VERIFY},
    {"entity_name", 16, 256, sim_ftype::text, ANY},
    {"scope", 272, 4, sim_ftype::u32, 0},
    {"address", 276, 16, sim_ftype::addr16, ANY},
    {"local_port", 292, 2, sim_ftype::u16, ANY},
};

// The two responses copy ranges of what the server sent; those are compared
// with the original by the server, not checked for zero fill here.
constexpr fdef SCN_RSP[] = {
    {"time", 16, 4, sim_ftype::u32, ANY},
    {"source_name", 20, 256, sim_ftype::copy, ANY},
    {"node_name", 280, 256, sim_ftype::copy, ANY},
};

// The port is decoded like a u16 below; only the type tag carried in the field differs.
constexpr fdef ESI_RSP[] = {
    {"time", 16, 4, sim_ftype::u32, ANY},
    {"entity_name", 20, 256, sim_ftype::copy, ANY},
    {"address", 276, 16, sim_ftype::addr16, ANY},
    {"port", 292, 2, sim_ftype::raw16, ANY},
};

// One PDU kind: its exact size in bytes and its field table.
struct layout {
    sim_kind kind;
    size_t total;
    const fdef *fields;
    size_t count;
};

// Taking the array by reference deduces N, so a table's count cannot drift from its contents.
template <size_t N>
constexpr layout make(sim_kind k, size_t total, const fdef (&f)[N])
{
    return layout {k, total, f, N};
}

// reg_other, query_other and unknown have no entry, so find_layout returns null for them and
// decoding stops after the header checks.
constexpr layout LAYOUTS[] = {
    make(sim_kind::basic_reg, 1440, BASIC_REG),     make(sim_kind::ext_reg, 792, EXT_REG),
    make(sim_kind::failover_reg, 292, FAILOVER_REG), make(sim_kind::dereg, 1312, DEREG),
    make(sim_kind::scn_reg, 540, SCN_REG),          make(sim_kind::query_targets, 300, QUERY_TARGETS),
    make(sim_kind::query_verify, 300, QUERY_VERIFY), make(sim_kind::scn_rsp, 544, SCN_RSP),
    make(sim_kind::esi_rsp, 296, ESI_RSP),
};

const layout *find_layout(sim_kind k)
{
    for (const auto &l : LAYOUTS)
        if (l.kind == k)
            return &l;
    return nullptr;
}

// Stops at the first NUL, or takes the whole width when the field has none.
std::string text_of(const uint8_t *p, size_t width)
{
    size_t len = 0;
    while (len < width && p[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char *>(p), len);
}

// Unpadded, e.g. "0x5c"; the longest output, "0xffffffff", needs 11 bytes of the 16.
std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%x", v);
    return b;
}

// Runs of non-zero bytes outside every field, reported as ranges so a
// wholly misplaced record gives a few lines, not hundreds.
void check_zero(const uint8_t *p, size_t n, const layout &l, std::vector<std::string> &problems)
{
    // Marks the header and every field, named or not, as covered, clamped to n so a short PDU
    // marks only what it holds. A `copy` field is covered too, so it is never zero-checked.
    std::vector<bool> named(n, false);
    for (size_t i = 0; i < SIM_HDR_LEN && i < n; ++i)
        named[i] = true;
    for (size_t f = 0; f < l.count; ++f) {
        const fdef &d = l.fields[f];
        for (size_t i = d.off; i < size_t(d.off) + d.width && i < n; ++i)
            named[i] = true;
    }
    size_t i = 0;
    // Example: non-zero bytes at 772-775, a zero at 776 and a non-zero byte at 777 give two lines,
    // "non-zero bytes 772-775" and "non-zero bytes 777-777".
    while (i < n) {
        if (named[i] || p[i] == 0) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < n && !named[i] && p[i] != 0)
            ++i;
        problems.push_back("non-zero bytes " + std::to_string(start) + "-" + std::to_string(i - 1));
    }
}

void decode_fields(const uint8_t *p, size_t n, const layout &l, sim_request *out)
{
    for (size_t f = 0; f < l.count; ++f) {
        const fdef &d = l.fields[f];
        // A field that crosses the end is skipped whole: it is neither reported nor compared with
        // `expect`. The caller reports the length mismatch.
        if (size_t(d.off) + d.width > n)
            continue;  // a short PDU: only what was received is read
        const uint8_t *q = p + d.off;
        sim_field fld;
        fld.name = d.name ? d.name : "";
        fld.type = d.type;
        switch (d.type) {
        case sim_ftype::u8: fld.num = q[0]; break;
        case sim_ftype::u16:
        case sim_ftype::raw16: fld.num = sim_be16(q); break;
        case sim_ftype::u32: fld.num = sim_be32(q); break;
        case sim_ftype::text:
        case sim_ftype::copy: {
            fld.text = text_of(q, d.width);
            // Only `text` must be zero after its terminator. A `copy` field echoes server bytes
            // and is compared elsewhere. At most one problem line is added per field.
            if (d.type == sim_ftype::text) {
                for (size_t i = fld.text.size(); i < d.width; ++i) {
                    if (q[i] != 0) {
                        out->problems.push_back(std::string(fld.name) + ": bytes after the text are not zero");
                        break;
                    }
                }
            }
            break;
        }
        // A mapped prefix yields IPv4 text, anything else IPv6 text.
        case sim_ftype::addr16: fld.text = sim_addr_text(sim_addr_from16(q)); break;
        case sim_ftype::mac: {
            char b[18];
            snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", q[0], q[1], q[2], q[3], q[4], q[5]);
            fld.text = b;
            break;
        }
        }
        // Every fixed-value field in the tables is numeric, so the check uses the decoded number.
        // The line names the offset because unnamed fields have no name, e.g. "offset 546: 0x2,
        // expected 0x1".
        if (d.expect != ANY && fld.num != static_cast<uint32_t>(d.expect)) {
            out->problems.push_back("offset " + std::to_string(d.off) + ": " + hex(fld.num) + ", expected " +
                                    hex(static_cast<uint32_t>(d.expect)));
        }
        // Unnamed fields are checked and then dropped, so lookups by name never see them.
        if (d.name)
            out->fields.push_back(std::move(fld));
    }
}

// Registration and query each share one function id, and the request type at 12 picks the kind. A
// PDU too short to hold it reads as request type 0. Responses are recognised by the function id
// with SIM_FN_RSP added.
sim_kind classify(const sim_hdr &h, const uint8_t *p, size_t n)
{
    uint16_t rt = n >= 14 ? sim_be16(p + 12) : 0;
    switch (h.function_id) {
    case SIM_FN_REG:
        if (rt == SIM_REQ_BASIC)
            return sim_kind::basic_reg;
        if (rt == SIM_REQ_EXT)
            return sim_kind::ext_reg;
        if (rt == SIM_REQ_FAILOVER)
            return sim_kind::failover_reg;
        return sim_kind::reg_other;
    case SIM_FN_DEREG: return sim_kind::dereg;
    case SIM_FN_SCN_REG: return sim_kind::scn_reg;
    case SIM_FN_QRY:
        if (rt == SIM_QRY_TARGETS)
            return sim_kind::query_targets;
        if (rt == SIM_QRY_VERIFY)
            return sim_kind::query_verify;
        return sim_kind::query_other;
    case SIM_FN_SCN | SIM_FN_RSP: return sim_kind::scn_rsp;
    case SIM_FN_ESI | SIM_FN_RSP: return sim_kind::esi_rsp;
    default: return sim_kind::unknown;
    }
}

// Writes version 2, the function, pdu_length as the byte count after the header, the server flags
// and the xid. The sequence word at 10 and the whole payload stay zero.
std::vector<uint8_t> start_pdu(uint16_t fid, size_t total, uint16_t xid)
{
    std::vector<uint8_t> b(total, 0);
    sim_put_be16(&b[0], 2);
    sim_put_be16(&b[2], fid);
    sim_put_be16(&b[4], static_cast<uint16_t>(total - SIM_HDR_LEN));
    sim_put_be16(&b[6], SIM_FLAGS_SERVER);
    sim_put_be16(&b[8], xid);
    return b;
}

// Copies at most `width` bytes and no terminator; the zero fill ends shorter text. Callers pass a
// width one less than the field, e.g. 255 of 256, so the last byte stays zero. The copy is skipped
// if it would run past the buffer.
void put_text(std::vector<uint8_t> &b, size_t off, size_t width, std::string_view s)
{
    size_t len = s.size() < width ? s.size() : width;
    if (off + len <= b.size())
        memcpy(&b[off], s.data(), len);
}

}  // namespace

// The callers must supply two or four readable bytes; nothing here checks bounds.
uint16_t sim_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t sim_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void sim_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void sim_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies into a NUL-terminated buffer because inet_pton needs a C string. Tries IPv4 first, then
// IPv6, and leaves `out` untouched on failure.
int sim_addr_parse(std::string_view text, sim_addr *out)
{
    char buf[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof(buf))
        return -1;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    sim_addr a;
    if (inet_pton(AF_INET, buf, a.a) == 1) {
        a.family = AF_INET;
    } else if (inet_pton(AF_INET6, buf, a.a) == 1) {
        a.family = AF_INET6;
    } else {
        return -1;
    }
    *out = a;
    return 0;
}

std::string sim_addr_text(const sim_addr &addr)
{
    char buf[INET6_ADDRSTRLEN];
    // An empty string stands for an unknown family or a failed conversion.
    if (addr.family != AF_INET && addr.family != AF_INET6)
        return "";
    if (!inet_ntop(addr.family, addr.a, buf, sizeof(buf)))
        return "";
    return buf;
}

// IPv4 a.b.c.d becomes ten zero bytes, 0xFF 0xFF, then the four address bytes. An unknown family
// leaves all 16 bytes zero.
void sim_addr_to16(const sim_addr &addr, uint8_t out[16])
{
    memset(out, 0, 16);
    if (addr.family == AF_INET) {
        out[10] = 0xFF;
        out[11] = 0xFF;
        memcpy(out + 12, addr.a, 4);
    } else if (addr.family == AF_INET6) {
        memcpy(out, addr.a, 16);
    }
}

// Reverses sim_addr_to16: only the exact mapped prefix gives IPv4, and any other pattern is kept
// as IPv6.
sim_addr sim_addr_from16(const uint8_t in[16])
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    sim_addr a;
    if (memcmp(in, mapped, 12) == 0) {
        a.family = AF_INET;
        memcpy(a.a, in + 12, 4);
    } else {
        a.family = AF_INET6;
        memcpy(a.a, in, 16);
    }
    return a;
}

// Families must match first, so an IPv4 address and its mapped IPv6 form compare unequal. IPv4
// compares just 4 bytes.
bool sim_addr_equal(const sim_addr &x, const sim_addr &y)
{
    if (x.family != y.family)
        return false;
    return memcmp(x.a, y.a, x.family == AF_INET ? 4 : 16) == 0;
}

// Any family other than AF_INET is written as IPv6. Returns the length to pass with the sockaddr.
socklen_t sim_addr_sockaddr(const sim_addr &addr, uint16_t port, sockaddr_storage *ss)
{
    memset(ss, 0, sizeof(*ss));
    if (addr.family == AF_INET) {
        auto *s4 = reinterpret_cast<sockaddr_in *>(ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        memcpy(&s4->sin_addr, addr.a, 4);
        return sizeof(*s4);
    }
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    memcpy(&s6->sin6_addr, addr.a, 16);
    return sizeof(*s6);
}

// Fails for families other than IPv4 and IPv6, writing nothing in that case.
int sim_addr_from_sockaddr(const sockaddr_storage &ss, sim_addr *addr, uint16_t *port)
{
    sim_addr a;
    if (ss.ss_family == AF_INET) {
        const auto *s4 = reinterpret_cast<const sockaddr_in *>(&ss);
        a.family = AF_INET;
        memcpy(a.a, &s4->sin_addr, 4);
        *port = ntohs(s4->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        a.family = AF_INET6;
        memcpy(a.a, &s6->sin6_addr, 16);
        *port = ntohs(s6->sin6_port);
    } else {
        return -1;
    }
    *addr = a;
    return 0;
}

// Accepts "a.b.c.d:port" or "[v6]:port". Bare IPv6 is refused because its host part would still
// contain a colon.
int sim_addr_port_parse(std::string_view text, sim_addr *addr, uint16_t *port)
{
    std::string_view host, p;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        // Rejects a missing ']', nothing after it, or a character after it other than ':', e.g.
        // "[::1]" or "[::1]x80".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return -1;
        host = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return -1;
        host = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return -1;  // IPv6 needs its brackets
    }
    // At most five digits, so the value cannot overflow before the 65535 check. For example,
    // "99999" passes the length test and is refused here.
    if (p.empty() || p.size() > 5)
        return -1;
    uint32_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535 || sim_addr_parse(host, addr) != 0)
        return -1;
    *port = static_cast<uint16_t>(v);
    return 0;
}

// Six big-endian 16-bit words; fails only when fewer than SIM_HDR_LEN bytes are given.
int sim_hdr_decode(const uint8_t *p, size_t n, sim_hdr *h)
{
    if (n < SIM_HDR_LEN)
        return -1;
    h->version = sim_be16(p);
    h->function_id = sim_be16(p + 2);
    h->pdu_length = sim_be16(p + 4);
    h->flags = sim_be16(p + 6);
    h->xid = sim_be16(p + 8);
    h->seq = sim_be16(p + 10);
    return 0;
}

std::vector<uint8_t> sim_enc_heartbeat(const sim_addr &server, uint16_t udp_port, uint16_t tcp_port,
                                       uint32_t interval_ms, uint32_t counter,
                                       const std::vector<sim_backup_rec> &backups, uint32_t vfid)
{
    // The size is 52 bytes plus 20 per backup, capped at SIM_HB_MAX_BACKUPS. With two backups the
    // PDU is 92 bytes, the records sit at 44 and 64, and vfid sits at 88.
    size_t n = backups.size() < SIM_HB_MAX_BACKUPS ? backups.size() : SIM_HB_MAX_BACKUPS;
    std::vector<uint8_t> b = start_pdu(SIM_FN_HEARTBEAT, 52 + 20 * n, 0);
    sim_addr_to16(server, &b[12]);
    sim_put_be16(&b[28], udp_port);
    sim_put_be16(&b[30], tcp_port);
    sim_put_be32(&b[32], interval_ms);
    sim_put_be32(&b[36], counter);
    sim_put_be16(&b[42], static_cast<uint16_t>(n));
    // Each backup record: its 16-byte address and TCP port; the host skips
    // them, but a capture then reads sensibly.
    for (size_t i = 0; i < n; ++i) {
        sim_addr_to16(backups[i].addr, &b[44 + 20 * i]);
        sim_put_be16(&b[44 + 20 * i + 16], backups[i].tcp_port);
    }
    sim_put_be32(&b[48 + 20 * n], vfid);
    return b;
}

std::vector<uint8_t> sim_enc_reg_rsp(uint16_t xid, uint32_t status, uint16_t request_type,
                                     std::string_view entity_name)
{
    // Name at 20, at most 223 characters and always terminated.
    std::vector<uint8_t> b = start_pdu(SIM_FN_REG | SIM_FN_RSP, 20 + 256, xid);
    sim_put_be32(&b[12], status);
    sim_put_be16(&b[16], request_type);
    put_text(b, 20, 223, entity_name);
    return b;
}

std::vector<uint8_t> sim_enc_query_rsp(uint16_t xid, uint32_t status,
                                       const std::vector<sim_target_group> &groups)
{
    // A 36-byte head holds the status at 12 and the group count at 20. Each group adds an 8-byte
    // head (id, entry count) and its entries. For example, one group of two entries needs 36 + 8 +
    // 2 × SIM_TARGET_ENTRY_LEN bytes.
    size_t total = 36;
    for (const auto &g : groups)
        total += 8 + SIM_TARGET_ENTRY_LEN * g.entries.size();
    std::vector<uint8_t> b = start_pdu(SIM_FN_QRY | SIM_FN_RSP, total, xid);
    sim_put_be32(&b[12], status);
    sim_put_be32(&b[20], static_cast<uint32_t>(groups.size()));
    size_t off = 36;
    for (const auto &g : groups) {
        sim_put_be32(&b[off], g.id);
        sim_put_be32(&b[off + 4], static_cast<uint32_t>(g.entries.size()));
        off += 8;
        for (const auto &e : g.entries) {
            // Within an entry: port at +4, portal address at +40, NQN at +56 (up to 255 bytes),
            // I/O queue size at +312.
            sim_put_be16(&b[off + 4], e.port);
            sim_addr_to16(e.portal, &b[off + 40]);
            put_text(b, off + 56, 255, e.nqn);
            sim_put_be32(&b[off + 312], e.io_queue_size);
            off += SIM_TARGET_ENTRY_LEN;
        }
    }
    return b;
}

std::vector<uint8_t> sim_enc_status_rsp(uint16_t function_id, uint16_t xid, uint32_t status)
{
    // Just the header and a status word at 12.
    std::vector<uint8_t> b = start_pdu(function_id, 16, xid);
    sim_put_be32(&b[12], status);
    return b;
}

std::vector<uint8_t> sim_enc_scn(uint16_t xid, uint32_t bitmap, std::string_view source_name,
                                 std::string_view node_name, uint32_t dd_id)
{
    // The host's SCN response copies the source and node names back at the same offsets, 20 and
    // 280, which SCN_RSP declares as `copy`.
    std::vector<uint8_t> b = start_pdu(SIM_FN_SCN, SIM_SCN_LEN, xid);
    sim_put_be32(&b[12], bitmap);
    put_text(b, 20, 255, source_name);
    put_text(b, 280, 255, node_name);
    sim_put_be32(&b[540], dd_id);
    return b;
}

std::vector<uint8_t> sim_enc_esi(uint16_t xid, std::string_view entity_name, const uint8_t addr16[16],
                                 uint16_t port)
{
    // The host's ESI response carries the name, address and port four bytes later (20, 276, 292),
    // after a time word at 16.
    std::vector<uint8_t> b = start_pdu(SIM_FN_ESI, SIM_ESI_LEN, xid);
    put_text(b, 16, 255, entity_name);
    memcpy(&b[272], addr16, 16);
    sim_put_be16(&b[288], port);
    return b;
}

const char *sim_kind_name(sim_kind k)
{
    switch (k) {
    case sim_kind::basic_reg: return "basic_reg";
    case sim_kind::ext_reg: return "ext_reg";
    case sim_kind::failover_reg: return "failover_reg";
    case sim_kind::reg_other: return "reg_other";
    case sim_kind::dereg: return "dereg";
    case sim_kind::scn_reg: return "scn_reg";
    case sim_kind::query_targets: return "query_targets";
    case sim_kind::query_verify: return "query_verify";
    case sim_kind::query_other: return "query_other";
    case sim_kind::scn_rsp: return "scn_rsp";
    case sim_kind::esi_rsp: return "esi_rsp";
    case sim_kind::unknown: break;
    }
    return "unknown";
}

int sim_decode_request(const uint8_t *p, size_t n, sim_request *out)
{
    *out = sim_request();
    if (sim_hdr_decode(p, n, &out->hdr) != 0)
        return -1;
    const sim_hdr &h = out->hdr;
    if (h.version != 2)
        out->problems.push_back("version " + std::to_string(h.version) + ", expected 2");
    if (h.flags != SIM_FLAGS_HOST)
        out->problems.push_back("flags " + hex(h.flags) + ", expected 0x8c00");
    if (h.seq != 0)
        out->problems.push_back("sequence_id " + std::to_string(h.seq) + ", expected 0");
    // pdu_length must count exactly the bytes after the header.
    if (size_t(h.pdu_length) + SIM_HDR_LEN != n)
        out->problems.push_back("pdu_length " + std::to_string(h.pdu_length) + " but " +
                                std::to_string(n - SIM_HDR_LEN) + " payload bytes");
    out->kind = classify(h, p, n);
    // The unknown request type is kept as a field so logs show which value arrived.
    if (out->kind == sim_kind::reg_other || out->kind == sim_kind::query_other) {
        out->fields.push_back({"request_type", sim_ftype::u16, n >= 14 ? sim_be16(p + 12) : 0u, ""});
        out->problems.push_back("unknown request type");
    }
    const layout *l = find_layout(out->kind);
    if (!l)
        return 0;
    out->expected_len = l->total;
    if (n != l->total)
        out->problems.push_back("length " + std::to_string(n) + ", expected " + std::to_string(l->total));
    decode_fields(p, n, *l, out);
    // Bounded by the layout's total, so extra trailing bytes appear only in the length line above.
    check_zero(p, n < l->total ? n : l->total, *l, out->problems);
    // The registration and deregistration repeat the local port thrice.
    if (sim_req_field(*out, "local_port_2")) {
        uint32_t lp = sim_req_num(*out, "local_port");
        if (sim_req_num(*out, "local_port_2") != lp || sim_req_num(*out, "local_port_3") != lp)
            out->problems.push_back("local port fields disagree");
    }
    return 0;
}

// Linear search that returns the first field with the name.
const sim_field *sim_req_field(const sim_request &r, std::string_view name)
{
    for (const auto &f : r.fields)
        if (name == f.name)
            return &f;
    return nullptr;
}

// An absent field gives empty text, which cannot be told from empty text that arrived. Use
// sim_req_field to tell them apart.
std::string sim_req_text(const sim_request &r, std::string_view name)
{
    const sim_field *f = sim_req_field(r, name);
    return f ? f->text : std::string();
}

// An absent field reads as 0, just as a received 0 does.
uint32_t sim_req_num(const sim_request &r, std::string_view name)
{
    const sim_field *f = sim_req_field(r, name);
    return f ? f->num : 0;
}
