// The packet process's tables, senders and handlers, driven in-process
// against a peer at the far end of real TCP connections on the loopback
// interface ("lo" plays the RDMA port). Reports are read back from a real
// message queue. The test program runs in private IPC and mount
// namespaces with a scratch /etc (see pkt_core_main.cpp), so the
// disabled-interface list is written there and nowhere else.
#pragma once

#include <arpa/inet.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_msg.h"
#include "core/orla_target_msg.h"
#include "packet/orla_packet.h"

namespace pkttest {

// One record as the state process would see it.
struct report {
    uint32_t type;
    std::string ifname;
    std::vector<uint8_t> bytes;
};

// The far end of one interface's connection.
struct peer {
    int fd = -1;
    int slot = -1;
};

inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_text(std::vector<uint8_t> &b, size_t off, const std::string &s)
{
    memcpy(b.data() + off, s.data(), s.size());
}
inline uint16_t get16(const std::vector<uint8_t> &b, size_t off)
{
    return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}

// A server PDU of `payload` bytes behind the header, as a server writes it.
inline std::vector<uint8_t> server_pdu(uint16_t function_id, uint16_t payload, uint16_t xid = 0)
{
    std::vector<uint8_t> b(12 + size_t{payload}, 0);
    put16(b, 0, 2);
    put16(b, 2, function_id);
    put16(b, 4, payload);
    put16(b, 6, 0x0C00);
    put16(b, 8, xid);
    return b;
}

inline std::vector<uint8_t> status_rsp(uint16_t function_id, uint32_t status, uint16_t request_type = 0)
{
    auto b = server_pdu(function_id, 8);
    put32(b, 12, status);
    if (request_type)
        put16(b, 16, request_type);
    return b;
}

// A query response of `groups` groups of `per_group` entries; entry k has
// the name "nqn.target.<k>", port 4420 + k and address 192.0.2.(k % 250 + 1).
inline std::vector<uint8_t> query_rsp(uint32_t groups, uint32_t per_group, uint32_t status = 0)
{
    size_t len = 36 + groups * (8 + size_t{per_group} * 316);
    auto b = server_pdu(0x8002, static_cast<uint16_t>(len - 12));
    put32(b, 12, status);
    put32(b, 20, groups);
    size_t off = 36;
    uint32_t k = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        put32(b, off + 4, per_group);
        off += 8;
        for (uint32_t e = 0; e < per_group; ++e, ++k, off += 316) {
            put16(b, off + 4, static_cast<uint16_t>(4420 + k));
            b[off + 40 + 10] = 0xFF;
            b[off + 40 + 11] = 0xFF;
            b[off + 40 + 12] = 192;
            b[off + 40 + 13] = 0;
            b[off + 40 + 14] = 2;
            b[off + 40 + 15] = static_cast<uint8_t>(k % 250 + 1);
            put_text(b, off + 56, "nqn.target." + std::to_string(k));
            put32(b, off + 312, 64 + k);
        }
    }
    return b;
}

class PktCore : public testing::Test {
protected:
    void SetUp() override
    {
        open_queue(10);
        pkt_reports_init(q);
        pkt_conf = pkt_settings{};
        pkt_conf.esi_interval = 5;
        classic_mode = 1;
        registred_iface_count = 0;
        pkt_rx_limit = PKT_RX_CAPACITY;
        pkt_esi_second_ms = 1000;
        pkt_set_node_name("nqn.2014-08.org.nvmexpress:uuid:test-host");
        pkt_tables_init();
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        socklen_t alen = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen);
        server_port = std::to_string(ntohs(a.sin_port));
    }

    void TearDown() override
    {
        for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
            if (pkt_fds[i].fd >= 0)
                close(pkt_fds[i].fd);
        pkt_tables_init();
        for (auto &p : peers)
            if (p.fd >= 0)
                close(p.fd);
        close(listener);
        mq_close(q);
    }

    void open_queue(long maxmsg)
    {
        mq_attr attr{};
        attr.mq_maxmsg = maxmsg;
        attr.mq_msgsize = ORLA_MQ_MSGSIZE;
        const std::string name = "/pkt_core_" + std::to_string(getpid());
        q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
        mq_unlink(name.c_str());
    }

    // Connects an interface (a name for "lo") to the peer and enters it as
    // a new activation; the ORLA_SERVER_CONNECTED report is consumed.
    peer connect_iface(const char *ifname = "lo")
    {
        peer p;
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(server_port)));
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        p.fd = accept(listener, nullptr, nullptr);
        EXPECT_EQ(pkt_add_iface(c, ifname, "127.0.0.1", server_port.c_str(), -1, -1, 0), 0);
        p.slot = pkt_find_iface(ifname);
        peers.push_back(p);
        auto r = reports();
        EXPECT_EQ(r.size(), 1u);
        if (!r.empty()) {
            EXPECT_EQ(r[0].type, ORLA_SERVER_CONNECTED);
        }
        return p;
    }

    // Every record on the queue, kept ones included, in order.
    std::vector<report> reports()
    {
        std::vector<report> out;
        for (;;) {
            char buf[ORLA_MQ_MSGSIZE];
            const timespec now{};
            ssize_t n = mq_timedreceive(q, buf, sizeof buf, nullptr, &now);
            if (n < 0) {
                if (pkt_flush_reports() == 0 && pkt_reports_pending() == 0) {
                    // One more look: the flush may just have sent the last.
                    n = mq_timedreceive(q, buf, sizeof buf, nullptr, &now);
                    if (n < 0)
                        return out;
                } else {
                    continue;
                }
            }
            report r;
            memcpy(&r.type, buf, 4);
            r.ifname.assign(buf + 4, strnlen(buf + 4, 16));
            r.bytes.assign(buf, buf + n);
            out.push_back(r);
        }
    }

    static std::vector<uint32_t> types(const std::vector<report> &rs)
    {
        std::vector<uint32_t> t;
        for (const auto &r : rs)
            t.push_back(r.type);
        return t;
    }

    // Writes raw bytes from the peer and lets the packet side read them
    // once, as the loop would on one readiness.
    void deliver(const peer &p, const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(p.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Loopback hands the bytes over at once; wait until they are there.
        pollfd w{pkt_fds[p.slot].fd, POLLIN, 0};
        poll(&w, 1, 1000);
        pkt_handle_KIV_TCP_data(p.slot);
    }

    // Reads everything the peer received within `ms`, cut into PDUs.
    std::vector<std::vector<uint8_t>> sent_pdus(const peer &p, int ms = 200)
    {
        std::vector<uint8_t> all;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            pollfd r{p.fd, POLLIN, 0};
            if (left <= 0 || poll(&r, 1, left) <= 0)
                break;
            uint8_t buf[65536];
            ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            all.insert(all.end(), buf, buf + n);
            // Everything the host sends is small; once a whole number of
            // PDUs arrived and nothing follows quickly, stop waiting.
            until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        }
        std::vector<std::vector<uint8_t>> out;
        size_t off = 0;
        while (all.size() - off >= 12) {
            size_t size = 12 + get16(all, off + 4);
            if (all.size() - off < size)
                break;
            out.emplace_back(all.begin() + static_cast<long>(off),
                             all.begin() + static_cast<long>(off + size));
            off += size;
        }
        EXPECT_EQ(off, all.size()) << "a partial PDU on the wire";
        return out;
    }

    mqd_t q = static_cast<mqd_t>(-1);
    int listener = -1;
    std::string server_port;
    std::vector<peer> peers;
};

}  // namespace pkttest
