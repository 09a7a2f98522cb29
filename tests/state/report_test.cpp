// The status report, as text and as JSON, and its reply records.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvme/nvme_iface.h"
#include "tests/state/state_fixture.h"

namespace state_test {
namespace {

// fclose comes before the copy because open_memstream updates text and len only on fflush or
// fclose; the buffer belongs to the caller and is freed after copying.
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

// Starts from a zeroed record, so next, targets_count, vlan_id and server_ip are empty;
// server_connected and server_alive are both 1, so the report adds no connection suffix.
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

// A null list gives the fixed one-line message instead of any Interface blocks.
TEST(StateReport, EmptyList) { EXPECT_EQ(report(nullptr), "No interfaces in list.\n"); }

// Each state lists every earlier status word up to and including its own; codes 6 and 10 print no
// words at all.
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
        // Adding 8 skips the "\tStatus:" label, leaving the status words and the Targets header
        // that follows them.
        std::string status = text.substr(text.find("\tStatus:") + 8);
        EXPECT_EQ(status, std::string(c.text) + "\tTargets:\n") << c.state;
    }
}

// Two interfaces: eth2 in DT_RECEIVED with three bindings (one target
// through two portals), eth3 connected but past a missed ESI.
struct SampleList {
    // The targets live inside the struct, and first's target slots point at them.
    state_target t1 {}, t2 {};
    state_iface first, second;
    SampleList()
    {
        snprintf(t1.name, sizeof(t1.name), "nqn.2020-01.com.example:subsys-a");
        snprintf(t2.name, sizeof(t2.name), "nqn.2020-01.com.example:subsys-b");
        first = make_iface("eth2", STATE_DT_RECEIVED);
        snprintf(first.server_ip, sizeof(first.server_ip), "10.1.1.200");
        first.targets_count = 3;
        first.si_state.targets[0] = &t1;
        first.si_state.targets[1] = &t2;
        first.si_state.targets[2] = &t1;  // the same target through a second portal
        second = make_iface("eth3", STATE_SCN_RECEIVED);
        second.server_alive = 0;
        // Links the two records, so the report walks eth2 and then eth3.
        first.next = &second;
    }
    // Copying is refused because first.next and the target slots point into this object; a copy
    // would still point at the original.
    SampleList(const SampleList &) = delete;
    SampleList &operator=(const SampleList &) = delete;
};

// eth3's server_alive of 0 adds the connection suffix, and its SCN_RECEIVED state prints no status
// words and no newline, so "\tTargets:" follows "\tStatus:" directly.
TEST(StateReport, WholeReportWithBindingsAndConnectionSuffix)
{
    SampleList list;
    const state_iface &first = list.first;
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

// The checks read the reply's bytes at fixed offsets rather than through struct fields: type in
// bytes 0–3, data_len in bytes 20–21, and data from byte 22.
TEST(StateReport, ReplyRecordEchoesAndTruncates)
{
    static ctl_msg_large reply;
    ctl_msg query;
    memset(&query, 0, sizeof(query));
    query.type = ORLA_STATUS_QUERY;
    // Ten bytes are placed in the query, but only the first eight come back in the reply.
    memcpy(query.data, "ABCDEFGHIJ", 10);

    const std::string hundred(100, 'x');
    state_build_status_reply(&query, hundred.c_str(), &reply);
    const auto *raw = reinterpret_cast<const uint8_t *>(&reply);
    uint32_t type;
    uint16_t data_len;
    memcpy(&type, raw, 4);
    memcpy(&data_len, raw + 20, 2);
    EXPECT_EQ(type, 20u);
    // 8 echoed bytes plus 100 text bytes plus the terminator gives 109.
    EXPECT_EQ(data_len, 109);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 22), 8), "ABCDEFGH");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 30)), hundred);

    // 64991 bytes still fit whole (data_len 8 + 64991 + 1 = 65000); from 64992 on, the text is cut
    // to 64991 bytes plus a terminator.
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

// The fixture leaves lo in DISCOVERED with no server connection; the reply is read whole from the
// supervisor pipe.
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

// The buffer is filled with 'Z' so that the check on buf[n] shows the function wrote the
// terminator itself. A return of 0 means nothing fit and is mapped to "".
std::string json(const state_iface *list, size_t size = ORLA_STATUS_TEXT_MAX)
{
    std::vector<char> buf(size, 'Z');
    size_t n = state_status_json(list, buf.data(), buf.size());
    if (n == 0)
        return "";
    EXPECT_EQ(buf[n], '\0');
    return std::string(buf.data(), n);
}

TEST(StatusJson, EmptyList)
{
    // Even an empty list yields the full frame with schema_version and truncated:false.
    EXPECT_EQ(json(nullptr), R"({"schema_version":1,"interfaces":[],"truncated":false})");
}

// A null portal slot is written as "portal":null. eth3 still reports connected:true with
// alive:false, and its SCN_RECEIVED state lists no passed states.
TEST(StatusJson, WholeDocumentWithBindingsFlagsAndVlan)
{
    SampleList list;
    list.first.vlan_id = 100;
    nvme_interface portal {};
    portal.port = 4420;
    snprintf(portal.traddr, sizeof(portal.traddr), "10.1.1.20");
    list.first.si_state.portals[1] = &portal;
    const state_iface &first = list.first;
    EXPECT_EQ(json(&first),
              R"({"schema_version":1,"interfaces":[)"
              R"({"name":"eth2","vlan":100,"state":{"code":5,"name":"DT_RECEIVED","passed":)"
              R"(["ACTIVATED","DISCOVERED","BASIC_REGISTERED","EXTEND_REGISTERED",)"
              R"("SCN_REGISTRED","DT_RECEIVED"]},)"
              R"("server":{"address":"10.1.1.200","connected":true,"alive":true},)"
              R"("port_nqn":"nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01",)"
              R"("host_id":"06367f99-3cd0-5c11-9ff3-bca7ca7c16a7",)"
              R"("address":"10.1.1.5","targets":[)"
              R"({"name":"nqn.2020-01.com.example:subsys-a","portal":null},)"
              R"({"name":"nqn.2020-01.com.example:subsys-b",)"
              R"("portal":{"traddr":"10.1.1.20","trsvcid":4420}},)"
              R"({"name":"nqn.2020-01.com.example:subsys-a","portal":null}]},)"
              R"({"name":"eth3","vlan":0,"state":{"code":6,"name":"SCN_RECEIVED","passed":[]},)"
              R"("server":{"address":"","connected":true,"alive":false},)"
              R"("port_nqn":"nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01",)"
              R"("host_id":"06367f99-3cd0-5c11-9ff3-bca7ca7c16a7",)"
              R"("address":"10.1.1.5","targets":[]}],"truncated":false})");
}

// Passed states run from ACTIVATED up to the code itself. Codes 7 and 10 list none, and 7 is named
// UNKNOWN.
TEST(StatusJson, StateNamesAndPassedStates)
{
    const struct {
        uint16_t code;
        const char *name;
        const char *passed;
    } cases[] = {
        {0, "ACTIVATED", R"(["ACTIVATED"])"},
        {4, "SCN_REGISTRED",
         R"(["ACTIVATED","DISCOVERED","BASIC_REGISTERED","EXTEND_REGISTERED","SCN_REGISTRED"])"},
        {10, "DEACTIVATING", "[]"},
        {7, "UNKNOWN", "[]"},
    };
    for (const auto &c : cases) {
        state_iface i = make_iface("eth2", c.code);
        std::string want = std::string(R"("state":{"code":)") + std::to_string(c.code) +
                           R"(,"name":")" + c.name + R"(","passed":)" + c.passed + "}";
        EXPECT_NE(json(&i).find(want), std::string::npos) << c.code << "\n" << json(&i);
    }
}

TEST(StatusJson, StringsAreEscapedAndKeptValid)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"tab\tnl\ncr\r\x01\x1f\x7f", R"("tab\u0009nl\u000acr\u000d\u0001\u001f\u007f")"},
        {"\xc3\xa9t\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9t\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form, a surrogate, a value past U+10FFFF.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto &c : cases) {
        std::string out;
        state_json_put_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    // A target name from the server reaches the document escaped, and a
    // 16-byte interface name without terminator is read no further.
    state_target t {};
    snprintf(t.name, sizeof(t.name), "evil\",\"x\":\"");
    // The interface name is emptied and then overwritten with exactly 16 bytes, leaving no
    // terminator inside ifname.
    state_iface i = make_iface("", STATE_DT_RECEIVED);
    memcpy(i.ifname, "abcdefghijklmnop", 16);
    i.targets_count = 1;
    i.si_state.targets[0] = &t;
    std::string doc = json(&i);
    EXPECT_NE(doc.find(R"({"name":"abcdefghijklmnop","vlan")"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("targets":[{"name":"evil\",\"x\":\"","portal":null}])"),
              std::string::npos)
        << doc;
}

// Three linked ACTIVATED interfaces with equal-length names, so each interface object has the same
// size.
TEST(StatusJson, WholeInterfacesOnlyWhenTheRecordIsTooSmall)
{
    std::vector<state_iface> list;
    for (int n = 0; n < 3; ++n)
        list.push_back(make_iface(("eth" + std::to_string(n)).c_str(), STATE_ACTIVATED));
    for (size_t n = 0; n + 1 < list.size(); ++n)
        list[n].next = &list[n + 1];
    const std::string whole = json(&list[0]);
    const std::string one = json(&list[2]);
    // The size of one interface object, found as the one-interface document minus the empty frame.
    const size_t per_iface = one.size() - json(nullptr).size();
    // Room for two interfaces, not three.
    const std::string cut = json(&list[0], whole.size() - per_iface / 2);
    EXPECT_NE(cut.find(R"("name":"eth1")"), std::string::npos) << cut;
    EXPECT_EQ(cut.find(R"("name":"eth2")"), std::string::npos) << cut;
    EXPECT_EQ(cut.substr(cut.size() - 20), R"(}],"truncated":true})");
    // Exactly enough room: nothing is cut.
    EXPECT_EQ(json(&list[0], whole.size() + 1), whole);
    // Not even the frame fits.
    EXPECT_EQ(json(&list[0], 20), "");
}

// Uses the StateTest fixture, so lo can be walked to DISCOVERED and replies come back on the
// supervisor pipe.
class StatusQueryJson : public StateTest {};

// JSON is selected only by the exact lower-case word "json" with a data_len of 16. A data_len of
// 15 counts the word as outside the record, and any other word falls back to the text reply.
TEST_F(StatusQueryJson, FormatWordSelectsTheJsonReplyOnly)
{
    walk_to("lo", STATE_DISCOVERED);
    static ctl_msg_large reply;
    struct Case {
        const char *what;
        uint16_t data_len;
        const char *format;
        uint32_t type;
    } cases[] = {
        {"json", 16, "json", ORLA_STATUS_REPLY_JSON},
        {"what kivadm query sends", 5, "", ORLA_STATUS_REPLY},
        {"format word outside data_len", 15, "json", ORLA_STATUS_REPLY},
        {"another word", 16, "jsonx", ORLA_STATUS_REPLY},
        {"upper case", 16, "JSON", ORLA_STATUS_REPLY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ctl_msg query = make_record(ORLA_STATUS_QUERY);
        memcpy(query.data, "Q0000002", 8);
        memcpy(query.data + 8, c.format, strlen(c.format));
        query.data_len = c.data_len;
        feed(query);
        ASSERT_EQ(read(main_fd[0], &reply, sizeof(reply)), static_cast<ssize_t>(sizeof(reply)));
        EXPECT_EQ(reply.type, c.type);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data), 8), "Q0000002");
        const std::string text(reinterpret_cast<const char *>(reply.data) + 8);
        // Both reply kinds count the 8 echoed bytes, the text and its terminator in data_len.
        EXPECT_EQ(reply.data_len, 8 + text.size() + 1);
        if (c.type == ORLA_STATUS_REPLY_JSON)
            EXPECT_EQ(text.find(R"({"schema_version":1,"interfaces":[{"name":"lo",)"), 0u) << text;
        else
            EXPECT_EQ(text.find("Interface: lo"), 0u) << text;
    }
}

}  // namespace
}  // namespace state_test
