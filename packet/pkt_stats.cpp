/*
 * Keeps the packet process's counters in one file-local struct of atomics. Each note function
 * bumps one counter with a relaxed fetch_add, pkt_stats_snapshot copies each one into an
 * orla_pkt_counters, and pkt_stats_reset stores zero into each. The per-PDU counters are arrays
 * indexed by orla_pdu_kind_of(function_id), so tx and rx are counted per kind of PDU.
 */
#include "packet/pkt_stats.h"

#include <atomic>
#include <cstring>

namespace {

struct counters {
    std::atomic<uint64_t> tx[ORLA_PDU_SLOTS];
    std::atomic<uint64_t> rx[ORLA_PDU_SLOTS];
    std::atomic<uint64_t> rx_malformed, heartbeats_heard, heartbeats_dropped, failovers, scns,
        esis_answered, esis_missed;
};
counters c;

// Each counter is exact on its own. Because the order is relaxed, a snapshot taken during updates
// may mix values from slightly different moments.
void bump(std::atomic<uint64_t> &n) { n.fetch_add(1, std::memory_order_relaxed); }
uint64_t get(const std::atomic<uint64_t> &n) { return n.load(std::memory_order_relaxed); }

}  // namespace

void pkt_stats_note_tx(uint16_t function_id) { bump(c.tx[orla_pdu_kind_of(function_id)]); }
void pkt_stats_note_rx(uint16_t function_id) { bump(c.rx[orla_pdu_kind_of(function_id)]); }
void pkt_stats_note_malformed() { bump(c.rx_malformed); }

void pkt_stats_note_heartbeat(bool dropped)
{
    bump(c.heartbeats_heard);
    if (dropped)
        bump(c.heartbeats_dropped);
}

// Bumps only heartbeats_dropped; heartbeats_heard keeps the count it already had.
void pkt_stats_note_held_back() { bump(c.heartbeats_dropped); }
void pkt_stats_note_failover() { bump(c.failovers); }
void pkt_stats_note_scn() { bump(c.scns); }
void pkt_stats_note_esi_answered() { bump(c.esis_answered); }
void pkt_stats_note_esi_missed() { bump(c.esis_missed); }

void pkt_stats_snapshot(orla_pkt_counters *out)
{
    // Zeroes any part of out that the copies below do not write.
    memset(out, 0, sizeof(*out));
    for (int k = 0; k < ORLA_PDU_SLOTS; ++k) {
        out->tx[k] = get(c.tx[k]);
        out->rx[k] = get(c.rx[k]);
    }
    out->rx_malformed = get(c.rx_malformed);
    out->heartbeats_heard = get(c.heartbeats_heard);
    out->heartbeats_dropped = get(c.heartbeats_dropped);
    out->failovers = get(c.failovers);
    out->scns = get(c.scns);
    out->esis_answered = get(c.esis_answered);
    out->esis_missed = get(c.esis_missed);
}

void pkt_stats_reset()
{
    for (int k = 0; k < ORLA_PDU_SLOTS; ++k) {
        c.tx[k] = 0;
        c.rx[k] = 0;
    }
    for (auto *n : {&c.rx_malformed, &c.heartbeats_heard, &c.heartbeats_dropped, &c.failovers,
                    &c.scns, &c.esis_answered, &c.esis_missed})
        *n = 0;
}
