// The simulator's encoders checked against byte offsets taken from the
// protocol's layout tables, its decoders against hand-made host PDUs, and
// its configuration reader against the shipped example and bad input.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tools/tool_test_util.h"
#include "tools/kiv-sim/sim_config.h"
#include "tools/kiv-sim/sim_wire.h"

using namespace tooltest;

namespace {

sim_addr addr(const char *text)
{
    // A parse failure is recorded as a test failure, but the address is still returned.
    sim_addr a;
    EXPECT_EQ(sim_addr_parse(text, &a), 0) << text;
    return a;
}

// 16-byte form of 10.1.2.3 written out as the protocol states it.
const uint8_t MAPPED_10_1_2_3[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};

// Checks the 12-byte header on each PDU the simulator encodes: version 2, function id, payload
// length, xid, and zero at offset 10. Bytes 6 and 7 are not checked.
void expect_header(const std::vector<uint8_t> &b, uint16_t fid, uint16_t xid)
{
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(be16(&b[0]), 2);
    EXPECT_EQ(be16(&b[2]), fid);
    EXPECT_EQ(be16(&b[4]), b.size() - 12) << "pdu_length counts the payload only";
    EXPECT_EQ(be16(&b[8]), xid);
    EXPECT_EQ(be16(&b[10]), 0);
}

TEST(SimEncoders, HeartbeatPutsVfidBehindTheBackupRecords)
{
    // Each backup record takes 20 bytes and the vfid comes after them. Its offset is therefore 48
    // plus 20 per backup, and the total is four bytes more: one backup gives 68 and 72.
    struct {
        size_t backups;
        size_t vfid_off;
        size_t total;
    } cases[] = {{0, 48, 52}, {1, 68, 72}, {2, 88, 92}};
    for (const auto &c : cases) {
        std::vector<sim_backup_rec> bk;
        for (size_t i = 0; i < c.backups; ++i)
            bk.push_back({addr("10.9.9.9"), 3205});
        auto b = sim_enc_heartbeat(addr("10.1.2.3"), 4000, 3205, 10000, 7, bk, 0xABCD0102);
        SCOPED_TRACE(c.backups);
        ASSERT_EQ(b.size(), c.total);
        expect_header(b, 0x000E, 0);
        // The address sits at 12 in the 16-byte form. 16-bit fields follow at 28 and 30, 32-bit
        // fields at 32 and 36, and the backup count at 42.
        EXPECT_EQ(memcmp(&b[12], MAPPED_10_1_2_3, 16), 0);
        EXPECT_EQ(be16(&b[28]), 4000);
        EXPECT_EQ(be16(&b[30]), 3205);
        EXPECT_EQ(be32(&b[32]), 10000u);
        EXPECT_EQ(be32(&b[36]), 7u);
        EXPECT_EQ(be16(&b[42]), c.backups);
        EXPECT_EQ(be32(&b[c.vfid_off]), 0xABCD0102u);
    }
}

TEST(SimEncoders, RegistrationResponse)
{
    // Layout: status at 12, request type at 16, entity name from 20.
    auto b = sim_enc_reg_rsp(0x0102, 0, 0x0200, "entity-x");
    expect_header(b, 0x8001, 0x0102);
    EXPECT_EQ(be32(&b[12]), 0u);
    EXPECT_EQ(be16(&b[16]), 0x0200);
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[20]), "entity-x");

    // A name too long for the host is cut to 223 characters, terminated.
    auto l = sim_enc_reg_rsp(1, 9, 0x0100, std::string(300, 'e'));
    EXPECT_EQ(be32(&l[12]), 9u);
    // strnlen is bounded by the buffer, so a missing terminator would show up as a length above
    // 223.
    EXPECT_EQ(strnlen(reinterpret_cast<const char *>(&l[20]), l.size() - 20), 223u);
}

TEST(SimEncoders, QueryResponseWithTwoGroups)
{
    // Group 0 holds an IPv4 entry and an IPv6 entry; group 1 holds one IPv4 entry. The expected
    // size adds up to 1000 bytes.
    std::vector<sim_target_group> groups(2);
    groups[0].id = 1;
    groups[0].entries.push_back({addr("10.1.2.3"), 4420, "nqn.a", 32});
    groups[0].entries.push_back({addr("2001:db8::7"), 4421, "nqn.b", 0});
    groups[1].id = 2;
    groups[1].entries.push_back({addr("192.0.2.7"), 4422, "nqn.c", 16});
    auto b = sim_enc_query_rsp(5, 0, groups);
    // 36 + group (8 + 2 x 316) + group (8 + 316)
    ASSERT_EQ(b.size(), 36u + 8 + 632 + 8 + 316);
    expect_header(b, 0x8002, 5);
    EXPECT_EQ(be32(&b[12]), 0u);
    // The group count is at 20. Group 0's entry count is at 40, inside its 8-byte header that
    // starts at 36.
    EXPECT_EQ(be32(&b[20]), 2u);
    EXPECT_EQ(be32(&b[36 + 4]), 2u);
    // The first entry starts at 44. Its port is at +4, the 16-byte address at +40, the target name
    // at +56 and the queue size at +312.
    const uint8_t *e0 = &b[44];
    EXPECT_EQ(be16(e0 + 4), 4420);
    EXPECT_EQ(memcmp(e0 + 40, MAPPED_10_1_2_3, 16), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(e0 + 56), "nqn.a");
    EXPECT_EQ(be32(e0 + 312), 32u);
    const uint8_t *e1 = e0 + 316;
    // IPv6 is written as its plain 16 bytes, without the mapped prefix.
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(be16(e1 + 4), 4421);
    EXPECT_EQ(memcmp(e1 + 40, v6, 16), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(e1 + 56), "nqn.b");
    // The second group follows the last entry of the first.
    const uint8_t *g1 = &b[36 + 8 + 632];
    // Group 1 starts at 676. Its entry begins 8 bytes in, so byte +8+40+15 is the last octet of
    // 192.0.2.7.
    EXPECT_EQ(be32(g1 + 4), 1u);
    EXPECT_EQ(be16(g1 + 8 + 4), 4422);
    EXPECT_EQ(g1[8 + 40 + 15], 7);
    EXPECT_EQ(be32(g1 + 8 + 312), 16u);
}

TEST(SimEncoders, ScnAndEsiAsTheHostReadsThem)
{
    // The SCN puts its bitmap at 12, the source entity at 20, the node name at 280 and the value
    // the host decodes as dd_id at 540.
    auto s = sim_enc_scn(0x1234, 0x14, "source-entity", "nqn.node", 77);
    ASSERT_EQ(s.size(), 544u);
    expect_header(s, 0x0008, 0x1234);
    EXPECT_EQ(be32(&s[12]), 0x14u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&s[20]), "source-entity");
    EXPECT_STREQ(reinterpret_cast<const char *>(&s[280]), "nqn.node");
    EXPECT_EQ(be32(&s[540]), 77u);

    // The ESI puts the entity at 16, the address at 272 and the port at 288.
    auto e = sim_enc_esi(0x0001, "host-entity", MAPPED_10_1_2_3, 41000);
    ASSERT_EQ(e.size(), 296u);
    expect_header(e, 0x000D, 0x0001);
    EXPECT_STREQ(reinterpret_cast<const char *>(&e[16]), "host-entity");
    EXPECT_EQ(memcmp(&e[272], MAPPED_10_1_2_3, 16), 0);
    EXPECT_EQ(be16(&e[288]), 41000);
}

// Host PDUs written from the layout tables, clean.
std::vector<uint8_t> host_pdu(uint16_t fid, size_t total)
{
    // Zero-filled, so every field left unset is blank. The header holds version 2, the function
    // id, total minus 12, the flags value the decoder accepts, and xid 3.
    std::vector<uint8_t> b(total, 0);
    put16(b, 0, 2);
    put16(b, 2, fid);
    put16(b, 4, static_cast<uint16_t>(total - 12));
    put16(b, 6, 0x8C00);
    put16(b, 8, 3);
    return b;
}

std::vector<uint8_t> basic_reg()
{
    // A clean basic registration. The local port 40000 appears at 278, 282 and 426, the esi
    // interval at 280 and the constant 0xFFFF at 422. The MAC bytes at 664-669 read back as
    // 02:00:00:00:00:01, the port NQN is at 672 and the address text at 928.
    auto b = host_pdu(0x0001, 1440);
    put16(b, 12, 0x0100);
    put_text(b, 16, "nqn.entity");
    put32(b, 272, 1);
    put16(b, 276, 1);
    put16(b, 278, 40000);
    put16(b, 280, 15);
    put16(b, 282, 40000);
    put_text(b, 288, "hostname");
    put_text(b, 352, "os");
    b[416] = 1;
    b[417] = 1;
    put16(b, 422, 0xFFFF);
    put16(b, 426, 40000);
    b[664] = 0x02;
    b[669] = 0x01;
    put_text(b, 672, "nqn.port");
    put_text(b, 928, "10.1.2.3");
    return b;
}

TEST(SimDecoder, CleanHostPdusOfEveryKind)
{
    // Function 0x0001 is split by the request type at 12: 0x0100 basic, 0x0200 extended, 0x0400
    // failover. Function 0x0002 is split by 0x1002 and 0x1001. The two responses are zero-filled
    // payloads of 544 and 296 bytes.
    struct {
        std::vector<uint8_t> pdu;
        sim_kind kind;
    } cases[] = {
        {basic_reg(), sim_kind::basic_reg},
        {[] {
             auto b = host_pdu(0x0004, 1312);
             put16(b, 12, 0x00FF);
             put32(b, 272, 1);
             put16(b, 276, 1);
             b[288] = 1;
             b[289] = 1;
             put16(b, 294, 0xFFFF);
             return b;
         }(),
         sim_kind::dereg},
        {[] {
             auto b = host_pdu(0x0001, 792);
             put16(b, 12, 0x0200);
             put16(b, 546, 1);
             put32(b, 784, 100000);
             return b;
         }(),
         sim_kind::ext_reg},
        {[] {
             auto b = host_pdu(0x0001, 292);
             put16(b, 12, 0x0400);
             put16(b, 14, 1);
             return b;
         }(),
         sim_kind::failover_reg},
        {[] {
             auto b = host_pdu(0x0005, 540);
             put32(b, 12, 0x5C);
             return b;
         }(),
         sim_kind::scn_reg},
        {[] {
             auto b = host_pdu(0x0002, 300);
             put16(b, 12, 0x1002);
             put32(b, 272, 2);
             return b;
         }(),
         sim_kind::query_targets},
        {[] {
             auto b = host_pdu(0x0002, 300);
             put16(b, 12, 0x1001);
             return b;
         }(),
         sim_kind::query_verify},
        {host_pdu(0x8008, 544), sim_kind::scn_rsp},
        {host_pdu(0x800D, 296), sim_kind::esi_rsp},
    };
    for (const auto &c : cases) {
        sim_request r;
        ASSERT_EQ(sim_decode_request(c.pdu.data(), c.pdu.size(), &r), 0);
        SCOPED_TRACE(sim_kind_name(c.kind));
        EXPECT_EQ(r.kind, c.kind);
        // Only the first problem is printed when the list is not empty.
        EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    }
    sim_request r;
    auto b = basic_reg();
    sim_decode_request(b.data(), b.size(), &r);
    // Decoded fields are looked up by name: text through sim_req_text, numbers through
    // sim_req_num.
    EXPECT_EQ(sim_req_text(r, "entity_name"), "nqn.entity");
    EXPECT_EQ(sim_req_text(r, "port_nqn"), "nqn.port");
    EXPECT_EQ(sim_req_text(r, "mac"), "02:00:00:00:00:01");
    EXPECT_EQ(sim_req_text(r, "address_text"), "10.1.2.3");
    EXPECT_EQ(sim_req_num(r, "local_port"), 40000u);
    EXPECT_EQ(sim_req_num(r, "esi_interval"), 15u);
}

TEST(SimDecoder, ReportsLayoutDeviations)
{
    struct {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
        const char *problem;
    } cases[] = {
        {"stray byte", [](std::vector<uint8_t> &b) { b[284] = 1; }, "non-zero bytes 284-284"},
        {"flags", [](std::vector<uint8_t> &b) { put16(b, 6, 0); }, "flags 0x0"},
        {"constant", [](std::vector<uint8_t> &b) { put16(b, 422, 0); }, "offset 422"},
        {"ports disagree", [](std::vector<uint8_t> &b) { put16(b, 426, 1); }, "local port fields disagree"},
        {"no zero fill", [](std::vector<uint8_t> &b) { b[672 + 20] = 'x'; }, "port_nqn: bytes after the text"},
        {"short", [](std::vector<uint8_t> &b) { b.resize(700); }, "length 700, expected 1440"},
    };
    // Each case spoils one thing in a clean basic registration. Decoding still returns 0, and the
    // fault shows as a problem string, matched by substring. Byte 284 lies in the blank gap before
    // the hostname at 288.
    for (const auto &c : cases) {
        auto b = basic_reg();
        c.spoil(b);
        sim_request r;
        ASSERT_EQ(sim_decode_request(b.data(), b.size(), &r), 0);
        bool found = false;
        for (const auto &p : r.problems)
            found = found || p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << c.what;
    }
    // A truncated PDU is read only as far as it goes.
    auto b = basic_reg();
    b.resize(700);
    sim_request r;
    sim_decode_request(b.data(), b.size(), &r);
    EXPECT_EQ(sim_req_text(r, "entity_name"), "nqn.entity");
    // port_nqn runs from 672 to 928, past the 700-byte cut, so the decoder leaves it out.
    EXPECT_EQ(sim_req_field(r, "port_nqn"), nullptr);
    uint8_t tiny[11] = {};
    // Eleven bytes cannot hold the 12-byte header, so decoding returns -1.
    EXPECT_EQ(sim_decode_request(tiny, sizeof(tiny), &r), -1);
}

TEST(SimConfig, ShippedExampleParses)
{
    sim_config cfg;
    std::string err;
    // On failure, load leaves its reason in err.
    ASSERT_EQ(sim_config_load(KIV_SIM_EXAMPLE, &cfg, err), 0) << err;
    ASSERT_EQ(cfg.servers.size(), 2u);
    EXPECT_EQ(cfg.servers[0].vfid, 0x10u);
    EXPECT_TRUE(cfg.servers[1].hb_paused);
    ASSERT_EQ(cfg.targets.size(), 3u);
    EXPECT_EQ(cfg.targets[1].portals.size(), 2u);
    EXPECT_EQ(cfg.targets[2].portals[0].addr.family, AF_INET6);
    // The third target is limited to the server named primary.
    EXPECT_EQ(cfg.targets[2].servers, std::vector<std::string>{"primary"});
}

TEST(SimConfig, RefusesBadInputNamingTheLine)
{
    const std::string srv = "[server a]\naddress = 127.0.0.2\n";
    struct {
        std::string text;
        const char *msg;
    } cases[] = {
        {"[server a]\naddress = 127.0.0.300\n", "line 2"},
        {srv + "colour = red\n", "line 3: unknown server key"},
        {srv + "listener = yes\n", "listener mode needs"},
        {srv + "port = 70000\n", "line 3"},
        {srv + "[server a]\naddress = 127.0.0.3\n", "defined twice"},
        {srv + "[target t]\nnqn = nqn.x\n", "no portal"},
        {srv + "[target t]\nnqn = nqn.x\nportal = 10.0.0.1\n", "line 5: portal"},
        {srv + "[target t]\nnqn = nqn.x\nportal = 10.0.0.1:1\nservers = b\n", "unknown server 'b'"},
        {srv + "backups = zz\n", "unknown backup server"},
        {"hosts = 127.0.0.1\n", "no [server NAME] section"},
        {"[server a b]\n", "section needs a name"},
    };
    for (const auto &c : cases) {
        sim_config cfg;
        std::string err;
        // Each bad text must be refused with -1, and the error must contain the expected words.
        // Port 70000 is beyond 16 bits, and 300 is not an IPv4 octet.
        EXPECT_EQ(sim_config_parse(c.text, &cfg, err), -1) << c.text;
        EXPECT_NE(err.find(c.msg), std::string::npos) << c.text << " gave: " << err;
    }
}

}  // namespace
