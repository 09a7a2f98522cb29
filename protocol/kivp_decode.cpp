// Decoders of what the server sends, and the responses built from a
// received SCN or ESI. Every read is bounded by the bytes received.
#include <array>
#include <cstring>

#include "core/orla_common.h"
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"

namespace
{
constexpr char kiv_unit[] = "orla_kivp";

// Logs at debug level only. Each caller still returns -1 itself, so a refusal has no other effect.
void refuse(const char *what, const char *why, size_t len)
{
    KIV_LOG(KIV_LOG_DEBUG, "Refused %s of %zu bytes: %s\n", what, len, why);
}

// The checks every TCP PDU goes through, in order: room for a header, the
// declared length within the bytes received, the kind, the record's fixed
// part within the PDU. The PDU's size (12 + pdu_length), or 0 if refused.
size_t check_pdu(const uint8_t *pdu, size_t len, uint16_t function_id, size_t fixed,
                 const char *what)
{
    if (!pdu || len < KIVP_HEADER_LEN) {
        refuse(what, "shorter than a header", len);
        return 0;
    }
    // pdu_length counts only the payload, so the size adds the 12 header bytes. For example, an
    // SCN with pdu_length 532 is 544 bytes and needs len of at least 544. Bytes past this size are
    // not looked at, so a buffer that also holds the next PDU is accepted.
    size_t size = KIVP_HEADER_LEN + load_be16(pdu + offsetof(kivp_header, pdu_length));
    if (size > len) {
        refuse(what, "pdu_length beyond the bytes received", len);
        return 0;
    }
    if (load_be16(pdu + offsetof(kivp_header, function_id)) != function_id) {
        refuse(what, "another function id", len);
        return 0;
    }
    // The fixed part is checked against the declared size, not against len, so a record cannot
    // take bytes that belong to a following PDU.
    if (size < fixed) {
        refuse(what, "too short for its record", len);
        return 0;
    }
    return size;
}

// NUL-terminated copy of a text field of `width` bytes (which need not
// hold a NUL) into `out` of at least width + 1 bytes.
void get_text(char *out, const uint8_t *field, size_t width)
{
    // strnlen stops at width, so a field with no NUL yields exactly width bytes. Callers pass a
    // width no larger than the room in out less one.
    size_t n = strnlen(reinterpret_cast<const char *>(field), width);
    memcpy(out, field, n);
    out[n] = '\0';
}

// Swaps the two bytes of a 16-bit value, so 0x1234 becomes 0x3412.
uint16_t exchanged(uint16_t v)
{
    return static_cast<uint16_t>(__builtin_bswap16(v));
}
}  // namespace

int kivp_decode_header(const uint8_t *pdu, size_t len, kivp_header_info *out)
{
    // Only the length of the buffer is checked. The declared pdu_length is not compared with len,
    // so a caller can learn a PDU's size from its first 12 bytes before the rest has arrived.
    if (!pdu || len < KIVP_HEADER_LEN)
        return -1;
    out->version = load_be16(pdu + offsetof(kivp_header, version));
    out->function_id = load_be16(pdu + offsetof(kivp_header, function_id));
    out->pdu_length = load_be16(pdu + offsetof(kivp_header, pdu_length));
    out->flags = load_be16(pdu + offsetof(kivp_header, flags));
    out->transaction_id = load_be16(pdu + offsetof(kivp_header, transaction_id));
    out->sequence_id = load_be16(pdu + offsetof(kivp_header, sequence_id));
    return 0;
}

int kivp_decode_status(const uint8_t *pdu, size_t len, uint16_t function_id, uint32_t *status)
{
    // The fixed part is 16 bytes: the header and the 4-byte status. The expected id is a parameter
    // because several response kinds share this shape.
    if (!check_pdu(pdu, len, function_id, KIVP_HEADER_LEN + 4, "status response"))
        return -1;
    *status = load_be32(pdu + KIVP_HEADER_LEN);
    return 0;
}

int kivp_decode_reg_rsp(const uint8_t *pdu, size_t len, kivp_reg_rsp_info *out)
{
    // The fixed part ends at offset 18, so only status and request_type must be present. The two
    // bytes at 18 and the name are not required.
    size_t size = check_pdu(pdu, len, KIVP_DEV_ATTR_REG_RSP, offsetof(kivp_reg_rsp, unread18),
                            "registration response");
    if (!size)
        return -1;
    *out = {};
    out->status = load_be32(pdu + offsetof(kivp_reg_rsp, status));
    out->request_type = load_be16(pdu + offsetof(kivp_reg_rsp, request_type));
    // The assigned entity name is optional and may end with the PDU.
    constexpr size_t name_off = offsetof(kivp_reg_rsp, entity_name);
    // For example, a size of 30 gives room 10, so at most 10 name bytes are read. With a size of
    // 244 or more, the copy is capped at 223 bytes to leave room for the terminator. A size of 20
    // or less leaves the name empty from the zeroing above.
    if (size > name_off) {
        size_t room = size - name_off;
        get_text(out->entity_name, pdu + name_off,
                 room < sizeof out->entity_name - 1 ? room : sizeof out->entity_name - 1);
    }
    return 0;
}

int kivp_target_next(kivp_target_iter *it, kivp_target_info *out)
{
    // This is a loop rather than an if, so groups whose entry count is 0 are skipped until one
    // with entries turns up or the groups run out.
    while (it->entries_left == 0) {
        // The walk also stops when a group header would pass end, so the iterator never reads
        // beyond the bytes it was given.
        if (it->groups_left == 0 || it->end - it->off < sizeof(kivp_target_group))
            return 0;
        it->entries_left = load_be32(it->pdu + it->off + offsetof(kivp_target_group, entry_count));
        it->off += sizeof(kivp_target_group);
        --it->groups_left;
    }
    // The entry gets the same bound. Returning 0 here ends the walk even though entries_left is
    // still nonzero.
    if (it->end - it->off < sizeof(kivp_target_entry))
        return 0;
    const uint8_t *e = it->pdu + it->off;
    *out = {};
    out->portal_port = load_be16(e + offsetof(kivp_target_entry, portal_port));
    memcpy(out->portal_addr, e + offsetof(kivp_target_entry, portal_addr), sizeof out->portal_addr);
    // target_name holds 257 bytes, so the 256-byte field always fits with its terminator.
    get_text(out->target_name, e + offsetof(kivp_target_entry, target_name), 256);
    out->io_queue_size = load_be32(e + offsetof(kivp_target_entry, io_queue_size));
    it->off += sizeof(kivp_target_entry);
    --it->entries_left;
    return 1;
}

int kivp_decode_query_rsp(const uint8_t *pdu, size_t len, kivp_query_rsp_info *out)
{
    size_t size = check_pdu(pdu, len, KIVP_DEV_ATTR_QRY_RSP, offsetof(kivp_query_rsp, unread24),
                            "query response");
    if (!size)
        return -1;
    // Built locally and copied out only at the end, so a refused response leaves *out untouched.
    kivp_query_rsp_info info{};
    info.status = load_be32(pdu + offsetof(kivp_query_rsp, status));
    info.group_count = load_be32(pdu + offsetof(kivp_query_rsp, group_count));
    // With a nonzero status or no groups, the iterator stays all zero. kivp_target_next then
    // returns 0 at once, and entry_count stays 0.
    if (info.status == 0 && info.group_count > 0) {
        // Walk the counts once before anything is handed out, so a response
        // whose counts point past its end yields no target at all. Each
        // group takes at least 8 bytes, which bounds the walk.
        size_t off = sizeof(kivp_query_rsp);
        uint64_t entries = 0;
        for (uint32_t g = 0; g < info.group_count; ++g) {
            // off > size guards the unsigned subtraction. The fixed part only needs 24 bytes, so a
            // PDU smaller than 36 bytes that announces groups is refused here at the first group.
            if (off > size || size - off < sizeof(kivp_target_group)) {
                refuse("query response", "group count beyond its end", len);
                return -1;
            }
            uint32_t n = load_be32(pdu + off + offsetof(kivp_target_group, entry_count));
            off += sizeof(kivp_target_group);
            // Dividing instead of multiplying keeps a huge count from overflowing. For example,
            // with size 360 and one group at 36, 316 bytes remain after its header: room for
            // exactly one entry, so a count of 2 is refused.
            if (n > (size - off) / sizeof(kivp_target_entry)) {
                refuse("query response", "entry count beyond its end", len);
                return -1;
            }
            off += size_t{n} * sizeof(kivp_target_entry);
            entries += n;
        }
        // pdu_length is 16 bits, so a PDU has at most 65547 bytes and room for at most 207 entries
        // of 316 bytes. The sum therefore always fits in 32 bits.
        info.entry_count = static_cast<uint32_t>(entries);
        // The iterator starts at the first group with no entries pending, so its first call loads
        // that group's count. Its end is the PDU's size, not len.
        info.targets = {pdu, size, sizeof(kivp_query_rsp), info.group_count, 0};
    }
    *out = info;
    return 0;
}

int kivp_decode_scn(const uint8_t *pdu, size_t len, kivp_scn_info *out)
{
    if (!check_pdu(pdu, len, KIVP_SCN, sizeof(kivp_scn), "SCN"))
        return -1;
    *out = {};
    // Converted to host order here. The response builders instead write the received bytes back
    // reversed.
    out->transaction_id = load_be16(pdu + offsetof(kivp_header, transaction_id));
    out->bitmap = load_be32(pdu + offsetof(kivp_scn, bitmap));
    get_text(out->node_name, pdu + offsetof(kivp_scn, node_name), 256);
    out->dd_id = load_be32(pdu + offsetof(kivp_scn, dd_id));
    return 0;
}

int kivp_decode_esi(const uint8_t *pdu, size_t len, kivp_esi_info *out)
{
    if (!check_pdu(pdu, len, KIVP_ESI, sizeof(kivp_esi), "ESI"))
        return -1;
    *out = {};
    out->transaction_id = load_be16(pdu + offsetof(kivp_header, transaction_id));
    get_text(out->entity_name, pdu + offsetof(kivp_esi, entity_name), 256);
    memcpy(out->portal_addr, pdu + offsetof(kivp_esi, portal_addr), sizeof out->portal_addr);
    // The port is kept as its raw two bytes, not converted.
    memcpy(out->portal_port, pdu + offsetof(kivp_esi, portal_port), sizeof out->portal_port);
    return 0;
}

int kivp_decode_heartbeat(const uint8_t *dgram, size_t len, kivp_heartbeat_info *out)
{
    // The fixed part is 44 bytes. The header's pdu_length is never read; the datagram's size is
    // the only bound.
    if (!dgram || len < sizeof(kivp_heartbeat)) {
        refuse("heartbeat", "shorter than its fixed part", len);
        return -1;
    }
    if (load_be16(dgram + offsetof(kivp_header, function_id)) != KIVP_HEARTBEAT) {
        refuse("heartbeat", "another function id", len);
        return -1;
    }
    uint16_t backups = load_be16(dgram + offsetof(kivp_heartbeat, backup_count));
    // For example, 2 backups give a tail offset of 44 + 40 = 84, so the datagram must hold 92
    // bytes, counting the 8 tail bytes. Widening to size_t before multiplying keeps the product in
    // size_t arithmetic.
    size_t tail = sizeof(kivp_heartbeat) + size_t{backups} * KIVP_BACKUP_RECORD_LEN;
    if (tail + KIVP_HB_TAIL_LEN > len) {
        refuse("heartbeat", "backup count beyond its end", len);
        return -1;
    }
    *out = {};
    memcpy(out->server_ip, dgram + offsetof(kivp_heartbeat, server_ip), sizeof out->server_ip);
    out->udp_port = load_be16(dgram + offsetof(kivp_heartbeat, udp_port));
    out->tcp_port = load_be16(dgram + offsetof(kivp_heartbeat, tcp_port));
    out->interval_ms = load_be32(dgram + offsetof(kivp_heartbeat, interval_ms));
    out->counter = load_be32(dgram + offsetof(kivp_heartbeat, counter));
    out->backup_count = backups;
    // The 8 bytes at tail are kept whole, VFID included. The VFID is also decoded from the last 4
    // of them.
    memcpy(out->vendor_attr, dgram + tail, sizeof out->vendor_attr);
    out->vfid = load_be32(dgram + tail + 4);
    return 0;
}

int kiv_build_SCN_resp(uint8_t *out, const uint8_t *scn_pdu, size_t scn_len, time_t now)
{
    // Checked before the memset, so a refused SCN leaves out as it was.
    if (!check_pdu(scn_pdu, scn_len, KIVP_SCN, sizeof(kivp_scn), "SCN"))
        return -1;
    // The whole 544-byte response is zeroed, so every unfilled field goes out as zero, and out
    // must hold that many bytes. The id: received bytes 0x12 0x34 load as 0x1234, are exchanged to
    // 0x3412 and are stored big-endian as 0x34 0x12. The pdu_length of 532 is written in host
    // order.
    memset(out, 0, sizeof(kivp_scn_rsp));
    // The server matches the answer by the id's two bytes in exchanged
    // order, whatever the host's byte order.
    kiv_create_header(KIVP_SCN_RSP, out, sizeof(kivp_scn_rsp) - KIVP_HEADER_LEN, 0,
                      exchanged(load_be16(scn_pdu + offsetof(kivp_header, transaction_id))));
    // time_t is cut to its low 32 bits to fit the field.
    store_be32(out + offsetof(kivp_scn_rsp, time), static_cast<uint32_t>(now));
    // Each copied range sits at the same offset in the SCN and in its response (20 and 280), so
    // 256 bytes each go over as received. check_pdu has already shown that the SCN holds both
    // ranges.
    memcpy(out + offsetof(kivp_scn_rsp, scn_20), scn_pdu + offsetof(kivp_scn, copied20), 256);
    memcpy(out + offsetof(kivp_scn_rsp, scn_280), scn_pdu + offsetof(kivp_scn, node_name), 256);
    return 0;
}

int kiv_build_ESI_resp(uint8_t *out, const uint8_t *esi_pdu, size_t esi_len, time_t now)
{
    if (!check_pdu(esi_pdu, esi_len, KIVP_ESI, sizeof(kivp_esi), "ESI"))
        return -1;
    memset(out, 0, sizeof(kivp_esi_rsp));
    // pdu_length is 296 - 12 = 284, in host order until kiv_send_PDU converts it.
    kiv_create_header(KIVP_ESI_RSP, out, sizeof(kivp_esi_rsp) - KIVP_HEADER_LEN, 0,
                      exchanged(load_be16(esi_pdu + offsetof(kivp_header, transaction_id))));
    store_be32(out + offsetof(kivp_esi_rsp, time), static_cast<uint32_t>(now));
    memcpy(out + offsetof(kivp_esi_rsp, entity_name), esi_pdu + offsetof(kivp_esi, entity_name),
           256);
    memcpy(out + offsetof(kivp_esi_rsp, portal_addr), esi_pdu + offsetof(kivp_esi, portal_addr),
           16);
    memcpy(out + offsetof(kivp_esi_rsp, portal_port), esi_pdu + offsetof(kivp_esi, portal_port), 2);
    return 0;
}

int kiv_send_SCN_resp(const uint8_t *scn_pdu, size_t scn_len, int sock)
{
    // The response lives on the stack and is built fresh for each call, because kiv_send_PDU
    // converts its pdu_length in place.
    std::array<uint8_t, sizeof(kivp_scn_rsp)> rsp{};
    if (kiv_build_SCN_resp(rsp.data(), scn_pdu, scn_len, time(nullptr)) != 0)
        return -1;
    // Returns the byte count sent (544 on success) or -1.
    return kiv_send_PDU(rsp.data(), sock);
}

int kiv_send_ESI_resp(const uint8_t *esi_pdu, size_t esi_len, int sock)
{
    std::array<uint8_t, sizeof(kivp_esi_rsp)> rsp{};
    if (kiv_build_ESI_resp(rsp.data(), esi_pdu, esi_len, time(nullptr)) != 0)
        return -1;
    return kiv_send_PDU(rsp.data(), sock);
}
