// The per-interface TCP connection to a server and the heartbeat socket.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "net/corla_network.h"
#include "protocol/orla_kivp.h"

namespace
{
constexpr char kiv_unit[] = "orla_kivp";

struct addrinfo_free {
    void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
}  // namespace

namespace
{
// A socket bound to the interface's own address with its connect to the
// server started, not waited for: -1, or the socket with *connected
// telling whether the connect is already done.
int open_started(const char *ifname, const char *server_address_text, const char *server_port_text,
                 bool *connected)
{
    int family = get_family();
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(server_address_text, server_port_text, &hints, &found) != 0 || !found) {
        KIV_LOG(KIV_LOG_ERR, "Unable to get interface info for af=%d [%s]:%s\n", family,
                server_address_text, server_port_text);
        return -1;
    }
    std::unique_ptr<addrinfo, addrinfo_free> res(found);

    unique_fd sock(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) {
        KIV_LOG(KIV_LOG_ERR, "Unable to open socket.\n");
        return -1;
    }
    int one = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        KIV_LOG(KIV_LOG_ERR, "setsockopt, err=%s\n", strerror(errno));

    // Bound to the interface's own address, so the server sees (and
    // registers) the port the connection belongs to. Without an address
    // the kernel would pick the source from another interface.
    net_addr local{};
    net_get_ip_by_ifname(&local, ifname, family);
    if (local.family == 0 || net_socket_bind(sock.get(), family, &local, 0, ifname) != 0) {
        char text[NET_IPV6_STR_LEN] = {};
        if (local.family != 0)
            net_get_str_from_ip(&local, text);
        KIV_LOG(KIV_LOG_ERR, "Unable to bind client socket for ifname=%s, ip=%s\n", ifname, text);
        return -1;
    }
    *connected = connect(sock.get(), res->ai_addr, res->ai_addrlen) == 0;
    if (!*connected && errno != EINPROGRESS) {
        KIV_LOG(KIV_LOG_ERR, "Unable to connect to serverIp=%s \n\n", server_address_text);
        return -1;
    }
    return sock.release();
}
}  // namespace

int kiv_open_fd_start(const char *ifname, const char *server_address_text,
                      const char *server_port_text, int *in_progress)
{
    bool connected = false;
    int fd = open_started(ifname, server_address_text, server_port_text, &connected);
    *in_progress = fd >= 0 && !connected;
    return fd;
}

int kiv_open_fd_finish(int fd)
{
    // The connect's outcome is the socket's pending error.
    int outcome = 0;
    socklen_t len = sizeof(outcome);
    int err = getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &len) == 0 ? outcome : errno;
    if (err != 0) {
        KIV_LOG(KIV_LOG_ERR, "Error in connection() %d - %s\n\n", err, strerror(err));
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return -1;
    return 0;
}

int kiv_open_fd(const char *ifname, const char *server_address_text, const char *server_port_text)
{
    int in_progress = 0;
    unique_fd sock(kiv_open_fd_start(ifname, server_address_text, server_port_text, &in_progress));
    if (!sock)
        return -1;
    if (in_progress) {
        pollfd p{sock.get(), POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, KIV_CONNECT_LIMIT_MS);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            KIV_LOG(KIV_LOG_ERR, "Unable to connect to serverIp=%s \n\n", server_address_text);
            return -1;
        }
    }
    if (kiv_open_fd_finish(sock.get()) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to connect to serverIp=%s \n\n", server_address_text);
        return -1;
    }
    return sock.release();
}

int kiv_open_heartbeat_fd()
{
    int family = get_family();
    unique_fd sock(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return -1;
    // No SO_REUSEADDR (nor SO_REUSEPORT): with it any local user could bind
    // an interface's own address to the port with the same option, and the
    // kernel would hand the servers' unicast heartbeats to that more
    // specific socket instead of this one.
    net_addr any{};
    any.family = family;  // all-zero address: the wildcard
    if (net_socket_bind(sock.get(), family, &any, KIV_HEARTBEAT_PORT, nullptr) != 0) {
        KIV_LOG(KIV_LOG_ERR, " Bind failed !\n");
        return -1;
    }
    return sock.release();
}
