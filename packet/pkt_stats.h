// The packet process's counters since start. Every note is one relaxed
// atomic increment, so the main thread, the ESI waiters and the listener
// threads count without a lock and a reader never holds anyone up.
#pragma once

#include <cstdint>

#include "core/orla_view.h"

// A PDU sent to a server, or received on a connection, by function id.
void pkt_stats_note_tx(uint16_t function_id);
void pkt_stats_note_rx(uint16_t function_id);
// A received PDU refused as malformed.
void pkt_stats_note_malformed();
// A heartbeat datagram read; `dropped` when it changed no list (ignored,
// or its VFID held back).
void pkt_stats_note_heartbeat(bool dropped);
// A heartbeat taken first but then held back for a new VFID: it moves
// from the heard to the dropped ones.
void pkt_stats_note_held_back();
void pkt_stats_note_failover();
void pkt_stats_note_scn();
void pkt_stats_note_esi_answered();
void pkt_stats_note_esi_missed();

// A copy of every counter now.
void pkt_stats_snapshot(orla_pkt_counters *out);
// Zeroes every counter (tests).
void pkt_stats_reset();
