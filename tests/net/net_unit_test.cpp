#include "net/corla_network.h"

#include "core/orla_common.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sets only the family and the first four address bytes; starting from {} leaves every other byte
// zero, which same_record relies on when it compares against results.
net_addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    net_addr r{};
    r.family = AF_INET;
    r.addr[0] = a;
    r.addr[1] = b;
    r.addr[2] = c;
    r.addr[3] = d;
    return r;
}

// Built with the system's parser so the expectations do not lean on ours.
net_addr v6(const char *text)
{
    net_addr r{};
    r.family = AF_INET6;
    // Checking inet_pton's result makes a typo in a test literal fail loudly instead of quietly
    // yielding a zeroed record.
    EXPECT_EQ(inet_pton(AF_INET6, text, r.addr), 1) << text;
    return r;
}

// Compares the family and all sixteen address bytes, used or not, so a function must also zero
// what an IPv4 result leaves unused.
bool same_record(const net_addr &a, const net_addr &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// The buffer starts as "untouched", and the test expects the formatter to return buf itself; a
// family it does not format therefore reads back as "untouched".
std::string text_of(const net_addr &a)
{
    char buf[NET_IPV6_STR_LEN] = "untouched";
    return net_get_str_from_ip(&a, buf);
}

// The family is chosen by a colon first, then a dot; text with neither, or text that fails to
// parse, must leave an all-zero record, and the call returns out in every case.
TEST(NetAddrText, ParsesByColonThenDotElseNoAddress)
{
    struct Case {
        const char *text;
        net_addr want;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", v4(10, 1, 2, 3)},
        {"255.255.255.0", v4(255, 255, 255, 0)},
        {"fe80::1", v6("fe80::1")},
        {"::ffff:10.0.0.1", v6("::ffff:10.0.0.1")},
        {"::", v6("::")},
        // Neither a colon nor a dot: an interface name, not an address.
        {"eth2", {}},
        {"", {}},
        // Unparsable text must not pass for an address of some family.
        {"eth2.100", {}},
        {"1.2.3", {}},
        {"10.1.2.3:80", {}},
        {"fe80::1%eth0", {}},
        {"300.1.2.3", {}},
    };
    for (const auto &c : cases) {
        net_addr out = v4(9, 9, 9, 9);
        EXPECT_EQ(net_get_ip_from_str(&out, c.text), &out);
        EXPECT_TRUE(same_record(out, c.want)) << c.text;
    }
    net_addr out = v4(9, 9, 9, 9);
    // Null text gets the same treatment as unparsable text: the record is zeroed.
    net_get_ip_from_str(&out, nullptr);
    EXPECT_TRUE(same_record(out, net_addr{}));
}

TEST(NetAddrText, FormatsBothFamiliesAndLeavesOthersAlone)
{
    EXPECT_EQ(text_of(v4(10, 1, 2, 3)), "10.1.2.3");
    EXPECT_EQ(text_of(v4(255, 255, 255, 255)), "255.255.255.255");
    EXPECT_EQ(text_of(v6("2001:db8::5")), "2001:db8::5");
    EXPECT_EQ(text_of(v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")),
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(text_of(net_addr{}), "untouched");
    net_addr odd{};
    odd.family = AF_UNIX;
    EXPECT_EQ(text_of(odd), "untouched");

    // The IPv4 text fits its 16-byte buffer exactly; nothing beyond it is written.
    std::array<char, NET_IPV4_STR_LEN + 4> guard;
    // Filling with '#' lets the check at the end see whether any byte past NET_IPV4_STR_LEN was
    // written.
    guard.fill('#');
    net_addr widest = v4(255, 255, 255, 255);
    net_get_str_from_ip(&widest, guard.data());
    EXPECT_EQ(std::string(guard.data()), "255.255.255.255");
    EXPECT_EQ(std::string(guard.data() + NET_IPV4_STR_LEN, 4), "####");
}

TEST(NetAddrText, BoundedFormatNeverCutsAnAddress)
{
    // With daemon mode off the test expects the log line on stderr; mode is set back to 1 at the
    // end.
    set_daemon_mode(0);
    struct Case {
        net_addr a;
        size_t len;
        const char *want;
        bool logged;
    };
    const std::vector<Case> cases = {
        {v6("fe80::1"), 16, "fe80::1", false},
        {v6("2001:db8:1:2:3:4:5:6"), 16, "", true},
        {v4(10, 1, 2, 3), 9, "10.1.2.3", false},
        {v4(10, 1, 2, 3), 8, "", true},
    };
    for (const auto &c : cases) {
        std::array<char, 64> buf;
        buf.fill('#');
        testing::internal::CaptureStderr();
        net_get_str_from_ip_n(&c.a, buf.data(), c.len);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(buf.data()), c.want);
        // buf[len] must still be '#': nothing is written at or past the bound, even on failure.
        EXPECT_EQ(buf[c.len], '#');
        EXPECT_EQ(err.find("corla_network:") != std::string::npos, c.logged) << err;
    }
    set_daemon_mode(1);
}

// Only the IPv4-mapped form, with ten zero bytes followed by 0xFF 0xFF, becomes an IPv4 record. A
// 0xFFFE marker, or a nonzero byte 9, keeps the address IPv6.
TEST(NetAddrConvert, MappedFormAndSocketAddresses)
{
    struct Case {
        std::array<uint8_t, 16> wire;
        net_addr want;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, v4(10, 0, 0, 1)},
        {{}, v6("::")},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 10, 0, 0, 1}, v6("::fffe:a00:1")},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 10, 0, 0, 1}, v6("::1:ffff:a00:1")},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, v6("fe80::1")},
    };
    for (const auto &c : cases) {
        net_addr out = v4(9, 9, 9, 9);
        EXPECT_EQ(net_sns_ip_to_ip(c.wire.data(), &out), 0);
        EXPECT_TRUE(same_record(out, c.want)) << text_of(out);
    }

    net_addr out = v4(9, 9, 9, 9);
    // A null socket address zeroes the record.
    net_convert_sockaddr2ip(&out, nullptr);
    EXPECT_TRUE(same_record(out, net_addr{}));

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(3206);
    inet_pton(AF_INET, "192.168.10.7", &sin.sin_addr);
    net_convert_sockaddr2ip(&out, reinterpret_cast<sockaddr *>(&sin));
    EXPECT_TRUE(same_record(out, v4(192, 168, 10, 7)));

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5", &sin6.sin6_addr);
    net_convert_sockaddr2ip(&out, reinterpret_cast<sockaddr *>(&sin6));
    EXPECT_TRUE(same_record(out, v6("2001:db8::5")));

    // Filling the path with 0x7f shows that no path bytes are copied: the record keeps only the
    // family AF_UNIX.
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    memset(sun.sun_path, 0x7f, sizeof(sun.sun_path) - 1);
    net_convert_sockaddr2ip(&out, reinterpret_cast<sockaddr *>(&sun));
    net_addr unix_rec{};
    unix_rec.family = AF_UNIX;
    EXPECT_TRUE(same_record(out, unix_rec));
}

TEST(NetAddrCompare, MaskSameAddrSameNetwork)
{
    const net_addr mask24 = v4(255, 255, 255, 0);
    const net_addr mask64 = v6("ffff:ffff:ffff:ffff::");
    struct MaskCase {
        net_addr a;
        net_addr mask;
        net_addr want;
    };
    const std::vector<MaskCase> masks = {
        {v4(192, 168, 10, 7), mask24, v4(192, 168, 10, 0)},
        {v4(192, 168, 10, 7), v4(255, 255, 240, 0), v4(192, 168, 0, 0)},
        {v6("2001:db8:1:2:3:4:5:6"), mask64, v6("2001:db8:1:2::")},
        {v4(192, 168, 10, 7), mask64, {}},
        {v6("2001:db8::5"), mask24, {}},
        {net_addr{}, net_addr{}, {}},
    };
    for (const auto &c : masks) {
        net_addr out = v4(9, 9, 9, 9);
        EXPECT_EQ(net_apply_mask(&out, &c.a, &c.mask), &out);
        EXPECT_TRUE(same_record(out, c.want)) << text_of(c.a) << " / " << text_of(c.mask);
    }
    net_addr out = v4(9, 9, 9, 9);
    const net_addr a = v4(10, 0, 0, 1);
    net_apply_mask(&out, nullptr, &mask24);
    EXPECT_TRUE(same_record(out, net_addr{}));
    out = v4(9, 9, 9, 9);
    net_apply_mask(&out, &a, nullptr);
    EXPECT_TRUE(same_record(out, net_addr{}));

    net_addr v4_tail = v4(10, 0, 0, 1);
    // Byte 8 lies beyond the four IPv4 bytes, and the same-address case below still expects a
    // match, so only those four bytes are compared. Two zero records count as different.
    v4_tail.addr[8] = 0x55;  // not part of an IPv4 address
    struct SameCase {
        net_addr a;
        net_addr b;
        int want;
    };
    const std::vector<SameCase> same = {
        {net_addr{}, net_addr{}, 0},
        {v4(10, 0, 0, 1), v4(10, 0, 0, 1), 1},
        {v4(10, 0, 0, 1), v4_tail, 1},
        {v4(10, 0, 0, 1), v4(10, 0, 0, 2), 0},
        {v4(10, 0, 0, 1), v6("::ffff:10.0.0.1"), 0},
        {v6("2001:db8::5"), v6("2001:db8::5"), 1},
        {v6("2001:db8::5"), v6("2001:db8::6"), 0},
    };
    for (const auto &c : same)
        EXPECT_EQ(net_is_same_addr(&c.a, &c.b), c.want) << text_of(c.a) << " vs " << text_of(c.b);
    EXPECT_EQ(net_is_same_addr(&a, nullptr), 0);

    struct NetCase {
        net_addr a;
        net_addr b;
        net_addr mask;
        int want;
    };
    const std::vector<NetCase> nets = {
        {v4(10, 77, 1, 5), v4(10, 77, 1, 200), mask24, 1},
        {v4(10, 77, 1, 5), v4(10, 77, 2, 5), mask24, 0},
        {v6("fd00:77::1"), v6("fd00:77::ffff"), mask64, 1},
        {v6("fd00:77::1"), v6("fd00:78::1"), mask64, 0},
        // A mask of the other family matches nothing.
        {v4(10, 77, 1, 5), v4(10, 77, 1, 5), mask64, 0},
    };
    // Each case is asked twice: once with both raw addresses, and once with the first argument
    // already masked by net_apply_mask. Both forms must agree.
    for (const auto &c : nets) {
        EXPECT_EQ(net_is_same_network(&c.a, &c.b, &c.mask), c.want) << text_of(c.a) << " vs " << text_of(c.b);
        net_addr net{};
        net_apply_mask(&net, &c.a, &c.mask);
        EXPECT_EQ(net_is_same_network1(&net, &c.b, &c.mask), c.want) << text_of(c.a) << " vs " << text_of(c.b);
    }
    EXPECT_EQ(net_is_same_network(nullptr, &a, &mask24), 0);
    EXPECT_EQ(net_is_same_network(&a, nullptr, &mask24), 0);
    EXPECT_EQ(net_is_same_network1(nullptr, &a, &mask24), 0);
    EXPECT_EQ(net_is_same_network1(&a, nullptr, &mask24), 0);
}

// fe80, fec0 and feff are accepted while fe7f and ff80 are rejected, so the test wants first byte
// 0xfe with a second byte of 0x80 or above. An IPv4 record with those same bytes is rejected by
// its family.
TEST(NetAddrCompare, LinkLocalAndIpv6Text)
{
    struct Case {
        net_addr a;
        int want;
    };
    const std::vector<Case> cases = {
        {v6("fe80::1"), 1},
        {v6("fec0::1"), 1},
        {v6("feff::1"), 1},
        {v6("ff80::1"), 0},
        {v6("fe7f::1"), 0},
        {v6("2001:db8::1"), 0},
        {v4(254, 128, 0, 1), 0},  // the same first two bytes, but IPv4
        {net_addr{}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(net_is_ipv6_link_local(&c.a), c.want) << text_of(c.a);
    EXPECT_EQ(net_is_ipv6_link_local(nullptr), 0);

    EXPECT_EQ(net_is_ipv6_ipstr("fe80::1"), 1);
    EXPECT_EQ(net_is_ipv6_ipstr("10.1.2.3"), 0);
    EXPECT_EQ(net_is_ipv6_ipstr(""), 0);
    EXPECT_EQ(net_is_ipv6_ipstr(nullptr), 0);
}

// With fd -1 and family 0, getsockname returns 0 and leaves both address and port as they were,
// while recvfrom returns -1.
TEST(NetSocket, UnsupportedFamiliesTouchNothing)
{
    net_addr out = v4(9, 9, 9, 9);
    uint16_t port = 77;
    char buf[8];
    EXPECT_EQ(net_socket_getsockname(-1, 0, &out, &port), 0);
    EXPECT_TRUE(same_record(out, v4(9, 9, 9, 9)));
    EXPECT_EQ(port, 77);
    EXPECT_EQ(net_socket_recvfrom(-1, 0, &out, &port, buf, sizeof(buf)), -1);
    EXPECT_EQ(net_get_local_port(-1, AF_INET), 0);
    EXPECT_EQ(net_join_mcast(-1, "eth0", "ff02::1"), 0);
}

// The name is parent, a dot and the vid, only when auto_vlan and the vid are both nonzero. It must
// fit NET_IFNAME_LEN with its terminator: "abcdefghij.4094" is 15 characters and fits, but one
// more does not. On failure the output is empty, the result is -1 and a line is logged.
TEST(VlanName, FormsNameOnlyWhenItFits)
{
    set_daemon_mode(0);
    struct Case {
        const char *parent;
        uint16_t vid;
        int auto_vlan;
        const char *want;
        int rc;
    };
    const std::vector<Case> cases = {
        {"eth2", 100, 1, "eth2.100", 0},
        {"eth2", 100, 0, "eth2", 0},
        {"eth2", 0, 1, "eth2", 0},
        {"eth2", 65535, 1, "eth2.65535", 0},
        {"abcdefghij", 4094, 1, "abcdefghij.4094", 0},  // 15 characters: fits
        {"abcdefghijk", 4094, 1, "", -1},               // 16 characters: does not
        {"abcdefghijklmno", 1, 1, "", -1},
        {"abcdefghijklmnop", 0, 1, "", -1},  // an over-long parent is not cut either
        {"abcdefghijklmno", 0, 1, "abcdefghijklmno", 0},
    };
    for (const auto &c : cases) {
        std::array<char, NET_IFNAME_LEN + 8> out;
        out.fill('#');
        testing::internal::CaptureStderr();
        int rc = vlanInterfaceGetNameN(c.parent, c.vid, c.auto_vlan, out.data(), NET_IFNAME_LEN);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.parent << " " << c.vid;
        EXPECT_EQ(std::string(out.data()), c.want);
        EXPECT_EQ(std::string(out.data() + NET_IFNAME_LEN, 8), "########");
        EXPECT_EQ(err.find("corla_network:") != std::string::npos, rc != 0) << err;

        out.fill('#');
        testing::internal::CaptureStderr();
        // The unbounded form is expected to give the same name and respect the same bound.
        vlanInterfaceGetName(c.parent, c.vid, c.auto_vlan, out.data());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(out.data()), c.want);
        EXPECT_EQ(std::string(out.data() + NET_IFNAME_LEN, 8), "########");
    }
    std::array<char, 4> out{'#', '#', '#', '#'};
    // A null parent still clears the first output byte, so callers never read stale text.
    EXPECT_EQ(vlanInterfaceGetNameN(nullptr, 5, 1, out.data(), out.size()), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(vlanInterfaceGetNameN("eth2", 5, 1, nullptr, 16), -1);
    set_daemon_mode(1);
}

// The vid is read from the digits after the first dot, stopping at the first non-digit. 70000
// keeps its low 16 bits, 70000 & 0xFFFF = 4464, and an overlong number saturates at 65535.
TEST(VlanName, VidFromName)
{
    struct Case {
        const char *name;
        uint16_t want;
    };
    const std::vector<Case> cases = {
        {"eth2.100", 100},
        {"eth2.100.5", 100},
        {"eth2", 0},
        {"eth2.", 0},
        {"eth2.abc", 0},
        {"eth2.12abc", 12},
        {"eth2.65535", 65535},
        {"eth2.70000", 70000 & 0xFFFF},
        {"eth2.99999999999999999999", 65535},  // saturates instead of undefined behaviour
    };
    for (const auto &c : cases)
        EXPECT_EQ(vlanInterfaceGetVidByIfname(c.name), c.want) << c.name;
    EXPECT_EQ(vlanInterfaceGetVidByIfname(nullptr), 0);
}

// vid 0 means no VLAN, so the call returns 0 and prints nothing.
TEST(VlanRemove, VidZeroDoesNothing)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(vlanInterfaceRemove("eth2", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
