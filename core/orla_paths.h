// Every fixed host path the programs use. Unit tests hand their own fixture
// paths to the functions that take a path; the shipped programs use these.
#pragma once

namespace orla_paths {
constexpr const char CONFIG_FILE[] = "/etc/tarn_nvme/ovix_tarn_kivd.conf";
constexpr const char CONFIG_TEMP_FILE[] = "/etc/tarn_nvme/orla_temp.conf";
constexpr const char CONFIG_DIR[] = "/etc/tarn_nvme";
constexpr const char NVME_DIR[] = "/etc/nvme";
constexpr const char HOSTNQN_FILE[] = "/etc/nvme/hostnqn";
constexpr const char NVME_FABRICS_DEV[] = "/dev/nvme-fabrics";
constexpr const char NVME_TOOL[] = "/usr/sbin/nvme";
constexpr const char MQ_NAME[] = "/kivc";
// Held with an exclusive lock by a running daemon for its whole life.
constexpr const char INSTANCE_LOCK[] = "/run/kivd.lock";
constexpr const char PROC_DIR[] = "/proc";
constexpr const char MQUEUE_MSG_MAX[] = "/proc/sys/fs/mqueue/msg_max";
// The NVMe tool writes discovery log pages here. The directory is created
// by the daemon, owned by it with mode 0700, so no other user can plant a
// name (a link) where root writes; the file is never opened through a link.
constexpr const char DISCOVER_DIR[] = "/run/tarn_nvme";
constexpr const char DISCOVER_FILE[] = "tarn.discover";
constexpr const char OS_RELEASE[] = "/etc/os-release";
constexpr const char SYS_CLASS_NET[] = "/sys/class/net";
constexpr const char SYS_CLASS_INFINIBAND[] = "/sys/class/infiniband";
constexpr const char SYS_MODULE[] = "/sys/module";
constexpr const char SYS_NVME_FABRICS_CTL[] = "/sys/class/nvme-fabrics/ctl";
constexpr const char PROC_VLAN_CONFIG[] = "/proc/net/vlan/config";
// Who may bind ports below 1024, and who owns which UDP socket.
constexpr const char UNPRIVILEGED_PORT_START[] = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
constexpr const char PROC_NET_UDP[] = "/proc/net/udp";
}  // namespace orla_paths

// The administration channel.
constexpr const char ORLA_ADMIN_ADDR[] = "127.0.0.1";
constexpr unsigned short ORLA_ADMIN_PORT = 8080;
// Only senders bound below this port (which takes root) are obeyed.
constexpr unsigned short ORLA_ADMIN_PRIVILEGED_PORT_MAX = 1023;
// Senders take a port from here up to the maximum: the range that
// reserved-port clients (bindresvport) use.
constexpr unsigned short ORLA_ADMIN_CLIENT_PORT_MIN = 600;
