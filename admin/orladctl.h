// kivadm, the administration tool. Each run performs one command: enable,
// disable, rescan, query and shutdown go to the running daemon as one
// administration datagram; version and show are answered here from the
// host's files and interfaces (or by the nvme tool).
//
// Return convention: the printers return 0 on success and -1 on failure;
// orladctl_main returns the program's exit status (-2 is 254).
#pragma once

// Exit statuses besides 0.
constexpr int ORLADCTL_EXIT_USAGE = -2;    // usage, daemon not running, show failures, version
constexpr int ORLADCTL_EXIT_FAILED = -1;   // no process list; OS not supported by vendor_info
constexpr int ORLADCTL_EXIT_SOCKET = 1;    // no privileged socket (not root) or the send failed
constexpr int ORLADCTL_EXIT_NO_JSON = 1;   // query --json: no JSON report came back

// How long query waits for the daemon's report.
constexpr int ORLADCTL_REPLY_WAIT_MS = 10000;

// Selects the NQN column of the interface listing; set only for
// "show nvme-interface-nqns" and reset when the listing ends.
extern int host_interface_nqns;

int orladctl_main(int argc, char **argv);
void print_usage();

// Host, adapter and link facts for `ifname` (null: the host facts only).
// Returns -1 when the OS id is unreadable or not one the vendor block
// describes.
int print_vendor_info(const char *ifname);
// Prints the first line of the host NQN file.
int print_nqn_info();
int print_nqn_info_at(const char *path);
// The RDMA interface listing, with the per-port NQN column when
// host_interface_nqns is set.
int print_rnics_and_intf_nqns_info();
