// SCNs and ESIs: relevance, answers (byte for byte) and what follows.
#include "tests/packet/pkt_core_fixture.h"

#include <ctime>

namespace pkttest {
namespace {

using T = std::vector<uint32_t>;

const std::string LO_NQN = "nqn.2019-04.com.ovix:nvme:host:00:00:00:00:00:00";

// Builds a 544-byte SCN. server_pdu takes the length after the 12-byte header, so it is given 544
// - 12 = 532. The bitmap goes at 12, a text field at 20, the node name at 280 and a value at 540.
// Answers must return bytes 20..276 and 280..536 unchanged.
std::vector<uint8_t> scn(uint32_t bitmap, const std::string &node, uint16_t xid = 0x1234)
{
    auto b = server_pdu(0x0008, 544 - 12, xid);
    put32(b, 12, bitmap);
    put_text(b, 20, "server-side words");
    put_text(b, 280, node);
    put32(b, 540, 77);
    return b;
}

// Builds a 290-byte ESI (278 after the header) with an entity text at 16 and some non-zero bytes
// in 282..289. These bytes let the answer's copy of 272..290 be checked against something other
// than zeros.
std::vector<uint8_t> esi(uint16_t xid)
{
    auto b = server_pdu(0x000D, 290 - 12, xid);
    put_text(b, 16, "entity-of-the-host");
    b[272 + 10] = 0xFF;
    b[272 + 11] = 0xFF;
    b[272 + 12] = 10;
    b[272 + 15] = 9;
    b[288] = 0x11;
    b[289] = 0x22;
    return b;
}

// Reads four bytes as a big-endian value, so bytes 00 00 01 02 give 258.
uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) | b[off + 3];
}

// Passes only if the answer's time field at 16 lies within two seconds before now. Because the
// subtraction is unsigned, a stamp in the future wraps to a huge difference and fails.
void expect_recent(const std::vector<uint8_t> &rsp)
{
    auto now = static_cast<uint32_t>(time(nullptr));
    uint32_t stamped = get32(rsp, 16);
    EXPECT_LE(now - stamped, 2u) << "the time field is not now";
}

TEST_F(PktCore, AnEsiIsAnsweredOnItsConnectionWithItsIdBytesExchanged)
{
    peer p = connect_iface();
    auto in = esi(0x1234);
    deliver(p, in);
    auto out = sent_pdus(p);
    ASSERT_EQ(out.size(), 1u);
    const auto &r = out[0];
    // 296 is the 12-byte header plus the 284 that the length field at 4 must hold.
    ASSERT_EQ(r.size(), 296u);
    EXPECT_EQ(get16(r, 0), 2);
    EXPECT_EQ(get16(r, 2), 0x800D);
    EXPECT_EQ(get16(r, 4), 284);
    EXPECT_EQ(get16(r, 6), 0x8C00);
    // The request's xid 0x1234 reads back as 0x3412, so its two bytes come back swapped.
    EXPECT_EQ(get16(r, 8), 0x3412);
    EXPECT_EQ(get32(r, 12), 0u);
    expect_recent(r);
    // The answer places the echoed ESI fields 4 bytes later: request bytes 16..272 land at
    // 20..276, and 272..290 land at 276..294.
    EXPECT_TRUE(std::equal(r.begin() + 20, r.begin() + 276, in.begin() + 16));
    EXPECT_TRUE(std::equal(r.begin() + 276, r.begin() + 294, in.begin() + 272));
    EXPECT_EQ(get16(r, 294), 0);
    EXPECT_TRUE(reports().empty());
}

// Each case sets registration, a pending query and whether the node name is this port's. It then
// lists the reports expected and how many PDUs the host writes back.
struct scn_case {
    const char *what;
    uint32_t bitmap;
    bool registered;
    bool query_pending;
    bool for_this_port;
    T want;             // reports
    size_t host_pdus;   // PDUs the host sends: answer and own query
};

TEST_F(PktCore, ScnRelevanceAndAction)
{
    const std::vector<scn_case> cases = {
        {"another port's NQN", 0x08, true, false, false, {}, 0},
        {"object added", 0x08, true, false, true, {ORLA_SCN_RECEIVED}, 1},
        {"object updated", 0x04, true, false, true, {ORLA_SCN_RECEIVED}, 1},
        {"removed and added: a removal", 0x14, true, false, true, {ORLA_TARGET_ADD_START}, 2},
        {"removal with a query outstanding", 0x10, true, true, true, {ORLA_TARGET_ADD_START}, 1},
        {"addition with a query outstanding", 0x08, true, true, true, {}, 1},
        {"addition before registration", 0x08, false, false, true, {}, 1},
        {"removal before registration", 0x10, false, false, true, {ORLA_TARGET_ADD_START}, 1},
        {"no object bit", 0x40, true, false, true, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer p = connect_iface();
        pkt_ifs[p.slot].registered = c.registered;
        pkt_ifs[p.slot].query_pending = c.query_pending;
        // Starting the xid at 40 lets the removal's own query be checked as carrying 40 and
        // leaving the counter at 41.
        pkt_ifs[p.slot].xid = 40;
        // One character off is another port.
        std::string node = c.for_this_port ? LO_NQN : LO_NQN.substr(0, LO_NQN.size() - 1) + "1";
        auto in = scn(c.bitmap, node);
        deliver(p, in);
        EXPECT_EQ(types(reports()), c.want);
        auto out = sent_pdus(p);
        ASSERT_EQ(out.size(), c.host_pdus);
        // Any relevant SCN is answered first: 544 bytes, with function 0x8008 (the request's
        // 0x0008 with the top bit set), and zero at 276.
        if (c.host_pdus >= 1) {
            const auto &r = out[0];
            ASSERT_EQ(r.size(), 544u);
            EXPECT_EQ(get16(r, 2), 0x8008);
            EXPECT_EQ(get16(r, 4), 532);
            EXPECT_EQ(get16(r, 6), 0x8C00);
            EXPECT_EQ(get16(r, 8), 0x3412);
            EXPECT_EQ(get32(r, 12), 0u);
            expect_recent(r);
            EXPECT_TRUE(std::equal(r.begin() + 20, r.begin() + 276, in.begin() + 20));
            EXPECT_EQ(get32(r, 276), 0u);
            EXPECT_TRUE(std::equal(r.begin() + 280, r.begin() + 536, in.begin() + 280));
        }
        // Only a removal on a registered interface with no query pending sends a second PDU, a
        // target-list query.
        if (c.host_pdus == 2) {
            // The removal's own target query, with the interface's next xid.
            EXPECT_EQ(get16(out[1], 2), 0x0002);
            EXPECT_EQ(get16(out[1], 8), 40);
            EXPECT_EQ(get16(out[1], 12), 0x1002);
            EXPECT_EQ(pkt_ifs[p.slot].xid, 41);
        }
        // Releasing lo and draining reports lets the next case connect lo afresh with no leftover
        // reports.
        pkt_release_iface("lo");
        reports();
    }
}

// The first removal sends a query and marks it pending. The second removal and the addition are
// then only answered, and the addition reports nothing. Once the query response arrives, an
// addition is reported again.
TEST_F(PktCore, ABurstOfScnsLeadsToOneQueryUntilItIsAnswered)
{
    peer p = connect_iface();
    pkt_ifs[p.slot].registered = 1;
    pkt_ifs[p.slot].query_pending = 0;
    deliver(p, scn(0x10, LO_NQN, 1));
    deliver(p, scn(0x10, LO_NQN, 2));
    deliver(p, scn(0x08, LO_NQN, 3));
    auto out = sent_pdus(p);
    ASSERT_EQ(out.size(), 4u);  // three answers, one query
    EXPECT_EQ(get16(out[1], 2), 0x0002);
    EXPECT_EQ(types(reports()), (T{ORLA_TARGET_ADD_START, ORLA_TARGET_ADD_START}));
    deliver(p, query_rsp(0, 0));
    reports();
    deliver(p, scn(0x08, LO_NQN, 4));
    EXPECT_EQ(types(reports()), (T{ORLA_SCN_RECEIVED}));
}

}  // namespace
}  // namespace pkttest
