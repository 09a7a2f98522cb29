// The packet process: owns all network traffic with the name servers.
#pragma once

#include <mqueue.h>

// Keeps a copy of the host's node name (at most 223 characters) as the
// entity name it registers.
void pkt_set_node_name(const char *name);
const char *pkt_get_node_name();

// Runs the packet process's loop until it is told to shut down. Returns 0.
int orla_packet(mqd_t queue);

// Sends a record of `type` naming `ifname` to the state process. Returns 0
// or -1.
int send_ctl_msg_to_state(int type, const char *ifname);
