// Configuration of the stand-in NVMe tool: which subsystems each discovery
// portal offers, which commands fail, and how a discovery log page is
// damaged on purpose. Paths come from the environment so that a test (or
// kivd started by a test) never makes the tool touch the real /etc or /sys:
//
//   KIV_NVME_SIM_CONFIG  configuration file (none: no portal is known)
//   KIV_NVME_SIM_LOG     invocation log, overrides the file's "log"
//   KIV_NVME_SIM_SYSFS   controller tree, overrides "sysfs_root"
//   KIV_NVME_SIM_ETC     where the host's hostnqn and hostid files are
//                        read when -q or -I is missing (/etc/nvme)
//
// Return convention: 0 / -1 with a message in `err`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr const char NSIM_DEFAULT_SYSFS[] = "/sys/class/nvme-fabrics/ctl";
// A slow fabric, not a hung one: the hung tool is a script's job.
constexpr uint32_t NSIM_MAX_DELAY_MS = 60000;
constexpr const char NSIM_DISCOVERY_NQN[] = "nqn.2014-08.org.nvmexpress.discovery";
constexpr const char NSIM_DEFAULT_ETC[] = "/etc/nvme";
// Subsystem types of discovery log records.
constexpr int NSIM_SUBTYPE_REFERRAL = 1, NSIM_SUBTYPE_NVME = 2, NSIM_SUBTYPE_CURRENT = 3;

struct nsim_record {
    std::string nqn;
    std::string trsvcid = "4420";
    std::string traddr;  // empty: the portal's own address
    int subtype = NSIM_SUBTYPE_NVME;
    std::string trtype = "rdma";  // rdma or tcp
    // Host NQNs the subsystem is zoned to; empty: every host. Others do
    // not see it in the page and cannot connect it.
    std::vector<std::string> hosts = {};
};

struct nsim_portal {
    std::string addr;
    std::vector<nsim_record> records;
    int discover_status = -1;  // -1: the global value
    int64_t truncate = -1;     // bytes of the page written; -1: all
    int64_t numrec = -1;       // number the header claims; -1: the truth
    std::vector<std::string> ports = {"4420"};  // where its discovery controller listens
};

struct nsim_config {
    std::string log_path;
    std::string sysfs_root = NSIM_DEFAULT_SYSFS;
    std::string etc_dir = NSIM_DEFAULT_ETC;
    int discover_status = 0;
    int connect_status = 0;
    int disconnect_status = 0;
    std::vector<std::string> fail_connect;  // subsystem NQNs whose connect fails
    bool duplicate_connect = false;         // allow a second identical controller
    uint32_t delay_ms = 0;                  // every discover, connect and disconnect takes this long
    std::vector<nsim_portal> portals;
};

// Words that end up in files and command output (names, addresses, ports):
// printable, no blanks or commas, at most `max` characters.
bool nsim_word_ok(std::string_view w, size_t max);

int nsim_config_parse(std::string_view text, nsim_config *cfg, std::string &err);
// Reads the file named by KIV_NVME_SIM_CONFIG (if set) and applies the
// path overrides of the environment.
int nsim_config_from_env(nsim_config *cfg, std::string &err);
// The host writes addresses as the resolver prints them (fd00::10, not
// FD00:0::10); an IP address is brought to that form, other text is kept.
std::string nsim_canon_addr(std::string_view addr);
const nsim_portal *nsim_find_portal(const nsim_config &cfg, std::string_view addr);
