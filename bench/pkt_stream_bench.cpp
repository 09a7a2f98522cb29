// Cost of the packet process's receive side: cutting a server's byte
// stream into PDUs, and turning a 200-target list into ORLA_TARGET_ADD
// records on the state process's queue. Runs as root in private network
// and IPC namespaces (loopback peer, a queue of its own); prints figures.
#include <arpa/inet.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_common.h"
#include "packet/orla_packet.h"
#include "protocol/kiv_endian.h"

namespace {

// State shared by setup() and every benchmark below: the message queue the packet process reports
// into, the far end of the loopback TCP connection that the benchmarks write server bytes into,
// and the interface slot that pkt_find_iface returned for lo. All three stay at -1 until setup()
// has run.
mqd_t queue = static_cast<mqd_t>(-1);
int peer_fd = -1;
int slot = -1;

// Builds a 12-byte header of three big-endian 16-bit fields (the value 2, the function id, the
// payload length), followed by a zero-filled payload. For example, pdu(0x80EE, 52) is 64 bytes
// long.
std::vector<uint8_t> pdu(uint16_t function_id, uint16_t payload)
{
    std::vector<uint8_t> b(12 + size_t{payload}, 0);
    store_be16(b.data(), 2);
    store_be16(b.data() + 2, function_id);
    store_be16(b.data() + 4, payload);
    return b;
}

// Entries start at byte 44 and are 316 bytes each, and the entry count sits at byte 40. For 200
// entries the payload is 24 + 8 + 63200 = 63232 bytes and the PDU is 63244 bytes. The 16-bit
// payload length holds at most 207 entries.
std::vector<uint8_t> target_list(uint32_t entries)
{
    auto b = pdu(0x8002, static_cast<uint16_t>(36 - 12 + 8 + entries * 316));
    store_be32(b.data() + 20, 1);
    store_be32(b.data() + 36 + 4, entries);
    for (uint32_t k = 0; k < entries; ++k) {
        uint8_t *e = b.data() + 44 + k * 316;
        store_be16(e + 4, 4420);
        e[50] = 0xFF;
        e[51] = 0xFF;
        e[52] = 192;
        e[54] = 2;
        e[55] = static_cast<uint8_t>(1 + k % 250);
        std::string name = "nqn.2014-08.org.example:subsystem-" + std::to_string(k);
        memcpy(e + 56, name.data(), name.size());
        store_be32(e + 312, 32);
    }
    return b;
}

// The queue holds only 10 messages, so a list's records arrive in rounds. Each round empties the
// queue without waiting, then lets pkt_flush_reports hand over what it held back, and the loop
// repeats until it returns 0.
void drain_queue()
{
    char buf[ORLA_MQ_MSGSIZE];
    const timespec now{};
    do {
        // A zero absolute timeout lies in the past, so the call returns at once when the queue is
        // empty instead of blocking.
        while (mq_timedreceive(queue, buf, sizeof buf, nullptr, &now) > 0) {
        }
    } while (pkt_flush_reports() != 0);
}

// Parsing alone: 200 entries into 200 records on the queue.
void BM_TargetListToRecords(benchmark::State &state)
{
    const auto rsp = target_list(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        if (pkt_parse_target1(rsp.data(), rsp.size(), slot) != state.range(0))
            state.SkipWithError("refused");
        // The drain is untimed, so each iteration starts with an empty queue.
        state.PauseTiming();
        drain_queue();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TargetListToRecords)->Arg(200);

// The same list as it comes off the connection, in segments of the given
// size: receive, reassembly, parsing and the records.
void BM_TargetListFromTheStream(benchmark::State &state)
{
    const auto rsp = target_list(200);
    const size_t seg = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // For 1448-byte segments the 63244-byte list takes 44 writes (43 full, then 980 bytes).
        // Each write is followed by a handler call, so reassembly is exercised across segment
        // boundaries; 65536 takes one write.
        for (size_t off = 0; off < rsp.size(); off += seg) {
            size_t n = std::min(seg, rsp.size() - off);
            if (write(peer_fd, rsp.data() + off, n) != static_cast<ssize_t>(n))
                state.SkipWithError("write");
            pkt_handle_KIV_TCP_data(slot);
        }
        state.PauseTiming();
        drain_queue();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rsp.size()));
}
BENCHMARK(BM_TargetListFromTheStream)->Arg(1448)->Arg(16384)->Arg(65536);

// Cutting alone: 256 PDUs of 64 bytes of a kind nobody acts on, arriving
// in 4000-byte segments, so most segments end inside a PDU.
void BM_CutSmallPdus(benchmark::State &state)
{
    // The stream is 256 × 64 = 16384 bytes, sent as four 4000-byte writes and one of 384. Because
    // 4000 is not a multiple of 64, every cut falls inside a PDU.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 256; ++i) {
        auto p = pdu(0x80EE, 52);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    for (auto _ : state) {
        for (size_t off = 0; off < stream.size(); off += 4000) {
            size_t n = std::min<size_t>(4000, stream.size() - off);
            if (write(peer_fd, stream.data() + off, n) != static_cast<ssize_t>(n))
                state.SkipWithError("write");
            pkt_handle_KIV_TCP_data(slot);
        }
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_CutSmallPdus);

bool setup()
{
    if (geteuid() != 0) {
        fprintf(stderr, "run as root: the bench uses private namespaces\n");
        return false;
    }
    // A fresh network namespace starts with lo down, so it is brought up here for the loopback
    // connection. The private IPC namespace keeps the queue name apart from any other run, and
    // O_EXCL then fails instead of reusing an existing queue.
    if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0 || system("ip link set lo up") != 0) {
        perror("private namespaces");
        return false;
    }
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = ORLA_MQ_MSGSIZE;
    queue = mq_open("/pkt_bench", O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (queue == static_cast<mqd_t>(-1)) {
        perror("mq_open");
        return false;
    }
    // Unlinking right after opening leaves the descriptor usable while no name is left behind.
    mq_unlink("/pkt_bench");
    pkt_reports_init(queue);
    pkt_tables_init();
    set_daemon_mode(0);
    set_log_level(1);  // errors only

    // Binding to port 0 takes a free port, which getsockname reads back. The connect succeeds
    // before accept thanks to the backlog of 1.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    peer_fd = accept(listener, nullptr, nullptr);
    close(listener);
    std::string port = std::to_string(ntohs(a.sin_port));
    if (pkt_add_iface(client, "lo", "127.0.0.1", port.c_str(), -1, -1, 0) != 0)
        return false;
    slot = pkt_find_iface("lo");
    // Empties whatever registering the interface queued, so it does not land in the first
    // benchmark.
    drain_queue();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // setup() must come before the runs, since every benchmark uses queue, peer_fd and slot.
    if (!setup())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    pkt_tables_init();
    benchmark::Shutdown();
    return 0;
}
