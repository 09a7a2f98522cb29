// Listener mode: the server's own connections to the host's SCN and ESI
// ports, handed to the interface whose address they reach.
#include <sys/resource.h>

#include <atomic>
#include <string>

#include "packet/pkt_discovery.h"
#include "tests/packet/pkt_core_fixture.h"

namespace pkttest {
namespace {

constexpr uint16_t SCN_PORT = 47101;
constexpr uint16_t ESI_PORT = 47102;

// Connects to addr:port (from `from` when given); -1 when refused.
int dial(const char *addr, uint16_t port, const char *from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Dials until the listener is up (it binds in its own thread).
int dial_listener(const char *addr, uint16_t port, const char *from = nullptr)
{
    for (int i = 0; i < 200; ++i) {
        int fd = dial(addr, port, from);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

template <class F> bool eventually(F pred)
{
    for (int i = 0; i < 300; ++i) {
        {
            pkt_socket_lock lock;
            if (pred())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The host closed the connection: the far end reads end of file.
bool closed_by_host(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

bool still_open(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
}

int held_slots()
{
    pkt_socket_lock lock;
    int n = 0;
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
        n += pkt_fds[i].fd >= 0;
    return n;
}

class Listen : public PktCore {
protected:
    void SetUp() override
    {
        PktCore::SetUp();
        classic_mode = 0;
        pkt_listen_peer_max = 4;
    }
    void TearDown() override
    {
        pkt_stop_listen_thread();
        pkt_discovery_init();
        pkt_listen_sockname = net_socket_getsockname;
        for (int fd : far)
            close(fd);
        PktCore::TearDown();
    }
    void start(uint16_t scn, uint16_t esi)
    {
        pkt_conf.scn_port = scn;
        pkt_conf.esi_port = esi;
        pkt_start_listen_thread();
    }
    // An interface whose server is at 192.0.2.10, where the test dials from.
    peer connect_server(const char *ifname)
    {
        peer p = connect_iface(ifname);
        pkt_socket_lock lock;
        snprintf(pkt_ifs[p.slot].server_ip, PKT_SERVER_IP_LEN, "%s", SERVER);
        return p;
    }
    static constexpr const char *SERVER = "192.0.2.10";
    static constexpr const char *STRANGER = "192.0.2.20";
    int keep(int fd)
    {
        if (fd >= 0)
            far.push_back(fd);
        return fd;
    }
    std::vector<int> far;
};

TEST_F(Listen, ConnectionsReachTheirInterfaceAndRequestsMoveToTheEsiConnection)
{
    start(SCN_PORT, ESI_PORT);
    peer p = connect_server("pk0");
    const pkt_iface &e = pkt_ifs[p.slot];
    int esi = keep(dial_listener("192.0.2.10", ESI_PORT));
    int scn = keep(dial_listener("192.0.2.10", SCN_PORT));
    ASSERT_GE(esi, 0);
    ASSERT_GE(scn, 0);
    ASSERT_TRUE(eventually([&] { return e.esi_fd >= 0 && e.scn_fd >= 0; }));
    EXPECT_EQ(held_slots(), 3);
    EXPECT_NE(e.esi_fd, e.scn_fd);
    EXPECT_EQ(pkt_find_iface_by_socket(e.esi_fd), p.slot);
    EXPECT_EQ(pkt_find_iface_by_socket(e.scn_fd), p.slot);

    // The target list closes the interface's own connection; requests go
    // out on the ESI connection from then on.
    deliver(p, query_rsp(0, 0));
    EXPECT_EQ(types(reports()), (std::vector<uint32_t>{ORLA_QUERY_DONE, ORLA_TARGET_ADD_STOP}));
    EXPECT_EQ(e.if_fd, e.esi_fd);
    EXPECT_TRUE(closed_by_host(p.fd));
    EXPECT_EQ(held_slots(), 2);
    EXPECT_EQ(pkt_send_query_message("pk0", 0), 0);
    peer on_esi{esi, -1};
    EXPECT_EQ(sent_pdus(on_esi).size(), 1u);

    // Release closes every connection the interface holds.
    EXPECT_EQ(pkt_release_iface("pk0"), 0);
    EXPECT_TRUE(closed_by_host(esi));
    EXPECT_TRUE(closed_by_host(scn));
    EXPECT_EQ(held_slots(), 0);
}

TEST_F(Listen, AnEsiConnectionOpenedAfterTheTargetListTakesTheRequests)
{
    start(SCN_PORT, ESI_PORT);
    peer p = connect_server("pk0");
    deliver(p, query_rsp(0, 0));
    reports();
    EXPECT_TRUE(still_open(p.fd)) << "no ESI connection yet: nothing to move to";
    int esi = keep(dial_listener("192.0.2.10", ESI_PORT));
    ASSERT_TRUE(eventually([&] { return pkt_ifs[p.slot].esi_fd >= 0; }));
    pkt_sweep_orphans();  // the loop's next pass
    EXPECT_EQ(pkt_ifs[p.slot].if_fd, pkt_ifs[p.slot].esi_fd);
    EXPECT_TRUE(closed_by_host(p.fd));
    EXPECT_EQ(pkt_send_query_message("pk0", 0), 0);
    peer on_esi{esi, -1};
    EXPECT_EQ(sent_pdus(on_esi).size(), 1u);
}

TEST_F(Listen, OnlyTheServerAServerOfItsFabricOrAnAllowedAddressIsHeard)
{
    start(SCN_PORT, ESI_PORT);
    peer p = connect_server("pk0");
    const pkt_iface &e = pkt_ifs[p.slot];
    keep(dial_listener(SERVER, SCN_PORT));
    ASSERT_TRUE(eventually([&] { return e.scn_fd >= 0; }));
    struct trust_case {
        const char *what;
        bool in_fabric;
        bool allowed;
        bool heard;
    };
    const trust_case cases[] = {
        {"a stranger", false, false, false},
        {"a server of the interface's fabric", true, false, true},
        {"an address the administrator allowed", false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pkt_discovery_init();
        int scn_before, esi_before;
        {
            pkt_socket_lock lock;
            pkt_conf.listen_allowed_count = 0;
            pkt_ifs[p.slot].fabric_id = -1;
            pkt_ifs[p.slot].vfid = 0;
            if (c.in_fabric) {
                net_addr a{};
                net_get_ip_from_str(&a, STRANGER);
                fabric_list[0].vfid = 0x10;
                fabric_list[0].servers.push_back(server_entry{a, 3205, INT64_MAX, 0});
                fabric_list[0].server_count = 1;
                fabric_count = 1;
                pkt_ifs[p.slot].fabric_id = 0;
                pkt_ifs[p.slot].vfid = 0x10;
            }
            if (c.allowed)
                net_get_ip_from_str(&pkt_conf.listen_allowed[pkt_conf.listen_allowed_count++],
                                    STRANGER);
            scn_before = e.scn_fd;
            esi_before = e.esi_fd;
        }
        // On both ports: a refused connection would otherwise replace the
        // server's, and could carry a forged deregistration answer or
        // target list.
        for (uint16_t port : {SCN_PORT, ESI_PORT}) {
            SCOPED_TRACE(port);
            int other = keep(dial_listener(SERVER, port, STRANGER));
            ASSERT_GE(other, 0);
            if (c.heard) {
                EXPECT_TRUE(eventually([&] {
                    return port == SCN_PORT ? e.scn_fd != scn_before : e.esi_fd != esi_before;
                }));
                EXPECT_TRUE(still_open(other));
            } else {
                EXPECT_TRUE(closed_by_host(other));
                pkt_socket_lock lock;
                EXPECT_EQ(e.scn_fd, scn_before);
                EXPECT_EQ(e.esi_fd, esi_before);
            }
        }
        pkt_sweep_orphans();
    }
}

// The server may close the SCN connection it opened and open another; only
// the end of the connection requests go out on loses the server.
TEST_F(Listen, OnlyTheRequestConnectionsEndLosesTheServer)
{
    start(SCN_PORT, ESI_PORT);
    peer p = connect_server("pk0");
    pkt_iface &e = pkt_ifs[p.slot];
    int scn = dial_listener(SERVER, SCN_PORT);
    ASSERT_GE(scn, 0);
    ASSERT_TRUE(eventually([&] { return e.scn_fd >= 0; }));
    int scn_slot = -1;
    {
        pkt_socket_lock lock;
        for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
            if (pkt_fds[i].fd == e.scn_fd)
                scn_slot = i;
    }
    ASSERT_GE(scn_slot, 0);
    e.esi_armed = 1;
    close(scn);
    pollfd r{pkt_fds[scn_slot].fd, POLLIN, 0};
    ASSERT_EQ(poll(&r, 1, 1000), 1);
    pkt_handle_KIV_TCP_data(scn_slot);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(e.scn_fd, -1);
    EXPECT_GE(e.if_fd, 0);
    EXPECT_EQ(e.esi_armed, 1);

    // The interface's own connection ends: lost, and the watchdog disarmed.
    int own_slot = -1;
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
        if (pkt_fds[i].fd == e.if_fd)
            own_slot = i;
    ASSERT_GE(own_slot, 0);
    close(p.fd);
    peers.back().fd = -1;
    r = {pkt_fds[own_slot].fd, POLLIN, 0};
    ASSERT_EQ(poll(&r, 1, 1000), 1);
    pkt_handle_KIV_TCP_data(own_slot);
    EXPECT_EQ(types(reports()), (std::vector<uint32_t>{ORLA_SERVER_LOST}));
    EXPECT_EQ(e.esi_armed, 0);
}

TEST_F(Listen, AConnectionToNoInterfacesAddressIsClosedAndTheListenerGoesOn)
{
    start(SCN_PORT, ESI_PORT);
    // Before any interface is connected nothing has that address either.
    int early = keep(dial_listener("192.0.2.10", SCN_PORT));
    EXPECT_TRUE(closed_by_host(early));
    peer p = connect_server("pk0");
    // The ESI listener binds in a thread of its own: it may not be up yet.
    for (uint16_t port : {SCN_PORT, ESI_PORT}) {
        SCOPED_TRACE(port);
        int stray = keep(dial_listener("127.0.0.1", port));
        ASSERT_GE(stray, 0);
        EXPECT_TRUE(closed_by_host(stray));
    }
    int scn = keep(dial("192.0.2.10", SCN_PORT));
    ASSERT_GE(scn, 0);
    EXPECT_TRUE(eventually([&] { return pkt_ifs[p.slot].scn_fd >= 0; }));
    EXPECT_TRUE(still_open(scn));
}

TEST_F(Listen, AConnectionWhoseLocalAddressCannotBeReadIsClosedAndTheListenerGoesOn)
{
    static std::atomic<int> failures{0};
    failures = 1;
    pkt_listen_sockname = [](int fd, int family, net_addr *out, uint16_t *port) {
        if (failures.fetch_sub(1) > 0) {
            errno = ENOBUFS;
            return -1;
        }
        return net_socket_getsockname(fd, family, out, port);
    };
    start(SCN_PORT, ESI_PORT);
    peer p = connect_server("pk0");
    int first = keep(dial_listener("192.0.2.10", SCN_PORT));
    ASSERT_GE(first, 0);
    EXPECT_TRUE(closed_by_host(first));
    EXPECT_EQ(held_slots(), 1) << "only the interface's own connection";
    int second = keep(dial("192.0.2.10", SCN_PORT));
    ASSERT_GE(second, 0);
    EXPECT_TRUE(eventually([&] { return pkt_ifs[p.slot].scn_fd >= 0; }));
    EXPECT_TRUE(still_open(second));
}

TEST_F(Listen, WithoutDescriptorsTheListenerBacksOffAndServesWhenTheyAreBack)
{
    start(SCN_PORT, ESI_PORT);
    peer p = connect_server("pk0");
    const pkt_iface &e = pkt_ifs[p.slot];
    // Both listeners are up once a first connection went through each.
    ASSERT_GE(keep(dial_listener("192.0.2.10", ESI_PORT)), 0);
    ASSERT_GE(keep(dial_listener("192.0.2.10", SCN_PORT)), 0);
    ASSERT_TRUE(eventually([&] { return e.esi_fd >= 0 && e.scn_fd >= 0; }));
    int first_scn;
    {
        pkt_socket_lock lock;
        first_scn = e.scn_fd;
    }

    int scn = keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SCN_PORT);
    inet_pton(AF_INET, "192.0.2.10", &a.sin_addr);
    rlimit normal{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &normal), 0);
    testing::internal::CaptureStderr();
    // No descriptor number left below the limit: every accept fails with
    // EMFILE while the connection waits in the backlog.
    int lowest = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = normal;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int rc = connect(scn, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    int scn_fd_meanwhile;
    {
        pkt_socket_lock lock;
        scn_fd_meanwhile = e.scn_fd;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &normal), 0);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(scn_fd_meanwhile, first_scn) << "accepted without a descriptor";
    // It waited between tries rather than spinning on the backlog.
    size_t failed = 0;
    for (size_t at = log.find("accept, err="); at != std::string::npos; at = log.find("accept, err=", at + 1))
        ++failed;
    EXPECT_GE(failed, 2u) << log;
    EXPECT_LE(failed, 10u) << log;
    EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
    // Descriptors are back: the waiting connection is served.
    EXPECT_TRUE(eventually([&] { return e.scn_fd >= 0 && e.scn_fd != first_scn; }));
    EXPECT_TRUE(still_open(scn));
    EXPECT_GE(scn_listen_sock.load(), 0);
}

TEST_F(Listen, AFullPollTableRefusesConnectionsWithoutLeftovers)
{
    peer p = connect_server("pk0");
    // Every other poll slot is taken.
    std::vector<int> taken;
    while (held_slots() < PKT_POLL_SLOTS - PKT_FIRST_IFACE) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(pkt_add_socket(fd), 0);
        taken.push_back(fd);
    }
    // A new activation is refused before its entry changes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(pkt_add_iface(fd, "lo", "127.0.0.1", server_port.c_str(), -1, -1, 0), 1);
    close(fd);
    EXPECT_EQ(pkt_find_iface("lo"), -1) << "no entry left behind";
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(pkt_esi_waiters.load(), 1) << "only pk0's waiter";
    // A server's connection finds no slot either: closed, the listener goes on.
    start(SCN_PORT, ESI_PORT);
    int refused = keep(dial_listener("192.0.2.10", SCN_PORT));
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closed_by_host(refused));
    EXPECT_EQ(pkt_ifs[p.slot].scn_fd, -1);
    // One slot free again: served.
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
        if (pkt_fds[i].fd == taken.back())
            pkt_delete_socket(i);
    close(taken.back());
    int scn = keep(dial("192.0.2.10", SCN_PORT));
    EXPECT_TRUE(eventually([&] { return pkt_ifs[p.slot].scn_fd >= 0; }));
    EXPECT_TRUE(still_open(scn));
}

TEST_F(Listen, OneServerHoldsABoundedNumberOfConnections)
{
    pkt_listen_peer_max = 2;
    start(SCN_PORT, ESI_PORT);
    peer p = connect_server("pk0");
    const pkt_iface &e = pkt_ifs[p.slot];
    int first = keep(dial_listener("192.0.2.10", SCN_PORT));
    ASSERT_TRUE(eventually([&] { return e.scn_fd >= 0; }));
    int first_fd = e.scn_fd;
    // A second SCN connection replaces the first, which waits for the main
    // loop's sweep; a third would exceed the bound and is refused.
    int second = keep(dial("192.0.2.10", SCN_PORT));
    ASSERT_TRUE(eventually([&] { return e.scn_fd >= 0 && e.scn_fd != first_fd; }));
    int third = keep(dial_listener("192.0.2.10", ESI_PORT));
    EXPECT_TRUE(closed_by_host(third));
    EXPECT_EQ(e.esi_fd, -1);
    pkt_sweep_orphans();
    EXPECT_TRUE(closed_by_host(first));
    EXPECT_TRUE(still_open(second));
    EXPECT_EQ(held_slots(), 2);
    // With the replaced one gone there is room again.
    int esi = keep(dial("192.0.2.10", ESI_PORT));
    EXPECT_TRUE(eventually([&] { return e.esi_fd >= 0; }));
    EXPECT_TRUE(still_open(esi));

    // However often a server reconnects, what it holds stays bounded.
    for (int i = 0; i < 20; ++i) {
        int again = dial("192.0.2.10", SCN_PORT);
        ASSERT_GE(again, 0);
        pollfd w{again, POLLIN, 0};
        poll(&w, 1, 50);
        pkt_sweep_orphans();
        close(again);
    }
    EXPECT_LE(held_slots(), 3);
}

TEST_F(Listen, EqualPortsHaveOneListenerAndStopEndsIt)
{
    start(SCN_PORT, SCN_PORT);
    peer p = connect_server("pk0");
    int one = keep(dial_listener("192.0.2.10", SCN_PORT));
    ASSERT_TRUE(eventually([&] { return pkt_ifs[p.slot].scn_fd >= 0; }));
    EXPECT_EQ(pkt_ifs[p.slot].esi_fd, -1);
    EXPECT_GE(scn_listen_sock.load(), 0);
    EXPECT_EQ(esi_listen_sock.load(), -1);
    // Without an ESI connection the target list leaves requests where
    // they are.
    deliver(p, query_rsp(0, 0));
    reports();
    EXPECT_TRUE(still_open(p.fd));
    EXPECT_EQ(pkt_ifs[p.slot].if_fd, pkt_fds[p.slot].fd);

    pkt_stop_listen_thread();
    EXPECT_EQ(scn_listen_sock.load(), -1);
    EXPECT_EQ(dial("192.0.2.10", SCN_PORT), -1);
    EXPECT_TRUE(still_open(one)) << "accepted connections stay";
}

TEST_F(Listen, AnActivationTakesTheInterfacesStartUpSlot)
{
    pkt_conf.auto_reg_mode = 1;
    // Start-up placed the interface in slot 2; another occupies slot 3.
    orla_set_ifname(pkt_ifs[3].ifname, "other0");
    orla_set_ifname(pkt_ifs[2].ifname, "pk0");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(pkt_add_iface(fd, "pk0", "127.0.0.1", "3205", -1, -1, 0), 0);
    reports();
    EXPECT_EQ(pkt_ifs[2].if_fd, fd);
    for (int i = PKT_FIRST_IFACE + 2; i < PKT_SLOTS; ++i)
        EXPECT_EQ(pkt_ifs[i].ifname[0], '\0') << "a second entry in slot " << i;
    EXPECT_EQ(pkt_release_iface("pk0"), 0);
    EXPECT_EQ(held_slots(), 0);
}

}  // namespace
}  // namespace pkttest
