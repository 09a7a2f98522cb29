// The frame: control records, the orderly end on shutdown and on the end
// of the control pipe, and the whole process against a queue nobody
// drains for a while.
#include "tests/packet/pkt_core_fixture.h"

#include <sys/wait.h>

#include "core/orla_common.h"

namespace pkttest {
namespace {

using T = std::vector<uint32_t>;

void write_ctl(int fd, uint32_t type, const char *ifname = "")
{
    ctl_msg m;
    memset(&m, 0, sizeof m);
    m.type = type;
    orla_set_ifname(m.ifname, ifname);
    ASSERT_EQ(write(fd, &m, sizeof m), static_cast<ssize_t>(sizeof m));
}

class Frame : public PktCore {
protected:
    void SetUp() override
    {
        PktCore::SetUp();
        ASSERT_EQ(pipe(ctl), 0);
        pkt_run = 1;
    }
    void TearDown() override
    {
        close(ctl[0]);
        if (ctl[1] >= 0)
            close(ctl[1]);
        PktCore::TearDown();
    }
    int handle(uint32_t type, const char *ifname = "")
    {
        write_ctl(ctl[1], type, ifname);
        return pkt_handle_control_msg(ctl[0]);
    }
    int ctl[2] = {-1, -1};
};

// Both deregister; only the administrator's disable is written into the
// disabled list, which would otherwise keep the port off across restarts.
TEST_F(Frame, OnlyTheAdministratorsDisableListsTheInterface)
{
    const char *conf = "/etc/tarn_nvme/ovix_tarn_kivd.conf";
    const struct {
        uint32_t type;
        int listed;
    } cases[] = {{ORLA_IFACE_DEACTIVATE, 0}, {ORLA_IFACE_DISABLE, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        FILE *f = fopen(conf, "w");
        ASSERT_NE(f, nullptr);
        fputs("registration_mode=auto\n", f);
        fclose(f);
        peer p = connect_iface();
        EXPECT_EQ(handle(c.type, "lo"), 0);
        auto pdus = sent_pdus(p);
        ASSERT_EQ(pdus.size(), 1u);
        EXPECT_EQ(get16(pdus[0], 2), 0x0004) << "a deregistration";
        EXPECT_EQ(pkt_get_iface_manual_disable_status("lo"), c.listed);
        pkt_release_iface("lo");
        reports();
    }
    unlink(conf);
}

TEST_F(Frame, ControlRecordsAreCarriedOutOrRefused)
{
    peer p = connect_iface();
    EXPECT_EQ(handle(ORLA_REGISTER, "lo"), 0);
    EXPECT_EQ(sent_pdus(p).size(), 2u);
    EXPECT_EQ(handle(ORLA_QUERY, "lo"), 0);
    EXPECT_EQ(sent_pdus(p).size(), 1u);
    // Refused: unknown interface, unknown or reply-only types.
    EXPECT_EQ(handle(ORLA_EXT_REGISTER, "eth9"), -1);
    EXPECT_EQ(handle(ORLA_IFACE_RELEASE, "eth9"), -1);
    EXPECT_EQ(handle(ORLA_REGISTERED, "lo"), -1);
    EXPECT_EQ(handle(0, "lo"), -1);
    EXPECT_TRUE(sent_pdus(p, 50).empty());
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(handle(ORLA_IFACE_RELEASE, "lo"), 0);
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST}));
    EXPECT_EQ(pkt_find_iface("lo"), -1);
}

TEST_F(Frame, ShutdownDeregistersRegisteredInterfacesReleasesAllAndAnswersLast)
{
    peer a = connect_iface("lo");
    peer b = connect_iface("pk0");
    deliver(a, status_rsp(0x8001, 0, 0x0100));
    reports();
    ASSERT_EQ(registred_iface_count, 1);
    EXPECT_EQ(handle(ORLA_SHUTDOWN), 0);
    auto to_a = sent_pdus(a);
    ASSERT_EQ(to_a.size(), 1u);
    EXPECT_EQ(get16(to_a[0], 2), 0x0004);  // a proper deregistration
    EXPECT_EQ(to_a[0].size(), 1312u);
    EXPECT_TRUE(sent_pdus(b, 50).empty());
    auto r = reports();
    EXPECT_EQ(types(r), (T{ORLA_SERVER_LOST, ORLA_SERVER_LOST, ORLA_SHUTDOWN_DONE}));
    EXPECT_EQ(r.back().ifname, "");
    EXPECT_EQ(pkt_run.load(), 0);
    EXPECT_EQ(registred_iface_count, 0);
    EXPECT_EQ(pkt_find_iface("lo"), -1);
    EXPECT_EQ(pkt_find_iface("pk0"), -1);
}

TEST_F(Frame, TheEndOfTheControlPipeEndsTheProcessInOrder)
{
    peer p = connect_iface();
    deliver(p, status_rsp(0x8001, 0, 0x0100));
    reports();
    close(ctl[1]);
    ctl[1] = -1;
    EXPECT_EQ(pkt_handle_control_msg(ctl[0]), -1);
    EXPECT_EQ(pkt_run.load(), 0);
    auto to_p = sent_pdus(p);
    ASSERT_EQ(to_p.size(), 1u);
    EXPECT_EQ(get16(to_p[0], 2), 0x0004);
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST}));
}

// The whole process in a child: while the state process does not drain a
// full queue, the packet process still drains its control pipe (the
// state process's writes never block for good), keeps its answer, and
// delivers it, in order, once there is room.
TEST_F(Frame, AFullQueueNeverStopsTheControlPipeAndLosesNothing)
{
    mq_close(q);
    open_queue(1);
    ctl_msg filler;
    memset(&filler, 0, sizeof filler);
    filler.type = ORLA_SESSION_POLL;
    ASSERT_EQ(mq_send(q, reinterpret_cast<const char *>(&filler), sizeof filler, 0), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ctl[1]);
        _exit(orla_packet_run(q, ctl[0]) == 0 ? 0 : 3);
    }
    close(ctl[0]);
    ctl[0] = -1;
    // Far more than a pipe holds: every write returns only because the
    // child keeps reading.
    for (int i = 0; i < 64; ++i)
        write_ctl(ctl[1], ORLA_QUERY, "eth9");
    write_ctl(ctl[1], ORLA_SHUTDOWN);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    char buf[ORLA_MQ_MSGSIZE];
    timespec later{};
    clock_gettime(CLOCK_REALTIME, &later);
    later.tv_sec += 5;
    uint32_t type = 0;
    ASSERT_GT(mq_timedreceive(q, buf, sizeof buf, nullptr, &later), 0);
    memcpy(&type, buf, 4);
    EXPECT_EQ(type, ORLA_SESSION_POLL);
    ASSERT_GT(mq_timedreceive(q, buf, sizeof buf, nullptr, &later), 0);
    memcpy(&type, buf, 4);
    EXPECT_EQ(type, ORLA_SHUTDOWN_DONE);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Frame, TheProcessEndsWhenTheStateProcessGoes)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ctl[1]);
        _exit(orla_packet_run(q, ctl[0]) == 0 ? 0 : 3);
    }
    close(ctl[0]);
    ctl[0] = -1;
    close(ctl[1]);
    ctl[1] = -1;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(reports().empty()) << "nobody reads an answer any more";
}

}  // namespace
}  // namespace pkttest

namespace pkttest {
namespace {

TEST_F(PktCore, AnInterfaceActivatedAgainWhileConnectedKeepsOneEntry)
{
    peer first = connect_iface();
    deliver(first, status_rsp(0x8001, 0, 0x0100));
    reports();
    ASSERT_EQ(registred_iface_count, 1);
    peer second = connect_iface();
    // The registration died with the old connection, and is not counted.
    EXPECT_EQ(registred_iface_count, 0);
    EXPECT_EQ(pkt_ifs[second.slot].registered, 0);
    EXPECT_EQ(second.slot, first.slot);
    int entries = 0;
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
        entries += strcmp(pkt_ifs[i].ifname, "lo") == 0;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(pkt_esi_waiters.load(), 1);
    // The old connection was closed: its peer reads the end.
    char byte;
    pollfd r{first.fd, POLLIN, 0};
    ASSERT_EQ(poll(&r, 1, 1000), 1);
    EXPECT_EQ(read(first.fd, &byte, 1), 0);
    // Requests go out on the new one.
    ASSERT_EQ(pkt_send_SCN_reg_message("lo"), 0);
    EXPECT_EQ(sent_pdus(second).size(), 1u);
}

}  // namespace
}  // namespace pkttest

namespace pkttest {
namespace {

// Runs the whole process in a child with `conf` as the configuration file
// until a shutdown; returns what it logged at warning level and above.
std::string run_with_config(mqd_t q, const std::string &conf)
{
    const char *path = "/etc/tarn_nvme/ovix_tarn_kivd.conf";
    FILE *f = fopen(path, "w");
    fputs(conf.c_str(), f);
    fclose(f);
    int ctl[2], err[2];
    if (pipe(ctl) != 0 || pipe(err) != 0)
        return "pipe";
    pid_t child = fork();
    if (child == 0) {
        close(ctl[1]);
        close(err[0]);
        dup2(err[1], 2);
        set_log_level(2);
        _exit(orla_packet_run(q, ctl[0]) == 0 ? 0 : 3);
    }
    close(ctl[0]);
    close(err[1]);
    write_ctl(ctl[1], ORLA_SHUTDOWN);
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    close(ctl[1]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "exit status " + std::to_string(status);
    return text;
}

TEST_F(PktCore, TheModeIsClassicUnlessBothListenerPortsAreSet)
{
    const char *invalid = "Invalid input parameters for ESI/SCN port. Assume classic mode.";
    struct {
        const char *conf;
        const char *said;
    } cases[] = {
        {"", nullptr},
        {"scn_port=0\nesi_port=0\n", nullptr},
        {"scn_port=5000\n", invalid},
        {"esi_port=5000\n", invalid},
        {"scn_port=5000\nesi_port=5001\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        std::string said = run_with_config(q, c.conf);
        if (c.said)
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        else
            EXPECT_EQ(said, "");
        auto r = reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, ORLA_SHUTDOWN_DONE);
    }
}

}  // namespace
}  // namespace pkttest
