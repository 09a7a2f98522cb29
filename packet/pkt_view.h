// What the packet process tells the operator's views: the servers heard,
// the VFIDs held back, its interfaces and its counters, as one
// ORLA_PKT_FACTS record. Main thread only, like the lists it reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orla_msg.h"
#include "core/orla_view.h"

// Keeps what the server list itself does not: when a server was last
// heard, its interval, VFID and the backups it named. Called for every
// heartbeat taken into the lists (`dgram` already decoded, `len` bytes).
void pkt_view_note_heartbeat(const uint8_t *dgram, size_t len);
// Fills `facts` from the lists and tables now.
void pkt_view_build_facts(uint32_t seq, orla_pkt_facts *facts);
// Answers an ORLA_PKT_FACTS_QUERY of the state process. 0, or -1 when
// the answer could not even be kept for sending.
int pkt_view_answer(const ctl_msg &query);
// Forgets what pkt_view_note_heartbeat kept (start-up, tests).
void pkt_view_reset();
