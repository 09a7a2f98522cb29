// Cutting the byte stream into PDUs and judging the responses.
#include "tests/packet/pkt_core_fixture.h"
#include "core/orla_mq_send.h"

namespace pkttest {
namespace {

using T = std::vector<uint32_t>;

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint8_t> reg_rsp(uint32_t status, uint16_t request_type, const std::string &name = "")
{
    auto b = server_pdu(0x8001, static_cast<uint16_t>(8 + name.size() + 1));
    put32(b, 12, status);
    put16(b, 16, request_type);
    put_text(b, 20, name);
    return b;
}

TEST_F(PktCore, TwoPdusInOneSegmentAreBothHandled)
{
    peer p = connect_iface();
    deliver(p, concat({reg_rsp(0, 0x0100), status_rsp(0x8005, 0)}));
    auto r = reports();
    EXPECT_EQ(types(r), (T{ORLA_SERVER_IP, ORLA_REGISTERED, ORLA_SCN_REGISTERED}));
    // ORLA_SERVER_IP carries the server's address text in 46 bytes.
    ASSERT_FALSE(r.empty());
    EXPECT_STREQ(reinterpret_cast<const char *>(r[0].bytes.data() + 22), "127.0.0.1");
    EXPECT_EQ(r[0].ifname, "lo");
    EXPECT_EQ(registred_iface_count, 1);
    EXPECT_EQ(pkt_ifs[p.slot].registered, 1);
}

TEST_F(PktCore, OnePduSplitOverThreeSegmentsIsHandledOnceWhole)
{
    peer p = connect_iface();
    auto rsp = query_rsp(1, 3);
    size_t third = rsp.size() / 3;
    // The first cut lies inside the header: even the length is not known.
    std::vector<std::vector<uint8_t>> parts = {
        {rsp.begin(), rsp.begin() + 5},
        {rsp.begin() + 5, rsp.begin() + static_cast<long>(third)},
        {rsp.begin() + static_cast<long>(third), rsp.end()}};
    deliver(p, parts[0]);
    EXPECT_TRUE(reports().empty());
    deliver(p, parts[1]);
    EXPECT_TRUE(reports().empty());
    deliver(p, parts[2]);
    EXPECT_EQ(types(reports()),
              (T{ORLA_TARGET_ADD, ORLA_TARGET_ADD, ORLA_TARGET_ADD, ORLA_QUERY_DONE, ORLA_TARGET_ADD_STOP}));
    EXPECT_EQ(pkt_ifs[p.slot].dt_received, 1);
}

TEST_F(PktCore, A60KQueryResponseWith200TargetsReachesTheStateProcessInOrder)
{
    peer p = connect_iface();
    pkt_ifs[p.slot].query_pending = 1;
    auto rsp = query_rsp(4, 50);
    ASSERT_GT(rsp.size(), 60000u);
    // Written in one go, as a server would; the loop reads it as it comes.
    ASSERT_EQ(write(p.fd, rsp.data(), rsp.size()), static_cast<ssize_t>(rsp.size()));
    std::vector<report> r;
    for (int i = 0; i < 200 && r.size() < 202; ++i) {
        pollfd w{pkt_fds[p.slot].fd, POLLIN, 0};
        if (poll(&w, 1, 100) > 0)
            pkt_handle_KIV_TCP_data(p.slot);
        auto more = reports();  // more than the queue holds: kept ones follow
        r.insert(r.end(), more.begin(), more.end());
    }
    ASSERT_EQ(r.size(), 202u);
    for (uint32_t k = 0; k < 200; ++k) {
        const auto &b = r[k].bytes;
        ASSERT_EQ(r[k].type, ORLA_TARGET_ADD);
        ASSERT_EQ(b.size(), 4020u);
        // Hand offsets of the record: name at 20, portal count at 276, IO
        // queue size at 300, the one portal's port at 308 and text at 316.
        EXPECT_STREQ(reinterpret_cast<const char *>(&b[20]), ("nqn.target." + std::to_string(k)).c_str());
        uint32_t count, ioq, port;
        memcpy(&count, &b[276], 4);
        memcpy(&ioq, &b[300], 4);
        memcpy(&port, &b[308], 4);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(ioq, 64 + k);
        EXPECT_EQ(port, 4420 + k);
        EXPECT_STREQ(reinterpret_cast<const char *>(&b[316]),
                     ("192.0.2." + std::to_string(k % 250 + 1)).c_str());
    }
    EXPECT_EQ(r[200].type, ORLA_QUERY_DONE);
    EXPECT_EQ(r[201].type, ORLA_TARGET_ADD_STOP);
    EXPECT_EQ(pkt_ifs[p.slot].query_pending, 0);
}

TEST_F(PktCore, TheLargestLegalPduIsReceivedWholeNextToOthers)
{
    peer p = connect_iface();
    // An unknown PDU of 12 + 65535 bytes between two answers: skipped whole.
    auto big = server_pdu(0x8077, 65535);
    auto all = concat({status_rsp(0x8005, 0), big, status_rsp(0x8005, 0)});
    ASSERT_EQ(write(p.fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::vector<report> r;
    for (int i = 0; i < 50 && r.size() < 2; ++i) {
        pollfd w{pkt_fds[p.slot].fd, POLLIN, 0};
        if (poll(&w, 1, 100) > 0)
            pkt_handle_KIV_TCP_data(p.slot);
        auto more = reports();
        r.insert(r.end(), more.begin(), more.end());
    }
    EXPECT_EQ(types(r), (T{ORLA_SCN_REGISTERED, ORLA_SCN_REGISTERED}));
    EXPECT_EQ(pkt_fds[p.slot].fd, pkt_ifs[p.slot].if_fd);
}

TEST_F(PktCore, APduLongerThanTheConnectionMayCarryDropsIt)
{
    peer p = connect_iface();
    pkt_rx_limit = 1024;
    deliver(p, server_pdu(0x8002, 2000));
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST}));
    EXPECT_EQ(pkt_fds[p.slot].fd, -1);
    EXPECT_EQ(pkt_ifs[p.slot].if_fd, -1);
    // The entry stays, for a reconnect in the same slot.
    EXPECT_STREQ(pkt_ifs[p.slot].ifname, "lo");
}

TEST_F(PktCore, TruncatedPdusAreRefusedAndTheConnectionKept)
{
    peer p = connect_iface();
    pkt_ifs[p.slot].registered = 1;
    // Each is whole as a PDU but shorter than the fields its kind needs.
    const std::vector<std::vector<uint8_t>> cases = {
        server_pdu(0x8001, 3),   // registration response without its status
        server_pdu(0x8002, 2),   // query response without its status
        server_pdu(0x8005, 0),   // SCN registration response without status
        server_pdu(0x000D, 200), // ESI shorter than its 290 bytes
        server_pdu(0x0008, 500), // SCN shorter than its 544 bytes
    };
    for (const auto &c : cases) {
        deliver(p, c);
        EXPECT_TRUE(reports().empty());
    }
    EXPECT_TRUE(sent_pdus(p, 100).empty()) << "a refused ESI or SCN was answered";
    // A status-0 target list whose counts point past its end: no target
    // and no end of list, so the state process keeps what it has.
    auto lying = query_rsp(1, 2);
    put32(lying, 36 + 4, 3);
    deliver(p, lying);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(pkt_fds[p.slot].fd, pkt_ifs[p.slot].if_fd);
}

TEST_F(PktCore, AStalledPeerHoldsUpNeitherTheLoopNorOtherInterfaces)
{
    peer a = connect_iface("lo");
    peer b = connect_iface("pk0");
    auto rsp = status_rsp(0x8005, 0);
    // Half a PDU from a: the read returns at once with nothing reported.
    deliver(a, {rsp.begin(), rsp.begin() + 10});
    deliver(b, rsp);
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ifname, "pk0");
    // Nothing more to read on a: still no wait.
    pkt_handle_KIV_TCP_data(a.slot);
    deliver(a, {rsp.begin() + 10, rsp.end()});
    r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ifname, "lo");
}

TEST_F(PktCore, APeerThatClosesMidPduIsReportedLost)
{
    peer p = connect_iface();
    auto rsp = query_rsp(1, 1);
    deliver(p, {rsp.begin(), rsp.begin() + 40});
    close(p.fd);
    peers.back().fd = -1;
    pollfd w{pkt_fds[p.slot].fd, POLLIN, 0};
    poll(&w, 1, 1000);
    EXPECT_EQ(pkt_handle_KIV_TCP_data(p.slot), -1);
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST}));
    EXPECT_EQ(pkt_fds[p.slot].fd, -1);
}

TEST_F(PktCore, ASocketOfNoInterfaceIsTakenOutOfThePollTable)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pkt_fds[5] = {sv[0], POLLIN, 0};
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(pkt_handle_KIV_TCP_data(5), -1);
    EXPECT_EQ(pkt_fds[5].fd, -1) << "it would be reported ready on every pass";
    char c;
    EXPECT_LE(read(sv[1], &c, 1), 0) << "and it was closed";
    close(sv[1]);
}

struct rsp_case {
    const char *what;
    std::vector<uint8_t> pdu;
    int failover_active;
    int verify_pending;
    T want;
};

TEST_F(PktCore, ResponsesTurnIntoTheirReports)
{
    const std::vector<rsp_case> cases = {
        {"basic registration during failover", reg_rsp(0, 0x0100), 1, 0, {ORLA_SERVER_IP}},
        {"failed basic registration", reg_rsp(1, 0x0100), 0, 0, {}},
        {"failed extended registration", reg_rsp(7, 0x0200), 0, 0, {ORLA_EXT_REGISTERED}},
        {"failover registration", reg_rsp(0, 0x0400), 1, 0, {ORLA_SERVER_IP}},
        {"failed SCN registration", status_rsp(0x8005, 3), 0, 0, {}},
        {"empty target list", query_rsp(0, 0), 0, 0, {ORLA_QUERY_DONE, ORLA_TARGET_ADD_STOP}},
        {"failed target query", query_rsp(2, 1, 9), 0, 0, {ORLA_QUERY_DONE, ORLA_TARGET_ADD_STOP}},
        {"verification passed", query_rsp(0, 0), 0, 1, {ORLA_ESI_VERIFY_OK}},
        {"verification failed", query_rsp(0, 0, 1), 0, 1, {ORLA_ESI_VERIFY_FAILED}},
        {"unknown function", server_pdu(0x8099, 4), 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer p = connect_iface();
        pkt_ifs[p.slot].failover_active = c.failover_active;
        pkt_ifs[p.slot].esi_verify_pending = c.verify_pending;
        deliver(p, c.pdu);
        EXPECT_EQ(types(reports()), c.want);
        EXPECT_EQ(pkt_ifs[p.slot].failover_active, 0);
        EXPECT_EQ(pkt_ifs[p.slot].registered, 0);
        pkt_release_iface("lo");
        reports();
    }
}

TEST_F(PktCore, TheEndOfATargetListCarriesTheQueryStatus)
{
    // An empty list and a query the server answered "busy" end alike but
    // for data bytes 0-3 of ORLA_TARGET_ADD_STOP: only the first withdraws
    // storage.
    for (uint32_t status : {0u, 9u}) {
        SCOPED_TRACE(status);
        peer p = connect_iface();
        deliver(p, query_rsp(0, 0, status));
        auto r = reports();
        ASSERT_EQ(r.size(), 2u);
        ASSERT_EQ(r[1].type, ORLA_TARGET_ADD_STOP);
        uint32_t carried;
        memcpy(&carried, &r[1].bytes[22], 4);
        EXPECT_EQ(carried, status);
        pkt_release_iface("lo");
        reports();
    }
}

TEST_F(PktCore, TheAnswerToTheDeregistrationAheadOfARegistrationChangesNothingElse)
{
    peer p = connect_iface();
    ASSERT_EQ(pkt_send_register_message("lo"), 0);
    sent_pdus(p);
    deliver(p, status_rsp(0x8004, 0));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(pkt_ifs[p.slot].dereg_outstanding, 0);
    EXPECT_EQ(pkt_fds[p.slot].fd, pkt_ifs[p.slot].if_fd);
    deliver(p, reg_rsp(0, 0x0100, "server-given-name"));
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_IP, ORLA_REGISTERED}));
    // The host had an entity name already: the server's is not taken.
    EXPECT_STREQ(entity_name, "nqn.2014-08.org.nvmexpress:uuid:test-host");
}

TEST_F(PktCore, EachDeregistrationOfAResentRegistrationIsAnsweredWithoutARelease)
{
    // The server answers only after the state process resent the
    // registration: two deregistrations ahead of registrations are due.
    peer p = connect_iface();
    ASSERT_EQ(pkt_send_register_message("lo"), 0);
    ASSERT_EQ(pkt_send_register_message("lo"), 0);
    ASSERT_EQ(sent_pdus(p).size(), 4u);
    EXPECT_EQ(pkt_ifs[p.slot].dereg_outstanding, 2);
    for (int i = 0; i < 2; ++i) {
        deliver(p, status_rsp(0x8004, 0));
        deliver(p, reg_rsp(0, 0x0100));
    }
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_IP, ORLA_REGISTERED, ORLA_SERVER_IP, ORLA_REGISTERED}));
    EXPECT_EQ(pkt_find_iface("lo"), p.slot);
    EXPECT_EQ(pkt_fds[p.slot].fd, pkt_ifs[p.slot].if_fd);
    EXPECT_EQ(registred_iface_count, 1);
    // Once they are all in, a deregistration answer releases again.
    deliver(p, status_rsp(0x8004, 0));
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST, ORLA_IFACE_RELEASE}));
}

TEST_F(PktCore, ATargetQueryAndAVerificationOutstandingTogetherGetTheirOwnAnswers)
{
    // The target query goes first (xid 1), the verification after a missed
    // ESI second (xid 2); the server may answer in either order.
    for (bool list_first : {true, false}) {
        SCOPED_TRACE(list_first ? "list first" : "verification first");
        peer p = connect_iface();
        deliver(p, reg_rsp(0, 0x0100));
        reports();
        pkt_ifs[p.slot].xid = 1;
        ASSERT_EQ(pkt_send_query_message("lo", 0), 0);
        ASSERT_EQ(pkt_send_query_message("lo", 1), 0);
        sent_pdus(p);
        reports();
        auto list = query_rsp(1, 2);
        put16(list, 8, 1);
        auto verify = query_rsp(0, 0);
        put16(verify, 8, 2);
        deliver(p, list_first ? list : verify);
        deliver(p, list_first ? verify : list);
        const T from_list = {ORLA_TARGET_ADD, ORLA_TARGET_ADD, ORLA_QUERY_DONE, ORLA_TARGET_ADD_STOP};
        T want;
        if (!list_first)
            want.push_back(ORLA_ESI_VERIFY_OK);
        want.insert(want.end(), from_list.begin(), from_list.end());
        if (list_first)
            want.push_back(ORLA_ESI_VERIFY_OK);
        EXPECT_EQ(types(reports()), want);
        EXPECT_EQ(pkt_ifs[p.slot].esi_verify_pending, 0);
        pkt_release_iface("lo");
        reports();
    }
}

// The state process is slow and the backlog full: a target record is
// refused, so the end of the list says the list is not whole and nothing
// is withdrawn; a later whole list ends as usual.
TEST_F(PktCore, AListWithARecordLostToAFullBacklogEndsAsNoList)
{
    peer p = connect_iface();
    for (size_t i = 0; i < ORLA_MQ_BACKLOG_MAX + 10; ++i)
        send_ctl_msg_to_state(ORLA_SCN_REGISTERED, "other0");
    deliver(p, query_rsp(1, 1));
    auto r = reports();
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.back().type, ORLA_TARGET_ADD_STOP);
    for (const auto &rec : r)
        EXPECT_NE(rec.type, ORLA_TARGET_ADD) << "refused, not delivered";
    uint32_t status;
    memcpy(&status, &r.back().bytes[22], 4);
    EXPECT_EQ(status, PKT_LIST_INCOMPLETE);

    deliver(p, query_rsp(1, 1));
    EXPECT_EQ(types(reports()), (T{ORLA_TARGET_ADD, ORLA_QUERY_DONE, ORLA_TARGET_ADD_STOP}));
}

TEST_F(PktCore, ADeregistrationAnswerReleasesTheInterface)
{
    peer p = connect_iface();
    deliver(p, reg_rsp(0, 0x0100));
    reports();
    ASSERT_EQ(registred_iface_count, 1);
    deliver(p, status_rsp(0x8004, 0));
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST, ORLA_IFACE_RELEASE}));
    EXPECT_EQ(registred_iface_count, 0);
    EXPECT_EQ(pkt_find_iface("lo"), -1);
    EXPECT_EQ(pkt_fds[p.slot].fd, -1);
}

TEST_F(PktCore, ADeregistrationAnswerDuringVerificationStartsOver)
{
    peer p = connect_iface();
    deliver(p, reg_rsp(0, 0x0100));
    reports();
    ASSERT_EQ(pkt_send_query_message("lo", 1), 0);
    reports();
    deliver(p, status_rsp(0x8004, 0));
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST, ORLA_IFACE_ENABLE}));
    EXPECT_EQ(registred_iface_count, 0);
    EXPECT_EQ(pkt_ifs[p.slot].registered, 0);
    EXPECT_FALSE(pkt_ifs[p.slot].esi_thread.joinable());
}

}  // namespace
}  // namespace pkttest
