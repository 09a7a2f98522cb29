// Decoders of what the server sends: good records, and records that are
// truncated, that claim more than was received, or whose counts point past
// their end. Server PDUs are written here from the offset tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/orla_kivp.h"
#include "tests/protocol/protocol_test_util.h"

namespace
{

// Builds the 16-byte IPv4-mapped IPv6 form, ::ffff:a.b.c.d, that the PDUs carry.
std::vector<uint8_t> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// The status goes at 12, the request type at 16 and the name at 20, followed by one NUL byte.
image reg_rsp(uint32_t status, uint16_t request_type, const std::string &name)
{
    return image(20 + name.size() + 1)
        .header(0x8001, 3)
        .u32(12, status)
        .u16(16, request_type)
        .text(20, name);
}

// A query response with status 0 and the given entries per group. Entry k
// (counted over all groups) has port 4420 + k, portal 192.0.2.k, target
// "nqn.2024-01.example:target-k" and IO queue size 64 * (k + 1).
image query_rsp(const std::vector<uint32_t> &groups, uint32_t status = 0)
{
    // Size is 36 bytes, plus 8 per group for its header, plus 316 per entry. For {3, 3} that is 36
    // + 2 * (8 + 948) = 1948.
    size_t size = 36;
    for (uint32_t n : groups)
        size += 8 + 316 * size_t{n};
    image w(size);
    // The status goes at 12 and the group count at 20.
    w.header(0x8002, 4).u32(12, status).u32(20, static_cast<uint32_t>(groups.size()));
    size_t off = 36;
    // k counts entries across all groups.
    uint8_t k = 0;
    for (uint32_t n : groups) {
        // A group header is a 4-byte filler followed by the entry count.
        w.u32(off, 0xEEEEEEEE).u32(off + 4, n);
        off += 8;
        for (uint32_t i = 0; i < n; ++i, ++k, off += 316) {
            // The 316-byte entry holds the port at +4, filler up to +40, the 16-byte address at
            // +40, the name field from +56 to +312 and the IO queue size at +312.
            w.u32(off, 0xDDDDDDDD)
                .u16(off + 4, static_cast<uint16_t>(4420 + k))
                .bytes(off + 6, std::vector<uint8_t>(34, 0xCC))
                .bytes(off + 40, mapped(192, 0, 2, k))
                .text(off + 56, "nqn.2024-01.example:target-" + std::to_string(k))
                .u32(off + 312, 64u * (k + 1u));
        }
    }
    return w;
}

image scn_pdu(uint32_t bitmap, const std::string &node)
{
    // The bitmap goes at 12, the node name at 280 and the dd id at 540, in a 544-byte PDU.
    return image(544).header(0x0008, 0x1234).u32(12, bitmap).text(280, node).u32(540, 77);
}

image esi_pdu()
{
    // The entity name goes at 16, the portal address at 272 and the two port bytes at 288, in a
    // 290-byte PDU.
    return image(290)
        .header(0x000D, 0x0042)
        .text(16, "nqn.2014-08.org.example:entity-host-1")
        .bytes(272, mapped(10, 9, 8, 7))
        .bytes(288, {0x11, 0x44});
}

// Heartbeat with `backups` records of 20 bytes; the vendor attribute and
// the VFID follow them.
image heartbeat(uint16_t backups, uint32_t vfid)
{
    // Size is 52 + 20 * backups. With two backups the records fill 44-84, the vendor attribute
    // 84-88 and the VFID 88-92.
    image w(52 + 20 * size_t{backups});
    w.u16(0, 2).u16(2, 0x000E);  // pdu_length left 0: datagrams are bounded by their size
    // The server address goes at 12, the UDP port at 28, the TCP port at 30, the interval at 32
    // and the counter at 36.
    w.bytes(12, mapped(10, 0, 0, 1)).u16(28, 3206).u16(30, 3205).u32(32, 10000).u32(36, 5);
    w.u16(40, 0xAAAA).u16(42, backups);
    for (size_t i = 0; i < backups; ++i)
        w.bytes(44 + 20 * i, std::vector<uint8_t>(20, 0xBB));
    return w.bytes(44 + 20 * size_t{backups}, {0xF1, 0xF2, 0xF3, 0xF4})
        .u32(48 + 20 * size_t{backups}, vfid);
}

TEST(kivp_decode, registration_response)
{
    kivp_reg_rsp_info r{};
    image good = reg_rsp(0, 0x0100, "nqn.2014-08.org.example:assigned");
    ASSERT_EQ(kivp_decode_reg_rsp(good.b.data(), good.b.size(), &r), 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.request_type, 0x0100);
    EXPECT_STREQ(r.entity_name, "nqn.2014-08.org.example:assigned");

    // Without a name, with a name cut by the end of the PDU, and with bytes
    // behind the PDU that are not part of it.
    image bare = image(18).header(0x8001, 3).u32(12, 7).u16(16, 0x0200);
    ASSERT_EQ(kivp_decode_reg_rsp(bare.b.data(), bare.b.size(), &r), 0);
    EXPECT_EQ(r.status, 7u);
    EXPECT_EQ(r.request_type, 0x0200);
    EXPECT_STREQ(r.entity_name, "");

    // "abcde" fills 20 to 24, so the PDU ends without a NUL. Bytes added after it lie outside
    // pdu_length and are not taken into the name.
    image cut = image(25).header(0x8001, 3).text(20, "abcde");
    std::vector<uint8_t> trailing = cut.b;
    trailing.insert(trailing.end(), {'X', 'Y', 'Z', 0});
    ASSERT_EQ(kivp_decode_reg_rsp(trailing.data(), trailing.size(), &r), 0);
    EXPECT_STREQ(r.entity_name, "abcde");

    // A 300-character name is cut to 223 characters in entity_name.
    image unterminated = image(20 + 300).header(0x8001, 3).text(20, std::string(300, 'n'));
    ASSERT_EQ(kivp_decode_reg_rsp(unterminated.b.data(), unterminated.b.size(), &r), 0);
    EXPECT_EQ(std::string(r.entity_name), std::string(223, 'n'));
}

TEST(kivp_decode, query_response_walks_groups_in_order)
{
    // kivp_target_next yields the six entries across both groups in order, returning 1 for each
    // and 0 when done.
    image rsp = query_rsp({3, 3});
    kivp_query_rsp_info q{};
    ASSERT_EQ(kivp_decode_query_rsp(rsp.b.data(), rsp.b.size(), &q), 0);
    EXPECT_EQ(q.status, 0u);
    EXPECT_EQ(q.group_count, 2u);
    EXPECT_EQ(q.entry_count, 6u);
    kivp_target_info t{};
    for (uint8_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(kivp_target_next(&q.targets, &t), 1);
        EXPECT_EQ(t.portal_port, 4420 + k);
        EXPECT_EQ(std::vector<uint8_t>(t.portal_addr, t.portal_addr + 16), mapped(192, 0, 2, k));
        EXPECT_EQ(std::string(t.target_name), "nqn.2024-01.example:target-" + std::to_string(k));
        EXPECT_EQ(t.io_queue_size, 64u * (k + 1u));
    }
    EXPECT_EQ(kivp_target_next(&q.targets, &t), 0);

    // Empty groups are skipped; a 256-byte name without NUL stays whole.
    image mixed = query_rsp({0, 1, 0});
    // The name sits at 36 + 8 for the empty first group's header + 8 for the second group's header
    // + 56. Its 256 characters fill the field with no NUL.
    mixed.text(36 + 8 + 8 + 56, std::string(256, 'q'));
    ASSERT_EQ(kivp_decode_query_rsp(mixed.b.data(), mixed.b.size(), &q), 0);
    EXPECT_EQ(q.entry_count, 1u);
    ASSERT_EQ(kivp_target_next(&q.targets, &t), 1);
    EXPECT_EQ(std::string(t.target_name), std::string(256, 'q'));
    EXPECT_EQ(kivp_target_next(&q.targets, &t), 0);
}

TEST(kivp_decode, query_response_without_targets)
{
    kivp_query_rsp_info q{};
    kivp_target_info t{};
    // The 24 bytes are the fixed part with a group count of 0.
    image none = image(24).header(0x8002, 4);
    ASSERT_EQ(kivp_decode_query_rsp(none.b.data(), none.b.size(), &q), 0);
    EXPECT_EQ(q.group_count, 0u);
    EXPECT_EQ(kivp_target_next(&q.targets, &t), 0);

    // A failed query's counts are reported but never followed.
    image failed = image(24).header(0x8002, 4).u32(12, 3).u32(20, 0xFFFFFFFF);
    ASSERT_EQ(kivp_decode_query_rsp(failed.b.data(), failed.b.size(), &q), 0);
    EXPECT_EQ(q.status, 3u);
    EXPECT_EQ(q.group_count, 0xFFFFFFFFu);
    EXPECT_EQ(kivp_target_next(&q.targets, &t), 0);
}

TEST(kivp_decode, query_response_counts_past_the_end_are_refused)
{
    // Each case alters a good image. The decoder must return -1 and leave the output untouched,
    // which the 0xAB status sentinel shows.
    struct {
        const char *what;
        image rsp;
    } cases[] = {
        {"one group more than present", query_rsp({3, 3}).u32(20, 3)},
        {"one entry more than present", query_rsp({3, 3}).u32(36 + 8 + 3 * 316 + 4, 4)},
        {"group count at its maximum", query_rsp({1}).u32(20, 0xFFFFFFFF)},
        {"entry count that overflows a size", query_rsp({1}).u32(40, 0x80000000)},
        {"groups announced, none present", image(24).header(0x8002, 4).u32(20, 1)},
        {"entry cut short",
         [] {
             // The last byte is dropped and pdu_length at offset 4 (bytes after the 12-byte
             // header) is rewritten, so the PDU is whole by its length but its last entry is
             // short.
             image r = query_rsp({2});
             r.b.resize(r.b.size() - 1);
             return r.u16(4, static_cast<uint16_t>(r.b.size() - 12));
         }()},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        kivp_query_rsp_info q{};
        q.status = 0xAB;
        EXPECT_EQ(kivp_decode_query_rsp(c.rsp.b.data(), c.rsp.b.size(), &q), -1);
        EXPECT_EQ(q.status, 0xABu);  // nothing handed out
    }
}

TEST(kivp_decode, scn_and_esi)
{
    image scn = scn_pdu(0x14, "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01");
    kivp_scn_info s{};
    ASSERT_EQ(kivp_decode_scn(scn.b.data(), scn.b.size(), &s), 0);
    EXPECT_EQ(s.transaction_id, 0x1234);
    EXPECT_EQ(s.bitmap, 0x14u);
    EXPECT_STREQ(s.node_name, "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01");
    EXPECT_EQ(s.dd_id, 77u);

    // A 256-character node name is kept whole.
    image long_node = scn_pdu(0x08, std::string(256, 'z'));
    ASSERT_EQ(kivp_decode_scn(long_node.b.data(), long_node.b.size(), &s), 0);
    EXPECT_EQ(std::string(s.node_name), std::string(256, 'z'));

    image esi = esi_pdu();
    kivp_esi_info e{};
    ASSERT_EQ(kivp_decode_esi(esi.b.data(), esi.b.size(), &e), 0);
    EXPECT_EQ(e.transaction_id, 0x0042);
    EXPECT_STREQ(e.entity_name, "nqn.2014-08.org.example:entity-host-1");
    EXPECT_EQ(std::vector<uint8_t>(e.portal_addr, e.portal_addr + 16), mapped(10, 9, 8, 7));
    EXPECT_EQ(e.portal_port[0], 0x11);
    EXPECT_EQ(e.portal_port[1], 0x44);
}

TEST(kivp_decode, heartbeat)
{
    kivp_heartbeat_info h{};
    image two = heartbeat(2, 0x00ABCDEF);
    ASSERT_EQ(kivp_decode_heartbeat(two.b.data(), two.b.size(), &h), 0);
    EXPECT_EQ(std::vector<uint8_t>(h.server_ip, h.server_ip + 16), mapped(10, 0, 0, 1));
    EXPECT_EQ(h.udp_port, 3206);
    EXPECT_EQ(h.tcp_port, 3205);
    EXPECT_EQ(h.interval_ms, 10000u);
    EXPECT_EQ(h.counter, 5u);
    EXPECT_EQ(h.backup_count, 2);
    // Fields are big-endian: 0xEF is the last of the four VFID bytes at 88.
    EXPECT_EQ(h.vfid, 0x00ABCDEFu);  // read at offset 88
    EXPECT_EQ(two.b[88 + 3], 0xEF);
    // vendor_attr is the 4 attribute bytes followed by the 4 VFID bytes.
    EXPECT_EQ(std::vector<uint8_t>(h.vendor_attr, h.vendor_attr + 8),
              (std::vector<uint8_t>{0xF1, 0xF2, 0xF3, 0xF4, 0x00, 0xAB, 0xCD, 0xEF}));

    image none = heartbeat(0, 0);
    ASSERT_EQ(kivp_decode_heartbeat(none.b.data(), none.b.size(), &h), 0);
    EXPECT_EQ(h.vfid, 0u);

    // Three records need 52 + 60 = 112 bytes, but only 92 are present.
    image past = heartbeat(2, 1).u16(42, 3);  // announces a third record
    EXPECT_EQ(kivp_decode_heartbeat(past.b.data(), past.b.size(), &h), -1);
    image huge = heartbeat(0, 1).u16(42, 0xFFFF);
    EXPECT_EQ(kivp_decode_heartbeat(huge.b.data(), huge.b.size(), &h), -1);
    // Function ID 0x0001 is not a heartbeat.
    image other = heartbeat(0, 1).u16(2, 0x0001);
    EXPECT_EQ(kivp_decode_heartbeat(other.b.data(), other.b.size(), &h), -1);
    // 43 bytes stops short of the first backup record at 44, and 51 bytes ends inside the VFID,
    // which needs 52.
    EXPECT_EQ(kivp_decode_heartbeat(none.b.data(), 43, &h), -1);
    EXPECT_EQ(kivp_decode_heartbeat(none.b.data(), 51, &h), -1);  // VFID cut
}

// The same refusals for every TCP record, in the order the checks run.
TEST(kivp_decode, refusals_common_to_every_record)
{
    // The lambdas capture these outputs by reference, so each decoder writes into one shared
    // object per kind.
    kivp_reg_rsp_info r{};
    kivp_query_rsp_info q{};
    kivp_scn_info s{};
    kivp_esi_info e{};
    uint32_t status = 0;
    struct kind {
        const char *what;
        image good;
        // fixed is the smallest PDU the record accepts.
        size_t fixed;  // bytes the record needs
        std::function<int(const uint8_t *, size_t)> decode;
    } kinds[] = {
        {"registration response", reg_rsp(0, 0x0100, "x"), 18,
         [&](const uint8_t *p, size_t n) { return kivp_decode_reg_rsp(p, n, &r); }},
        {"query response", query_rsp({1}), 24,
         [&](const uint8_t *p, size_t n) { return kivp_decode_query_rsp(p, n, &q); }},
        {"SCN", scn_pdu(0x08, "node"), 544,
         [&](const uint8_t *p, size_t n) { return kivp_decode_scn(p, n, &s); }},
        {"ESI", esi_pdu(), 290,
         [&](const uint8_t *p, size_t n) { return kivp_decode_esi(p, n, &e); }},
        {"SCN registration response", image(16).header(0x8005, 1), 16,
         [&](const uint8_t *p, size_t n) { return kivp_decode_status(p, n, 0x8005, &status); }},
    };
    for (auto &k : kinds) {
        SCOPED_TRACE(k.what);
        const std::vector<uint8_t> &good = k.good.b;
        EXPECT_EQ(k.decode(good.data(), good.size()), 0);
        // The checks run in this order: null input, a header shorter than 12 bytes, pdu_length
        // beyond the bytes received, the wrong function ID, and a record shorter than fixed.
        EXPECT_EQ(k.decode(nullptr, 0), -1);
        EXPECT_EQ(k.decode(good.data(), 11), -1);               // no whole header
        EXPECT_EQ(k.decode(good.data(), good.size() - 1), -1);  // pdu_length beyond what came

        image other = k.good;
        // 0x8004 is the wrong function ID for every kind listed.
        other.u16(2, 0x8004);
        EXPECT_EQ(k.decode(other.b.data(), other.b.size()), -1);

        // A PDU that is whole by its own length but too short for the
        // record, with bytes behind it that must not be used.
        image shorter = k.good;
        // pdu_length becomes fixed - 13, so the PDU totals fixed - 1 bytes. For the SCN that is
        // 531, and the buffer still holds bytes past the length.
        shorter.u16(4, static_cast<uint16_t>(k.fixed - 1 - 12));
        EXPECT_EQ(k.decode(shorter.b.data(), shorter.b.size()), -1);
    }
    kivp_header_info h{};
    EXPECT_EQ(kivp_decode_header(esi_pdu().b.data(), 11, &h), -1);
    // A 12-byte header is enough on its own; the 290-byte ESI gives pdu_length 290 - 12 = 278.
    ASSERT_EQ(kivp_decode_header(esi_pdu().b.data(), 12, &h), 0);
    EXPECT_EQ(h.function_id, 0x000D);
    EXPECT_EQ(h.pdu_length, 278);
    EXPECT_EQ(h.transaction_id, 0x0042);
}

}  // namespace
