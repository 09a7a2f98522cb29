// The status report text and its reply record.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/state/state_fixture.h"

namespace state_test {
namespace {

std::string report(const state_iface *list)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    state_query_ifaces(out, list);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

state_iface make_iface(const char *name, uint16_t state)
{
    state_iface i;
    memset(&i, 0, sizeof(i));
    snprintf(i.ifname, sizeof(i.ifname), "%s", name);
    snprintf(i.port_nqn, sizeof(i.port_nqn), "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01");
    snprintf(i.ip, sizeof(i.ip), "10.1.1.5");
    i.state = state;
    i.server_connected = 1;
    i.server_alive = 1;
    i.magic = IFACE_MAGIC;
    return i;
}

TEST(StateReport, EmptyList) { EXPECT_EQ(report(nullptr), "No interfaces in list.\n"); }

TEST(StateReport, StatusTextOfEveryState)
{
    const struct {
        uint16_t state;
        const char *text;
    } cases[] = {
        {0, " ACTIVATED\n"},
        {1, " ACTIVATED DISCOVERED\n"},
        {2, " ACTIVATED DISCOVERED BASIC_REGISTERED\n"},
        {3, " ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED\n"},
        {4, " ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED\n"},
        {5, " ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED DT_RECEIVED\n"},
        {6, ""},
        {10, ""},
    };
    for (const auto &c : cases) {
        state_iface i = make_iface("eth2", c.state);
        std::string text = report(&i);
        std::string status = text.substr(text.find("\tStatus:") + 8);
        EXPECT_EQ(status, std::string(c.text) + "\tTargets:\n") << c.state;
    }
}

TEST(StateReport, WholeReportWithBindingsAndConnectionSuffix)
{
    state_target t1 {}, t2 {};
    snprintf(t1.name, sizeof(t1.name), "nqn.2020-01.com.example:subsys-a");
    snprintf(t2.name, sizeof(t2.name), "nqn.2020-01.com.example:subsys-b");
    state_iface first = make_iface("eth2", STATE_DT_RECEIVED);
    snprintf(first.server_ip, sizeof(first.server_ip), "10.1.1.200");
    first.targets_count = 3;
    first.si_state.targets[0] = &t1;
    first.si_state.targets[1] = &t2;
    first.si_state.targets[2] = &t1;  // the same target through a second portal
    // Connected, but the last ESI was missed.
    state_iface second = make_iface("eth3", STATE_SCN_RECEIVED);
    second.server_alive = 0;
    first.next = &second;

    EXPECT_EQ(report(&first),
              "Interface: eth2\n"
              "\tNQN ( IP ): nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01 ( 10.1.1.5 )\n"
              "\tKIV server_ip: 10.1.1.200\n"
              "\tStatus: ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED "
              "DT_RECEIVED\n"
              "\tTargets:\n"
              "\t\tnqn.2020-01.com.example:subsys-a\n"
              "\t\tnqn.2020-01.com.example:subsys-b\n"
              "\t\tnqn.2020-01.com.example:subsys-a\n"
              "Interface: eth3 (No KIV server connection in Network)\n"
              "\tNQN ( IP ): nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01 ( 10.1.1.5 )\n"
              "\tKIV server_ip: \n"
              "\tStatus:\tTargets:\n");
}

TEST(StateReport, ReplyRecordEchoesAndTruncates)
{
    static ctl_msg_large reply;
    ctl_msg query;
    memset(&query, 0, sizeof(query));
    query.type = ORLA_STATUS_QUERY;
    memcpy(query.data, "ABCDEFGHIJ", 10);

    const std::string hundred(100, 'x');
    state_build_status_reply(&query, hundred.c_str(), &reply);
    const auto *raw = reinterpret_cast<const uint8_t *>(&reply);
    uint32_t type;
    uint16_t data_len;
    memcpy(&type, raw, 4);
    memcpy(&data_len, raw + 20, 2);
    EXPECT_EQ(type, 20u);
    EXPECT_EQ(data_len, 109);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 22), 8), "ABCDEFGH");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 30)), hundred);

    for (size_t len : {64991ul, 64992ul, 70000ul}) {
        SCOPED_TRACE(len);
        const std::string text(len, 'y');
        state_build_status_reply(&query, text.c_str(), &reply);
        memcpy(&data_len, raw + 20, 2);
        if (len < 64992) {
            EXPECT_EQ(data_len, 8 + len + 1);
            EXPECT_EQ(strlen(reinterpret_cast<const char *>(raw + 30)), len);
        } else {
            EXPECT_EQ(data_len, 8 + 64992);
            EXPECT_EQ(raw[30 + 64991], 0);
            EXPECT_EQ(strlen(reinterpret_cast<const char *>(raw + 30)), 64991u);
        }
    }
}

class StatusQuery : public StateTest {};

TEST_F(StatusQuery, AnswersOnTheSupervisorPipe)
{
    walk_to("lo", STATE_DISCOVERED);
    ctl_msg query = make_record(ORLA_STATUS_QUERY);
    memcpy(query.data, "Q0000001", 8);
    feed(query);
    static ctl_msg_large reply;
    ASSERT_EQ(read(main_fd[0], &reply, sizeof(reply)), static_cast<ssize_t>(sizeof(reply)));
    EXPECT_EQ(reply.type, ORLA_STATUS_REPLY);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data), 8), "Q0000001");
    const std::string text(reinterpret_cast<const char *>(reply.data) + 8);
    EXPECT_EQ(text,
              "Interface: lo (No KIV server connection in Network)\n"
              "\tNQN ( IP ): nqn.2019-04.com.ovix:nvme:host:00:00:00:00:00:00 ( 127.0.0.1 )\n"
              "\tKIV server_ip: \n"
              "\tStatus: ACTIVATED DISCOVERED\n"
              "\tTargets:\n");
    EXPECT_EQ(reply.data_len, 8 + text.size() + 1);
}

}  // namespace
}  // namespace state_test
