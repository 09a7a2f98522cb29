/*
 * Converts between text, socket addresses and the fixed net_addr record, reads interface
 * addresses, masks, indices and hardware addresses from the kernel, and wraps bind, recvfrom,
 * getsockname and a time-limited connect. Address helpers reset their output to the zero record
 * first and fill it only on success, so a failed call leaves family 0, which addr_len maps to
 * length 0 and which comparisons then reject. Interface lookups go through walk_ifaddrs, which
 * holds the getifaddrs list for one walk, and through fill_ifreq, which refuses names the kernel
 * would cut. No state is kept between calls.
 */
#include "net/corla_network.h"

#include "core/orla_common.h"
#include "core/orla_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
constexpr char kiv_unit[] = "corla_network";

// Keeps the header's bound equal to the kernel's, so a name that fill_ifreq accepts always fits
// ifr_name with its terminator.
static_assert(NET_IFNAME_LEN == IFNAMSIZ);

constexpr size_t addr_len(int family)
{
    // 0 marks a family with no known length; callers use it to reject records of family 0 or of
    // any other family.
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

net_addr *zero(net_addr *out)
{
    // Returns its argument so callers can reset the record and test it for null in one condition.
    if (out)
        *out = net_addr{};
    return out;
}

// The kernel silently terminates an over-long name at 15 characters and
// would then answer for whatever interface carries the shortened name.
bool fill_ifreq(struct ifreq &ifr, const char *ifname)
{
    ifr = {};
    // strnlen reads at most IFNAMSIZ bytes, so an unterminated name is not overrun; a 16-character
    // name gives 16 and is refused, while a 15-character one fits.
    if (!ifname || strnlen(ifname, IFNAMSIZ) >= IFNAMSIZ)
        return false;
    // ifr was zeroed above and the name is shorter than ifr_name, so the byte after it is already
    // the terminator.
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    return true;
}

// Frees the getifaddrs list on every exit from walk_ifaddrs, early stops included.
struct ifaddrs_owner {
    struct ifaddrs *list = nullptr;
    ~ifaddrs_owner()
    {
        if (list)
            freeifaddrs(list);
    }
};

// Entries of interface `ifname` with an address of `family`, in the kernel's
// order; fn returns false to stop the walk. Returns -1 when the list could
// not be read.
template <typename Fn>
int walk_ifaddrs(const char *ifname, int family, Fn fn)
{
    ifaddrs_owner owner;
    if (getifaddrs(&owner.list) != 0) {
        int err = errno;
        KIV_LOG(KIV_LOG_ERR, "getifaddrs() failed, errno=%d (%s)\n", err, strerror(err));
        return -1;
    }
    for (struct ifaddrs *ifa = owner.list; ifa; ifa = ifa->ifa_next) {
        // Entries with no address or no name are skipped before either is dereferenced.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != family || !ifa->ifa_name ||
            strcmp(ifa->ifa_name, ifname) != 0)
            continue;
        if (!fn(*ifa))
            break;
    }
    return 0;
}

uint16_t port_of(const struct sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in &>(ss).sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6 &>(ss).sin6_port);
    // Other families have no port, so 0 is returned.
    return 0;
}

long elapsed_ms(const struct timespec &since)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // CLOCK_MONOTONIC is unaffected by wall-clock changes. The nanosecond difference may be
    // negative: from 1.9 s to 2.1 s the result is 1000 + (100000000 - 900000000) / 1000000 = 200
    // ms.
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}
}  // namespace

net_addr *net_get_ip_from_str(net_addr *out, const char *text)
{
    if (!zero(out) || !text)
        return out;
    int family = strchr(text, ':') ? AF_INET6 : strchr(text, '.') ? AF_INET : 0;
    if (family == 0)
        return out;
    // When the parse fails, the record is reset again so its family stays 0.
    if (inet_pton(family, text, out->addr) == 1)
        out->family = family;
    else
        zero(out);
    return out;
}

char *net_get_str_from_ip(const net_addr *a, char *buf)
{
    if (!a)
        return buf;
    // The buffer size is chosen by family, and any family other than IPv4 gets the IPv6 size;
    // net_get_str_from_ip_n then leaves buf untouched for unknown families.
    return net_get_str_from_ip_n(a, buf, a->family == AF_INET ? NET_IPV4_STR_LEN : NET_IPV6_STR_LEN);
}

char *net_get_str_from_ip_n(const net_addr *a, char *buf, size_t len)
{
    if (!a || !buf || len == 0 || addr_len(a->family) == 0)
        return buf;
    // Sized for the longest IPv6 text, so inet_ntop always has room and only the caller's len can
    // be too small.
    char text[NET_IPV6_STR_LEN] = {};
    inet_ntop(a->family, a->addr, text, sizeof(text));
    size_t n = strlen(text);
    if (n >= len) {
        KIV_LOG(KIV_LOG_ERR, "Address %s does not fit in %zu bytes\n", text, len);
        buf[0] = '\0';
        return buf;
    }
    memcpy(buf, text, n + 1);
    return buf;
}

net_addr *net_convert_sockaddr2ip(net_addr *out, const struct sockaddr *sa)
{
    if (!zero(out) || !sa)
        return out;
    // The family is copied even when it is neither IPv4 nor IPv6; such a record keeps zero address
    // bytes, and addr_len gives it length 0.
    out->family = sa->sa_family;
    if (sa->sa_family == AF_INET)
        memcpy(out->addr, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, 4);
    else if (sa->sa_family == AF_INET6)
        memcpy(out->addr, &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr, 16);
    return out;
}

int net_sns_ip_to_ip(const uint8_t ip16[16], net_addr *out)
{
    static constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!zero(out) || !ip16)
        return -1;
    // An IPv4-mapped IPv6 address (ten zero bytes, then two 0xFF bytes) becomes a plain IPv4
    // record built from its last four bytes; any other address is kept as IPv6.
    if (memcmp(ip16, mapped_prefix, sizeof(mapped_prefix)) == 0) {
        out->family = AF_INET;
        memcpy(out->addr, ip16 + 12, 4);
    } else {
        out->family = AF_INET6;
        memcpy(out->addr, ip16, 16);
    }
    return 0;
}

net_addr *net_get_ip_by_ifname(net_addr *out, const char *ifname, int family)
{
    if (!zero(out) || !ifname)
        return out;
    net_addr found{};
    // Each matching entry overwrites found, so the entry visited last is the one returned;
    // returning true continues the walk.
    int rc = walk_ifaddrs(ifname, family, [&](const struct ifaddrs &ifa) {
        net_convert_sockaddr2ip(&found, ifa.ifa_addr);
        // IPv4 takes the first address. IPv6 prefers the first address that
        // is not link-local, and falls back to the last link-local one.
        return family == AF_INET6 && net_is_ipv6_link_local(&found);
    });
    // When the list cannot be read or no entry matches, out stays the zero record.
    if (rc == 0)
        *out = found;
    return out;
}

net_addr *net_get_mask_by_ifname(net_addr *out, const char *ifname, int family)
{
    if (!zero(out) || !ifname)
        return out;
    net_addr mask{};
    int rc = walk_ifaddrs(ifname, family, [&](const struct ifaddrs &ifa) {
        // Entries with no netmask are passed over; the first entry that has one ends the walk.
        if (!ifa.ifa_netmask)
            return true;
        // The mask's own family field is not always filled in; the entry's
        // address tells how to read it.
        mask.family = family;
        if (family == AF_INET)
            memcpy(mask.addr, &reinterpret_cast<const struct sockaddr_in *>(ifa.ifa_netmask)->sin_addr, 4);
        else
            memcpy(mask.addr, &reinterpret_cast<const struct sockaddr_in6 *>(ifa.ifa_netmask)->sin6_addr,
                   16);
        return false;
    });
    if (rc == 0)
        *out = mask;
    return out;
}

net_addr *net_apply_mask(net_addr *out, const net_addr *a, const net_addr *mask)
{
    // A mask of another family, or a null argument, yields the zero record rather than a
    // half-masked address.
    if (!zero(out) || !a || !mask || a->family != mask->family)
        return out;
    size_t n = addr_len(a->family);
    if (n == 0)
        return out;
    out->family = a->family;
    // Only the family's bytes are masked; for IPv4, bytes 4 to 15 stay zero from the reset.
    for (size_t i = 0; i < n; i++)
        out->addr[i] = a->addr[i] & mask->addr[i];
    return out;
}

int net_is_same_addr(const net_addr *a, const net_addr *b)
{
    if (!a || !b || a->family != b->family)
        return 0;
    size_t n = addr_len(a->family);
    // Only the family's length is compared, so bytes past the fourth never matter for IPv4; two
    // zero records are not equal because their length is 0.
    return n != 0 && memcmp(a->addr, b->addr, n) == 0;
}

int net_is_same_network(const net_addr *a, const net_addr *b, const net_addr *mask)
{
    if (!a || !b)
        return 0;
    net_addr na{};
    net_addr nb{};
    // If mask's family differs from that of a or b, that side becomes the zero record and the
    // comparison below returns 0.
    net_apply_mask(&na, a, mask);
    net_apply_mask(&nb, b, mask);
    return net_is_same_addr(&na, &nb);
}

int net_is_same_network1(const net_addr *net, const net_addr *b, const net_addr *mask)
{
    if (!net || !b)
        return 0;
    net_addr nb{};
    // Unlike net_is_same_network, net is compared as given and is not masked, so it must already
    // be a network address.
    net_apply_mask(&nb, b, mask);
    return net_is_same_addr(net, &nb);
}

int net_is_ipv6_ipstr(const char *text)
{
    return text && strchr(text, ':') ? 1 : 0;
}

int net_is_ipv6_link_local(const net_addr *a)
{
    return a && a->family == AF_INET6 && a->addr[0] == 0xFE && (a->addr[1] & 0x80) ? 1 : 0;
}

int net_socket_bind(int sock, int family, const net_addr *a, uint16_t port, const char *ifname)
{
    struct sockaddr_storage ss {};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto &sin = reinterpret_cast<struct sockaddr_in &>(ss);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        if (a)
            memcpy(&sin.sin_addr, a->addr, 4);
        else
            sin.sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof(sin);
    } else if (family == AF_INET6) {
        auto &sin6 = reinterpret_cast<struct sockaddr_in6 &>(ss);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        if (a)
            memcpy(&sin6.sin6_addr, a->addr, 16);
        else
            sin6.sin6_addr = in6addr_any;
        // net_get_if_index returns 0 on failure, which leaves the scope unset.
        sin6.sin6_scope_id = ifname ? net_get_if_index(ifname) : 0;
        len = sizeof(sin6);
    } else {
        return 0;
    }
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        KIV_LOG(KIV_LOG_ERR, "bind() failed, errno=%d\n", errno);
        return -1;
    }
    return 0;
}

int net_socket_recvfrom(int sock, int family, net_addr *from, uint16_t *port, void *buf, int size)
{
    // The address length is taken from the expected family, and an unknown family is refused
    // before any receive.
    socklen_t len = family == AF_INET    ? sizeof(struct sockaddr_in)
                    : family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                         : 0;
    if (len == 0)
        return -1;
    if (!buf || size < 0) {
        KIV_LOG(KIV_LOG_ERR, "recvfrom() failed, err=%d\n", EINVAL);
        return -1;
    }
    struct sockaddr_storage ss {};
    ssize_t n = recvfrom(sock, buf, static_cast<size_t>(size), 0, reinterpret_cast<struct sockaddr *>(&ss),
                         &len);
    if (n < 0) {
        KIV_LOG(KIV_LOG_ERR, "recvfrom() failed, err=%d\n", errno);
        return -1;
    }
    if (from)
        net_convert_sockaddr2ip(from, reinterpret_cast<struct sockaddr *>(&ss));
    if (port)
        *port = port_of(ss);
    // The byte count fits in an int because at most size bytes are read, and size is itself an
    // int.
    return static_cast<int>(n);
}

int net_socket_getsockname(int sock, int family, net_addr *out, uint16_t *port)
{
    if (family != AF_INET && family != AF_INET6)
        return 0;
    struct sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return -1;
    if (out)
        net_convert_sockaddr2ip(out, reinterpret_cast<struct sockaddr *>(&ss));
    if (port)
        *port = port_of(ss);
    return 0;
}

uint16_t net_get_local_port(int sock, int family)
{
    uint16_t port = 0;
    // For an unsupported family, net_socket_getsockname returns 0 without setting port, so port
    // stays 0 in that case too.
    if (net_socket_getsockname(sock, family, nullptr, &port) != 0)
        return 0;
    return port;
}

unsigned net_get_if_index(const char *ifname)
{
    struct ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) {
        KIV_LOG(KIV_LOG_ERR, "Unable to get interface %s index! err=%d\n", ifname ? ifname : "(null)",
                EINVAL);
        return 0;
    }
    // Any socket answers this request; a raw one would need CAP_NET_RAW
    // and the packet address family for nothing.
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // If an IPv4 socket cannot be opened, an IPv6 one is tried.
    if (!fd)
        fd.reset(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        KIV_LOG(KIV_LOG_ERR, "Error opening socket for %s, err=%d\n", ifname, errno);
        return 0;
    }
    if (ioctl(fd.get(), SIOCGIFINDEX, &ifr) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to get interface %s index! err=%d\n", ifname, errno);
        return 0;
    }
    // Every failure above returns 0, so callers treat 0 as no interface.
    return static_cast<unsigned>(ifr.ifr_ifindex);
}

int net_get_iface_mac(const char *ifname, uint8_t mac[6], int sock)
{
    if (!mac)
        return -1;
    // The MAC is zeroed first so that every failure leaves six zero bytes; sock belongs to the
    // caller and is neither opened nor closed here.
    memset(mac, 0, 6);
    struct ifreq ifr;
    if (!fill_ifreq(ifr, ifname) || ioctl(sock, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int net_connect_with_timeout(int sock, const struct addrinfo *ai, int seconds)
{
    if (!ai || !ai->ai_addr)
        return -1;
    int flags = fcntl(sock, F_GETFL, 0);
    // Non-blocking mode makes connect return at once with EINPROGRESS instead of waiting for the
    // kernel's own time-out.
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    if (connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        // poll rather than select: a descriptor number at or above
        // FD_SETSIZE would write past an fd_set.
        const long limit_ms = seconds > 0 ? seconds * 1000L : 0;
        struct timespec start {};
        clock_gettime(CLOCK_MONOTONIC, &start);
        int ready;
        for (;;) {
            struct pollfd pfd = {sock, POLLOUT, 0};
            long left = limit_ms - elapsed_ms(start);
            // The remaining time is recomputed on each pass, so a retry after a signal waits only
            // for what is left of the limit.
            ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
            // A signal must not cut the wait short.
            if (ready < 0 && errno == EINTR && elapsed_ms(start) < limit_ms)
                continue;
            break;
        }
        int so_error = 0;
        // ready of 0 is a time-out; a negative value is a poll failure.
        if (ready <= 0) {
            KIV_LOG(KIV_LOG_ERR, "Timeout or error() %d - %s\n\n", so_error, strerror(so_error));
            return -1;
        }
        socklen_t len = sizeof(so_error);
        // Writability alone does not mean success; SO_ERROR holds the outcome of the asynchronous
        // connect.
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            so_error = errno;
        if (so_error != 0) {
            KIV_LOG(KIV_LOG_ERR, "Error in connection() %d - %s\n\n", so_error, strerror(so_error));
            return -1;
        }
    }
    // Reached both after an immediate connect and after a completed wait, so blocking mode is
    // restored in either case.
    flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return -1;
    return 0;
}

int net_close_socket(int sock)
{
    return close(sock);
}

int net_join_mcast(int, const char *, const char *)
{
    return 0;
}
