// What the administration channel's clients share: kivadm and the packet
// process (its automatic enable requests) send through here, and kivadm
// and the daemon's start-up count running daemons the same way.
//
// Return convention: 0 or a count / descriptor on success, -1 on failure
// with errno set.
#pragma once

#include <netinet/in.h>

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

// How long a sender keeps its socket after a command that gets no reply,
// where the daemon has to look the socket's owner up (see below).
constexpr int ORLA_ADMIN_LINGER_MS = 300;
// Waits that long when the host does not reserve privileged ports.
void orla_admin_linger();

// Whether a datagram from `from` may command the daemon: only root may.
// A port below 1024 shows that as long as the host reserves those ports
// (`port_start_path`: the kernel's first unprivileged port). Where the
// reservation is lowered the socket's owner must be root, as listed in
// `udp_table_path` (the kernel's table of UDP sockets); a sender that
// cannot be found there is refused.
bool orla_admin_sender_allowed(const sockaddr_in *from, const char *port_start_path,
                               const char *udp_table_path);

// First port that anyone may bind, read from `port_start_path` (1024 when
// it cannot be read).
int orla_unprivileged_port_start(const char *port_start_path);
