// A scripted host against a running kiv-sim on loopback: heartbeats,
// registration, query, ESI and SCN, failover, listener mode, fault
// injection and the control interface. The host's PDUs are written here
// byte by byte from the layout tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "core/orla_io.h"
#include "tests/tools/sim_harness.h"
#include "tests/tools/tool_test_util.h"

using namespace tooltest;

namespace {

constexpr const char HOST[] = "127.0.0.1";
constexpr const char NQN[] = "nqn.port.mine";
constexpr const char ENTITY[] = "nqn.entity";

// Fills an IPv4 socket address from a dotted literal and a host-order port; the result of
// inet_pton is not checked, so callers pass only IPv4 literals such as HOST or the server
// addresses.
sockaddr_in sin_of(const char *ip, uint16_t port)
{
    sockaddr_in s {};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, ip, &s.sin_addr);
    return s;
}

// Reads back the port the kernel gave a socket bound to port 0; it feeds the heartbeat_port
// setting and the port fields of every request.
uint16_t local_port(int fd)
{
    sockaddr_in s {};
    socklen_t len = sizeof(s);
    getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
    return ntohs(s.sin_port);
}

// Port 0 lets the kernel choose. A failed bind returns an empty unique_fd, which callers test with
// ASSERT_TRUE before use.
unique_fd bound(int type, uint16_t port = 0)
{
    unique_fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    // SO_REUSEADDR lets a test bind a fixed port again soon after an earlier socket on it was
    // closed.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in s = sin_of(HOST, port);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&s), sizeof(s)) != 0)
        return unique_fd();
    return fd;
}

unique_fd tcp_to(const char *ip, uint16_t port)
{
    unique_fd fd = bound(SOCK_STREAM);
    int one = 1;
    // TCP_NODELAY sends each small request at once instead of waiting behind earlier
    // unacknowledged data.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in s = sin_of(ip, port);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&s), sizeof(s)) != 0)
        return unique_fd();
    return fd;
}

// Everything that arrives within `ms`, or until the peer closes.
std::vector<uint8_t> recv_for(int fd, int ms, bool *closed = nullptr)
{
    std::vector<uint8_t> all;
    // The deadline is fixed once and the time left is recomputed on each pass, so the whole call
    // waits at most `ms` however many chunks arrive.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !readable(fd, left))
            break;
        // 70000 bytes is more than the largest PDU a test receives, 12 + 65535 in the oversized
        // case, so one recv can take a whole segment.
        uint8_t buf[70000];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero means an orderly close and a negative value an error; both end the loop and both
        // set *closed.
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        all.insert(all.end(), buf, buf + n);
    }
    return all;
}

// A failed ASSERT inside a void helper returns only from the helper; the calling test keeps
// running and its later checks fail instead.
void send_all(int fd, const std::vector<uint8_t> &b) { ASSERT_EQ(orla_write_full(fd, b.data(), b.size()), 0); }

// Builds a zeroed PDU of `total` bytes whose first 12 bytes are the header; the length field at 4
// counts only what follows it. For total 1440 it holds 1428, which is how recv_pdu knows how much
// more to read.
std::vector<uint8_t> hdr(uint16_t fid, size_t total, uint16_t xid)
{
    std::vector<uint8_t> b(total, 0);
    put16(b, 0, 2);
    put16(b, 2, fid);
    put16(b, 4, static_cast<uint16_t>(total - 12));
    put16(b, 6, 0x8C00);
    put16(b, 8, xid);
    return b;
}

// The 16-byte host address written into registrations and queries; the simulator copies it into
// each ESI, and the registration test compares it there.
const uint8_t MAPPED_HOST[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};

// Builds a registration (fid 0x0001) or, with fid 0x0004, a deregistration. The reply's type at
// offset 16 echoes `type`, which is what registered() checks against 0x0100.
std::vector<uint8_t> basic_reg(uint16_t xid, uint16_t port, uint16_t fid = 0x0001, uint16_t type = 0x0100)
{
    // The deregistration is the same record without 128 bytes of names.
    bool dereg = fid == 0x0004;
    // After the two name fields at 288 and 352 every offset moves back by `d`: the byte at 416
    // sits at 288 in a deregistration, which is 1312 bytes long, 128 fewer than 1440.
    size_t d = dereg ? 128 : 0;
    auto b = hdr(fid, dereg ? 1312 : 1440, xid);
    put16(b, 12, type);
    put_text(b, 16, ENTITY);
    put32(b, 272, 1);
    put16(b, 276, 1);
    put16(b, 278, port);
    put16(b, 280, 15);
    put16(b, 282, port);
    if (!dereg) {
        put_text(b, 288, "host");
        put_text(b, 352, "os");
    }
    b[416 - d] = 1;
    b[417 - d] = 1;
    put16(b, 422 - d, 0xFFFF);
    put16(b, 426 - d, port);
    b[664 - d] = 2;
    put_text(b, 672 - d, NQN);
    put_text(b, 928 - d, HOST);
    return b;
}

// Registration of type 0x0200; the host address and port follow the NQN at 528 and 544.
std::vector<uint8_t> ext_reg(uint16_t xid, uint16_t port)
{
    auto b = hdr(0x0001, 792, xid);
    put16(b, 12, 0x0200);
    put_text(b, 16, ENTITY);
    put_text(b, 272, NQN);
    memcpy(&b[528], MAPPED_HOST, 16);
    put16(b, 544, port);
    put16(b, 546, 1);
    return b;
}

// Registration of type 0x0400, sent to the backup server in the failover test; it carries the
// entity name, host address and port but no port NQN.
std::vector<uint8_t> failover_reg(uint16_t xid, uint16_t port)
{
    auto b = hdr(0x0001, 292, xid);
    put16(b, 12, 0x0400);
    put16(b, 14, 1);
    put_text(b, 16, ENTITY);
    memcpy(&b[272], MAPPED_HOST, 16);
    put16(b, 288, port);
    put16(b, 290, 15);
    return b;
}

// The SCN registration; its 16-byte answer is the short reply the fault and split tests count on.
std::vector<uint8_t> scn_reg(uint16_t xid)
{
    auto b = hdr(0x0005, 540, xid);
    put32(b, 12, 0x5C);
    put_text(b, 16, ENTITY);
    put_text(b, 276, NQN);
    return b;
}

// The target query; `verify` switches both the type at 12 and the value at 272. The port at 292
// identifies the host connection whose NQN the simulator uses to zone the answer.
std::vector<uint8_t> query(uint16_t xid, uint16_t port, bool verify = false)
{
    auto b = hdr(0x0002, 300, xid);
    put16(b, 12, verify ? 0x1001 : 0x1002);
    put_text(b, 16, ENTITY);
    put32(b, 272, verify ? 0 : 2);
    memcpy(&b[276], MAPPED_HOST, 16);
    put16(b, 292, port);
    return b;
}

// Seconds since 1970, truncated to the 32-bit field the answers carry.
uint32_t now32() { return static_cast<uint32_t>(time(nullptr)); }

// The host's answers: the id's two bytes exchanged, the host's clock, the
// ranges copied.
std::vector<uint8_t> scn_rsp(const std::vector<uint8_t> &scn, uint32_t t = now32())
{
    // The id is read with its bytes exchanged: a request id stored as bytes 01 02 is answered with
    // 0x0201 and so written as 02 01, the form the simulator logs as xid_swapped.
    auto b = hdr(0x8008, 544, static_cast<uint16_t>(scn[9] << 8 | scn[8]));
    put32(b, 16, t);
    // The answer's two 256-byte ranges are copied unchanged from the same offsets of the SCN.
    memcpy(&b[20], &scn[20], 256);
    memcpy(&b[280], &scn[280], 256);
    return b;
}

std::vector<uint8_t> esi_rsp(const std::vector<uint8_t> &esi, uint32_t t = now32())
{
    auto b = hdr(0x800D, 296, static_cast<uint16_t>(esi[9] << 8 | esi[8]));
    put32(b, 16, t);
    // The answer has the 4-byte time at 16, so each copied range sits 4 bytes after its place in
    // the ESI: name 16 to 20, address 272 to 276, port 288 to 292.
    memcpy(&b[20], &esi[16], 256);
    memcpy(&b[276], &esi[272], 16);
    memcpy(&b[292], &esi[288], 2);
    return b;
}

// Reads a NUL-terminated string at `off`; buffers built by hdr are zero-filled, so text placed in
// them ends at the next unused byte.
std::string text_at(const std::vector<uint8_t> &b, size_t off) { return reinterpret_cast<const char *>(&b[off]); }

class SimHost : public ::testing::Test {
protected:
    // `globals` goes before the first section and `extra` after server b, so a test can add
    // settings or a whole extra server without touching the fixed layout. Server a sends
    // heartbeats every 100 ms, server b is silent, and both send ESIs every 200 ms.
    void start(const std::string &extra = "", const std::string &globals = "")
    {
        // The test's own UDP socket; its port becomes heartbeat_port, so every heartbeat the
        // servers send lands on hb_.
        hb_ = bound(SOCK_DGRAM);
        ASSERT_TRUE(hb_);
        std::string cfg = "hosts = 127.0.0.1\nheartbeat_port = " + std::to_string(local_port(hb_.get())) +
                          "\n" + globals +
                          "[server a]\naddress = 127.0.0.2\nvfid = 0x10\nheartbeat_interval = 100\n"
                          "esi_interval = 200\nentity_name = sim-entity\n"
                          "[server b]\naddress = 127.0.0.3\nvfid = 0x10\nheartbeat = off\nesi_interval = 200\n" +
                          extra +
                          "[target t1]\nnqn = nqn.t1\ngroup = 1\nportal = 127.0.0.10:4420, 127.0.0.11:4421\n"
                          "io_queue_size = 32\n"
                          "[target t2]\nnqn = nqn.t2\ngroup = 2\nportal = 127.0.0.12:4420\nzone = nqn.port.mine\n"
                          "[target t3]\nnqn = nqn.t3\ngroup = 2\nportal = 127.0.0.13:4420\nzone = nqn.port.other\n";
        ASSERT_TRUE(sim_.start(KIV_SIM_BIN, dir_.path(), cfg)) << sim_.error();
    }

    // A registered connection to server `name`.
    unique_fd registered(const std::string &name = "a", const char *ip = "127.0.0.2")
    {
        unique_fd fd = tcp_to(ip, sim_.tcp_port(name));
        EXPECT_TRUE(fd);
        send_all(fd.get(), basic_reg(0, local_port(fd.get())));
        auto r = recv_pdu(fd.get());
        // A reply shorter than 18 bytes counts as 0, so a missing or cut reply fails this check
        // instead of reading past the end.
        EXPECT_EQ(r.size() >= 18 ? be16(&r[16]) : 0, 0x0100);
        return fd;
    }

    // The next heartbeat datagram from `ip`.
    std::vector<uint8_t> heartbeat_from(const char *ip, int ms = 1000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readable(hb_.get(), 50))
                continue;
            uint8_t buf[1500];
            sockaddr_in from {};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(hb_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            // Every source is recorded before the address filter, so datagrams skipped here can
            // still be checked through heard_.
            if (n > 0)
                heard_.insert(text);
            if (n > 0 && strcmp(text, ip) == 0)
                return std::vector<uint8_t>(buf, buf + n);
        }
        return {};
    }

    scratch_dir dir_;
    unique_fd hb_;
    sim_process sim_;
    std::set<std::string> heard_;  // every source a datagram came from
};

TEST_F(SimHost, HeartbeatsFromTheServersOwnAddress)
{
    start();
    auto hb = heartbeat_from("127.0.0.2");
    // 72 bytes is 48 plus one 20-byte backup record plus the 4-byte VFID that the existing message
    // places at 48 + 20 N, here 68.
    ASSERT_EQ(hb.size(), 72u) << "one backup record (server b, same VFID)";
    const uint8_t mapped_a[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 2};
    EXPECT_EQ(be16(&hb[2]), 0x000E);
    EXPECT_EQ(memcmp(&hb[12], mapped_a, 16), 0);
    EXPECT_EQ(be16(&hb[30]), sim_.tcp_port("a"));
    EXPECT_EQ(be32(&hb[32]), 100u);
    // The field at 36 rises by one with each heartbeat: 1 in the first, 2 in the next.
    EXPECT_EQ(be32(&hb[36]), 1u);
    EXPECT_EQ(be16(&hb[42]), 1);
    EXPECT_EQ(hb[44 + 15], 3) << "the backup record names 127.0.0.3";
    EXPECT_EQ(be32(&hb[68]), 0x10u) << "VFID at 48 + 20 N";
    EXPECT_EQ(be32(&heartbeat_from("127.0.0.2")[36]), 2u);

    EXPECT_EQ(sim_.ctl("heartbeat a pause"), "ok\n");
    // With the regular heartbeats paused, this sends exactly one, carrying the 0 given here in the
    // field at 36.
    EXPECT_EQ(sim_.ctl("heartbeat a once 0"), "ok\n");
    auto zero = heartbeat_from("127.0.0.2");
    ASSERT_EQ(zero.size(), 72u);
    EXPECT_EQ(be32(&zero[36]), 0u);
    EXPECT_TRUE(heartbeat_from("127.0.0.2", 300).empty()) << "paused";
    // Datagrams from other sources are passed over above, so ask what was heard.
    EXPECT_EQ(heard_.count("127.0.0.3"), 0u) << "server b was configured silent";
}

TEST_F(SimHost, RegistrationQueryEsiAndScn)
{
    start();
    unique_fd fd = tcp_to("127.0.0.2", sim_.tcp_port("a"));
    ASSERT_TRUE(fd);
    uint16_t lp = local_port(fd.get());
    // A first registration: deregistration and registration in one segment.
    auto both = basic_reg(0, lp, 0x0004, 0x00FF);
    auto reg = basic_reg(1, lp);
    both.insert(both.end(), reg.begin(), reg.end());
    send_all(fd.get(), both);
    auto r = recv_pdu(fd.get());
    ASSERT_EQ(r.size(), 16u);
    // Every answer's function id is the request's with the top bit set: 0x0004 gives 0x8004,
    // 0x0001 gives 0x8001.
    EXPECT_EQ(be16(&r[2]), 0x8004);
    EXPECT_EQ(be16(&r[8]), 0);
    r = recv_pdu(fd.get());
    ASSERT_GE(r.size(), 24u);
    EXPECT_EQ(be16(&r[2]), 0x8001);
    EXPECT_EQ(be16(&r[8]), 1);
    EXPECT_EQ(be32(&r[12]), 0u);
    EXPECT_EQ(be16(&r[16]), 0x0100);
    EXPECT_EQ(text_at(r, 20), "sim-entity");

    send_all(fd.get(), ext_reg(2, lp));
    r = recv_pdu(fd.get());
    EXPECT_EQ(be16(&r[16]), 0x0200);
    send_all(fd.get(), scn_reg(3));
    r = recv_pdu(fd.get());
    EXPECT_EQ(be16(&r[2]), 0x8005);
    EXPECT_EQ(be32(&r[12]), 0u);

    send_all(fd.get(), query(4, lp));
    r = recv_pdu(fd.get());
    // 36 header bytes, then for group 1 an 8-byte group header and two 316-byte portal entries,
    // then group 2 with one entry: 36 + 8 + 632 + 8 + 316 = 1000, the answer size the fault tests
    // expect.
    ASSERT_EQ(r.size(), 36u + 8 + 2 * 316 + 8 + 316) << "t3 is zoned to another port";
    // The group count sits at 20 and the first group's entry count at 40; entries start at 44,
    // with the port at +4, the address at +40, the NQN at +56 and the queue size at +312.
    EXPECT_EQ(be32(&r[20]), 2u);
    EXPECT_EQ(be32(&r[40]), 2u);
    EXPECT_EQ(text_at(r, 44 + 56), "nqn.t1");
    EXPECT_EQ(be16(&r[44 + 316 + 4]), 4421);
    EXPECT_EQ(r[44 + 316 + 40 + 15], 11);
    EXPECT_EQ(be32(&r[44 + 312]), 32u);
    // Group 2 starts at 36 + 8 + 632 = 676, after the two entries of group 1.
    const uint8_t *g2 = &r[36 + 8 + 632];
    EXPECT_EQ(be32(g2 + 4), 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(g2 + 8 + 56), "nqn.t2");

    // The query was answered first; the next PDU is an ESI, which comes within 1000 ms because
    // server a sends one every 200 ms.
    auto esi = recv_pdu(fd.get(), 1000);
    ASSERT_EQ(esi.size(), 296u);
    EXPECT_EQ(be16(&esi[2]), 0x000D);
    EXPECT_EQ(text_at(esi, 16), ENTITY);
    EXPECT_EQ(memcmp(&esi[272], MAPPED_HOST, 16), 0);
    EXPECT_EQ(be16(&esi[288]), lp);
    send_all(fd.get(), esi_rsp(esi));
    std::string l = sim_.pdu("esi_rsp");
    EXPECT_EQ(json_get(l, "copies_match"), "true") << l;
    EXPECT_EQ(json_get(l, "xid_swapped"), "true");
    EXPECT_EQ(json_get(l, "problems"), "[]");
    // A host that echoes the id unchanged and spoils the copied port.
    auto bad = esi_rsp(esi);
    // Writing the received id back in its own byte order undoes the exchange done by esi_rsp;
    // flipping byte 293 spoils the low byte of the copied port.
    put16(bad, 8, be16(&esi[8]));
    bad[293] ^= 1;
    send_all(fd.get(), bad);
    // Index 1 selects the second esi_rsp record, the spoiled answer.
    l = sim_.pdu("esi_rsp", 1);
    EXPECT_EQ(json_get(l, "copies_match"), "false") << l;
    EXPECT_EQ(json_get(l, "xid_swapped"), "false");

    // ESIs are paused first so that the next PDU read from fd is the SCN and not another ESI.
    EXPECT_EQ(sim_.ctl("esi a pause"), "ok\n");
    // The reply counts the connections the SCN went to, one here; the value 0x08 reappears at
    // offset 12 of the SCN.
    EXPECT_EQ(sim_.ctl("scn a 0x08"), "ok sent 1\n");
    auto scn = recv_pdu(fd.get());
    ASSERT_EQ(scn.size(), 544u);
    EXPECT_EQ(be16(&scn[2]), 0x0008);
    EXPECT_EQ(be32(&scn[12]), 0x08u);
    EXPECT_EQ(text_at(scn, 280), NQN);
    send_all(fd.get(), scn_rsp(scn));
    l = sim_.pdu("scn_rsp");
    EXPECT_EQ(json_get(l, "copies_match"), "true") << l;
    EXPECT_EQ(json_get(l, "problems"), "[]");

    // The log holds every request with its fields and no layout problem.
    l = sim_.pdu("basic_reg");
    EXPECT_EQ(json_get(l, "port_nqn"), NQN);
    EXPECT_EQ(json_get(l, "local_port"), std::to_string(lp));
    EXPECT_EQ(json_get(l, "fid"), "1");
    for (const char *k : {"dereg", "basic_reg", "ext_reg", "scn_reg", "query_targets"})
        EXPECT_EQ(json_get(sim_.pdu(k), "problems"), "[]") << k;
}

// A host that stamps its answers with anything but its clock: the time
// field (seconds since 1970) must be close to now.
TEST_F(SimHost, AnswerTimeFarFromNowIsAProblem)
{
    start();
    unique_fd fd = registered();
    ASSERT_EQ(sim_.ctl("esi a pause"), "ok\n");
    EXPECT_EQ(sim_.ctl("esi a now"), "ok sent 1\n");
    auto esi = recv_pdu(fd.get(), 1000);
    ASSERT_EQ(esi.size(), 296u);
    const struct {
        uint32_t t;
        bool problem;
    } cases[] = {{now32() - 2, false}, {now32() + 60, true}, {now32() - 60, true}, {0, true},
                 {__builtin_bswap32(now32()), true}};
    int n = 0;
    for (const auto &c : cases) {
        send_all(fd.get(), esi_rsp(esi, c.t));
        // n counts the answers sent, so each case reads its own esi_rsp record in order.
        std::string l = sim_.pdu("esi_rsp", n++);
        EXPECT_EQ(json_get(l, "problems") != "[]", c.problem) << c.t << ": " << l;
    }
    EXPECT_EQ(sim_.ctl("scn a 0x08"), "ok sent 1\n");
    auto scn = recv_pdu(fd.get());
    ASSERT_EQ(scn.size(), 544u);
    send_all(fd.get(), scn_rsp(scn, 1700000000));
    std::string l = sim_.pdu("scn_rsp");
    EXPECT_NE(l.find("time 1700000000"), std::string::npos) << l;
}

// A client that went quiet loses its connection; a host that keeps
// answering keeps its own.
TEST_F(SimHost, IdleHostConnectionsAreClosed)
{
    // idle_timeout = 1 goes into the global part of the config.
    start("", "idle_timeout = 1\n");
    // This connection never sends anything, so only the idle timeout can close it.
    unique_fd quiet = tcp_to("127.0.0.2", sim_.tcp_port("a"));
    unique_fd busy = registered();
    ASSERT_TRUE(quiet && busy);
    // For 1.8 s the busy host answers each ESI, which keeps it active while the quiet connection
    // passes its one-second limit.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1800);
    while (std::chrono::steady_clock::now() < until) {
        auto esi = recv_pdu(busy.get(), 300);
        if (esi.size() == 296)
            send_all(busy.get(), esi_rsp(esi));
    }
    ASSERT_TRUE(readable(quiet.get(), 1000));
    char byte;
    // A recv of 0 after the socket becomes readable is an orderly close from the simulator's side.
    EXPECT_EQ(recv(quiet.get(), &byte, 1, 0), 0) << "closed by the simulator";
    EXPECT_FALSE(sim_.wait_log([](const std::string &l) {
                         return l.find("\"close\"") != std::string::npos &&
                                l.find("\"idle\"") != std::string::npos;
                     }).empty());
    EXPECT_EQ(sim_.ctl("status").find("registered=yes") != std::string::npos, true)
        << "the answering host is still connected";
}

TEST_F(SimHost, FailoverRegistrationOnTheBackup)
{
    start();
    unique_fd a = registered();  // teaches the simulator this host's NQN
    unique_fd fd = tcp_to("127.0.0.3", sim_.tcp_port("b"));
    ASSERT_TRUE(fd);
    uint16_t lp = local_port(fd.get());
    send_all(fd.get(), failover_reg(0, lp));
    auto r = recv_pdu(fd.get());
    ASSERT_GE(r.size(), 20u);
    EXPECT_EQ(be32(&r[12]), 0u);
    EXPECT_EQ(be16(&r[16]), 0x0400);
    auto esi = recv_pdu(fd.get(), 1000);
    ASSERT_EQ(esi.size(), 296u) << "a failover registration starts ESIs";
    EXPECT_EQ(be16(&esi[288]), lp);
    send_all(fd.get(), query(1, lp));
    r = recv_pdu(fd.get());
    // ESIs are not paused in this test, so any that arrive before the query answer are read and
    // skipped.
    while (r.size() >= 4 && be16(&r[2]) == 0x000D)
        r = recv_pdu(fd.get());
    ASSERT_GE(r.size(), 36u);
    EXPECT_EQ(be32(&r[20]), 2u) << "zoned by the NQN learnt on the other server";
}

TEST_F(SimHost, ListenerModeConnectsToTheHostsPorts)
{
    // The test plays the host's listening side: two ports that server c connects to once a host
    // has registered with it.
    unique_fd esi_l = bound(SOCK_STREAM), scn_l = bound(SOCK_STREAM);
    ASSERT_EQ(listen(esi_l.get(), 4), 0);
    ASSERT_EQ(listen(scn_l.get(), 4), 0);
    start("[server c]\naddress = 127.0.0.4\nlistener = yes\nesi_interval = 200\nesi_port = " +
          std::to_string(local_port(esi_l.get())) + "\nscn_port = " + std::to_string(local_port(scn_l.get())) + "\n");
    unique_fd reg = registered("c", "127.0.0.4");
    ASSERT_TRUE(readable(esi_l.get(), 2000));
    sockaddr_in from {};
    socklen_t len = sizeof(from);
    unique_fd esi_c(accept(esi_l.get(), reinterpret_cast<sockaddr *>(&from), &len));
    EXPECT_EQ(from.sin_addr.s_addr, htonl(0x7F000004)) << "from the server's own address";
    ASSERT_TRUE(readable(scn_l.get(), 2000));
    unique_fd scn_c(accept(scn_l.get(), nullptr, nullptr));

    auto esi = recv_pdu(esi_c.get(), 1000);
    ASSERT_EQ(esi.size(), 296u);
    EXPECT_EQ(text_at(esi, 16), ENTITY);
    EXPECT_EQ(sim_.ctl("scn c 0x04"), "ok sent 1\n");
    auto scn = recv_pdu(scn_c.get());
    ASSERT_EQ(scn.size(), 544u);
    EXPECT_EQ(text_at(scn, 280), NQN);
    EXPECT_TRUE(recv_for(reg.get(), 300).empty()) << "nothing on the registration connection";

    // After the target list the host sends its requests on the ESI connection.
    EXPECT_EQ(sim_.ctl("esi c pause"), "ok\n");
    // Draining for 300 ms removes ESIs already queued, so the next PDU read is the query answer.
    recv_for(esi_c.get(), 300);
    send_all(esi_c.get(), query(9, local_port(esi_c.get())));
    auto r = recv_pdu(esi_c.get());
    ASSERT_GE(r.size(), 36u);
    EXPECT_EQ(be16(&r[2]), 0x8002);
    EXPECT_EQ(be32(&r[20]), 2u);
}

TEST_F(SimHost, FaultsDelaySplitCoalesceMuteAndDrop)
{
    start();
    // Pausing ESIs before registering keeps every later read limited to the replies each step
    // triggers.
    EXPECT_EQ(sim_.ctl("esi a pause"), "ok\n");
    unique_fd fd = registered();
    uint16_t lp = local_port(fd.get());

    sim_.ctl("set a split on");
    send_all(fd.get(), query(1, lp));
    ASSERT_TRUE(readable(fd.get(), 1000));
    uint8_t buf[4096];
    ssize_t first = recv(fd.get(), buf, sizeof(buf), 0);
    // With split on, the 1000-byte answer arrives in parts: the first recv gets fewer bytes, and
    // the rest come within 300 ms for a total of 1000.
    EXPECT_LT(first, 1000) << "only the first part came at once";
    EXPECT_EQ(static_cast<ssize_t>(recv_for(fd.get(), 300).size()) + first, 1000);
    sim_.ctl("set a split off");

    sim_.ctl("set a delay 300");
    send_all(fd.get(), query(2, lp));
    EXPECT_FALSE(readable(fd.get(), 150)) << "answered late";
    EXPECT_EQ(recv_pdu(fd.get()).size(), 1000u);
    sim_.ctl("set a delay 0");

    sim_.ctl("set a coalesce 200");
    send_all(fd.get(), scn_reg(3));
    send_all(fd.get(), query(4, lp));
    // Coalescing holds the 16-byte SCN registration reply and the 1000-byte answer together, so
    // nothing is readable at 100 ms and both arrive within 400 ms.
    EXPECT_FALSE(readable(fd.get(), 100)) << "held back";
    EXPECT_EQ(recv_for(fd.get(), 400).size(), 16u + 1000u);
    sim_.ctl("set a coalesce 0");

    sim_.ctl("set a mute on");
    send_all(fd.get(), query(5, lp));
    EXPECT_FALSE(readable(fd.get(), 300)) << "muted";
    // Index 3 is the fourth query record, from queries 1, 2, 4 and 5; it exists although no answer
    // was sent.
    EXPECT_FALSE(sim_.pdu("query_targets", 3).empty()) << "but still recorded";
    sim_.ctl("set a mute off");

    sim_.ctl("set a drop_on query_targets");
    send_all(fd.get(), query(6, lp));
    bool closed = false;
    EXPECT_TRUE(recv_for(fd.get(), 1000, &closed).empty());
    EXPECT_TRUE(closed);

    unique_fd fd2 = registered();
    // The first connection is already closed, so only fd2 is dropped and the reply counts 1.
    EXPECT_EQ(sim_.ctl("drop a"), "ok dropped 1\n");
    closed = false;
    recv_for(fd2.get(), 1000, &closed);
    EXPECT_TRUE(closed);
}

// split_size cuts every PDU into segments of that many bytes, split_gap
// apart: the host sees the first segment alone, then the rest in order.
TEST_F(SimHost, SplitSizeSendsSegmentsOfThatSize)
{
    start();
    EXPECT_EQ(sim_.ctl("esi a pause"), "ok\n");
    unique_fd fd = registered();
    uint16_t lp = local_port(fd.get());
    // A segment size of 70000 is refused with a reply starting with "error", and the old setting
    // stays in force.
    EXPECT_EQ(sim_.ctl("set a split_size 70000").rfind("error", 0), 0u);
    EXPECT_EQ(sim_.ctl("set a split on"), "ok\n");
    EXPECT_EQ(sim_.ctl("set a split_gap 100"), "ok\n");
    const struct {
        const char *size;
        std::vector<uint8_t> request;
        size_t answer;
    } cases[] = {
        {"1", scn_reg(1), 16},
        {"300", query(2, lp), 1000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim_.ctl(std::string("set a split_size ") + c.size), "ok\n");
        send_all(fd.get(), c.request);
        // With a 100 ms gap between segments, the first recv returns exactly one segment: 1 byte
        // of the 16-byte reply, or 300 of the 1000.
        ASSERT_TRUE(readable(fd.get(), 1000)) << c.size;
        uint8_t buf[4096];
        ssize_t first = recv(fd.get(), buf, sizeof(buf), 0);
        EXPECT_EQ(first, std::stol(c.size)) << "only the first segment came at once";
        // The wait allows 100 ms per segment plus 500 ms: 16 / 1 * 100 + 500 = 2100 ms for size 1,
        // and 1000 / 300 = 3, so 800 ms for size 300.
        std::vector<uint8_t> rest = recv_for(fd.get(), static_cast<int>(c.answer / std::stoul(c.size)) * 100 + 500);
        EXPECT_EQ(rest.size() + static_cast<size_t>(first), c.answer) << c.size;
    }
    EXPECT_EQ(sim_.ctl("set a split off"), "ok\n");
}

TEST_F(SimHost, MalformedPdusOnRequest)
{
    start();
    EXPECT_EQ(sim_.ctl("esi a pause"), "ok\n");
    struct {
        const char *kind;
        void (*check)(const std::vector<uint8_t> &);
    } cases[] = {
        {"short-header", [](const std::vector<uint8_t> &b) { EXPECT_EQ(b.size(), 7u); }},
        {"overlength", [](const std::vector<uint8_t> &b) {
             // The answer is still 1000 bytes, but its length field claims 1988, a full 1000 more
             // than were sent.
             ASSERT_EQ(b.size(), 1000u);
             EXPECT_EQ(be16(&b[4]), 988 + 1000);
         }},
        {"bad-count", [](const std::vector<uint8_t> &b) {
             ASSERT_EQ(b.size(), 1000u);
             // The counts claim 5 groups and 7 entries in the first group, where the real answer
             // has 2 and 2.
             EXPECT_EQ(be32(&b[20]), 5u);
             EXPECT_EQ(be32(&b[40]), 7u);
         }},
        {"oversized", [](const std::vector<uint8_t> &b) {
             ASSERT_EQ(b.size(), 12u + 65535u);
             EXPECT_EQ(be16(&b[4]), 65535);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // Each case uses a fresh connection because a malformed answer, such as one that claims
        // more bytes than it sent, leaves the byte stream out of step for any later PDU.
        unique_fd fd = registered();
        EXPECT_EQ(sim_.ctl(std::string("set a malformed ") + c.kind), "ok\n");
        send_all(fd.get(), query(1, local_port(fd.get())));
        // recv_for gathers whatever arrives instead of trusting the length field as recv_pdu
        // would, so cut and overlong answers are seen at their real size.
        c.check(recv_for(fd.get(), 400));
    }

    // The simulator's own guard: an unknown PDU is recorded and ignored, a
    // PDU beyond any size of the protocol ends the connection.
    unique_fd fd = registered();
    auto odd = hdr(0x0099, 16, 1);
    send_all(fd.get(), odd);
    send_all(fd.get(), scn_reg(2));
    // The answer to the SCN registration shows the connection survived the unknown PDU; 0x0099 is
    // logged as fid 153.
    EXPECT_EQ(recv_pdu(fd.get()).size(), 16u);
    EXPECT_EQ(json_get(sim_.pdu("unknown"), "fid"), "153");
    auto huge = hdr(0x0001, 12, 3);
    // Only the 12-byte header is sent; its length field of 9000 alone makes the simulator end the
    // connection.
    put16(huge, 4, 9000);
    send_all(fd.get(), huge);
    bool closed = false;
    recv_for(fd.get(), 1000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(sim_.wait_log([](const std::string &l) { return json_get(l, "event") == "oversized"; }).empty());
}

TEST_F(SimHost, ControlChangesTargetsAndStatuses)
{
    start();
    EXPECT_EQ(sim_.ctl("esi a pause"), "ok\n");
    unique_fd fd = registered();
    uint16_t lp = local_port(fd.get());
    EXPECT_EQ(sim_.ctl("target t9 nqn=nqn.t9 group=7 portal=[fd00::9]:4430 io_queue_size=8"), "ok added\n");
    EXPECT_EQ(sim_.ctl("untarget t1"), "ok\n");
    send_all(fd.get(), query(1, lp));
    auto r = recv_pdu(fd.get());
    // t1 is gone and t9 is added in group 7 after t2: 36 + 8 + 316 + 8 + 316 = 684 bytes.
    ASSERT_EQ(r.size(), 36u + 8 + 316 + 8 + 316);
    EXPECT_EQ(text_at(r, 44 + 56), "nqn.t2");
    // The t9 entry starts at 36 + 8 + 316 + 8 = 368; its port at +4, the first address byte at
    // +40, 0xfd for an IPv6 portal, and the queue size at +312.
    const uint8_t *e = &r[36 + 8 + 316 + 8];
    EXPECT_EQ(be16(e + 4), 4430);
    EXPECT_EQ(e[40], 0xfd);
    EXPECT_EQ(be32(e + 312), 8u);

    EXPECT_EQ(sim_.ctl("set a query_status 5"), "ok\n");
    send_all(fd.get(), query(2, lp));
    r = recv_pdu(fd.get());
    // With a status set, the answer is only the 36-byte header part with that status at 12 and no
    // groups.
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(be32(&r[12]), 5u);
    EXPECT_EQ(sim_.ctl("set a verify_status 3"), "ok\n");
    // A verify query has its own status setting, so it is answered with 3 and not the 5 set for
    // plain queries.
    send_all(fd.get(), query(3, lp, true));
    r = recv_pdu(fd.get());
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(be32(&r[12]), 3u);

    // Each command must be rejected with a reply starting with "error": an unknown server, setting
    // or command, a bad value, or an incomplete target.
    for (const char *bad : {"set a address 10.0.0.1", "set zz mute on", "set a mute perhaps", "scn a notanumber",
                            "target t0 nqn=x", "frobnicate", "drop a 0", "connect a 127.0.0.1"})
        EXPECT_EQ(sim_.ctl(bad).rfind("error", 0), 0u) << bad;
    // mark writes its text into the simulator log, so waiting for it shows the log has caught up
    // to this point.
    sim_.ctl("mark end of test");
    EXPECT_FALSE(sim_.wait_log([](const std::string &l) { return json_get(l, "text") == "end of test"; }).empty());
}

}  // namespace
