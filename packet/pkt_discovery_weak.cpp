// Temporary: stand-ins for the discovery half of the unit, which is being
// written beside this one. Weak, so its real definitions replace them as
// soon as both halves are linked together; removed when they are.
#include <sys/socket.h>

#include "core/orla_common.h"
#include "packet/orla_packet.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";
}  // namespace

__attribute__((weak)) void pkt_discovery_init() {}

__attribute__((weak)) int pkt_handle_KIV_UDP_data()
{
    char buf[1428];
    (void)recv(heartbeat_socket, buf, sizeof buf, MSG_DONTWAIT);
    return 0;
}

__attribute__((weak)) int pkt_discover_iface(const char *ifname, int)
{
    KIV_LOG(KIV_LOG_WARN, "No server known for %s\n", ifname);
    return 1;
}

__attribute__((weak)) void pkt_handle_heartbeat(const uint8_t *, size_t, int) {}
