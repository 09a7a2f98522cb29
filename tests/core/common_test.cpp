#include <sys/socket.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/orla_common.h"

namespace {

constexpr char kiv_unit[] = "unit_x";

class LogTest : public testing::Test {
protected:
    void TearDown() override
    {
        set_daemon_mode(1);
        set_log_level(0);
    }
    static std::string capture(int level)
    {
        testing::internal::CaptureStderr();
        KIV_LOG(level, "message %d\n", 42);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(LogTest, ForegroundLineHasLevelWordTimestampUnitAndLine)
{
    set_daemon_mode(0);
    set_log_level(4);
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
    struct Case {
        int level;
        const char *word;
    } cases[] = {{3, "ERROR"}, {4, "WARNING"}, {6, "Info"}, {7, "Debug"}};
    for (const auto &c : cases) {
        std::string line = capture(c.level);
        std::regex shape(std::string("^") + c.word + ": " +
                         "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: unit_x:\\d+\\tmessage 42\\n$");
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
    // A level outside the four gets neither prefix nor timestamp.
    EXPECT_TRUE(std::regex_match(capture(5), std::regex("^unit_x:\\d+\\tmessage 42\\n$")));
}

TEST_F(LogTest, LevelFilter)
{
    set_daemon_mode(0);
    set_log_level(1);  // errors only
    EXPECT_FALSE(capture(3).empty());
    EXPECT_TRUE(capture(4).empty());
    set_log_level(2);
    EXPECT_FALSE(capture(4).empty());
    EXPECT_TRUE(capture(6).empty());
}

TEST_F(LogTest, DaemonModeNeverWritesToStandardErrorNorDebug)
{
    set_daemon_mode(1);
    set_log_level(4);
    EXPECT_TRUE(capture(7).empty());
    EXPECT_TRUE(capture(3).empty());  // errors go to the system log
}

TEST(Settings, LogLevelMapping)
{
    struct Case {
        int given, expected;
    } cases[] = {{1, 3}, {2, 4}, {3, 6}, {4, 7}, {0, 3}, {5, 3}, {-1, 3}};
    for (const auto &c : cases) {
        set_log_level(c.given);
        EXPECT_EQ(log_level, c.expected) << c.given;
    }
    set_log_level(0);
}

TEST(Settings, FamilyAndVersion)
{
    EXPECT_EQ(get_family(), AF_INET);
    set_ipv6_mode(1);
    EXPECT_EQ(get_family(), AF_INET6);
    set_ipv6_mode(0);
    EXPECT_STREQ(get_family_str(10), "IPv6");
    EXPECT_STREQ(get_family_str(2), "IPv4");
    EXPECT_STREQ(get_family_str(0), "IPv4");
    int major = -1, patch = -1;
    get_sw_version(&major, nullptr, &patch);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(patch, 1);
}

TEST(Trim, Cases)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  eth2 \r\n", "eth2"},
        {"\teth2  ", "\teth2"},  // tabs are not blanks here
        {"", ""},
        {"    ", ""},
        {"a b\nc", "a b"},
        {"key=value\rrest\n", "key=value"},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        char *r = trim(buf);
        EXPECT_STREQ(r, c.out) << c.in;
        EXPECT_TRUE(r >= buf && r < buf + sizeof(buf));
    }
    EXPECT_EQ(trim(nullptr), nullptr);
}

TEST(PortNqn, PrefixAndLowerCaseMac)
{
    const uint8_t mac[6] = {0x0c, 0x42, 0xA1, 0xff, 0x00, 0x9b};
    char nqn[KIV_PORT_NQN_LEN];
    int n = kiv_port_nqn(nqn, sizeof(nqn), mac);
    EXPECT_EQ(std::string(nqn), std::string(HOST_NQN_PREFIX) + "0c:42:a1:ff:00:9b");
    EXPECT_EQ(static_cast<size_t>(n), strlen(nqn));
    EXPECT_LT(strlen(nqn), sizeof(nqn));
    // The prefix has the form nqn.<year>-<month>.<reversed domain>...host...:
    EXPECT_TRUE(std::regex_match(HOST_NQN_PREFIX,
                                 std::regex("^nqn\\.\\d{4}-\\d\\d\\.[a-z.]+:.*host.*:$")));
}

// Each port presents one host ID with its NQN: its own (the kernel refuses
// a second NQN with the same ID), and the same one after every restart or
// upgrade (arrays know the host by it).
TEST(PortHostId, StableNameBasedAndPerPort)
{
    char a[KIV_HOST_ID_LEN], b[KIV_HOST_ID_LEN], again[KIV_HOST_ID_LEN];
    kiv_port_hostid(a, sizeof a, "nqn.2019-04.com.ovix:nvme:host:0c:42:a1:ff:00:9b");
    kiv_port_hostid(b, sizeof b, "nqn.2019-04.com.ovix:nvme:host:0c:42:a1:ff:00:9c");
    kiv_port_hostid(again, sizeof again, "nqn.2019-04.com.ovix:nvme:host:0c:42:a1:ff:00:9b");
    // Pinned: a change here gives every host in the field a new identity.
    EXPECT_STREQ(a, "b3f0a536-ce63-5ad0-9ca0-bc75b4cbaf50");
    EXPECT_STREQ(again, a);
    EXPECT_STRNE(a, b);
    // A name-based (SHA-1) UUID of the RFC 4122 variant, in lower case.
    EXPECT_TRUE(std::regex_match(b, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << b;
    char small[8];
    kiv_port_hostid(small, sizeof small, "nqn.x");
    EXPECT_EQ(strlen(small), sizeof small - 1) << "cut, and terminated";
}

}  // namespace
