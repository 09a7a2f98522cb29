// What the administration channel's clients share: kivadm and the packet
// process (its automatic enable requests) send through here, and kivadm
// and the daemon's start-up count running daemons the same way.
//
// Return convention: 0 or a count / descriptor on success, -1 on failure
// with errno set.
#pragma once

#include "core/orla_msg.h"

// Lists every process as "STAT COMM" without a header.
constexpr const char ORLA_PS_CMD[] = "ps -e -o stat=,comm=";
// Program name of the daemon; a running daemon is this many processes.
constexpr const char ORLA_DAEMON_COMM[] = "kivd";
constexpr int ORLA_DAEMON_PROCS = 3;

// Counts the live processes named kivd in the output of `ps_cmd` (lines of
// "STAT COMM"). Returns the count, or -1 when the pipeline cannot be
// started.
int orla_count_daemons(const char *ps_cmd = ORLA_PS_CMD);

// Opens a UDP socket bound to a privileged port of 127.0.0.1 and connected
// to the administration address, so that it can send to the supervisor and
// hears nobody else. Returns the descriptor, or -1 with errno EACCES when
// the caller may not bind privileged ports (it is not root) and EADDRINUSE
// when every port of the range is taken.
int orla_admin_connect();

// Sends one whole record to the supervisor from a fresh privileged socket.
// Returns 0, or -1 with errno set.
int orla_admin_send_record(const ctl_msg &msg);
