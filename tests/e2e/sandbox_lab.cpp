// The lab of the end-to-end tests: kiv-sim across a veth pair in a second
// network namespace, an RDMA-looking near end, kiv-nvme-sim as `nvme`.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"
#include "tests/tools/sim_harness.h"
#include "tests/tools/tool_test_util.h"

namespace sandbox {
namespace {

constexpr char USR_SBIN[] = "/usr/sbin";
// Scratch of the overlay over /usr/sbin, in the sandbox's private /tmp.
constexpr char SBIN_UP[] = "/tmp/lab/sbin-up";
// Overlayfs needs its work directory on the same filesystem as the upper one, so both sit under
// the lab directory.
constexpr char SBIN_WORK[] = "/tmp/lab/sbin-work";
// The RDMA device the near end is a port of.
constexpr char RDMA_DEVICE[] = "lab_rnic0";

// Used when LabOptions::sim_config is empty; the server and its one target share far_ip, and
// start() puts the hosts and heartbeat_port lines in front of it.
std::string default_sim_config(const LabOptions &o)
{
    return "[server primary]\n"
           "address = " + o.far_ip + "\n"
           "port = 3205\n"
           "vfid = 0x10\n"
           "heartbeat_interval = 1000\n"
           "heartbeat_period = 200\n"
           "esi_interval = 1000\n"
           "[target disk1]\n"
           "nqn = nqn.2014-08.org.example:disk1\n"
           "group = 1\n"
           "portal = " + o.far_ip + ":4420\n"
           "io_queue_size = 32\n";
}

// Matches default_sim_config: the portal at far_ip offers the same disk1 NQN as the simulator's
// target.
std::string default_nvme_config(const LabOptions &o)
{
    return "[portal " + o.far_ip + "]\nsubsystem = nqn.2014-08.org.example:disk1\n";
}

}  // namespace

LabOptions lab_with_ports(int ports, int heartbeat_ms, int esi_ms)
{
    LabOptions lo;
    for (int i = 0; i < ports; ++i) {
        const std::string net = "192.168." + std::to_string(60 + i);
        const std::string n = std::to_string(i);
        LabOptions::Port port {"rdma" + n, net + ".2/24", net + ".1"};
        if (i == 0) {
            lo.ifname = port.ifname;
            lo.near_cidr = port.near_cidr;
            lo.far_ip = port.far_ip;
        } else {
            lo.more_ports.push_back(port);
        }
        char vfid[16];
        // For example, i = 1 gives "0x11".
        snprintf(vfid, sizeof(vfid), "0x%x", 0x10 + i);
        // The hosts line binds each server to its own port's near address, and servers = s<i> ties
        // the target to that one server.
        lo.sim_config += "[server s" + n + "]\naddress = " + port.far_ip + "\nport = 3205\nhosts = " +
                         net + ".2\nvfid = " + vfid + "\nheartbeat_interval = 1000\nheartbeat_period = " +
                         std::to_string(heartbeat_ms) + "\nesi_interval = " + std::to_string(esi_ms) +
                         "\n[target d" + n + "]\nnqn = nqn.2014-08.org.example:d" + n +
                         "\ngroup = 1\nservers = s" + n + "\nportal = " + port.far_ip +
                         ":4420\nio_queue_size = 32\n";
        // Both configs grow by one section per port, so each far address offers exactly its own
        // d<i> target.
        lo.nvme_config += "[portal " + port.far_ip + "]\nsubsystem = nqn.2014-08.org.example:d" + n + "\n";
    }
    return lo;
}

// One port of the lab's RDMA device: the near end `ifname` of a veth pair
// whose far end, with `far_ip` on it, lies in the far namespace.
bool Lab::add_port(const std::string &ifname, const std::string &near_cidr, const std::string &far_ip)
{
    // The peer name adds one character, which is why port names are kept to 8 characters under
    // add_veth's limit of 9.
    const std::string peer = ifname + "p";
    const std::string ns = std::string("ip netns exec ") + FAR_NS + " ";
    // The peer is addressed and brought up only after the move, because moving a link to another
    // namespace drops its addresses and takes it down.
    if (!add_veth(ifname, peer, near_cidr, "") || sh("ip link set " + peer + " netns " + FAR_NS) != 0 ||
        sh(ns + "ip addr add " + far_ip + "/" + std::to_string(options_.prefix) + " dev " + peer) != 0 ||
        sh(ns + "ip link set " + peer + " up") != 0) {
        error_ = "cannot build the veth pair of " + ifname;
        return false;
    }
    // The inventory knows an RDMA port by the network interface that its
    // device lists.
    const std::string port_dir = std::string(orla_paths::SYS_CLASS_INFINIBAND) + "/" + RDMA_DEVICE +
                                 "/device/net/" + ifname;
    // The directory is created under the sandbox's private /sys/class, so no real device is needed
    // for the inventory to find the port.
    if (sh("mkdir -p " + port_dir) != 0) {
        error_ = "cannot make " + port_dir;
        return false;
    }
    return true;
}

bool Lab::start(const LabOptions &options)
{
    // Stored first so that stop() can find the link names even when a later step fails.
    options_ = options;
    const LabOptions &o = options_;
    const std::string ns = std::string("ip netns exec ") + FAR_NS + " ";
    // Set before the first step so that a partly built lab is still torn down by stop().
    built_ = true;
    if (sh(std::string("mkdir -p ") + DIR + " " + SBIN_UP + " " + SBIN_WORK) != 0 ||
        sh(std::string("ip netns add ") + FAR_NS) != 0 || sh(ns + "ip link set lo up") != 0) {
        error_ = "cannot build the far namespace";
        return false;
    }
    if (!add_port(o.ifname, o.near_cidr, o.far_ip))
        return false;
    // Extra server addresses all go on the far end of the first pair, named after o.ifname plus
    // "p".
    for (const auto &ip : o.far_more_ips)
        if (sh(ns + "ip addr add " + ip + "/" + std::to_string(o.prefix) + " dev " + o.ifname + "p") != 0) {
            error_ = "cannot add " + ip + " on the far side";
            return false;
        }
    for (const auto &port : o.more_ports)
        if (!add_port(port.ifname, port.near_cidr, port.far_ip))
            return false;

    // The stand-in tool where the daemon looks for the real one; the
    // overlay keeps the host's /usr/sbin as it is.
    const std::string opts = std::string("lowerdir=") + USR_SBIN + ",upperdir=" + SBIN_UP +
                             ",workdir=" + SBIN_WORK;
    if (mount("overlay", USR_SBIN, "overlay", 0, opts.c_str()) != 0) {
        error_ = "cannot overlay /usr/sbin";
        return false;
    }
    usr_sbin_mounted_ = true;
    // Removes any existing nvme in the merged view so that symlink() does not fail with EEXIST; in
    // the overlay this only hides the host's file.
    unlink(orla_paths::NVME_TOOL);
    if (symlink((bin_dir() + "/kiv-nvme-sim").c_str(), orla_paths::NVME_TOOL) != 0) {
        error_ = "cannot install the stand-in nvme tool";
        return false;
    }
    const std::string nvme_conf = std::string(DIR) + "/nvme.conf";
    write_file(nvme_conf, o.nvme_config.empty() ? default_nvme_config(o) : o.nvme_config);
    // The daemon passes its environment on to the tool it runs.
    setenv("KIV_NVME_SIM_CONFIG", nvme_conf.c_str(), 1);
    setenv("KIV_NVME_SIM_LOG", (std::string(DIR) + "/nvme.jsonl").c_str(), 1);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);

    sim_ = std::make_unique<tooltest::sim_process>();
    const std::string config = "hosts = " + o.near_cidr.substr(0, o.near_cidr.find('/')) +
                               "\nheartbeat_port = 3206\n" +
                               (o.sim_config.empty() ? default_sim_config(o) : o.sim_config);
    // The prefix runs kiv-sim inside the far namespace, so it is reached only across the veth
    // pairs.
    if (!sim_->start(bin_dir() + "/kiv-sim", DIR, config, {"ip", "netns", "exec", FAR_NS})) {
        error_ = sim_->error();
        return false;
    }
    return true;
}

Lab::Lab() = default;
Lab::~Lab() { stop(); }

void Lab::stop()
{
    // The flag makes stop() run at most once per build, whether it is reached from the destructor
    // or after a failed start.
    if (!built_)
        return;
    built_ = false;
    // kiv-sim is stopped first, before its namespace and the lab directory it logs to are removed.
    sim_.reset();
    unsetenv("KIV_NVME_SIM_CONFIG");
    unsetenv("KIV_NVME_SIM_LOG");
    if (usr_sbin_mounted_)
        umount2(USR_SBIN, MNT_DETACH);
    usr_sbin_mounted_ = false;
    std::string links = options_.ifname;
    for (const auto &port : options_.more_ports)
        links += " " + port.ifname;
    // Deleting each near end also removes its peer; errors are silenced because a failed start may
    // have built only part of this.
    sh("for l in " + links + "; do ip link del $l 2>/dev/null; done; ip netns del " + std::string(FAR_NS) +
       " 2>/dev/null; rm -rf " + std::string(orla_paths::SYS_CLASS_INFINIBAND) + "/" + RDMA_DEVICE +
       " " + DIR + " " + orla_paths::SYS_NVME_FABRICS_CTL + "/*");
}

// Returns an empty reply when kiv-sim was never started.
std::string Lab::ctl(const std::string &line) const { return sim_ ? sim_->ctl(line) : ""; }

std::vector<std::string> Lab::sim_log() const
{
    return sim_ ? sim_->log_lines() : std::vector<std::string> {};
}

// Keeps the log lines whose event is "pdu", and of those only the given kind unless kind is empty.
std::vector<std::string> Lab::pdus(const std::string &kind) const
{
    std::vector<std::string> out;
    for (const auto &l : sim_log())
        if (tooltest::json_get(l, "event") == "pdu" &&
            (kind.empty() || tooltest::json_get(l, "kind") == kind))
            out.push_back(l);
    return out;
}

std::vector<std::string> Lab::nvme_log() const
{
    return tooltest::read_lines(std::string(DIR) + "/nvme.jsonl");
}

std::vector<std::string> Lab::controllers()
{
    // Used on the address and subsysnqn files so that a trailing newline does not end up in the
    // result.
    auto first_line = [](const std::string &text) { return text.substr(0, text.find('\n')); };
    std::vector<std::string> out;
    const std::string root = orla_paths::SYS_NVME_FABRICS_CTL;
    ::DIR *d = opendir(root.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        // Only entries named nvme* count as controllers; "." and ".." are skipped here too.
        if (strncmp(e->d_name, "nvme", 4) != 0)
            continue;
        const std::string dir = root + "/" + e->d_name;
        const std::string addr = first_line(read_file(dir + "/address"));
        auto field = [&](const std::string &key) {
            size_t p = addr.find(key + "=");
            if (p == std::string::npos)
                return std::string();
            p += key.size() + 1;
            return addr.substr(p, addr.find(',', p) - p);
        };
        out.push_back(first_line(read_file(dir + "/subsysnqn")) + " " + field("traddr") + " " +
                      field("host_traddr"));
    }
    closedir(d);
    // Sorted so that results do not depend on readdir order.
    std::sort(out.begin(), out.end());
    return out;
}

bool start_lab_and_daemon(Lab &lab, Daemon &daemon, const LabOptions &options)
{
    if (!lab.start(options)) {
        fprintf(stderr, "lab: %s\n", lab.error().c_str());
        return false;
    }
    if (!daemon.start_ready()) {
        fprintf(stderr, "the daemon did not start\n%s", daemon.err().c_str());
        return false;
    }
    return true;
}

}  // namespace sandbox
