// Cost of a target list in the state process, from the first
// ORLA_TARGET_ADD to every binding made: parsing the records, the target
// list, availability and the reconciliation at ORLA_TARGET_ADD_STOP. The
// NVMe layer is left out (a login that only counts), so the figure is the
// loop's own time per list.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_common.h"
#include "nvme/nvme_iface.h"
#include "state/orla_state.h"

namespace {

long logins = 0;
int count_login(nvme_interface *, state_target *, state_iface *)
{
    ++logins;
    return 0;
}
int count_logout(nvme_interface *, state_target *, state_iface *) { return 0; }
const state_nvme_ops counting = {count_login, count_logout, nullptr, nullptr, nullptr, nullptr, nullptr};

// One record per target entry with its one portal, as the packet process
// reports a query response.
std::vector<ctl_msg> target_list(const char *ifname, int targets)
{
    std::vector<ctl_msg> records;
    for (int i = 0; i < targets; ++i) {
        orla_target_add_msg m;
        memset(&m, 0, sizeof(m));
        m.type = ORLA_TARGET_ADD;
        orla_set_ifname(m.ifname, ifname);
        snprintf(m.target.name, sizeof(m.target.name), "nqn.2014-08.org.example:subsystem-%d", i);
        m.target.portal_count = 1;
        m.target.io_queue_size = 32;
        m.portals[0].port = 4420;
        snprintf(m.portals[0].traddr, sizeof(m.portals[0].traddr), "192.168.%d.%d", 10 + i / 250,
                 1 + i % 250);
        ctl_msg rec;
        memset(&rec, 0, sizeof(rec));
        memcpy(&rec, &m, sizeof(m));
        records.push_back(rec);
    }
    return records;
}

ctl_msg record(uint32_t type, const char *ifname)
{
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    m.type = type;
    orla_set_ifname(m.ifname, ifname);
    return m;
}

state_iface *make_iface(const char *name, const char *ip)
{
    auto *i = static_cast<state_iface *>(calloc(1, sizeof(state_iface)));
    orla_set_ifname(i->ifname, name);
    snprintf(i->ip, sizeof(i->ip), "%s", ip);
    i->state = STATE_DT_RECEIVED;
    i->magic = IFACE_MAGIC;
    return i;
}

void reset(state_iface *iface)
{
    state_target_free_all(&state_targets);
    iface->targets_count = 0;
    iface->avail_count = 0;
}

// A first list: every target new, every portal bound as far as the
// interface's 128 slots go (the rest are refused with a log line, which
// is silenced here).
void BM_FirstListToBindings(benchmark::State &state)
{
    log_level = 0;
    const int n = static_cast<int>(state.range(0));
    const int bound = n < STATE_MAX_BINDINGS ? n : STATE_MAX_BINDINGS;
    const auto records = target_list("eth2", n);
    const ctl_msg stop = record(ORLA_TARGET_ADD_STOP, "eth2");
    state_nvme_backend = &counting;
    state_iface *eth2 = make_iface("eth2", "192.168.10.250");
    state_ifaces = eth2;
    for (auto _ : state) {
        state.PauseTiming();
        reset(eth2);
        logins = 0;
        state.ResumeTiming();
        for (const ctl_msg &m : records)
            state_handle_msg(&m);
        state_handle_msg(&stop);
        if (eth2->targets_count != bound || logins != bound)
            state.SkipWithError("not every target bound");
    }
    reset(eth2);
    state_ifaces = nullptr;
    free(eth2);
}
BENCHMARK(BM_FirstListToBindings)->Arg(16)->Arg(128)->Arg(200)->Unit(benchmark::kMicrosecond);

// 200 targets bound in all: two interfaces, each announcing 100 of them.
void BM_TwoInterfacesTo200Bindings(benchmark::State &state)
{
    auto a = target_list("eth2", 200);
    std::vector<ctl_msg> records;
    for (int i = 0; i < 200; ++i) {
        ctl_msg m = a[static_cast<size_t>(i)];
        orla_set_ifname(m.ifname, i % 2 ? "eth3" : "eth2");
        records.push_back(m);
    }
    const ctl_msg stop2 = record(ORLA_TARGET_ADD_STOP, "eth2");
    const ctl_msg stop3 = record(ORLA_TARGET_ADD_STOP, "eth3");
    state_nvme_backend = &counting;
    state_iface *eth2 = make_iface("eth2", "192.168.10.250");
    state_iface *eth3 = make_iface("eth3", "192.168.11.250");
    eth2->next = eth3;
    state_ifaces = eth2;
    for (auto _ : state) {
        state.PauseTiming();
        reset(eth2);
        eth3->targets_count = 0;
        eth3->avail_count = 0;
        logins = 0;
        state.ResumeTiming();
        for (const ctl_msg &m : records)
            state_handle_msg(&m);
        state_handle_msg(&stop2);
        state_handle_msg(&stop3);
        if (logins != 200)
            state.SkipWithError("not every target bound");
    }
    reset(eth2);
    state_ifaces = nullptr;
    free(eth2);
    free(eth3);
}
BENCHMARK(BM_TwoInterfacesTo200Bindings)->Unit(benchmark::kMicrosecond);

// The same list again after a change notification: START, every target
// merged and confirmed, nothing bound or unbound.
void BM_RepeatedListKeepsBindings(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const auto records = target_list("eth2", n);
    const ctl_msg start = record(ORLA_TARGET_ADD_START, "eth2");
    const ctl_msg done = record(ORLA_QUERY_DONE, "eth2");
    const ctl_msg stop = record(ORLA_TARGET_ADD_STOP, "eth2");
    state_nvme_backend = &counting;
    state_iface *eth2 = make_iface("eth2", "192.168.10.250");
    state_ifaces = eth2;
    for (const ctl_msg &m : records)
        state_handle_msg(&m);
    state_handle_msg(&stop);
    for (auto _ : state) {
        state_handle_msg(&start);
        for (const ctl_msg &m : records)
            state_handle_msg(&m);
        state_handle_msg(&done);
        state_handle_msg(&stop);
        if (eth2->targets_count != n)
            state.SkipWithError("bindings lost");
    }
    reset(eth2);
    state_ifaces = nullptr;
    free(eth2);
}
BENCHMARK(BM_RepeatedListKeepsBindings)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
