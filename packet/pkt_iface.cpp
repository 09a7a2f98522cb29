// The interface table pkt_ifs and the poll table pkt_fds: adding an
// interface, closing its connection, destroying and releasing it, finders.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "packet/orla_packet.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

bool valid_slot(int idx) { return idx >= PKT_FIRST_IFACE && idx < PKT_SLOTS; }
bool valid_poll_slot(int slot) { return slot >= PKT_FIRST_IFACE && slot < PKT_POLL_SLOTS; }

// Addresses of the interface in the configured family, and the network
// they make together; the network stays unknown without an address.
void read_iface_addresses(pkt_iface *e)
{
    int family = get_family();
    net_get_mask_by_ifname(&e->iface_mask, e->ifname, family);
    net_get_ip_by_ifname(&e->iface_ip, e->ifname, family);
    if (e->iface_ip.family == 0 || e->iface_mask.family == 0) {
        e->iface_network = {};
        e->iface_network.family = PKT_NETWORK_UNKNOWN;
        return;
    }
    net_apply_mask(&e->iface_network, &e->iface_ip, &e->iface_mask);
}

// Listener mode: whether the interface's connection can be watched. A new
// activation closes the entry's old connections first, so their poll slots
// count as free. The caller holds socket_mutex.
bool poll_slot_available(const pkt_iface &e, bool new_activation)
{
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i) {
        int fd = pkt_fds[i].fd;
        if (fd == -1)
            return true;
        if (new_activation && (fd == e.if_fd || fd == e.esi_fd || fd == e.scn_fd))
            return true;
    }
    return false;
}

void close_fd(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Listener mode: takes each of the entry's connections out of the poll
// table and closes it (the caller holds socket_mutex).
void close_listener_mode_connections(pkt_iface &e)
{
    for (int32_t *fd : {&e.if_fd, &e.esi_fd, &e.scn_fd}) {
        if (*fd < 0)
            continue;
        int gone = *fd;
        for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
            if (pkt_fds[i].fd == gone)
                pkt_delete_socket(i);
        // After the move to the ESI connection if_fd and esi_fd are one.
        for (int32_t *same : {&e.if_fd, &e.esi_fd, &e.scn_fd})
            if (*same == gone)
                *same = -1;
        close(gone);
    }
}
}  // namespace

void pkt_iface_clear(pkt_iface *e)
{
    memset(e->ifname, 0, sizeof e->ifname);
    e->if_fd = -1;
    e->esi_fd = -1;
    e->scn_fd = -1;
    e->iface_ip = {};
    e->iface_mask = {};
    e->iface_network = {};
    e->iface_network.family = PKT_NETWORK_UNKNOWN;
    memset(e->server_ip, 0, sizeof e->server_ip);
    memset(e->mac, 0, sizeof e->mac);
    memset(e->port_nqn, 0, sizeof e->port_nqn);
    memset(e->server_port, 0, sizeof e->server_port);
    e->dt_received = 0;
    e->xid = 0;
    e->esi_done = 0;
    e->esi_verify_pending = 0;
    e->vid = PKT_VID_UNKNOWN;
    e->query_pending = 0;
    e->dereg_outstanding = 0;
    e->reg_sent = 0;
    e->manually_disabled = 0;
    e->failover_active = 0;
    e->hb_count = 0;
    e->registered = 0;
    e->failover_retries = 0;
    e->esi_run = 0;
    e->esi_armed = 0;
    e->fabric_id = -1;
    e->vfid = 0;
    e->verify_xid = 0;
}

void pkt_tables_init()
{
    for (int i = 0; i < PKT_SLOTS; ++i) {
        pkt_destroy_ESI_timer(&pkt_ifs[i]);
        pkt_iface_clear(&pkt_ifs[i]);
    }
    for (int i = 0; i < PKT_POLL_SLOTS; ++i) {
        pkt_fds[i] = {-1, 0, 0};
        pkt_rx_reset(i);
    }
}

int pkt_find_iface(const char *ifname)
{
    if (!ifname || !*ifname)
        return -1;
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
        if (strncmp(pkt_ifs[i].ifname, ifname, ORLA_IFNAME_LEN) == 0)
            return i;
    return -1;
}

int pkt_find_iface_by_iface_ip(const net_addr *addr)
{
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
        if (pkt_ifs[i].ifname[0] && net_is_same_addr(&pkt_ifs[i].iface_ip, addr))
            return i;
    return -1;
}

int pkt_find_iface_by_socket(int fd)
{
    if (fd < 0)
        return -1;
    pkt_socket_lock lock;
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i) {
        const pkt_iface &e = pkt_ifs[i];
        if (e.if_fd == fd || e.scn_fd == fd || e.esi_fd == fd)
            return i;
    }
    return -1;
}

int pkt_add_socket(int fd)
{
    int slot = -1;
    pthread_mutex_lock(&socket_mutex);
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i) {
        if (pkt_fds[i].fd == -1) {
            // Its receive buffer was emptied when the slot was freed.
            pkt_fds[i] = {fd, POLLIN, 0};
            slot = i;
            break;
        }
    }
    pthread_mutex_unlock(&socket_mutex);
    KIV_LOG(KIV_LOG_DEBUG, "Add new connection sock %d index %d\n", fd, slot < 0 ? PKT_POLL_SLOTS : slot);
    return slot;
}

void pkt_delete_socket(int slot)
{
    KIV_LOG(KIV_LOG_DEBUG, "Delete connection %d index %d\n",
            valid_poll_slot(slot) ? pkt_fds[slot].fd : -1, slot);
    if (!valid_poll_slot(slot))
        return;
    pthread_mutex_lock(&socket_mutex);
    pkt_fds[slot] = {-1, 0, 0};
    pthread_mutex_unlock(&socket_mutex);
    pkt_rx_reset(slot);
}

int pkt_add_iface(int fd, const char *ifname, const char *server_ip, const char *server_port,
                  int idx, int fabric_id, uint32_t vfid)
{
    // Kernel names are shorter than 16 characters; a longer one names no
    // interface, and every entry's name stays terminated.
    if (!ifname || !*ifname || strnlen(ifname, ORLA_IFNAME_LEN) >= ORLA_IFNAME_LEN)
        return 1;
    // The listeners read the entry's name, address and sockets.
    pkt_socket_lock lock;
    int slot = -1;
    if (!classic_mode && idx == -1) {
        // The interface's own entry (its start-up slot in automatic mode),
        // so it never has two, else a free one.
        slot = pkt_find_iface(ifname);
        for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS && slot < 0; ++i)
            if (!pkt_ifs[i].ifname[0])
                slot = i;
    } else if (!classic_mode) {
        slot = valid_slot(idx) ? idx : -1;
    } else if (idx != -1) {
        slot = valid_slot(idx) ? idx : -1;
    } else if (pkt_conf.auto_reg_mode) {
        slot = pkt_find_iface(ifname);
    } else {
        // The interface's own entry first, so it never has two; then a free
        // entry; then one whose connection is gone (its poll slot -1).
        slot = pkt_find_iface(ifname);
        for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS && slot < 0; ++i)
            if (pkt_fds[i].fd == -1 && pkt_ifs[i].ifname[0] == '\0')
                slot = i;
        for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS && slot < 0; ++i)
            if (pkt_fds[i].fd == -1)
                slot = i;
    }
    if (slot < 0) {
        KIV_LOG(KIV_LOG_ERR, "List list is full!\n");
        return 1;
    }
    if (!classic_mode && !poll_slot_available(pkt_ifs[slot], idx == -1)) {
        // Refused before the entry changes: a connection nobody polls could
        // never be answered, and a half-filled entry would hold the slot.
        KIV_LOG(KIV_LOG_ERR, "No poll slot free for %s: %d connections are watched already\n",
                ifname, PKT_POLL_SLOTS - PKT_FIRST_IFACE);
        return 1;
    }

    uint8_t mac[6];
    {
        unique_fd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!probe || net_get_iface_mac(ifname, mac, probe.get()) != 0) {
            KIV_LOG(KIV_LOG_ERR, "Unable to get MAC for %s\n", ifname);
            return 1;
        }
    }

    pkt_iface &e = pkt_ifs[slot];
    bool new_activation = idx == -1;
    if (new_activation) {
        // The entry may still have a waiter (a disconnected entry, possibly
        // of another interface): end it before the entry changes hands, so
        // no entry ever has two.
        pkt_destroy_ESI_timer(&e);
        if (!classic_mode) {
            // Listener mode: every connection the entry still holds goes.
            close_listener_mode_connections(e);
        } else if (e.if_fd >= 0 || pkt_fds[slot].fd >= 0) {
            // Activated again while still connected: the new connection
            // takes over; the old one would otherwise never be read nor
            // closed.
            KIV_LOG(KIV_LOG_DEBUG, "%s replaces its connection fd=%d\n", ifname, e.if_fd);
            if (pkt_fds[slot].fd >= 0 && pkt_fds[slot].fd != e.if_fd)
                close(pkt_fds[slot].fd);
            close_fd(e.if_fd);
            e.if_fd = -1;
            pkt_fds[slot] = {-1, 0, 0};
            pkt_rx_reset(slot);
        }
        if (e.registered) {
            // The entry's earlier registration died with its connection.
            e.registered = 0;
            if (registred_iface_count > 0)
                --registred_iface_count;
        }
        // Another interface's leftovers (its flags, its fabric) are not
        // this one's.
        if (strncmp(e.ifname, ifname, ORLA_IFNAME_LEN) != 0)
            pkt_iface_clear(&e);
    }

    memcpy(e.mac, mac, sizeof e.mac);
    orla_set_ifname(e.ifname, ifname);
    memset(e.port_nqn, 0, sizeof e.port_nqn);
    kiv_port_nqn(e.port_nqn, sizeof e.port_nqn, mac);
    KIV_LOG(KIV_LOG_DEBUG, "Per port NQN for %s :%s\n", ifname, e.port_nqn);
    e.if_fd = fd;
    e.dt_received = 0;
    e.xid = 0;
    // Answers still due on an earlier connection never come on this one.
    e.dereg_outstanding = 0;
    e.esi_fd = -1;
    e.scn_fd = -1;
    read_iface_addresses(&e);
    memset(e.server_ip, 0, sizeof e.server_ip);
    if (server_ip)
        snprintf(e.server_ip, sizeof e.server_ip, "%s", server_ip);
    memset(e.server_port, 0, sizeof e.server_port);
    if (server_port)
        snprintf(e.server_port, sizeof e.server_port, "%s", server_port);
    e.fabric_id = fabric_id;
    e.vfid = vfid;
    e.query_pending = new_activation ? 1 : 0;
    e.failover_active = 0;
    e.esi_verify_pending = 0;

    if (new_activation) {
        e.esi_armed = 0;
        if (pkt_create_ESI_timer(&e) != 0) {
            e.if_fd = -1;
            return 1;
        }
    }
    e.failover_retries = 0;
    e.hb_count = 0;
    e.vid = vlanInterfaceGetVidByIfname(e.ifname);

    if (classic_mode) {
        pkt_rx_reset(slot);
        pkt_fds[slot] = {fd, POLLIN, 0};
    } else if (pkt_add_socket(fd) < 0) {
        // Not reached while socket_mutex is held from the check above;
        // refused all the same rather than kept unwatched.
        if (new_activation)
            pkt_destroy_ESI_timer(&e);
        e.if_fd = -1;
        return 1;
    }
    KIV_LOG(KIV_LOG_DEBUG, "pkt_add_fd: idx=%d, ifname=%s, fd=%d, vid=%u \n", slot, e.ifname, fd,
            static_cast<unsigned>(e.vid));
    send_ctl_msg_to_state(ORLA_SERVER_CONNECTED, e.ifname);
    return 0;
}

void pkt_delete_fd(int slot, int idx, int destroy)
{
    if (!valid_slot(idx))
        return;
    pkt_iface &e = pkt_ifs[idx];
    char name[ORLA_IFNAME_LEN + 1] = {};
    memcpy(name, e.ifname, ORLA_IFNAME_LEN);
    if (!classic_mode) {
        pkt_socket_lock lock;
        // The server is lost with the connection requests go out on; an
        // SCN or ESI connection it opened may end without that (it opens
        // a new one), and the ESI watchdog notices missing keep-alives.
        bool requests_lost = destroy || !valid_poll_slot(slot) || pkt_fds[slot].fd < 0;
        if (valid_poll_slot(slot)) {
            int fd = pkt_fds[slot].fd;
            if (fd >= 0) {
                requests_lost = requests_lost || e.if_fd == fd || e.if_fd < 0;
                pkt_delete_socket(slot);
                if (e.if_fd == fd)
                    e.if_fd = -1;
                if (e.esi_fd == fd)
                    e.esi_fd = -1;
                if (e.scn_fd == fd)
                    e.scn_fd = -1;
                close(fd);
            }
        }
        // The entry goes: so do the connections the server opened to it.
        if (destroy)
            close_listener_mode_connections(e);
        if (!requests_lost)
            return;
        e.esi_armed = 0;
        send_ctl_msg_to_state(ORLA_SERVER_LOST, name);
        if (destroy)
            pkt_destroy_iface(idx);
        return;
    }
    int poll_fd = valid_slot(slot) ? pkt_fds[slot].fd : -1;
    KIV_LOG(KIV_LOG_DEBUG, "pkt_delete_fd(%d): %s: fd=%d/%d\n", idx, name, poll_fd, e.if_fd);
    if (poll_fd != -1) {
        close_fd(poll_fd);
        pkt_fds[slot] = {-1, 0, 0};
        pkt_rx_reset(slot);
    }
    // The poll slot held the same socket in classic mode; never close a
    // number twice, it may already belong to a new socket.
    if (e.if_fd != -1 && e.if_fd != poll_fd)
        close_fd(e.if_fd);
    e.if_fd = -1;
    e.esi_armed = 0;
    send_ctl_msg_to_state(ORLA_SERVER_LOST, name);
    if (destroy)
        pkt_destroy_iface(idx);
    memset(e.server_ip, 0, sizeof e.server_ip);
}

int pkt_destroy_iface(int idx)
{
    if (idx < 0 || idx >= PKT_SLOTS) {
        KIV_LOG(KIV_LOG_ERR, "Wrong interface index %d\n", idx);
        return 1;
    }
    pkt_iface &e = pkt_ifs[idx];
    pkt_destroy_ESI_timer(&e);
    pkt_socket_lock lock;
    char name[ORLA_IFNAME_LEN];
    memcpy(name, e.ifname, sizeof name);
    pkt_iface_clear(&e);
    if (pkt_conf.auto_reg_mode && name[0]) {
        // Keep the interface known, so heartbeats find it, but never let
        // them activate it again on their own.
        memcpy(e.ifname, name, sizeof name);
        read_iface_addresses(&e);
        e.manually_disabled = 1;
    }
    return 0;
}

int pkt_release_iface(const char *ifname)
{
    int idx = pkt_find_iface(ifname);
    if (idx < 0)
        return 1;
    if (pkt_ifs[idx].registered && registred_iface_count > 0)
        --registred_iface_count;
    pkt_ifs[idx].registered = 0;
    KIV_LOG(KIV_LOG_DEBUG, "Enforce socket closing for %s...\n", pkt_ifs[idx].ifname);
    int slot = idx;
    if (!classic_mode) {
        // Poll slots are handed out independently in listener mode: close
        // the slot that really holds the interface's connection.
        slot = -1;
        pkt_socket_lock lock;
        for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS && slot < 0; ++i)
            if (pkt_fds[i].fd != -1 && pkt_fds[i].fd == pkt_ifs[idx].if_fd)
                slot = i;
    }
    pkt_delete_fd(slot, idx, 1);
    KIV_LOG(KIV_LOG_DEBUG, "Done.\n");
    return 0;
}
