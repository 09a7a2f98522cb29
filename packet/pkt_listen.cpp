// Listener mode: the server opens its own connections to the host for SCNs
// and ESIs. A listener thread accepts them and hands each to the interface
// whose address it reached; from then on the main loop reads it like any
// server connection.
//
// The listeners never close a connection they have published: a connection
// that loses its owner (replaced by a newer one) stays in the poll table
// until the main thread sweeps it, so a descriptor number the main thread
// may still be reading is never closed behind its back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

constexpr int LISTEN_BACKLOG = 5;
// After a resource shortage (no descriptor, no buffer) the listener waits
// this long before it accepts again, instead of spinning on the backlog.
constexpr int ACCEPT_BACKOFF_MS = 100;

std::thread scn_thread;
std::thread esi_thread;
// Written once by stop: both listeners wake and end.
int stop_pipe[2] = {-1, -1};

bool same_peer(int fd, const net_addr &peer)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return false;
    net_addr a{};
    net_convert_sockaddr2ip(&a, reinterpret_cast<sockaddr *>(&ss));
    return net_is_same_addr(&a, &peer) == 1;
}

// Connections accepted from `peer` still in the poll table (the
// interfaces' own connections to their servers are not counted).
int held_by_peer(const net_addr &peer)
{
    int held = 0;
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i) {
        int fd = pkt_fds[i].fd;
        if (fd < 0)
            continue;
        int idx = pkt_find_iface_by_socket(fd);
        if (idx >= 0 && pkt_ifs[idx].if_fd == fd)
            continue;
        if (same_peer(fd, peer))
            ++held;
    }
    return held;
}

// Whether `peer` may speak for interface idx's server: the server itself, a
// server heard on the interface's fabric (a backup may take over), or an
// address the administrator allowed. Anyone else could release the
// interface or hand it targets. The caller holds socket_mutex, under which
// the main thread changes the fabric lists.
bool trusted_peer(const pkt_iface &e, const net_addr &peer)
{
    net_addr server{};
    net_get_ip_from_str(&server, e.server_ip);
    if (net_is_same_addr(&server, &peer))
        return true;
    if (e.fabric_id >= 0 && e.fabric_id < fabric_count) {
        const fabric_entry &f = fabric_list[static_cast<size_t>(e.fabric_id)];
        if (e.vfid == 0 || f.vfid == e.vfid)
            for (const server_entry &s : f.servers)
                if (net_is_same_addr(&s.addr, &peer))
                    return true;
    }
    for (int i = 0; i < pkt_conf.listen_allowed_count; ++i)
        if (net_is_same_addr(&pkt_conf.listen_allowed[i], &peer))
            return true;
    return false;
}

// Waits until the listening socket has a connection (true) or the
// listeners are told to stop (false).
bool wait_for_connection(int sock, int timeout_ms)
{
    pollfd p[2] = {{sock, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
        int rc = poll(p, 2, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (p[1].revents)
            return false;
        return rc >= 0;
    }
}

// Hands an accepted connection to the interface whose address it reached.
// Returns true when the connection was published (the listener no longer
// owns it).
bool publish(int fd, int is_scn)
{
    int family = get_family();
    net_addr local{};
    if (pkt_listen_sockname.load()(fd, family, &local, nullptr) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to get local address\n");
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    net_addr peer{};
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        net_convert_sockaddr2ip(&peer, reinterpret_cast<sockaddr *>(&ss));

    pkt_socket_lock lock;
    int idx = pkt_find_iface_by_iface_ip(&local);
    if (idx < 0 || pkt_ifs[idx].if_fd < 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to get find interface with mentioned IP\n");
        return false;
    }
    if (!trusted_peer(pkt_ifs[idx], peer)) {
        char text[NET_IPV6_STR_LEN] = {};
        net_get_str_from_ip_n(&peer, text, sizeof text);
        KIV_LOG(KIV_LOG_WARN,
                "%s connection from %s for %s refused: not its server nor a server of its "
                "fabric (listener_allowed_address)\n",
                is_scn ? "SCN" : "ESI", text, pkt_ifs[idx].ifname);
        return false;
    }
    if (held_by_peer(peer) >= pkt_listen_peer_max) {
        char text[NET_IPV6_STR_LEN] = {};
        net_get_str_from_ip_n(&peer, text, sizeof text);
        KIV_LOG(KIV_LOG_ERR, "Connection from %s refused: it holds %d connections already\n",
                text, pkt_listen_peer_max.load());
        return false;
    }
    if (pkt_add_socket(fd) < 0) {
        // Each interface needs up to three connections here, so with many
        // interfaces the table can be full; say so, or the interface's
        // missing SCNs and ESIs would have no visible cause.
        KIV_LOG(KIV_LOG_ERR, "%s connection for %s refused: all %d poll slots are taken\n",
                is_scn ? "SCN" : "ESI", pkt_ifs[idx].ifname, PKT_POLL_SLOTS - PKT_FIRST_IFACE);
        return false;
    }
    // An earlier connection of the same kind loses its owner; the main
    // thread closes it on its next pass.
    if (is_scn)
        pkt_ifs[idx].scn_fd = fd;
    else
        pkt_ifs[idx].esi_fd = fd;
    return true;
}

void start_listener(std::thread &t, int is_scn)
{
    try {
        t = std::thread(pkt_connection_listner, is_scn);
    } catch (const std::system_error &e) {
        KIV_LOG(KIV_LOG_ERR, "Error creating %s listening thread %d\n", is_scn ? "SCN" : "ESI",
                e.code().value());
    }
}
}  // namespace

std::atomic<int> scn_listen_sock{-1};
std::atomic<int> esi_listen_sock{-1};
std::atomic<int> pkt_listen_peer_max{4};
std::atomic<pkt_sockname_fn> pkt_listen_sockname{net_socket_getsockname};
int pkt_wake_pipe[2] = {-1, -1};

void pkt_connection_listner(int is_scn)
{
    int family = get_family();
    unique_fd sock(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        KIV_LOG(KIV_LOG_ERR, "Error opening socket\n");
        return;
    }
    int one = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        KIV_LOG(KIV_LOG_ERR, "setsockopt, err=%s\n", strerror(errno));
    int port = is_scn ? pkt_conf.scn_port : pkt_conf.esi_port;
    (is_scn ? scn_listen_sock : esi_listen_sock) = sock.get();
    if (is_scn)
        KIV_LOG(KIV_LOG_DEBUG, "scn_listen_sock=%d and  bind_port=%d\n", sock.get(), port);
    else
        KIV_LOG(KIV_LOG_DEBUG, "esi_listen_sock=%d and  bind_port=%d\n", sock.get(), port);
    if (net_socket_bind(sock.get(), family, nullptr, static_cast<uint16_t>(port), nullptr) != 0) {
        KIV_LOG(KIV_LOG_ERR, "ERROR on binding\n");
        return;
    }
    if (listen(sock.get(), LISTEN_BACKLOG) != 0) {
        KIV_LOG(KIV_LOG_ERR, "listen, err=%s\n", strerror(errno));
        return;
    }
    while (wait_for_connection(sock.get(), -1)) {
        int fd = accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO ||
                err == ENETDOWN || err == ENONET || err == EHOSTUNREACH || err == ENETUNREACH ||
                err == EOPNOTSUPP || err == EHOSTDOWN || err == ETIMEDOUT)
                continue;  // that one connection went; the next may come
            KIV_LOG(KIV_LOG_ERR, "accept, err=%s\n", strerror(err));
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPERM) {
                // Transient: descriptors or memory come back. Wait rather
                // than spin on the connection still in the backlog.
                pollfd p{stop_pipe[0], POLLIN, 0};
                if (poll(&p, 1, ACCEPT_BACKOFF_MS) > 0)
                    break;
                continue;
            }
            break;
        }
        if (!publish(fd, is_scn)) {
            close(fd);
            continue;
        }
        // The main loop may be waiting in poll on an older table.
        char b = 1;
        (void)!write(pkt_wake_pipe[1], &b, 1);
    }
    (is_scn ? scn_listen_sock : esi_listen_sock) = -1;
}

void pkt_start_listen_thread()
{
    if (pipe2(stop_pipe, O_CLOEXEC) != 0 || pipe2(pkt_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Error creating SCN listening thread %d\n", errno);
        return;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Creating listening thread\n");
    start_listener(scn_thread, 1);
    if (pkt_conf.scn_port == pkt_conf.esi_port)
        return;
    KIV_LOG(KIV_LOG_DEBUG, "Creating ESI listening thread\n");
    start_listener(esi_thread, 0);
}

void pkt_stop_listen_thread()
{
    if (stop_pipe[1] >= 0) {
        char b = 1;
        (void)!write(stop_pipe[1], &b, 1);
    }
    if (scn_thread.joinable()) {
        scn_thread.join();
        KIV_LOG(KIV_LOG_DEBUG, "Listening thread is over\n");
    }
    if (esi_thread.joinable()) {
        esi_thread.join();
        KIV_LOG(KIV_LOG_DEBUG, "ESI listening thread is over\n");
    }
    for (int *fd : {&stop_pipe[0], &stop_pipe[1], &pkt_wake_pipe[0], &pkt_wake_pipe[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void pkt_move_requests_to_esi(int idx)
{
    pkt_socket_lock lock;
    pkt_iface &e = pkt_ifs[idx];
    if (e.esi_fd < 0 || e.if_fd < 0 || e.if_fd == e.esi_fd)
        return;
    // Without an ESI connection (not opened yet, or one port for both)
    // requests stay where they are: closing the only connection would
    // leave the interface nothing to send on.
    int own = e.if_fd;
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
        if (pkt_fds[i].fd == own)
            pkt_delete_socket(i);
    close(own);
    e.if_fd = e.esi_fd;
    KIV_LOG(KIV_LOG_DEBUG, "Requests of %s go out on the ESI connection %d\n", e.ifname, e.if_fd);
}

void pkt_sweep_orphans()
{
    if (pkt_wake_pipe[0] >= 0) {
        char buf[64];
        while (read(pkt_wake_pipe[0], buf, sizeof buf) > 0) {
        }
    }
    pkt_socket_lock lock;
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i) {
        int fd = pkt_fds[i].fd;
        if (fd >= 0 && pkt_find_iface_by_socket(fd) < 0) {
            KIV_LOG(KIV_LOG_DEBUG, "Connection %d index %d has no interface any more; closed\n",
                    fd, i);
            pkt_delete_socket(i);
            close(fd);
        }
    }
    // An ESI connection the server opened only after the target list
    // takes the requests as soon as it is there.
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
        if (pkt_ifs[i].dt_received)
            pkt_move_requests_to_esi(i);
}
