// Heartbeats on real sockets in the test's private network namespace: the
// dispatch to the interface of the subnet, the automatic enable request to
// the supervisor's port, activation with a fallback server, and failover
// to a backup of the same fabric with its re-sends. The loopback interface
// (127.0.0.1/8) is the interface; servers are other 127/8 addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <string>
#include <vector>

#include "core/orla_io.h"
#include "core/orla_msg.h"
#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"
#include "protocol/orla_kivp.h"
#include "tests/packet/packet_test_util.h"

namespace {

using pkttest::hb_fields;
using pkttest::heartbeat;

sockaddr_in sin_of(const char *ip, uint16_t port)
{
    sockaddr_in s {};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, ip, &s.sin_addr);
    return s;
}

unique_fd bound(int type, const char *ip, uint16_t port = 0)
{
    unique_fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in s = sin_of(ip, port);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&s), sizeof s) != 0)
        return unique_fd();
    return fd;
}

uint16_t port_of(int fd, bool peer = false)
{
    sockaddr_in s {};
    socklen_t len = sizeof s;
    if (peer)
        getpeername(fd, reinterpret_cast<sockaddr *>(&s), &len);
    else
        getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
    return ntohs(s.sin_port);
}

using tooltest::be16;
using tooltest::readable;
using tooltest::recv_pdu;

// A KIV server's two sockets: heartbeats from its address, a listener on it.
struct fake_server {
    explicit fake_server(const char *address) : ip(address)
    {
        udp = bound(SOCK_DGRAM, ip);
        tcp = bound(SOCK_STREAM, ip);
        if (tcp)
            listen(tcp.get(), 4);
        port = port_of(tcp.get());
    }
    // One heartbeat to the host, then the packet process reads it.
    void beat(uint32_t vfid, uint32_t counter = 1) const
    {
        hb_fields f;
        f.ip = ip;
        f.tcp_port = port;
        f.vfid = vfid;
        f.counter = counter;
        f.interval_ms = 10000;
        auto d = heartbeat(f);
        sockaddr_in to = sin_of("127.0.0.1", KIV_HEARTBEAT_PORT);
        sendto(udp.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        if (readable(heartbeat_socket, 1000))
            pkt_handle_KIV_UDP_data();
    }
    unique_fd accept_one() const
    {
        if (!readable(tcp.get(), 2000))
            return unique_fd();
        return unique_fd(accept4(tcp.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    const char *ip;
    unique_fd udp, tcp;
    uint16_t port = 0;
};

class Activation : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private network namespace";
        mq_attr attr {};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = ORLA_MQ_MSGSIZE;
        mq_unlink("/pkt_activation");
        q_ = mq_open("/pkt_activation", O_CREAT | O_RDWR | O_NONBLOCK | O_CLOEXEC, 0600, &attr);
        ASSERT_NE(q_, static_cast<mqd_t>(-1));
        pkt_reports_init(q_);
        pkt_conf = pkt_settings {};
        classic_mode = 1;
        pkt_discovery_init();
        pkt_tables_init();
        heartbeat_socket = kiv_open_heartbeat_fd();
        ASSERT_GE(heartbeat_socket, 0);
        supervisor_ = bound(SOCK_DGRAM, "127.0.0.1", 8080);
        ASSERT_TRUE(supervisor_);
    }
    void TearDown() override
    {
        pkt_discovery_cancel_all();
        for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
            if (pkt_ifs[i].if_fd >= 0)
                close(pkt_ifs[i].if_fd);
        pkt_tables_init();
        pkt_discovery_init();
        if (heartbeat_socket >= 0)
            close(heartbeat_socket);
        heartbeat_socket = -1;
        if (q_ != static_cast<mqd_t>(-1)) {
            mq_close(q_);
            mq_unlink("/pkt_activation");
        }
    }

    // Lets the discovery's connects end, as the loop's passes would.
    static void finish_discovery()
    {
        for (int pass = 0; pass < 100; ++pass) {
            pollfd p[PKT_MAX_IFACES];
            size_t n = pkt_discovery_poll_fill(p, PKT_MAX_IFACES);
            if (n == 0)
                return;
            poll(p, n, pkt_discovery_wait_ms(-1));
            pkt_discovery_poll_handle(p, n);
        }
    }

    // "lo" is connected to `server` (which accepted it), and the state
    // process heard so.
    void expect_connected_to(const fake_server &server)
    {
        unique_fd conn = server.accept_one();
        EXPECT_TRUE(conn);
        int idx = pkt_find_iface("lo");
        ASSERT_GE(idx, 2);
        EXPECT_STREQ(pkt_ifs[idx].server_ip, server.ip);
        EXPECT_EQ(std::to_string(server.port), pkt_ifs[idx].server_port);
        EXPECT_EQ(reports(), (std::vector<uint32_t> {ORLA_SERVER_CONNECTED, ORLA_DISCOVERED}));
    }

    // The next enable request the supervisor got, or an empty name.
    std::string enable_request(int ms = 300, uint16_t *from_port = nullptr)
    {
        if (!readable(supervisor_.get(), ms))
            return "";
        ctl_msg msg {};
        sockaddr_in from {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(supervisor_.get(), &msg, sizeof msg, 0,
                             reinterpret_cast<sockaddr *>(&from), &len);
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof msg));
        EXPECT_EQ(msg.type, ORLA_IFACE_ENABLE);
        if (from_port)
            *from_port = ntohs(from.sin_port);
        std::string name(orla_get_ifname(msg.ifname));
        EXPECT_EQ(msg.data_len, name.size());
        return name;
    }
    // The report types waiting on the queue, in order.
    std::vector<uint32_t> reports()
    {
        pkt_flush_reports();
        std::vector<uint32_t> types;
        char buf[ORLA_MQ_MSGSIZE];
        while (mq_receive(q_, buf, sizeof buf, nullptr) >= 0) {
            uint32_t t;
            memcpy(&t, buf, sizeof t);
            types.push_back(t);
        }
        return types;
    }
    static void known_lo()
    {
        orla_set_ifname(pkt_ifs[2].ifname, "lo");
        pkt_ifs[2].iface_network.family = PKT_NETWORK_UNKNOWN;
    }

    mqd_t q_ = static_cast<mqd_t>(-1);
    unique_fd supervisor_;
};

TEST_F(Activation, AutomaticModeAsksTheSupervisorOnceFromAPrivilegedPort)
{
    pkt_conf.auto_reg_mode = 1;
    known_lo();
    fake_server a("127.0.0.2");

    a.beat(0x10, 0);
    EXPECT_EQ(enable_request(), "") << "a counter of 0 activates nothing";

    uint16_t from = 0;
    a.beat(0x10);
    EXPECT_EQ(enable_request(300, &from), "lo");
    EXPECT_LE(from, 1023) << "the supervisor obeys privileged ports only";
    a.beat(0x10);
    EXPECT_EQ(enable_request(), "") << "one request while it is outstanding";

    pkt_ifs[2].reg_sent = 0;
    pkt_ifs[2].manually_disabled = 1;
    a.beat(0x10);
    EXPECT_EQ(enable_request(), "") << "switched off by the administrator";

    // No socket can be had: the request is logged, the process goes on and
    // a later heartbeat asks again.
    pkt_ifs[2].manually_disabled = 0;
    std::vector<unique_fd> taken;
    for (int p = 600; p <= 1023; ++p)
        taken.push_back(bound(SOCK_DGRAM, "127.0.0.1", static_cast<uint16_t>(p)));
    a.beat(0x10);
    EXPECT_EQ(enable_request(), "");
    EXPECT_EQ(pkt_ifs[2].reg_sent, 0);
    taken.clear();
    a.beat(0x10);
    EXPECT_EQ(enable_request(), "lo");

    // Manual mode never asks.
    pkt_conf.auto_reg_mode = 0;
    pkt_ifs[2].reg_sent = 0;
    a.beat(0x10);
    EXPECT_EQ(enable_request(), "");
}

TEST_F(Activation, DiscoveryTakesTheFirstServerHeardAndFallsBackToTheNext)
{
    fake_server refusing("127.0.0.2");
    refusing.tcp.reset();  // heard, but nobody listens
    fake_server b("127.0.0.3");
    refusing.beat(0);
    b.beat(0x20);

    char ip[PKT_SERVER_IP_LEN], port[PKT_SERVER_PORT_LEN];
    ASSERT_EQ(pkt_discover_kiv_service("lo", ip, port), 0);
    EXPECT_STREQ(ip, "127.0.0.2");
    EXPECT_EQ(std::to_string(refusing.port), port);

    ASSERT_EQ(pkt_discover_iface("lo", 3), 0);
    finish_discovery();
    expect_connected_to(b);

    EXPECT_EQ(pkt_discover_iface("eth-none", 3), 1) << "no such interface, no server";
}

// A server heard at an address where nothing answers (its listener's
// backlog is full, so the connect hangs) costs the loop nothing: the
// discovery returns at once, the loop goes on, and the next server of the
// subnet is tried when the first connect gives up.
TEST_F(Activation, ASilentServerNeverHoldsTheLoop)
{
    fake_server silent("127.0.0.2");
    listen(silent.tcp.get(), 0);
    std::vector<unique_fd> filling;
    for (int i = 0; i < 4; ++i) {
        unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in to = sin_of("127.0.0.2", silent.port);
        connect(c.get(), reinterpret_cast<sockaddr *>(&to), sizeof to);
        filling.push_back(std::move(c));
    }
    fake_server b("127.0.0.3");
    silent.beat(0);
    b.beat(0);

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(pkt_discover_iface("lo", 3), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(200));
    EXPECT_EQ(pkt_find_iface("lo"), -1) << "not connected yet";
    EXPECT_TRUE(reports().empty());
    // Meanwhile the loop hears heartbeats as ever.
    b.beat(0);
    EXPECT_EQ(pkt_discovery_wait_ms(-1) > 0, true);

    finish_discovery();
    expect_connected_to(b);
}

// A registered interface hears a backup of its fabric: it moves at the
// third counted heartbeat, registers there with a failover registration,
// re-sends it at every third heartbeat up to five times and then gives up.
TEST_F(Activation, FailoverToABackupOfTheSameFabric)
{
    fake_server primary("127.0.0.2");
    fake_server backup("127.0.0.3");
    fake_server other("127.0.0.4");  // another fabric
    for (int i = 0; i < 4; ++i) {
        primary.beat(0x10);
        other.beat(0x99);
    }
    ASSERT_EQ(pkt_discover_iface("lo", 3), 0);
    finish_discovery();
    unique_fd old_conn = primary.accept_one();
    int idx = pkt_find_iface("lo");
    ASSERT_GE(idx, 2);
    EXPECT_EQ(pkt_ifs[idx].fabric_id, 0);
    reports();
    pkt_ifs[idx].registered = 1;  // as after the registration reply
    pkt_ifs[idx].xid = 7;

    for (int i = 0; i < 5; ++i) {
        primary.beat(0x10);
        other.beat(0x99);
        backup.beat(0x10, 0);  // a counter of 0 never counts
    }
    backup.beat(0x10);  // its VFID is known: placed at once
    backup.beat(0x10);
    EXPECT_STREQ(pkt_ifs[idx].server_ip, "127.0.0.2");
    EXPECT_EQ(pkt_ifs[idx].hb_count, 2);
    backup.beat(0x10);
    EXPECT_STREQ(pkt_ifs[idx].server_ip, "127.0.0.3");
    EXPECT_EQ(reports(), (std::vector<uint32_t> {ORLA_SERVER_LOST, ORLA_SERVER_CONNECTED}));
    char byte;
    EXPECT_EQ(recv(old_conn.get(), &byte, 1, 0), 0) << "the old connection is closed";

    unique_fd conn = backup.accept_one();
    ASSERT_TRUE(conn);
    const uint8_t mapped_host[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    for (uint16_t xid = 0; xid <= 5; ++xid) {
        SCOPED_TRACE(xid);
        if (xid > 0)
            for (int i = 0; i < 3; ++i)
                backup.beat(0x10);
        auto pdu = recv_pdu(conn.get());
        ASSERT_EQ(pdu.size(), 292u);
        EXPECT_EQ(be16(&pdu[0]), 2);
        EXPECT_EQ(be16(&pdu[2]), 0x0001);
        EXPECT_EQ(be16(&pdu[4]), 280);
        EXPECT_EQ(be16(&pdu[6]), 0x8C00);
        EXPECT_EQ(be16(&pdu[8]), xid) << "the re-add starts the ids again";
        EXPECT_EQ(be16(&pdu[12]), 0x0400);
        EXPECT_EQ(be16(&pdu[14]), 1);
        EXPECT_EQ(memcmp(&pdu[272], mapped_host, 16), 0);
        EXPECT_EQ(be16(&pdu[288]), port_of(conn.get(), true)) << "the new local port";
        EXPECT_EQ(be16(&pdu[290]), 15);
    }
    EXPECT_EQ(pkt_ifs[idx].failover_active, 1);
    backup.beat(0x10);
    EXPECT_EQ(pkt_ifs[idx].failover_active, 0) << "given up at the 16th heartbeat";
    EXPECT_FALSE(readable(conn.get(), 100));
    EXPECT_EQ(pkt_ifs[idx].registered, 1);
    EXPECT_EQ(pkt_ifs[idx].fabric_id, 0);
    EXPECT_EQ(pkt_ifs[idx].vfid, 0x10u);

    // In listener mode, or unregistered, nothing counts.
    for (int pass = 0; pass < 2; ++pass) {
        classic_mode = pass == 0 ? 0 : 1;
        pkt_ifs[idx].registered = pass == 0 ? 1 : 0;
        for (int i = 0; i < 4; ++i)
            primary.beat(0x10);
        EXPECT_STREQ(pkt_ifs[idx].server_ip, "127.0.0.3");
        EXPECT_EQ(pkt_ifs[idx].hb_count, 0);
    }
    classic_mode = 1;
}

// The automatic enable comes at a server's first heartbeat, while its VFID
// is still held back: the interface starts without a fabric, learns it from
// its own server once the fabric is placed, and fails over from then on.
TEST_F(Activation, AnInterfaceActivatedBeforeItsFabricWasPlacedLearnsItAndFailsOver)
{
    fake_server primary("127.0.0.2");
    fake_server backup("127.0.0.3");
    primary.beat(0x10);
    ASSERT_EQ(pkt_discover_iface("lo", 3), 0);
    finish_discovery();
    unique_fd old_conn = primary.accept_one();
    int idx = pkt_find_iface("lo");
    ASSERT_GE(idx, 2);
    EXPECT_EQ(pkt_ifs[idx].fabric_id, -1);
    EXPECT_EQ(pkt_ifs[idx].vfid, 0u);
    reports();
    pkt_ifs[idx].registered = 1;

    // The backup's heartbeats place the fabric but teach the interface
    // nothing: only its own server's do.
    for (int i = 0; i < 4; ++i)
        backup.beat(0x10);
    EXPECT_EQ(pkt_ifs[idx].vfid, 0u);
    EXPECT_EQ(pkt_ifs[idx].hb_count, 0) << "no fabric, no backup counted";
    for (int i = 0; i < 3; ++i)
        primary.beat(0x10);
    EXPECT_EQ(pkt_ifs[idx].vfid, 0x10u);
    EXPECT_EQ(pkt_ifs[idx].fabric_id, 0);

    for (int i = 0; i < 3; ++i)
        backup.beat(0x10);
    EXPECT_STREQ(pkt_ifs[idx].server_ip, "127.0.0.3");
    EXPECT_EQ(reports(), (std::vector<uint32_t> {ORLA_SERVER_LOST, ORLA_SERVER_CONNECTED}));
    EXPECT_EQ(pkt_ifs[idx].vfid, 0x10u) << "the fabric goes along";
}

// A connection whose local port cannot be read cannot carry a failover
// registration: it leaves the poll table and the entry at once, so no
// later pass or re-send uses the closed (and maybe reused) number, and the
// state process hears the server is lost.
TEST_F(Activation, FailoverOnAConnectionWithoutLocalPortDropsIt)
{
    fake_server a("127.0.0.2");
    for (int i = 0; i < 4; ++i)
        a.beat(0x10);
    ASSERT_EQ(pkt_discover_iface("lo", 3), 0);
    finish_discovery();
    unique_fd conn = a.accept_one();
    int idx = pkt_find_iface("lo");
    ASSERT_GE(idx, 2);
    reports();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(pkt_ifs[idx].if_fd);
    pkt_ifs[idx].if_fd = p[0];
    pkt_fds[idx].fd = p[0];
    pkt_ifs[idx].registered = 1;
    pkt_ifs[idx].failover_active = 1;

    pkt_handle_failover(idx);
    EXPECT_EQ(pkt_ifs[idx].if_fd, -1);
    EXPECT_EQ(pkt_fds[idx].fd, -1);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "closed";
    EXPECT_EQ(reports(), std::vector<uint32_t> {ORLA_SERVER_LOST});
    pkt_handle_failover(idx);  // a re-send finds no connection
    EXPECT_TRUE(reports().empty());
    char byte;
    EXPECT_EQ(recv(conn.get(), &byte, 1, 0), 0) << "closed, and nothing went to the server";
    close(p[1]);
}

}  // namespace
