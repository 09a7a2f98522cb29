// What the administration channel's clients share: kivadm and the packet
// process (its automatic enable requests) send through here, and kivadm
// and the daemon's start-up count running daemons the same way.
//
// Return convention: 0 or a count / descriptor on success, -1 on failure
// with errno set.
#pragma once

#include "core/orla_msg.h"

// Program name of the daemon; a running daemon is this many processes.
constexpr const char ORLA_DAEMON_COMM[] = "kivd";
constexpr int ORLA_DAEMON_PROCS = 3;

// Counts the live processes whose program name is exactly kivd, from the
// process directories under `proc_root` (the real /proc unless a test
// hands in a fixture tree). Returns the count, or -1 when the directory
// cannot be read.
int orla_count_daemons(const char *proc_root = nullptr);

// Opens a UDP socket bound to a privileged port of 127.0.0.1 and connected
// to the administration address, so that it can send to the supervisor and
// hears nobody else. Returns the descriptor, or -1 with errno EACCES when
// the caller may not bind privileged ports (it is not root) and EADDRINUSE
// when every port of the range is taken.
int orla_admin_connect();

// Sends one whole record to the supervisor from a fresh privileged socket.
// Returns 0, or -1 with errno set.
int orla_admin_send_record(const ctl_msg &msg);
