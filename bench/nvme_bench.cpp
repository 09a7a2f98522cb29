// NVMe tool calls per bind against the floor of one discovery plus one
// connect per subsystem, and what a bind and a session poll cost in the
// daemon itself (the tool is a recording stand-in that answers at once).
#include <benchmark/benchmark.h>

#include "tests/nvme/nvme_test_util.h"

using namespace nvmetest;

namespace {

const char HERE[] = "192.0.2.7";
const char HOST_NQN[] = "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01";

std::string page_of(int subsystems)
{
    std::vector<page_rec> recs;
    for (int i = 0; i < subsystems; ++i)
        recs.push_back({"nqn.2014-08.org.example:disk" + std::to_string(i), HERE});
    recs.push_back({"nqn.2014-08.org.example:elsewhere", "192.0.2.99"});
    return make_page(recs);
}

// A first bind of a portal offering `range(0)` subsystems, then the same
// binding again with every controller still there.
void BM_BindToolCalls(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    nvme_scratch s;
    s.tool.page = page_of(n);
    iface_rec eth2 {"eth2", "192.0.2.1", HOST_NQN};
    target_rec target {"nqn.target", 32};
    nvme_interface *portal = target.portal(HERE);
    double first = 0, again = 0;
    long rounds = 0;
    for (auto _ : state) {
        nvme_login_target(portal, &target.rec, &eth2.rec);
        nvme_connect_threads_wait();
        first += static_cast<double>(s.tool.take().size());
        nvme_login_target(portal, &target.rec, &eth2.rec);
        nvme_connect_threads_wait();
        again += static_cast<double>(s.tool.take().size());
        // Each login is a binding of its own and ends in a logout of its
        // own; the disconnects are done before the next first bind.
        state.PauseTiming();
        nvme_logout_target(portal, &target.rec, &eth2.rec);
        nvme_logout_target(portal, &target.rec, &eth2.rec);
        nvme_connect_threads_wait();
        s.tool.take();
        state.ResumeTiming();
        ++rounds;
    }
    state.counters["calls_first_bind"] = first / static_cast<double>(rounds);
    state.counters["floor_first_bind"] = 1 + n;
    state.counters["calls_bind_again"] = again / static_cast<double>(rounds);
    state.counters["floor_bind_again"] = 1;
}
BENCHMARK(BM_BindToolCalls)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// How long a login holds the state process's loop when each discovery and
// connect of the tool takes 2 ms: the tool runs in the connect thread.
void BM_LoginHoldsTheLoop(benchmark::State &state)
{
    nvme_scratch s;
    s.tool.page = page_of(4);
    s.tool.delay_us = 2000;
    iface_rec eth2 {"eth2", "192.0.2.1", HOST_NQN};
    target_rec target {"nqn.target", 32};
    nvme_interface *portal = target.portal(HERE);
    for (auto _ : state) {
        nvme_login_target(portal, &target.rec, &eth2.rec);
        state.PauseTiming();
        nvme_connect_threads_wait();
        nvme_logout_target(portal, &target.rec, &eth2.rec);
        state.ResumeTiming();
    }
    state.counters["tool_ms_per_bind"] = 2.0 * 5;
}
BENCHMARK(BM_LoginHoldsTheLoop)->Iterations(100)->Unit(benchmark::kMicrosecond);

// A session poll over `range(0)` bound portals of 4 subsystems each with
// nothing missing: sysfs reads only, no tool call.
void BM_SessionPollNothingMissing(benchmark::State &state)
{
    const int portals = static_cast<int>(state.range(0));
    nvme_scratch s;
    iface_rec eth2 {"eth2", "192.0.2.1", HOST_NQN};
    std::vector<std::unique_ptr<target_rec>> targets;
    for (int i = 0; i < portals; ++i) {
        targets.push_back(std::make_unique<target_rec>(("nqn.target" + std::to_string(i)).c_str(), 32));
        std::string addr = "192.0.2." + std::to_string(10 + i);
        nvme_interface *p = targets.back()->portal(addr.c_str());
        std::vector<page_rec> recs;
        for (int k = 0; k < 4; ++k)
            recs.push_back({"nqn.2014-08.org.example:t" + std::to_string(i) + "d" + std::to_string(k), addr});
        s.tool.page = make_page(recs);
        nvme_login_target(p, &targets.back()->rec, &eth2.rec);
        nvme_connect_threads_wait();
        eth2.rec.si_state.portals[i] = p;
        eth2.rec.si_state.targets[i] = &targets.back()->rec;
        eth2.rec.targets_count = i + 1;
    }
    s.tool.take();
    for (auto _ : state) {
        state_handle_nvme_session(&eth2.rec, nullptr);
        nvme_connect_threads_wait();
    }
    state.counters["tool_calls"] = static_cast<double>(s.tool.take().size());
    state.counters["controllers"] = portals * 4;
}
BENCHMARK(BM_SessionPollNothingMissing)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
