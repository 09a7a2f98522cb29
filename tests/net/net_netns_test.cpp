// Interface and socket helpers against veth pairs in a private network
// namespace. main() moves the process into fresh network and mount
// namespaces (and mounts a sysfs that shows that network namespace), so the
// host's interfaces are never touched and everything vanishes on exit.
#include "net/corla_network.h"

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Set once in main before any test runs; every Netns test skips itself while it is false.
bool g_in_netns = false;

// Returns false when not root or when any step fails, and the tests then skip instead of touching
// the host.
bool enter_private_netns()
{
    if (geteuid() != 0)
        return false;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    // Making the whole mount tree private keeps the sysfs mount below from propagating back into
    // the host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // A fresh sysfs is mounted because the inherited /sys still shows the host's network
    // namespace; the new one lists the private interfaces.
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

// Output is discarded and the raw std::system status returned, so 0 means the command ran and
// exited with 0.
int sh(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A text that does not parse leaves family 0; the failure is reported with the text, yet the
// zeroed address is still returned.
net_addr addr(const char *text)
{
    net_addr a{};
    net_get_ip_from_str(&a, text);
    EXPECT_NE(a.family, 0) << text;
    return a;
}

std::string text_of(const net_addr &a)
{
    char buf[NET_IPV6_STR_LEN] = "<none>";
    return net_get_str_from_ip(&a, buf);
}

// The IPv6 addresses of an interface in the order the kernel lists them.
std::vector<std::string> listed_v6(const char *ifname)
{
    std::vector<std::string> out;
    // getifaddrs fills a list that must be released with freeifaddrs, done once the names are
    // copied out.
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
        // Entries without an address, of another family or of another interface are skipped; the
        // survivors keep the kernel's order, which the IPv6 selection test compares against.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6 || strcmp(ifa->ifa_name, ifname) != 0)
            continue;
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr, buf, sizeof(buf));
        out.emplace_back(buf);
    }
    freeifaddrs(list);
    return out;
}

// The kernel finishes adding an IPv6 address (even without duplicate
// detection) in the background: until then it cannot be bound or may lack
// its local route. Waits up to 3 s for every listed address to be usable.
bool ipv6_ready(const std::vector<std::string> &addrs)
{
    // 150 rounds of 20 ms make the 3 s limit.
    for (int i = 0; i < 150; i++) {
        // grep -q exits 0 on a match, so a nonzero status means no tentative address anywhere in
        // the namespace.
        bool ready = sh("ip -6 addr show tentative | grep -q inet6") != 0;
        for (const auto &a : addrs)
            ready = ready && sh("ip -6 route show table local " + a + " | grep -q local") == 0;
        if (ready)
            return true;
        usleep(20000);
    }
    return false;
}

// kvn0 (10.77.1.1/24, fd00:77::1/64) is paired with kvn1 (10.77.1.2/24,
// fd00:77::2/64). Automatic link-local addresses are off so that every
// address a test sees is one it added.
class Netns : public testing::Test {
protected:
    void SetUp() override
    {
        if (!g_in_netns)
            GTEST_SKIP() << "needs root for a private network namespace";
        // With daemon mode 0 the tests below find the library's messages on stderr, where they
        // capture them.
        set_daemon_mode(0);
        add_pair("kvn0", "kvn1");
        ASSERT_EQ(sh("ip addr add 10.77.1.1/24 dev kvn0"), 0);
        ASSERT_EQ(sh("ip addr add 10.77.1.2/24 dev kvn1"), 0);
        // nodad skips duplicate detection, but the address can still be unusable for a moment,
        // hence the wait that follows.
        ASSERT_EQ(sh("ip -6 addr add fd00:77::1/64 dev kvn0 nodad"), 0);
        ASSERT_EQ(sh("ip -6 addr add fd00:77::2/64 dev kvn1 nodad"), 0);
        ASSERT_TRUE(ipv6_ready({"fd00:77::1", "fd00:77::2"}));
    }
    void TearDown() override
    {
        // Only the first name of each pair is deleted; removing one end of a veth pair removes its
        // peer as well.
        for (const auto &name : pairs_)
            sh("ip link del " + name);
        // Daemon mode is restored to 1 for whatever runs after the test.
        set_daemon_mode(1);
    }
    // An ASSERT failure here returns only from this helper, not from the calling test.
    void add_pair(const std::string &a, const std::string &b)
    {
        ASSERT_EQ(sh("ip link add " + a + " type veth peer name " + b), 0);
        // The name is recorded as soon as the link exists, so TearDown removes it even if a later
        // step fails.
        pairs_.push_back(a);
        for (const auto &n : {a, b}) {
            // addrgenmode none stops the kernel from adding a link-local address when the link
            // comes up.
            ASSERT_EQ(sh("ip link set " + n + " addrgenmode none"), 0);
            ASSERT_EQ(sh("ip link set " + n + " up"), 0);
        }
    }
    std::vector<std::string> pairs_;
};

TEST_F(Netns, AddressAndMaskOfInterface)
{
    ASSERT_EQ(sh("ip addr add 10.77.9.1/16 dev kvn0"), 0);  // a second IPv4 address is not chosen
    struct Case {
        const char *ifname;
        int family;
        const char *ip;
        const char *mask;
    };
    const std::vector<Case> cases = {
        {"kvn0", AF_INET, "10.77.1.1", "255.255.255.0"},
        {"kvn1", AF_INET, "10.77.1.2", "255.255.255.0"},
        {"kvn0", AF_INET6, "fd00:77::1", "ffff:ffff:ffff:ffff::"},
        {"lo", AF_INET, "127.0.0.1", "255.0.0.0"},
        {"nosuch0", AF_INET, nullptr, nullptr},
        {nullptr, AF_INET, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        net_addr ip = addr("9.9.9.9");
        net_addr mask = addr("9.9.9.9");
        // Each call returns the pointer it was given, also for an unknown or null interface name.
        EXPECT_EQ(net_get_ip_by_ifname(&ip, c.ifname, c.family), &ip);
        EXPECT_EQ(net_get_mask_by_ifname(&mask, c.ifname, c.family), &mask);
        if (c.ip) {
            EXPECT_EQ(text_of(ip), c.ip) << c.ifname;
            EXPECT_EQ(text_of(mask), c.mask) << c.ifname;
        } else {
            EXPECT_EQ(ip.family, 0);
            EXPECT_EQ(mask.family, 0);
        }
    }

    // What the packet process does with them: does a sender belong to kvn0's subnet?
    net_addr ip{}, mask{}, net{};
    net_get_ip_by_ifname(&ip, "kvn0", AF_INET);
    net_get_mask_by_ifname(&mask, "kvn0", AF_INET);
    net_apply_mask(&net, &ip, &mask);
    net_addr peer = addr("10.77.1.2"), outsider = addr("10.77.9.1");
    EXPECT_EQ(net_is_same_network(&ip, &peer, &mask), 1);
    EXPECT_EQ(net_is_same_network1(&net, &peer, &mask), 1);
    EXPECT_EQ(net_is_same_network(&ip, &outsider, &mask), 0);
    EXPECT_EQ(net_is_same_network1(&net, &outsider, &mask), 0);
}

TEST_F(Netns, Ipv6PrefersFirstNonLinkLocalElseLastLinkLocal)
{
    struct Case {
        std::vector<const char *> add;     // in this order
        std::vector<std::string> listed;   // as the kernel then lists them
        const char *want;
        const char *mask;
    };
    // The kernel lists global addresses before link-local ones and, within a
    // scope, the newest first.
    const std::vector<Case> cases = {
        {{"fe80::1/64", "2001:db8::5/48"}, {"2001:db8::5", "fe80::1"}, "2001:db8::5", "ffff:ffff:ffff::"},
        {{"fe80::2/64", "fe80::1/64"}, {"fe80::1", "fe80::2"}, "fe80::2", "ffff:ffff:ffff:ffff::"},
        {{"fe80::1/64", "2001:db8::5/64", "2001:db8::6/64"},
         {"2001:db8::6", "2001:db8::5", "fe80::1"},
         "2001:db8::6",
         "ffff:ffff:ffff:ffff::"},
        {{}, {}, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Each case builds a fresh pair so that addresses of earlier cases do not accumulate on
        // kvn2.
        add_pair("kvn2", "kvn3");
        for (const char *a : c.add)
            ASSERT_EQ(sh(std::string("ip -6 addr add ") + a + " dev kvn2 nodad"), 0);
        ASSERT_TRUE(ipv6_ready({}));
        // The listing is asserted first, so a kernel that orders addresses differently stops the
        // case here rather than failing the selection check.
        ASSERT_EQ(listed_v6("kvn2"), c.listed);
        net_addr ip{}, mask{};
        net_get_ip_by_ifname(&ip, "kvn2", AF_INET6);
        net_get_mask_by_ifname(&mask, "kvn2", AF_INET6);
        if (c.want) {
            EXPECT_EQ(text_of(ip), c.want);
            EXPECT_EQ(text_of(mask), c.mask);
        } else {
            EXPECT_EQ(ip.family, 0);
            EXPECT_EQ(mask.family, 0);
        }
        ASSERT_EQ(sh("ip link del kvn2"), 0);
        // The pair is already gone, so its name is dropped to keep TearDown from deleting it
        // again.
        pairs_.pop_back();
    }
}

TEST_F(Netns, IndexAndMac)
{
    EXPECT_EQ(net_get_if_index("kvn0"), if_nametoindex("kvn0"));
    // 0 is never a valid interface index, so a nonzero value shows the lookup succeeded.
    EXPECT_NE(net_get_if_index("kvn0"), 0u);

    // The sysfs mounted in main shows the private interfaces; its address file holds the MAC as
    // lower-case hex pairs, matching the format below.
    std::ifstream sysfs(std::string(orla_paths::SYS_CLASS_NET) + "/kvn1/address");
    std::string want;
    ASSERT_TRUE(std::getline(sysfs, want));
    unique_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(sock);
    uint8_t mac[6];
    ASSERT_EQ(net_get_iface_mac("kvn1", mac, sock.get()), 0);
    char got[18];
    snprintf(got, sizeof(got), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(got, want);

    testing::internal::CaptureStderr();
    EXPECT_EQ(net_get_if_index("nosuch0"), 0u);
    EXPECT_EQ(net_get_if_index(nullptr), 0u);
    // IFNAMSIZ is 16 including the terminator, so a 16-character name cannot be passed to the
    // kernel.
    EXPECT_EQ(net_get_if_index("kvn0kvn0kvn0kvn0"), 0u);  // 16 characters: no room for the terminator
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corla_network:"), std::string::npos);
    // 19 is ENODEV, the kernel's answer for an unknown interface name.
    EXPECT_NE(err.find("\tUnable to get interface nosuch0 index! err=19\n"), std::string::npos) << err;

    for (const char *bad : {"nosuch0", "kvn0kvn0kvn0kvn0", static_cast<const char *>(nullptr)}) {
        // The MAC is prefilled with 0xAA so that all zeroes shows the failure path cleared it.
        memset(mac, 0xAA, sizeof(mac));
        EXPECT_EQ(net_get_iface_mac(bad, mac, sock.get()), -1);
        EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));
    }
    // An invalid socket descriptor also makes the MAC lookup fail.
    EXPECT_EQ(net_get_iface_mac("kvn1", mac, -1), -1);
}

TEST_F(Netns, BindAndLocalName)
{
    // No family: nothing is bound.
    unique_fd unbound(socket(AF_INET, SOCK_DGRAM, 0));
    net_addr a = addr("10.77.1.1");
    // Family 0 returns 0 without binding, and a local port of 0 shows the socket stayed unbound.
    EXPECT_EQ(net_socket_bind(unbound.get(), 0, &a, 5001, "kvn0"), 0);
    EXPECT_EQ(net_get_local_port(unbound.get(), AF_INET), 0);

    struct Case {
        int family;
        const char *ip;  // null: any address
        const char *ifname;
        int rc;
    };
    const std::vector<Case> cases = {
        {AF_INET, "10.77.1.1", nullptr, 0},
        {AF_INET, nullptr, nullptr, 0},
        {AF_INET6, "fd00:77::1", nullptr, 0},
        {AF_INET6, nullptr, nullptr, 0},
        {AF_INET, "10.77.5.5", nullptr, -1},  // not an address of this host
    };
    for (const auto &c : cases) {
        unique_fd s(socket(c.family, SOCK_STREAM, 0));
        net_addr want = c.ip ? addr(c.ip) : net_addr{};
        testing::internal::CaptureStderr();
        // Port 0 lets the kernel pick one, which is why the port read back must be nonzero.
        EXPECT_EQ(net_socket_bind(s.get(), c.family, c.ip ? &want : nullptr, 0, c.ifname), c.rc);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.rc != 0) {
            // 99 is EADDRNOTAVAIL, the kernel's refusal to bind an address no interface holds.
            EXPECT_NE(err.find("\tbind() failed, errno=99\n"), std::string::npos) << err;
            continue;
        }
        net_addr got{};
        uint16_t port = 0;
        ASSERT_EQ(net_socket_getsockname(s.get(), c.family, &got, &port), 0);
        EXPECT_NE(port, 0);
        EXPECT_EQ(net_get_local_port(s.get(), c.family), port);
        EXPECT_EQ(got.family, c.family);
        if (c.ip)
            EXPECT_TRUE(net_is_same_addr(&got, &want)) << text_of(got);
        else
            EXPECT_EQ(got.addr[0], 0);
    }
}

TEST_F(Netns, Ipv6LinkLocalBindNeedsTheInterface)
{
    ASSERT_EQ(sh("ip -6 addr add fe80::1/64 dev kvn0 nodad"), 0);
    ASSERT_TRUE(ipv6_ready({"fe80::1"}));
    net_addr ll = addr("fe80::1");

    unique_fd scoped(socket(AF_INET6, SOCK_DGRAM, 0));
    ASSERT_EQ(net_socket_bind(scoped.get(), AF_INET6, &ll, 5002, "kvn0"), 0);
    sockaddr_in6 sin6{};
    socklen_t len = sizeof(sin6);
    ASSERT_EQ(getsockname(scoped.get(), reinterpret_cast<sockaddr *>(&sin6), &len), 0);
    // Binding with the interface name sets the scope id to kvn0's index.
    EXPECT_EQ(sin6.sin6_scope_id, if_nametoindex("kvn0"));
    EXPECT_EQ(ntohs(sin6.sin6_port), 5002);

    // Without the interface the kernel cannot tell which link is meant.
    unique_fd unscoped(socket(AF_INET6, SOCK_DGRAM, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_socket_bind(unscoped.get(), AF_INET6, &ll, 5003, nullptr), -1);
    // 22 is EINVAL, returned for a link-local address without a scope.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\tbind() failed, errno=22\n"), std::string::npos);
}

TEST_F(Netns, ReceiveDatagramWithSender)
{
    struct Case {
        int family;
        const char *local;
        const char *peer;
    };
    for (const auto &c : std::vector<Case>{{AF_INET, "10.77.1.1", "10.77.1.2"},
                                           {AF_INET6, "fd00:77::1", "fd00:77::2"}}) {
        unique_fd rx(socket(c.family, SOCK_DGRAM, 0));
        unique_fd tx(socket(c.family, SOCK_DGRAM, 0));
        net_addr local = addr(c.local), peer = addr(c.peer);
        ASSERT_EQ(net_socket_bind(rx.get(), c.family, &local, 0, nullptr), 0);
        ASSERT_EQ(net_socket_bind(tx.get(), c.family, &peer, 0, nullptr), 0);
        const timeval patience{3, 0};  // a lost datagram fails the test rather than hanging it
        ASSERT_EQ(setsockopt(rx.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)), 0);
        // Both ports were chosen by the kernel, so they are read back for the send and for the
        // sender check.
        uint16_t rx_port = net_get_local_port(rx.get(), c.family);
        uint16_t tx_port = net_get_local_port(tx.get(), c.family);

        addrinfo hints{};
        hints.ai_family = c.family;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *ai = nullptr;
        // The numeric flags keep getaddrinfo from doing any name or service lookup.
        ASSERT_EQ(getaddrinfo(c.local, std::to_string(rx_port).c_str(), &hints, &ai), 0);
        ASSERT_EQ(sendto(tx.get(), "hello", 5, 0, ai->ai_addr, ai->ai_addrlen), 5);
        freeaddrinfo(ai);

        char buf[16] = {};
        net_addr from{};
        uint16_t from_port = 0;
        // The call returns the byte count; buf was zeroed, so the five bytes form a terminated
        // string.
        EXPECT_EQ(net_socket_recvfrom(rx.get(), c.family, &from, &from_port, buf, sizeof(buf)), 5);
        EXPECT_STREQ(buf, "hello");
        EXPECT_TRUE(net_is_same_addr(&from, &peer)) << text_of(from);
        EXPECT_EQ(from_port, tx_port);
    }
    testing::internal::CaptureStderr();
    char buf[4];
    EXPECT_EQ(net_socket_recvfrom(-1, AF_INET, nullptr, nullptr, buf, sizeof(buf)), -1);
    // 9 is EBADF, from receiving on descriptor -1.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\trecvfrom() failed, err=9\n"), std::string::npos);
}

class NetnsConnect : public Netns {
protected:
    // A TCP socket bound to kvn0's address, as the packet process opens it.
    unique_fd client()
    {
        unique_fd s(socket(AF_INET, SOCK_STREAM, 0));
        net_addr a = addr("10.77.1.1");
        EXPECT_EQ(net_socket_bind(s.get(), AF_INET, &a, 0, nullptr), 0);
        return s;
    }
    int connect_to(int sock, const char *host, uint16_t port, int seconds)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *ai = nullptr;
        EXPECT_EQ(getaddrinfo(host, std::to_string(port).c_str(), &hints, &ai), 0);
        int rc = net_connect_with_timeout(sock, ai, seconds);
        freeaddrinfo(ai);
        return rc;
    }
};

TEST_F(NetnsConnect, ConnectsAndIsBlockingAgain)
{
    unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
    net_addr peer = addr("10.77.1.2");
    ASSERT_EQ(net_socket_bind(listener.get(), AF_INET, &peer, 0, nullptr), 0);
    ASSERT_EQ(listen(listener.get(), 2), 0);
    const uint16_t port = net_get_local_port(listener.get(), AF_INET);

    // A descriptor number past FD_SETSIZE must be waited on as safely as a small one.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // select's fd_set cannot hold descriptors at or above FD_SETSIZE; the soft limit is raised
    // when the hard limit allows, otherwise dup2 fails and the failure is recorded.
    const int high = FD_SETSIZE + 100;
    if (lim.rlim_cur <= static_cast<rlim_t>(high) && lim.rlim_max > static_cast<rlim_t>(high)) {
        lim.rlim_cur = high + 1;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    for (bool use_high : {false, true}) {
        unique_fd s = client();
        if (use_high) {
            if (dup2(s.get(), high) != high) {
                ADD_FAILURE() << "cannot place a socket at descriptor " << high;
                continue;
            }
            s = unique_fd(high);
        }
        ASSERT_EQ(connect_to(s.get(), "10.77.1.2", port, 1), 0) << "descriptor " << s.get();
        // The connect waits in non-blocking mode but must hand the socket back blocking.
        EXPECT_EQ(fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);

        unique_fd accepted(accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(accepted);
        sockaddr_in remote{};
        socklen_t len = sizeof(remote);
        ASSERT_EQ(getpeername(accepted.get(), reinterpret_cast<sockaddr *>(&remote), &len), 0);
        // The accepted peer's port equals the client's local port, proving the connection came
        // from this socket and from kvn0's address.
        EXPECT_EQ(ntohs(remote.sin_port), net_get_local_port(s.get(), AF_INET));
        net_addr from{};
        net_convert_sockaddr2ip(&from, reinterpret_cast<sockaddr *>(&remote));
        EXPECT_EQ(text_of(from), "10.77.1.1");
    }
}

TEST_F(NetnsConnect, RefusedConnectionReportsSocketError)
{
    unique_fd s = client();
    testing::internal::CaptureStderr();
    // Nothing listens on port 9, so the peer resets the attempt and the library reports errno 111,
    // ECONNREFUSED.
    EXPECT_EQ(connect_to(s.get(), "10.77.1.2", 9, 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corla_network:"), std::string::npos) << err;
    EXPECT_NE(err.find("\tError in connection() 111 - Connection refused\n\n"), std::string::npos) << err;
}

TEST_F(NetnsConnect, SilentPeerTimesOut)
{
    // 10.77.1.99 lies on kvn0's subnet but no host owns it: the SYN never
    // leaves, as the neighbour lookup gets no answer.
    unique_fd s = client();
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_to(s.get(), "10.77.1.99", 4420, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - start;
    // With a 1 s timeout, at least 900 ms allows for clock granularity while 10 s bounds a hang.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    // The wait ends by timing out, not by a socket error, so errno is 0 and its text is "Success".
    EXPECT_NE(err.find("\tTimeout or error() 0 - Success\n\n"), std::string::npos) << err;

    // A null address list is refused with -1.
    EXPECT_EQ(net_connect_with_timeout(s.get(), nullptr, 1), -1);
}

TEST_F(Netns, VlanRemovalFailsWithoutVlanSupport)
{
    if (access(orla_paths::PROC_VLAN_CONFIG, F_OK) == 0)
        GTEST_SKIP() << "this kernel has VLAN support";
    testing::internal::CaptureStderr();
    // Removal of a real VLAN id fails with -1: one warning about the missing proc file, then a
    // single error line.
    EXPECT_EQ(vlanInterfaceRemove("kvn0.5", 5), -1);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string warning =
        "WARNING:  Could not open /proc/net/vlan/config.  Maybe you need to load the 8021q module, or "
        "maybe you are not using PROCFS??\n";
    ASSERT_EQ(err.substr(0, warning.size()), warning);
    const std::string rest = err.substr(warning.size());
    const std::string error = "ERROR: trying to remove VLAN -:kvn0.5:- error: ";
    EXPECT_EQ(rest.substr(0, error.size()), error) << rest;
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(rest.find('\n'), rest.size() - 1);

    testing::internal::CaptureStderr();
    // VLAN id 0 returns 0 and prints nothing.
    EXPECT_EQ(vlanInterfaceRemove("kvn0.5", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Called after InitGoogleTest and before RUN_ALL_TESTS, so the namespaces cover every test of
    // the process.
    g_in_netns = enter_private_netns();
    return RUN_ALL_TESTS();
}
