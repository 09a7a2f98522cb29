/*
 * Builds VLAN interface names from a parent name and a VLAN ID, reads the ID back from such a
 * name, and removes a VLAN through the kernel's VLAN ioctl. The asserts pin the request layout and
 * command values that vlanInterfaceRemove relies on, so a header with a different layout fails the
 * build.
 */
#include "net/corla_network.h"

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_paths.h"

#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr char kiv_unit[] = "corla_network";

static_assert(sizeof(vlan_ioctl_args) == 4 + 24 + 24 + 2 + 2);
static_assert(offsetof(vlan_ioctl_args, device1) == 4);
static_assert(offsetof(vlan_ioctl_args, u) == 28);
static_assert(SIOCSIFVLAN == 0x8983);
static_assert(DEL_VLAN_CMD == 1);
}  // namespace

int vlanInterfaceGetNameN(const char *parent, uint16_t vid, int auto_vlan, char *out, size_t len)
{
    if (!out || len == 0)
        return -1;
    out[0] = '\0';
    if (!parent)
        return -1;
    int n = auto_vlan && vid != 0 ? snprintf(out, len, "%s.%u", parent, static_cast<unsigned>(vid))
                                  : snprintf(out, len, "%s", parent);
    // snprintf returns the length the full name would have: with len 16, an 11-character parent
    // plus ".4094" gives 16 and is refused, while a 10-character parent fits exactly.
    if (n < 0 || static_cast<size_t>(n) >= len) {
        // A shortened name could be another interface's; leave none at all.
        out[0] = '\0';
        KIV_LOG(KIV_LOG_ERR, "Interface name for %s (vid %u) does not fit in %zu bytes\n", parent,
                static_cast<unsigned>(vid), len);
        return -1;
    }
    return 0;
}

void vlanInterfaceGetName(const char *parent, uint16_t vid, int auto_vlan, char *out)
{
    vlanInterfaceGetNameN(parent, vid, auto_vlan, out, NET_IFNAME_LEN);
}

// "eth0.100" gives 100; digits beyond 16 bits wrap, so "eth0.70000" gives 4464, and no digits
// after the dot give 0.
uint16_t vlanInterfaceGetVidByIfname(const char *ifname)
{
    const char *dot = ifname ? strchr(ifname, '.') : nullptr;
    if (!dot)
        return 0;
    // strtol is what atoi does, minus its undefined result on overflow.
    return static_cast<uint16_t>(strtol(dot + 1, nullptr, 10));
}

int vlanInterfaceRemove(const char *ifname, uint16_t vid)
{
    // VID 0 means no VLAN interface was made, so there is nothing to remove and the call counts as
    // success.
    if (vid == 0)
        return 0;
    if (!ifname)
        return -1;

    struct vlan_ioctl_args req;
    // Zeroing first keeps device1 terminated, since strncpy copies at most one byte less than its
    // size.
    memset(&req, 0, sizeof(req));
    req.cmd = DEL_VLAN_CMD;
    strncpy(req.device1, ifname, sizeof(req.device1) - 1);
    req.u.VID = vid;

    // Only a hint for the operator: without the 8021q module the request
    // below fails and says why.
    if (FILE *f = fopen(orla_paths::PROC_VLAN_CONFIG, "re"))
        fclose(f);
    else
        fprintf(stderr,
                "WARNING:  Could not open %s.  Maybe you need to load the 8021q module, or maybe you "
                "are not using PROCFS??\n",
                orla_paths::PROC_VLAN_CONFIG);

    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        fprintf(stderr, "FATAL:  Couldn't open a socket, error: %s\n", strerror(errno));
        return -1;
    }
    if (ioctl(fd.get(), SIOCSIFVLAN, &req) != 0) {
        fprintf(stderr, "ERROR: trying to remove VLAN -:%s:- error: %s\n", ifname, strerror(errno));
        return -1;
    }
    return 0;
}
