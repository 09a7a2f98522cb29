// The server connection and the heartbeat socket on real interfaces, in a
// private network namespace that dies with the test process: a veth pair
// pv0 (10.77.0.1, fd77::1) / pv1 (10.77.0.2, fd77::2), and a second pair
// pv2 / pv3 without addresses.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "protocol/orla_kivp.h"
#include "protocol/os_wrapper.h"
#include "tests/protocol/protocol_test_util.h"

namespace
{

// Set once in main before any test runs. Every netns test skips while it is false.
bool in_private_netns = false;

// Needs root. unshare moves this whole process into a new network namespace, so the interfaces
// built here vanish when the process exits.
bool set_up_namespace()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    // The fixed pv0 MAC is what the registration test compares against. nodad makes the IPv6
    // addresses usable at once, without waiting for duplicate address detection.
    const char *script =
        "ip link set lo up"
        " && ip link add pv0 type veth peer name pv1"
        " && ip link add pv2 type veth peer name pv3"
        " && ip link set pv0 address 02:11:22:33:44:55"
        " && ip addr add 10.77.0.1/24 dev pv0 && ip addr add 10.77.0.2/24 dev pv1"
        " && ip -6 addr add fd77::1/64 dev pv0 nodad && ip -6 addr add fd77::2/64 dev pv1 nodad"
        " && ip link set pv0 up && ip link set pv1 up && ip link set pv2 up && ip link set pv3 up"
        // Unanswered neighbour lookups go on long enough that only the
        // connect timeout can end them.
        " && echo 100 > /proc/sys/net/ipv4/neigh/pv0/mcast_solicit";
    // Because the commands are joined with &&, system returns nonzero if any step fails, and then
    // every test skips.
    return system(script) == 0;
}

// The count includes ".", ".." and the descriptor that opendir itself holds, so only the
// difference between two calls means anything.
int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// A listening TCP socket on `addr`; its port as text in `port`.
unique_fd listener(int family, const char *addr, std::string &port)
{
    // No port is set, so bind picks a free one, which getsockname then reads back.
    unique_fd s(socket(family, SOCK_STREAM, 0));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto &sin = reinterpret_cast<sockaddr_in &>(ss);
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sin.sin_addr);
        len = sizeof sin;
    } else {
        auto &sin6 = reinterpret_cast<sockaddr_in6 &>(ss);
        sin6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &sin6.sin6_addr);
        len = sizeof sin6;
    }
    // On failure this returns an empty unique_fd, which callers check with ASSERT_TRUE.
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(s.get(), 4) != 0)
        return unique_fd();
    getsockname(s.get(), reinterpret_cast<sockaddr *>(&ss), &len);
    // sin_port and sin6_port sit at the same offset, so the IPv4 cast reads the port for either
    // family.
    port = std::to_string(ntohs(reinterpret_cast<sockaddr_in &>(ss).sin_port));
    return s;
}

// Accepts one connection and returns its peer address as text, or "" if accept fails. The accepted
// socket is closed on return.
std::string peer_of_accepted(int lsock)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    unique_fd c(accept(lsock, reinterpret_cast<sockaddr *>(&ss), &len));
    if (!c)
        return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(ss).sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(ss).sin6_addr, text, sizeof text);
    return text;
}

class netns : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!in_private_netns)
            GTEST_SKIP() << "needs root for a private network namespace";
        // Each test starts in IPv4 mode. TearDown resets it again, so a test that switches to IPv6
        // does not carry the mode over.
        set_ipv6_mode(0);
    }
    void TearDown() override { set_ipv6_mode(0); }
};

TEST_F(netns, connects_from_the_interfaces_own_address)
{
    // The listener sits on pv1's address; left to itself the kernel would
    // take that same local address as the source.
    std::string port;
    unique_fd l = listener(AF_INET, "10.77.0.2", port);
    ASSERT_TRUE(l);
    unique_fd c(kiv_open_fd("pv0", "10.77.0.2", port.c_str()));
    ASSERT_TRUE(c);
    EXPECT_EQ(peer_of_accepted(l.get()), "10.77.0.1");

    // From here kiv_open_fd connects over IPv6, and the source must then be fd77::1.
    set_ipv6_mode(1);
    unique_fd l6 = listener(AF_INET6, "fd77::2", port);
    ASSERT_TRUE(l6);
    unique_fd c6(kiv_open_fd("pv0", "fd77::2", port.c_str()));
    ASSERT_TRUE(c6);
    EXPECT_EQ(peer_of_accepted(l6.get()), "fd77::1");
}

TEST_F(netns, failures_leave_no_socket_open)
{
    std::string port;
    unique_fd l = listener(AF_INET, "10.77.0.2", port);
    ASSERT_TRUE(l);
    // Counted after the listener exists, so only sockets leaked by the failing calls below could
    // change it.
    int before = open_fds();
    EXPECT_EQ(kiv_open_fd("pv2", "10.77.0.2", port.c_str()), -1);      // no address
    EXPECT_EQ(kiv_open_fd("nosuch9", "10.77.0.2", port.c_str()), -1);  // no interface
    EXPECT_EQ(kiv_open_fd("pv0", "10.77.0.2", "1"), -1);               // refused
    EXPECT_EQ(kiv_open_fd("pv0", "not an address", port.c_str()), -1);

    // Nobody answers for 10.77.0.9: only the 1-second limit ends the wait.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv_open_fd("pv0", "10.77.0.9", port.c_str()), -1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 10.0);
    // Equal counts show that every failure path closed its socket.
    EXPECT_EQ(open_fds(), before);
}

TEST_F(netns, heartbeat_socket_receives_on_its_port)
{
    unique_fd hb(kiv_open_heartbeat_fd());
    ASSERT_TRUE(hb);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ASSERT_EQ(getsockname(hb.get(), reinterpret_cast<sockaddr *>(&to), &len), 0);
    EXPECT_EQ(ntohs(to.sin_port), KIV_HEARTBEAT_PORT);
    EXPECT_EQ(to.sin_addr.s_addr, htonl(INADDR_ANY));

    unique_fd tx(socket(AF_INET, SOCK_DGRAM, 0));
    // to still holds the heartbeat port from getsockname. Only the address changes, to pv0's.
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    const char datagram[] = "heartbeat";
    ASSERT_EQ(sendto(tx.get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to),
              static_cast<ssize_t>(sizeof datagram));
    char got[32] = {};
    // sizeof datagram counts the NUL, so got arrives terminated for EXPECT_STREQ.
    EXPECT_EQ(recv(hb.get(), got, sizeof got, 0), static_cast<ssize_t>(sizeof datagram));
    EXPECT_STREQ(got, datagram);

    // Another user binding the interface's own address to the port, with
    // every option that shares a port, would take the unicast heartbeats.
    pid_t thief = fork();
    ASSERT_GE(thief, 0);
    if (thief == 0) {
        // The child drops to an unprivileged user and group. Exit 10 marks a failed drop, kept
        // apart from bind's 0 or 1.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(KIV_HEARTBEAT_PORT);
        inet_pton(AF_INET, "10.77.0.1", &own.sin_addr);
        _exit(bind(s, reinterpret_cast<sockaddr *>(&own), sizeof own) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(thief, &status, 0), thief);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 1 means the child's bind was refused, so the heartbeat socket does not let its port be
    // shared.
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the port could be shared";

    // Closing the IPv4 socket first frees the port for the IPv6 one.
    hb.reset();
    set_ipv6_mode(1);
    unique_fd hb6(kiv_open_heartbeat_fd());
    EXPECT_TRUE(hb6);
}

TEST_F(netns, registrations_carry_the_interfaces_mac)
{
    uint8_t mac[6];
    // pv0's MAC was fixed in set_up_namespace. An unknown interface, below, reads as six zero
    // bytes.
    net_get_mac_from_name("pv0", mac);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
              (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    net_get_mac_from_name("nosuch9", mac);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));

    fixture_tree tree;
    // Points the inventory reads made by the builders at a fixture tree. stdout_capture keeps
    // their printing out of the test log.
    os_set_sysroot(tree.root().c_str());
    net_addr local{};
    local.family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", local.addr);
    std::vector<uint8_t> reg(1440, 0), dereg(1440, 0);
    stdout_capture quiet;
    kiv_build_header(reg.data(), KIVP_DEV_ATTR_REG, 1);
    kiv_build_reg_request(reg.data(), "pv0", "nqn", &local, 1, "entity", 1);
    kiv_build_header(dereg.data(), KIVP_DEV_DEREG, 1);
    kiv_build_dereg_request(dereg.data(), "pv0", "nqn", &local, 1, "entity", 1);
    quiet.stop();
    os_set_sysroot(nullptr);
    // The MAC sits in an 8-byte field, followed by two zero bytes. The deregistration's field is
    // 128 bytes earlier because that PDU lacks the host and OS names.
    EXPECT_EQ(std::vector<uint8_t>(reg.begin() + 664, reg.begin() + 672),
              (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(dereg.begin() + 536, dereg.begin() + 544),
              (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}));
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as test discovery does) needs no namespace.
    if (!::testing::GTEST_FLAG(list_tests))
        in_private_netns = set_up_namespace();
    set_daemon_mode(0);
    return RUN_ALL_TESTS();
}
