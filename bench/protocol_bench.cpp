// Cost of the work the daemon does per received record: decoding what a
// server sends (a target list can hold hundreds of entries and arrives
// again after every change notification), passing administration
// commands through the supervisor's ring, and building a status reply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/orla_q.h"
#include "protocol/orla_kivp.h"
#include "state/orla_state.h"
#include "tools/kiv-sim/sim_wire.h"

namespace {

std::vector<uint8_t> query_response(int entries)
{
    sim_target_group group;
    group.id = 1;
    for (int i = 0; i < entries; ++i) {
        sim_target_entry e;
        sim_addr_parse("192.168.10." + std::to_string(1 + i % 250), &e.portal);
        e.port = 4420;
        e.nqn = "nqn.2014-08.org.example:subsystem-" + std::to_string(i);
        e.io_queue_size = 32;
        group.entries.push_back(e);
    }
    return sim_enc_query_rsp(7, 0, {group});
}

void BM_DecodeQueryResponse(benchmark::State &state)
{
    // The PDU is built once outside the loop, so only decoding and walking the entries are timed.
    const auto pdu = query_response(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kivp_query_rsp_info info;
        if (kivp_decode_query_rsp(pdu.data(), pdu.size(), &info) != 0)
            state.SkipWithError("refused");
        kivp_target_info target;
        int n = 0;
        // Every entry is walked until kivp_target_next stops returning 1, so the figure covers
        // each entry's decoding, not only the header's.
        while (kivp_target_next(&info.targets, &target) == 1)
            ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pdu.size()));
    state.counters["pdu_bytes"] = static_cast<double>(pdu.size());
}
BENCHMARK(BM_DecodeQueryResponse)->Arg(1)->Arg(16)->Arg(192);  // 192 entries nearly fill a PDU

void BM_DecodeHeartbeat(benchmark::State &state)
{
    sim_addr server, backup;
    sim_addr_parse("192.168.10.200", &server);
    sim_addr_parse("192.168.10.201", &backup);
    const auto dgram = sim_enc_heartbeat(server, 3206, 3205, 1000, 42, {{backup, 3205}}, 0x10);
    for (auto _ : state) {
        kivp_heartbeat_info info;
        benchmark::DoNotOptimize(kivp_decode_heartbeat(dgram.data(), dgram.size(), &info));
    }
}
BENCHMARK(BM_DecodeHeartbeat);

void BM_CommandRingRound(benchmark::State &state)
{
    // Each iteration adds one command and takes it straight back, so the ring never holds more
    // than one entry and never fills.
    static orla_q q;
    orla_q_init(&q);
    ctl_msg in {}, out {};
    in.type = ORLA_IFACE_ENABLE;
    for (auto _ : state) {
        orla_q_add_cmd(&q, &in);
        orla_q_get_cmd(&q, &out);
        uint32_t type = out.type;
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_CommandRingRound);

void BM_StatusReply(benchmark::State &state)
{
    // The query and reply are reused on every iteration. Comparing 100 with 60000 bytes of text
    // shows how the build grows with text length, and reading data_len keeps the build from being
    // optimised away.
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    static ctl_msg query {};
    static ctl_msg_large reply;
    for (auto _ : state) {
        state_build_status_reply(&query, text.c_str(), &reply);
        uint16_t len = reply.data_len;
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_StatusReply)->Arg(100)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
