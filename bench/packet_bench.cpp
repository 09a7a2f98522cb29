// Cost of one heartbeat datagram in the packet process with 100 servers
// known in 10 fabrics, as a busy fabric would keep it: the acceptance and
// the upkeep of both lists alone, and the whole handling of a datagram
// read from a loopback socket (the receive included, the send not).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"
#include "tools/kiv-sim/sim_wire.h"

namespace {

constexpr int SERVERS = 100;

std::vector<uint8_t> heartbeat_of(int i)
{
    sim_addr server;
    sim_addr_parse("10.20." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200), &server);
    return sim_enc_heartbeat(server, 3206, 3205, 10000, 42, {}, 0x100u + static_cast<uint32_t>(i % 10));
}

// Every server heard often enough for its fabric to be known.
std::vector<std::vector<uint8_t>> known_servers()
{
    pkt_discovery_init();
    pkt_tables_init();
    std::vector<std::vector<uint8_t>> beats;
    for (int i = 0; i < SERVERS; ++i)
        beats.push_back(heartbeat_of(i));
    for (int round = 0; round < 4; ++round)
        for (const auto &b : beats)
            pkt_server_add(b.data(), b.size());
    return beats;
}

void BM_HeartbeatAcceptance(benchmark::State &state)
{
    auto beats = known_servers();
    size_t i = 0;
    for (auto _ : state) {
        const auto &b = beats[i++ % beats.size()];
        benchmark::DoNotOptimize(pkt_server_add(b.data(), b.size()));
    }
    state.counters["servers"] = static_cast<double>(server_list.size());
    state.counters["fabrics"] = fabric_count;
}
BENCHMARK(BM_HeartbeatAcceptance);

void BM_HeartbeatDatagram(benchmark::State &state)
{
    auto beats = known_servers();
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        connect(tx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    heartbeat_socket = rx;
    // The sends are not the host's cost: they go out in batches, untimed.
    constexpr int BATCH = 64;
    size_t i = 0;
    while (state.KeepRunningBatch(BATCH)) {
        state.PauseTiming();
        for (int k = 0; k < BATCH; ++k) {
            const auto &b = beats[i++ % beats.size()];
            if (send(tx, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size()))
                state.SkipWithError("send failed");
        }
        state.ResumeTiming();
        for (int k = 0; k < BATCH; ++k)
            benchmark::DoNotOptimize(pkt_handle_KIV_UDP_data());
    }
    heartbeat_socket = -1;
    close(rx);
    close(tx);
    state.counters["servers"] = static_cast<double>(server_list.size());
}
BENCHMARK(BM_HeartbeatDatagram);

}  // namespace

BENCHMARK_MAIN();
