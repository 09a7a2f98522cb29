// What the stand-in NVMe tool does: builds discovery log pages, and creates,
// removes and lists controller directories under a sysfs root.
//
// Return convention: 0 / -1 with a message in `err`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/nvme-sim/nsim_config.h"

constexpr size_t NSIM_PAGE_BLOCK = 1024;
// Controller numbers tried when connecting; kivd lists whatever is there.
constexpr int NSIM_MAX_CTRL = 1024;

// Discovery log page for the portal: a 1024-byte header and one 1024-byte
// record per subsystem, little-endian. The header's record count is the
// portal's `numrec` when set (a lying page), else the truth.
std::vector<uint8_t> nsim_build_log_page(const nsim_portal &portal);
// The portal as `hostnqn` sees it: only the records zoned to it.
nsim_portal nsim_portal_for_host(const nsim_portal &portal, const std::string &hostnqn);

struct nsim_ctrl {
    int num = -1;
    std::string address;  // the address file's line, newline removed
    std::string subsysnqn;
    std::string transport;
    std::string hostnqn, hostid;
};

struct nsim_connect_args {
    std::string subnqn, traddr, trsvcid, host_traddr, hostnqn, hostid, transport;
};

// The host NQN and ID a call presents: what -q and -I gave, else the
// host's files in cfg.etc_dir, else the kernel's default host. A host ID
// that is no UUID is refused, as the kernel does. 0, or -1 with the
// kernel's word in `err`.
int nsim_host_identity(const nsim_config &cfg, const std::string &hostnqn, const std::string &hostid,
                       nsim_connect_args *ca, std::string &err);
// The kernel keeps one host ID per host NQN and one host NQN per host ID
// among the controllers it has: -1 ("Invalid argument") when `ca` breaks
// that rule against a controller of the tree, else 0.
int nsim_host_conflict(const std::string &root, const nsim_connect_args &ca, std::string &err);

// Creates the lowest free nvmeN under `root`; `num` receives N.
int nsim_connect(const std::string &root, const nsim_connect_args &a, bool allow_duplicate, int *num,
                 std::string &err);
int nsim_disconnect(const std::string &root, int num, std::string &err);
std::vector<nsim_ctrl> nsim_list(const std::string &root);
std::string nsim_list_subsys_text(const std::vector<nsim_ctrl> &ctrls);
// "/dev/nvme3" or "nvme3" gives 3.
int nsim_parse_device(std::string_view dev, int *num);
int nsim_write_file(const std::string &path, const uint8_t *data, size_t len, std::string &err);
