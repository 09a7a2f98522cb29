// The host side played with the project's own protocol unit: its builders,
// sender, response builders, decoders and connection helper, against a
// running kiv-sim whose reading of the wire was written apart from it. The
// simulator's log must find no layout problem in anything the unit builds,
// and the unit's decoders must read what the simulator sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "protocol/orla_kivp.h"
#include "tests/tools/sim_harness.h"
#include "tests/tools/tool_test_util.h"

using namespace tooltest;

namespace {

constexpr const char ENTITY[] = "nqn.2014-08.org.nvmexpress:uuid:5a1e0000-0000-4000-8000-000000000001";

// Asks the kernel which port the socket is bound to and returns it in host order. It is used for
// the heartbeat listener and for each TCP connection, whose port goes into the registrations.
uint16_t local_port(int fd)
{
    sockaddr_in s {};
    socklen_t len = sizeof(s);
    getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
    return ntohs(s.sin_port);
}

// Each test gets a fresh simulator in its own scratch directory. Members are destroyed in reverse
// order, so sim_ ends the child before hb_ and dir_ go.
class SimWithBuilders : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_daemon_mode(0);
        uint8_t mac[6];
        net_get_mac_from_name("lo", mac);
        // The port NQN is derived from the loopback MAC. The same text is written below as target
        // t2's zone.
        kiv_port_nqn(port_nqn_, sizeof(port_nqn_), mac);
        net_get_ip_from_str(&local_, "127.0.0.1");
        // A UDP socket bound to loopback port 0, so the kernel picks a free port. That port goes
        // into the configuration as heartbeat_port, and the test waits there for server a's
        // heartbeat.
        hb_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in s {};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(hb_.get(), reinterpret_cast<sockaddr *>(&s), sizeof(s)), 0);
        // Server a is the one under test, with heartbeats and ESIs every 150. Server b has
        // heartbeats off and only takes the failover registration. Target t1 has two portals, one
        // of them IPv6, and a queue size of 32. t2 sets no queue size, so its entry reports 0.
        std::string cfg = "hosts = 127.0.0.1\nheartbeat_port = " + std::to_string(local_port(hb_.get())) +
                          "\n[server a]\naddress = 127.0.0.2\nvfid = 0x20\nheartbeat_interval = 100\n"
                          "esi_interval = 150\nentity_name = sim-entity\n"
                          "[server b]\naddress = 127.0.0.3\nvfid = 0x20\nheartbeat = off\n"
                          "[target t1]\nnqn = nqn.t1\ngroup = 1\nportal = 127.0.0.10:4420, [fd00::11]:4421\n"
                          "io_queue_size = 32\n"
                          "[target t2]\nnqn = nqn.t2\ngroup = 2\nportal = 127.0.0.12:4420\nzone = " +
                          std::string(port_nqn_) + "\n";
        // start fails, giving its reason, if the simulator does not print ready before its
        // deadline.
        ASSERT_TRUE(sim_.start(KIV_SIM_BIN, dir_.path(), cfg)) << sim_.error();
    }

    int connect_to(const char *ip, const std::string &server)
    {
        // Connects through the unit's own helper to the port the kernel gave the named server.
        // Callers treat a negative result as failure.
        return kiv_open_fd("lo", ip, std::to_string(sim_.tcp_port(server)).c_str());
    }

    // The next PDU that is not an ESI (ESIs are answered on the way).
    std::vector<uint8_t> response(int fd)
    {
        // Loops because an ESI may arrive ahead of any reply; each ESI is answered with the unit's
        // ESI response. An empty read, an undecodable header or any other function ends the loop,
        // and the PDU is returned for the caller's assertions to judge.
        for (;;) {
            auto p = recv_pdu(fd);
            kivp_header_info h {};
            if (p.empty() || kivp_decode_header(p.data(), p.size(), &h) != 0 || h.function_id != KIVP_ESI)
                return p;
            kiv_send_ESI_resp(p.data(), p.size(), fd);
        }
    }

    scratch_dir dir_;
    unique_fd hb_;
    sim_process sim_;
    char port_nqn_[KIV_PORT_NQN_LEN] = {};
    net_addr local_ {};
    // One build buffer is reused for every request. It is zeroed between builds because the
    // simulator reports non-zero bytes where a layout expects blank ones.
    uint8_t buf_[KIVP_PDU_BUF_LEN] = {};
};

TEST_F(SimWithBuilders, WholeConversationWithoutLayoutProblems)
{
    // Heartbeat as the unit decodes it.
    uint8_t dgram[KIVP_HEARTBEAT_MAX];
    pollfd pf {hb_.get(), POLLIN, 0};
    // Waits up to two seconds for server a's first heartbeat on the port named in the
    // configuration.
    ASSERT_GT(poll(&pf, 1, 2000), 0);
    ssize_t n = recv(hb_.get(), dgram, sizeof(dgram), 0);
    kivp_heartbeat_info hb {};
    ASSERT_EQ(kivp_decode_heartbeat(dgram, static_cast<size_t>(n), &hb), 0);
    EXPECT_EQ(hb.tcp_port, sim_.tcp_port("a"));
    // One backup record is expected; b is the only other server in the configuration.
    EXPECT_EQ(hb.backup_count, 1);
    EXPECT_EQ(hb.vfid, 0x20u);

    int fd = connect_to("127.0.0.2", "a");
    ASSERT_GE(fd, 0);
    unique_fd owner(fd);
    // This connection's local port is carried inside each request built below, and the simulator's
    // log of it is compared with lp at the end.
    uint16_t lp = local_port(fd);

    // A first registration: deregistration with xid 0, registration with 1.
    kiv_build_header(buf_, KIVP_DEV_DEREG, 0);
    // Uses xid 0. No memset is needed before this first build because buf_ starts zeroed. The send
    // returns the byte count, 1312, which is the full length of a deregistration.
    kiv_build_dereg_request(buf_, "lo", port_nqn_, &local_, lp, ENTITY, 15);
    ASSERT_EQ(kiv_send_PDU(buf_, fd), 1312);
    memset(buf_, 0, sizeof(buf_));
    kiv_build_header(buf_, KIVP_DEV_ATTR_REG, 1);
    kiv_build_reg_request(buf_, "lo", port_nqn_, &local_, lp, ENTITY, 15);
    // 1440 bytes is the full size of a basic registration.
    ASSERT_EQ(kiv_send_PDU(buf_, fd), 1440);
    // Replies come in request order: first the deregistration response, then the registration
    // response, which carries the entity_name from the configuration.
    auto r = response(fd);
    kivp_header_info h {};
    ASSERT_EQ(kivp_decode_header(r.data(), r.size(), &h), 0);
    EXPECT_EQ(h.function_id, KIVP_DEV_DEREG_RSP);
    r = response(fd);
    kivp_reg_rsp_info reg {};
    ASSERT_EQ(kivp_decode_reg_rsp(r.data(), r.size(), &reg), 0);
    EXPECT_EQ(reg.status, 0u);
    EXPECT_EQ(reg.request_type, KIVP_REQ_BASIC_REG);
    EXPECT_STREQ(reg.entity_name, "sim-entity");

    memset(buf_, 0, sizeof(buf_));
    // A payload length of 780 plus the 12-byte header gives the 792-byte extended registration;
    // the xid is 2.
    kiv_create_header(KIVP_DEV_ATTR_REG, buf_, 780, 0, 2);
    kiv_build_ext_reg_request(buf_, "lo", port_nqn_, &local_, lp, ENTITY);
    kiv_send_PDU(buf_, fd);
    r = response(fd);
    ASSERT_EQ(kivp_decode_reg_rsp(r.data(), r.size(), &reg), 0);
    EXPECT_EQ(reg.request_type, KIVP_REQ_EXT_REG);

    memset(buf_, 0, sizeof(buf_));
    kiv_reg_SCN(buf_, 3, port_nqn_, KIVP_SCN_HOST_BITMAP, ENTITY);
    kiv_send_PDU(buf_, fd);
    r = response(fd);
    // Starts non-zero, so the check below proves the decoder wrote the status.
    uint32_t status = 1;
    ASSERT_EQ(kivp_decode_status(r.data(), r.size(), KIVP_SCN_REG_RSP, &status), 0);
    EXPECT_EQ(status, 0u);

    memset(buf_, 0, sizeof(buf_));
    // Two queries are sent, with 0 and then 1 as the fifth argument. The log at the end must hold
    // both a query_targets entry and a query_verify entry.
    kiv_query_nvme(buf_, 4, ENTITY, &local_, 0, lp, 0);
    kiv_send_PDU(buf_, fd);
    r = response(fd);
    kivp_query_rsp_info q {};
    ASSERT_EQ(kivp_decode_query_rsp(r.data(), r.size(), &q), 0);
    EXPECT_EQ(q.group_count, 2u);
    // The three entries are t1's two portals and t2's one, spread over the two groups.
    ASSERT_EQ(q.entry_count, 3u);
    kivp_target_info t {};
    std::vector<std::string> seen;
    // kivp_target_next returns 1 while entries remain. Each portal address arrives in the 16-byte
    // form and is converted back, so IPv4 prints as dotted text.
    while (kivp_target_next(&q.targets, &t) == 1) {
        net_addr a {};
        net_sns_ip_to_ip(t.portal_addr, &a);
        char text[64] = {};
        inet_ntop(a.family, a.addr, text, sizeof(text));
        seen.push_back(std::string(t.target_name) + " " + text + " " + std::to_string(t.portal_port) + " " +
                       std::to_string(t.io_queue_size));
    }
    EXPECT_EQ(seen, (std::vector<std::string> {"nqn.t1 127.0.0.10 4420 32", "nqn.t1 fd00::11 4421 32",
                                               "nqn.t2 127.0.0.12 4420 0"}));

    // ESI and SCN, answered by the unit's response builders.
    auto esi = recv_pdu(fd);
    kivp_esi_info e {};
    ASSERT_EQ(kivp_decode_esi(esi.data(), esi.size(), &e), 0);
    EXPECT_STREQ(e.entity_name, ENTITY);
    // 296 bytes is the full ESI response.
    EXPECT_EQ(kiv_send_ESI_resp(esi.data(), esi.size(), fd), 296);
    // Control replies start with ok on success. Server a's ESIs are paused before the SCN is
    // triggered.
    EXPECT_EQ(sim_.ctl("esi a pause"), "ok\n");
    // The reply counts the SCNs that went out, one here. The bitmap 0x14 and the 9 come back in
    // the decoded SCN below.
    EXPECT_EQ(sim_.ctl("scn a 0x14 - 9"), "ok sent 1\n");
    auto scn = response(fd);
    kivp_scn_info s {};
    ASSERT_EQ(kivp_decode_scn(scn.data(), scn.size(), &s), 0);
    EXPECT_EQ(s.bitmap, 0x14u);
    EXPECT_STREQ(s.node_name, port_nqn_);
    EXPECT_EQ(s.dd_id, 9u);
    // The SCN response is 544 bytes, the same size as the SCN it answers.
    EXPECT_EQ(kiv_send_SCN_resp(scn.data(), scn.size(), fd), 544);

    memset(buf_, 0, sizeof(buf_));
    kiv_query_nvme(buf_, 5, ENTITY, &local_, 1, lp, 0);
    kiv_send_PDU(buf_, fd);
    r = response(fd);
    ASSERT_EQ(kivp_decode_query_rsp(r.data(), r.size(), &q), 0);
    EXPECT_EQ(q.status, 0u);

    // Failover registration on the backup.
    int fb = connect_to("127.0.0.3", "b");
    ASSERT_GE(fb, 0);
    unique_fd fb_owner(fb);
    memset(buf_, 0, sizeof(buf_));
    kiv_create_header(KIVP_DEV_ATTR_REG, buf_, 280, 0, 0);
    kiv_build_fail_reg_request(buf_, "lo", &local_, local_port(fb), ENTITY, 15);
    EXPECT_EQ(kiv_send_PDU(buf_, fb), 292);
    r = response(fb);
    ASSERT_EQ(kivp_decode_reg_rsp(r.data(), r.size(), &reg), 0);
    EXPECT_EQ(reg.request_type, KIVP_REQ_FAILOVER_REG);

    // The simulator's independent reading of everything the unit built.
    const char *kinds[] = {"dereg",   "basic_reg",     "ext_reg",      "scn_reg", "query_targets",
                           "esi_rsp", "scn_rsp",       "query_verify", "failover_reg"};
    // Each kind must appear in the simulator's log with an empty problems list. pdu() waits up to
    // two seconds for each one.
    for (const char *k : kinds) {
        std::string l = sim_.pdu(k);
        ASSERT_FALSE(l.empty()) << k;
        EXPECT_EQ(json_get(l, "problems"), "[]") << l;
        if (std::string(k) != "scn_rsp") {  // the only one without the host's entity name
            EXPECT_EQ(json_get(l, "entity_name"), ENTITY) << l;
        }
    }
    // The simulator's reading of the basic registration must match what the test gave the builder,
    // including xid 1.
    std::string basic = sim_.pdu("basic_reg");
    EXPECT_EQ(json_get(basic, "port_nqn"), port_nqn_);
    EXPECT_EQ(json_get(basic, "address_text"), "127.0.0.1");
    EXPECT_EQ(json_get(basic, "local_port"), std::to_string(lp));
    EXPECT_EQ(json_get(basic, "xid"), "1");
    EXPECT_EQ(json_get(sim_.pdu("query_targets"), "address"), "127.0.0.1");
    std::string esi_line = sim_.pdu("esi_rsp");
    // These are the simulator's own checks on the ESI response.
    EXPECT_EQ(json_get(esi_line, "copies_match"), "true") << esi_line;
    EXPECT_EQ(json_get(esi_line, "xid_swapped"), "true");
    EXPECT_EQ(json_get(sim_.pdu("scn_rsp"), "copies_match"), "true");
}

}  // namespace
