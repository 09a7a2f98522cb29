// Every request the host sends, byte for byte against layouts written out
// by hand, and the order of the transaction ids.
#include "tests/packet/pkt_core_fixture.h"
#include "protocol/orla_kivp.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pkttest {
namespace {

const std::string ENTITY = "nqn.2014-08.org.nvmexpress:uuid:test-host";
const std::string LO_NQN = "nqn.2019-04.com.ovix:nvme:host:00:00:00:00:00:00";
const uint8_t LO_ADDR16[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};

// Requests carry the connection's local TCP port in several fields, so the expected layouts are
// built from it. The port is converted from network order.
uint16_t local_port(int slot)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(pkt_ifs[slot].if_fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Builds a zero-filled request of 12 + pdu_length bytes with version 2 at 0, function at 2, length
// at 4, 0x8C at byte 6 and the xid at 8. For example, a query of length 288 is 300 bytes.
std::vector<uint8_t> header(uint16_t fid, uint16_t pdu_length, uint16_t xid)
{
    std::vector<uint8_t> b(12 + size_t{pdu_length}, 0);
    put16(b, 0, 2);
    put16(b, 2, fid);
    put16(b, 4, pdu_length);
    b[6] = 0x8C;
    put16(b, 8, xid);
    return b;
}

// Compares every byte outside the ranges [from, to) in `skip`.
void expect_same(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                 std::vector<std::pair<size_t, size_t>> skip = {})
{
    // Only the first differing byte is reported before returning, so a layout shifted by a few
    // bytes gives one failure, not hundreds.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        bool skipped = false;
        for (auto [from, to] : skip)
            skipped |= i >= from && i < to;
        if (!skipped && got[i] != want[i]) {
            ADD_FAILURE() << "byte " << i << ": got " << int(got[i]) << ", want " << int(want[i]);
            return;
        }
    }
}

// Basic registration is 1440 bytes with subtype 0x0100. The local port appears at 278, 282 and
// 426, the NQN at 672 and the address text at 928.
std::vector<uint8_t> expected_reg(uint16_t xid, uint16_t lport)
{
    auto b = header(0x0001, 1428, xid);
    put16(b, 12, 0x0100);
    put_text(b, 16, ENTITY);
    put32(b, 272, 1);
    put16(b, 276, 1);
    put16(b, 278, lport);
    put16(b, 280, 5);
    put16(b, 282, lport);
    b[416] = 1;
    b[417] = 1;
    put16(b, 422, 0xFFFF);
    put16(b, 426, lport);
    put_text(b, 672, LO_NQN);  // the MAC of lo at 664 is all zero
    put_text(b, 928, "127.0.0.1");
    return b;
}

// The deregistration has the registration's portal fields 128 bytes earlier: 416 becomes 288, 426
// becomes 298, 672 becomes 544 and 928 becomes 800. Its length is 1428 - 128 = 1300.
std::vector<uint8_t> expected_dereg(uint16_t xid, uint16_t lport)
{
    auto b = header(0x0004, 1300, xid);
    put16(b, 12, 0x00FF);
    put_text(b, 16, ENTITY);
    put32(b, 272, 1);
    put16(b, 276, 1);
    put16(b, 278, lport);
    put16(b, 280, 5);
    put16(b, 282, lport);
    b[288] = 1;
    b[289] = 1;
    put16(b, 294, 0xFFFF);
    put16(b, 298, lport);
    put_text(b, 544, LO_NQN);
    put_text(b, 800, "127.0.0.1");
    return b;
}

// A verification query carries 0x1001 and 0 at 272, while a target-list query carries 0x1002 and
// 2. Both carry the mapped address at 276 and the port at 292.
std::vector<uint8_t> expected_query(uint16_t xid, uint16_t lport, bool verify)
{
    auto b = header(0x0002, 288, xid);
    put16(b, 12, verify ? 0x1001 : 0x1002);
    put_text(b, 16, ENTITY);
    put32(b, 272, verify ? 0 : 2);
    memcpy(b.data() + 276, LO_ADDR16, 16);
    put16(b, 292, lport);
    return b;
}

// The host-name and OS-name fields of the basic registration come from the
// machine; everything else is fixed.
const std::vector<std::pair<size_t, size_t>> HOST_FACTS = {{288, 416}};

// Each request takes the interface's current xid and advances it by one: deregistration 0,
// registration 1, extended 2, SCN registration 3, queries 4 and 5, deregistration 6, ending at 7.
TEST_F(PktCore, EveryRequestOfAnActivationByteForByteWithXidsInOrder)
{
    peer p = connect_iface();
    uint16_t lport = local_port(p.slot);

    // Nothing registered yet: a deregistration goes first, with xid 0.
    ASSERT_EQ(pkt_send_register_message("lo"), 0);
    auto pdus = sent_pdus(p);
    ASSERT_EQ(pdus.size(), 2u);
    expect_same(pdus[0], expected_dereg(0, lport));
    expect_same(pdus[1], expected_reg(1, lport), HOST_FACTS);
    EXPECT_EQ(pkt_ifs[p.slot].dereg_outstanding, 1);
    EXPECT_EQ(pkt_ifs[p.slot].reg_sent, 1);

    ASSERT_EQ(pkt_send_extend_register_message("lo"), 0);
    pdus = sent_pdus(p);
    ASSERT_EQ(pdus.size(), 1u);
    // Extended registration: 12 + 780 = 792 bytes, subtype 0x0200, with the NQN at 272, the
    // address at 528 and the port at 544.
    auto ext = header(0x0001, 780, 2);
    put16(ext, 12, 0x0200);
    put_text(ext, 16, ENTITY);
    put_text(ext, 272, LO_NQN);
    memcpy(ext.data() + 528, LO_ADDR16, 16);
    put16(ext, 544, lport);
    put16(ext, 546, 1);
    // No /etc/os-release in the test's /etc: no vendor fields from 548 on.
    expect_same(pdus[0], ext);

    ASSERT_EQ(pkt_send_SCN_reg_message("lo"), 0);
    pdus = sent_pdus(p);
    ASSERT_EQ(pdus.size(), 1u);
    // SCN registration: 540 bytes, with 0x5C at 12 and the NQN at 276.
    auto scn = header(0x0005, 528, 3);
    put32(scn, 12, 0x5C);
    put_text(scn, 16, ENTITY);
    put_text(scn, 276, LO_NQN);
    expect_same(pdus[0], scn);

    ASSERT_EQ(pkt_send_query_message("lo", 0), 0);
    ASSERT_EQ(pkt_send_query_message("lo", 1), 0);
    pdus = sent_pdus(p);
    ASSERT_EQ(pdus.size(), 2u);
    expect_same(pdus[0], expected_query(4, lport, false));
    expect_same(pdus[1], expected_query(5, lport, true));

    ASSERT_EQ(pkt_send_deregister_message("lo"), 0);
    pdus = sent_pdus(p);
    ASSERT_EQ(pdus.size(), 1u);
    expect_same(pdus[0], expected_dereg(6, lport));
    EXPECT_EQ(pkt_ifs[p.slot].xid, 7);

    // The verification query is bracketed for the state process before it
    // leaves; nothing else was reported by the senders.
    EXPECT_EQ(types(reports()), (std::vector<uint32_t>{ORLA_TARGET_ADD_START, ORLA_TARGET_ADD_STOP}));
}

TEST_F(PktCore, WithAnInterfaceRegisteredOnlyTheRegistrationIsSent)
{
    peer p = connect_iface();
    // A non-zero count skips the leading deregistration, so the registration itself takes xid 0
    // and the counter ends at 1.
    registred_iface_count = 1;  // another port of the host is registered
    ASSERT_EQ(pkt_send_register_message("lo"), 0);
    auto pdus = sent_pdus(p);
    ASSERT_EQ(pdus.size(), 1u);
    expect_same(pdus[0], expected_reg(0, local_port(p.slot)), HOST_FACTS);
    EXPECT_EQ(pkt_ifs[p.slot].dereg_outstanding, 0);
    EXPECT_EQ(pkt_ifs[p.slot].xid, 1);
}

TEST_F(PktCore, SendersRefuseUnknownInterfacesAndDeadConnections)
{
    using sender = int (*)(const char *);
    // The lambda fixes the query's second argument so all five senders share one signature. An
    // unknown interface makes each return 1.
    const sender senders[] = {
        pkt_send_register_message, pkt_send_extend_register_message, pkt_send_SCN_reg_message,
        pkt_send_deregister_message, [](const char *n) { return pkt_send_query_message(n, 0); }};
    for (sender s : senders)
        EXPECT_EQ(s("nosuch0"), 1);

    // A connection whose local port cannot be read: nothing sent, xid kept.
    peer p = connect_iface();
    close(pkt_ifs[p.slot].if_fd);
    // A closed descriptor replaced by an unopened number makes reading the local port fail. The
    // xid staying 0 shows that a failed sender does not advance it.
    pkt_ifs[p.slot].if_fd = 1000;
    for (sender s : {senders[0], senders[1], senders[3], senders[4]})
        EXPECT_EQ(s("lo"), 1);
    EXPECT_EQ(pkt_ifs[p.slot].xid, 0);
    pkt_fds[p.slot].fd = -1;
}

TEST_F(PktCore, APeerThatStopsReadingCostsOneTimeLimitAndItsConnectionIsLost)
{
    // A 200 ms limit and 4096-byte buffers on both ends make an unread peer block a send after
    // only a few queries.
    kiv_send_limit_ms = 200;
    peer p = connect_iface();
    int small = 4096;
    setsockopt(pkt_ifs[p.slot].if_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The peer never reads: sooner or later a query finds no room.
    auto slowest = std::chrono::milliseconds(0);
    for (int i = 0; i < 2000 && pkt_ifs[p.slot].if_fd >= 0; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        pkt_send_query_message("lo", 0);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        slowest = std::max(slowest, took);
        if (took >= std::chrono::milliseconds(150))
            break;
    }
    kiv_send_limit_ms = 1000;
    EXPECT_GE(slowest, std::chrono::milliseconds(150)) << "the buffers never filled";
    // The 600 ms ceiling shows that a blocked query waits out the limit about once, not once per
    // retry.
    EXPECT_LT(slowest, std::chrono::milliseconds(600));
    // The loop's next pass finds the connection ended: lost, as when the
    // server closes it.
    pollfd r{pkt_fds[p.slot].fd, POLLIN, 0};
    // After the timed-out send the connection is ended, so poll reports it ready at once.
    ASSERT_EQ(poll(&r, 1, 1000), 1);
    pkt_handle_KIV_TCP_data(p.slot);
    EXPECT_EQ(types(reports()), (std::vector<uint32_t>{ORLA_SERVER_LOST}));
    EXPECT_EQ(pkt_fds[p.slot].fd, -1);
}

std::string read_file(const char *path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(PktCore, DeregistrationListsTheInterfaceAsDisabledAndScnRegistrationTakesItOff)
{
    // Deregistration appends disabled_interface=lo to this file, and SCN registration removes that
    // line again, leaving the original text.
    const char *conf = "/etc/tarn_nvme/ovix_tarn_kivd.conf";
    {
        std::ofstream f(conf);
        f << "registration_mode=manual\n";
    }
    connect_iface();
    ASSERT_EQ(pkt_send_deregister_message("lo"), 0);
    EXPECT_EQ(read_file(conf), "registration_mode=manual\ndisabled_interface=lo\n");
    ASSERT_EQ(pkt_send_SCN_reg_message("lo"), 0);
    EXPECT_EQ(read_file(conf), "registration_mode=manual\n");
    unlink(conf);
}

}  // namespace
}  // namespace pkttest
