// The command lines of the NVMe tool, built in one place so that the
// daemon, its tests and the contract test against the installed tool all
// see the same words.
//
// They are written for the tool as distributions ship it today (2.x) and
// for hosts that still run 1.x: only options both accept, every value
// passed explicitly (the tool's own defaults would take the host's shared
// host ID and port 4420 for every call).
//
// Return convention: builders return the words after the program name;
// checks return 1 (acceptable) or 0.
#pragma once

#include <string>
#include <vector>

// The fabric this agent serves; other transports are never connected.
constexpr char NVME_TRANSPORT[] = "rdma";
// The NVMe-over-RDMA port, used where neither the KIV server nor the
// discovery record names one.
constexpr char NVME_DEFAULT_TRSVCID[] = "4420";

// The host side of every call: the interface's address, its port NQN and
// the host ID that belongs to that NQN.
struct nvme_host {
    std::string ip, nqn, id;
};
// The host side for an interface address and port NQN (the ID derived
// from the NQN).
nvme_host nvme_host_of(const char *ip, const char *port_nqn);

// discover: the discovery controller at traddr:trsvcid, its raw log page
// written to `page`. No record filter is asked of the tool (old and new
// releases disagree on it): the agent filters the page itself.
std::vector<std::string> nvme_discover_args(const nvme_host &h, const std::string &traddr,
                                            const std::string &trsvcid, const std::string &page);
// connect: one subsystem at traddr:trsvcid with `io_queues` IO queues,
// the reconnect delay and controller loss time-out in seconds.
std::vector<std::string> nvme_connect_args(const nvme_host &h, const std::string &subnqn, const std::string &traddr,
                                           const std::string &trsvcid, unsigned io_queues, int reconnect_delay,
                                           int ctrl_loss_tmo);
// disconnect: controller nvme<n>, by the bare name: the form every
// release documents for -d.
std::vector<std::string> nvme_disconnect_args(int n);
// The command line as an operator would type it, for the log.
std::string nvme_args_text(const std::vector<std::string> &args);

// A transport service id the agent passes on: a decimal TCP/RDMA port,
// 1 to 65535, without sign or leading zero.
int nvme_trsvcid_plausible(const char *trsvcid);
// The port text of a portal's announced port; 0 (none announced) is the
// default port. Empty when the number is no port.
std::string nvme_port_text(unsigned port);
