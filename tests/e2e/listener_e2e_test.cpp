// Listener mode against kiv-sim: the server opens its own connections to
// the host's SCN and ESI ports after the basic registration. ESIs are
// answered on the connection they came on, an SCN leads to one query, and
// after the target list the host's requests go out on the ESI connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"
#include "tests/tools/tool_test_util.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::Lab;
using tooltest::json_get;

namespace {

constexpr int SCN_PORT = 5000;
constexpr int ESI_PORT = 5001;

std::string query()
{
    std::string out;
    sandbox::sh(sandbox::bin_dir() + "/kivadm query 2>&1", &out);
    return out;
}

std::string servers(int scn, int esi, bool with_backup)
{
    std::string listen = "listener = yes\nscn_port = " + std::to_string(scn) +
                         "\nesi_port = " + std::to_string(esi) + "\n";
    std::string s = "[server primary]\naddress = 192.168.60.1\nport = 3205\nvfid = 0x10\n"
                    "heartbeat_interval = 1000\nheartbeat_period = 300\nesi_interval = 1000\n" +
                    listen;
    if (with_backup)
        s += "[server backup]\naddress = 192.168.60.3\nport = 3205\nvfid = 0x10\n"
             "heartbeat_interval = 1000\nheartbeat_period = 300\nheartbeat = off\n"
             "esi_interval = 1000\n" +
             listen;
    return s + "[target disk1]\nnqn = nqn.2014-08.org.example:disk1\nportal = 192.168.60.1:4420\n";
}

// Connects to addr:port from the host's side and tells whether the daemon
// closed the connection at once.
bool closed_at_once(const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    bool closed = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char c;
        closed = poll(&p, 1, 3000) == 1 && recv(fd, &c, 1, 0) == 0;
    }
    close(fd);
    return closed;
}

class ListenerE2E : public testing::Test {
protected:
    void start(int scn, int esi, bool with_backup = false)
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        sandbox::LabOptions o;
        if (with_backup)
            o.far_more_ips = {"192.168.60.3"};
        o.sim_config = servers(scn, esi, with_backup);
        ASSERT_TRUE(lab_.start(o)) << lab_.error();
        ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE,
                                        "scn_port=" + std::to_string(scn) +
                                            "\nesi_port=" + std::to_string(esi) + "\n"));
        ASSERT_TRUE(d_.start_ready()) << d_.err();
        std::this_thread::sleep_for(1500ms);
        sandbox::sh(sandbox::bin_dir() + "/kivadm enable rdma0");
        ASSERT_TRUE(sandbox::wait_until([] { return query().find("DT_RECEIVED") != std::string::npos; }))
            << query() << d_.err() << tail();
    }
    void TearDown() override
    {
        if (sandbox::active())
            unlink(orla_paths::CONFIG_FILE);
    }

    // The host port each of kiv-sim's own connections went to, by number.
    std::map<std::string, int> outbound_ports() const
    {
        std::map<std::string, int> out;
        for (const auto &l : lab_.sim_log())
            if (json_get(l, "event") == "connected" && json_get(l, "outbound") == "true")
                out[json_get(l, "conn")] = std::stoi(json_get(l, "peer_port"));
        return out;
    }
    // The host port the connection of a received PDU went to; 0 for a
    // connection the host opened.
    int port_of(const std::string &pdu) const
    {
        auto ports = outbound_ports();
        auto it = ports.find(json_get(pdu, "conn"));
        return it == ports.end() ? 0 : it->second;
    }
    size_t count(const std::string &kind) const { return lab_.pdus(kind).size(); }
    std::string tail() const
    {
        std::vector<std::string> log = lab_.sim_log();
        std::string out;
        for (size_t i = log.size() > 8 ? log.size() - 8 : 0; i < log.size(); ++i)
            out += log[i] + "\n";
        return out;
    }
    std::string dump() const
    {
        std::string out;
        for (const auto &l : lab_.sim_log())
            if (json_get(l, "event") != "heartbeat")
                out += l.substr(0, 300) + "\n";
        return out + d_.err();
    }
    // ESIs answered, one SCN, exactly one query, on `request_port`; every
    // answer on the connection it belongs to.
    void expect_esi_and_scn(int esi_port, int request_port)
    {
        EXPECT_TRUE(sandbox::wait_until([&] { return count("esi_rsp") >= 2; }, 5s)) << d_.err();
        for (const auto &l : lab_.pdus("esi_rsp")) {
            EXPECT_EQ(port_of(l), esi_port) << l;
            EXPECT_EQ(json_get(l, "copies_match"), "true") << l;
        }
        size_t queries = count("query_targets");
        EXPECT_EQ(lab_.ctl("scn primary 0x08"), "ok sent 1\n");
        EXPECT_TRUE(sandbox::wait_until([&] { return count("scn_rsp") == 1; }, 5s)) << d_.err();
        EXPECT_TRUE(sandbox::wait_until([&] { return count("query_targets") == queries + 1; }, 5s));
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(count("query_targets"), queries + 1);
        EXPECT_EQ(port_of(lab_.pdus("query_targets").back()), request_port) << dump();
        EXPECT_EQ(port_of(lab_.pdus("query_targets").front()), 0) << "the first on the host's own";
    }

    Lab lab_;
    Daemon d_;
};

TEST_F(ListenerE2E, TwoPortsEsiOnItsConnectionRequestsMoveThereAfterTheTargetList)
{
    start(SCN_PORT, ESI_PORT);
    std::map<std::string, int> ports = outbound_ports();
    ASSERT_EQ(ports.size(), 2u) << tail();
    std::vector<int> seen;
    for (const auto &p : ports)
        seen.push_back(p.second);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{SCN_PORT, ESI_PORT}));
    expect_esi_and_scn(ESI_PORT, ESI_PORT);

    // A connection to an address that is no interface's is closed; the
    // daemon goes on serving.
    EXPECT_TRUE(closed_at_once("127.0.0.1", SCN_PORT));
    EXPECT_TRUE(closed_at_once("127.0.0.1", ESI_PORT));
    size_t answered = count("esi_rsp");
    EXPECT_TRUE(sandbox::wait_until([&] { return count("esi_rsp") >= answered + 2; }, 5s));

    sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown");
    sandbox::expect_clean_exit(d_);
    for (const auto &l : lab_.pdus())
        EXPECT_EQ(json_get(l, "problems"), "[]") << l;
}

// Someone on the server's subnet who is no server of the fabric connects to
// the SCN and ESI ports and sends what would release the interface (a
// deregistration answer) or connect storage elsewhere (a target list):
// closed at once, and nothing changes.
TEST_F(ListenerE2E, AStrangerOnTheListenerPortsIsClosedAndChangesNothing)
{
    start(SCN_PORT, ESI_PORT);
    ASSERT_EQ(sandbox::sh(std::string("ip netns exec ") + Lab::FAR_NS +
                          " ip addr add 192.168.60.9/24 dev rdma0p"),
              0);
    ASSERT_TRUE(sandbox::wait_until([] { return !Lab::controllers().empty(); }));
    const std::vector<std::string> storage = Lab::controllers();
    // A deregistration answer, then a target list naming 192.168.60.9:4420.
    const std::string forged =
        "import socket,struct,time\n"
        "def pdu(fid,body): return struct.pack('>6H',2,fid,len(body),0x0c00,0,0)+bytes(body)\n"
        "b=bytearray(348)\n"
        "struct.pack_into('>I',b,8,1); struct.pack_into('>I',b,28,1); struct.pack_into('>H',b,36,4420)\n"
        "b[82:88]=bytes([255,255,192,168,60,9]); b[88:118]=b'nqn.2014-08.org.example:stolen'\n"
        "data=pdu(0x8004,bytes(8))+pdu(0x8002,b)\n";
    for (int port : {SCN_PORT, ESI_PORT}) {
        SCOPED_TRACE(port);
        std::string out;
        const std::string py =
            forged + "s=socket.create_connection(('192.168.60.2'," + std::to_string(port) +
            "),source_address=('192.168.60.9',0))\n"
            "try:\n s.sendall(data)\n time.sleep(1)\n"
            " print('closed' if s.recv(1)==b'' else 'open')\n"
            "except OSError:\n print('closed')\n";
        ASSERT_TRUE(sandbox::write_file("/tmp/stranger.py", py));
        sandbox::sh(std::string("ip netns exec ") + Lab::FAR_NS + " /usr/bin/python3 /tmp/stranger.py",
                    &out);
        EXPECT_EQ(out, "closed\n");
    }
    EXPECT_TRUE(d_.wait_err("connection from 192.168.60.9 for rdma0 refused", 3s)) << d_.err();
    std::this_thread::sleep_for(1s);
    EXPECT_NE(query().find(" DT_RECEIVED\n"), std::string::npos) << query();
    EXPECT_EQ(Lab::controllers(), storage);
    for (const auto &l : lab_.nvme_log())
        EXPECT_EQ(l.find("192.168.60.9"), std::string::npos) << l;
    // The server's own connections are still the ones in use.
    size_t answered = count("esi_rsp");
    EXPECT_TRUE(sandbox::wait_until([&] { return count("esi_rsp") >= answered + 2; }, 5s));
    sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown");
    sandbox::expect_clean_exit(d_);
}

TEST_F(ListenerE2E, EqualPortsOneListenerServesBoth)
{
    start(SCN_PORT, SCN_PORT);
    std::map<std::string, int> ports = outbound_ports();
    ASSERT_EQ(ports.size(), 1u) << tail();
    EXPECT_EQ(ports.begin()->second, SCN_PORT);
    // One connection carries ESIs and SCNs; the host has no ESI connection
    // of its own kind to move to, so requests stay on its own connection.
    expect_esi_and_scn(SCN_PORT, 0);
    sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown");
    sandbox::expect_clean_exit(d_);
}

TEST_F(ListenerE2E, NoFailoverSwitch)
{
    start(SCN_PORT, ESI_PORT, true);
    ASSERT_EQ(lab_.ctl("heartbeat primary pause"), "ok\n");
    ASSERT_EQ(lab_.ctl("heartbeat backup resume"), "ok\n");
    std::this_thread::sleep_for(3s);
    for (const auto &l : lab_.pdus())
        EXPECT_NE(json_get(l, "server"), "backup") << l;
    EXPECT_NE(query().find("KIV server_ip: 192.168.60.1\n"), std::string::npos) << query();
    sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown");
    sandbox::expect_clean_exit(d_);
}

// Every interface a host may enable, each with a server of its own that
// opens an SCN and an ESI connection to it: all are served at once.
TEST(ListenerPortsE2E, EightInterfacesReachTheirTargetsAndAnswerEsis)
{
    if (!sandbox::active())
        GTEST_SKIP() << "needs root: runs in its own namespaces";
    constexpr int PORTS = 8;
    sandbox::LabOptions o = sandbox::lab_with_ports(PORTS, 300, 1000);
    const std::string every = "esi_interval = 1000\n";
    const std::string listen = every + "listener = yes\nscn_port = " + std::to_string(SCN_PORT) +
                               "\nesi_port = " + std::to_string(ESI_PORT) + "\n";
    for (size_t at = o.sim_config.find(every); at != std::string::npos;
         at = o.sim_config.find(every, at + listen.size()))
        o.sim_config.replace(at, every.size(), listen);
    Lab lab;
    ASSERT_TRUE(lab.start(o)) << lab.error();
    ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE,
                                    "scn_port=" + std::to_string(SCN_PORT) +
                                        "\nesi_port=" + std::to_string(ESI_PORT) + "\n"));
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < PORTS; ++i)
        sandbox::sh(sandbox::bin_dir() + "/kivadm enable rdma" + std::to_string(i));
    std::string report;
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return sandbox::count(report = query(), " DT_RECEIVED\n") == PORTS; }, 60s))
        << report << d.err();

    // Each server's ESIs are answered on its own ESI connection, from now on.
    auto answered = [&](int i) {
        size_t n = 0;
        for (const auto &l : lab.pdus("esi_rsp"))
            n += json_get(l, "server") == "s" + std::to_string(i);
        return n;
    };
    std::vector<size_t> before;
    for (int i = 0; i < PORTS; ++i)
        before.push_back(answered(i));
    EXPECT_TRUE(sandbox::wait_until([&] {
        for (int i = 0; i < PORTS; ++i)
            if (answered(i) < before[static_cast<size_t>(i)] + 2)
                return false;
        return true;
    }, 10s)) << d.err();
    for (int i = 0; i < PORTS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(answered(i), before[static_cast<size_t>(i)] + 2);
        EXPECT_NE(report.find("Interface: rdma" + std::to_string(i) + "\n"), std::string::npos);
    }
    EXPECT_EQ(d.err().find("poll slots are taken"), std::string::npos) << d.err();
    sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown");
    sandbox::expect_clean_exit(d);
    unlink(orla_paths::CONFIG_FILE);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
