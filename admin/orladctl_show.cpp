// kivadm's show printers: the RDMA interface listing, the host NQN and the
// vendor facts, all answered from the host without the daemon.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/orladctl.h"
#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_paths.h"
#include "protocol/kiv_vendor.h"
#include "protocol/os_wrapper.h"

namespace {
constexpr char kiv_unit[] = "orladctl";

// The host NQN file's first line is read into this many bytes.
constexpr int NQN_LINE_MAX = 255;

struct iface_facts {
    char addr[INET_ADDRSTRLEN] = "0.0.0.0";
    uint8_t mac[6] = {};
    bool up_and_running = false;
};

iface_facts query_iface(int sock, const char *name)
{
    iface_facts f;
    ifreq req {};
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name);
    req.ifr_addr.sa_family = AF_INET;
    if (ioctl(sock, SIOCGIFADDR, &req) == 0) {
        sockaddr_in sin {};
        memcpy(&sin, &req.ifr_addr, sizeof(sin));
        inet_ntop(AF_INET, &sin.sin_addr, f.addr, sizeof(f.addr));
    } else {
        KIV_LOG(KIV_LOG_DEBUG, "No IPv4 address on %s\n", name);
    }
    ifreq flags {};
    snprintf(flags.ifr_name, sizeof(flags.ifr_name), "%s", name);
    if (ioctl(sock, SIOCGIFFLAGS, &flags) == 0)
        f.up_and_running = (flags.ifr_flags & IFF_UP) && (flags.ifr_flags & IFF_RUNNING);
    ifreq hw {};
    snprintf(hw.ifr_name, sizeof(hw.ifr_name), "%s", name);
    if (ioctl(sock, SIOCGIFHWADDR, &hw) == 0)
        memcpy(f.mac, hw.ifr_hwaddr.sa_data, sizeof(f.mac));
    return f;
}

}  // namespace

int host_interface_nqns = 0;

int print_rnics_and_intf_nqns_info()
{
    int count = os_get_nvme_interface_count();
    size_t slots_n = count > 0 ? static_cast<size_t>(count) : 1;
    char *slots = static_cast<char *>(calloc(slots_n, OS_IFLIST_SLOT_LEN));
    if (!slots) {
        host_interface_nqns = 0;
        return 0;
    }
    if (os_get_nvme_interface_list(count, slots) != 0) {
        printf("ERROR: Can't get Nvme interface list. Daemon will be stopped");
        free(slots);
        host_interface_nqns = 0;
        return -1;
    }
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        perror("socket creation failed");
        free(slots);
        host_interface_nqns = 0;
        return -1;
    }

    printf(" \nNumber of Rnic interfaces : %d\n ", count);
    if (host_interface_nqns) {
        // The host ID comes last, so the columns before it stay where
        // scripts that read this listing expect them.
        puts(" Interface Name \t Interface NQN \t  \t \t \t \t  IP addr \t   Status \t Host ID");
        puts(" ============== \t ============= \t  \t \t \t \t  =========\t   ====== \t =======");
    } else {
        puts(" Interface Name \t IP addr \t  MAC addr  \t\t  Status ");
        puts(" ============== \t ======= \t  ========= \t\t  ====== ");
    }
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        const char *slot = slots + i * OS_IFLIST_SLOT_LEN;
        // The list says how many names it holds only by its filled slots.
        if (strnlen(slot, OS_IFLIST_SLOT_LEN) == 0)
            continue;
        char name[OS_IFLIST_SLOT_LEN + 1] = {};
        memcpy(name, slot, OS_IFLIST_SLOT_LEN);
        iface_facts f = query_iface(sock.get(), name);
        const uint8_t *m = f.mac;
        if (host_interface_nqns) {
            char nqn[KIV_PORT_NQN_LEN] = {}, id[KIV_HOST_ID_LEN] = {};
            kiv_port_nqn(nqn, sizeof(nqn), f.mac);
            kiv_port_hostid(id, sizeof(id), nqn);
            printf("  %s \t\t  %s\t%s\t   %s \t %s\n", name, nqn, f.addr, f.up_and_running ? "UP" : "DOWN ", id);
        } else {
            printf("  %s \t\t %s \t  %02x:%02x:%02x:%02x:%02x:%02x\t   ", name, f.addr, m[0], m[1],
                   m[2], m[3], m[4], m[5]);
            puts(f.up_and_running ? "UP" : "DOWN ");
        }
    }
    host_interface_nqns = 0;
    free(slots);
    return 0;
}

int print_nqn_info_at(const char *path)
{
    FILE *fp = fopen(path, "re");
    if (!fp) {
        printf("\nERROR: NQN not present in conf file \n ");
        return -1;
    }
    char line[NQN_LINE_MAX] = {};
    if (!fgets(line, sizeof(line), fp))
        line[0] = '\0';
    fclose(fp);
    printf("\n NQN of the system :\n %s\n ", line);
    return 0;
}

int print_nqn_info() { return print_nqn_info_at(orla_paths::HOSTNQN_FILE); }

int print_vendor_info(const char *ifname)
{
    vendor_info_record rec {};
    if (get_os_id(&rec) != 0)
        return -1;
    if (strncmp(rec.os_id, "rhel", 4) != 0 && strncmp(rec.os_id, "sles", 4) != 0)
        return -1;
    // Scratch room for the registration fields the block fills; never sent.
    uint8_t pdu[kiv_vendor_off::END] = {};
    kiv_build_vendor_spec_params(pdu, HOST_BASIC_INFO_VALID, ifname);
    if (!ifname) {
        // Without an interface there is no adapter to describe: every
        // adapter and link fact would only print its failure line.
        puts("\nAdapter and link facts: kivadm show vendor_info <interface>");
        return 0;
    }
    kiv_build_vendor_spec_params(pdu, HOST_VENDOR_ADAPTER_INFO_VALID, ifname);
    kiv_build_vendor_spec_params(pdu, HOST_LINK_SPEED_INFO_VALID, ifname);
    return 0;
}
