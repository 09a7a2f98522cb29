// The packet process's frame: start-up, the poll loop over the control
// pipe, the heartbeat socket and the server connections, the control
// records of the state process, and the orderly end.
#include "packet/orla_packet.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_msg.h"
#include "core/orlad.h"
#include "packet/pkt_stats.h"
#include "packet/pkt_view.h"
#include "protocol/orla_kivp.h"
#include "protocol/os_wrapper.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

// While records wait for room on the queue the loop wakes this often to
// send them.
constexpr int PKT_FLUSH_POLL_MS = 20;
// With this many records waiting, only the control pipe is read: server
// input waits in the kernel until the state process has caught up, while
// the state process can always write to us.
constexpr int PKT_REPORT_HIGH_WATER = 1024;
// How long an ended process still tries to hand over kept records.
constexpr auto PKT_FINAL_FLUSH = std::chrono::seconds(10);

// Set when the control pipe reached its end: nobody reads our reports.
bool state_gone = false;

void copy_name(char (&out)[ORLA_IFNAME_LEN + 1], const ctl_msg &msg)
{
    memset(out, 0, sizeof out);
    memcpy(out, msg.ifname, ORLA_IFNAME_LEN);
}

// Tells the server of every registered interface that the host goes, then
// closes every connection.
void deregister_and_release_all()
{
    pkt_discovery_cancel_all();
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i) {
        int fd = pkt_ifs[i].if_fd;
        if (!pkt_ifs[i].registered || fd < 0 || pkt_send_dereg_pdu(i) != 0)
            continue;
        // Close in order: a socket closed with unread input resets the
        // connection, and a reset may cost the server the deregistration
        // still waiting in its buffer.
        shutdown(fd, SHUT_WR);
        char scratch[4096];
        while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
    }
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
        if (pkt_ifs[i].ifname[0]) {
            char name[ORLA_IFNAME_LEN + 1] = {};
            memcpy(name, pkt_ifs[i].ifname, ORLA_IFNAME_LEN);
            pkt_release_iface(name);
        }
    if (heartbeat_socket >= 0) {
        close(heartbeat_socket);
        heartbeat_socket = -1;
        pkt_fds[PKT_HB_SLOT] = {-1, 0, 0};
    }
}

// Automatic registration: every RDMA port is known from the start, so a
// heartbeat from its subnet can activate it.
int place_rdma_interfaces()
{
    KIV_LOG(KIV_LOG_DEBUG, "Auto registration mode is enabled \n");
    int count = os_get_nvme_interface_count();
    std::vector<char> names(static_cast<size_t>(count > 0 ? count : 1) * OS_IFLIST_SLOT_LEN, 0);
    if (os_get_nvme_interface_list(count, names.data()) != 0) {
        printf("ERROR: Can't get Nvme interface list. Daemon will be stopped");
        fflush(stdout);
        return -1;
    }
    int slot = PKT_FIRST_IFACE;
    for (int i = 0; i < count; ++i) {
        const char *name = &names[static_cast<size_t>(i) * OS_IFLIST_SLOT_LEN];
        if (!name[0])
            continue;
        if (slot >= PKT_SLOTS) {
            KIV_LOG(KIV_LOG_ERR, "RDMA interface %s left out: the table holds %d interfaces\n",
                    name, PKT_MAX_IFACES);
            continue;
        }
        KIV_LOG(KIV_LOG_DEBUG, "rnic count : %d rnic_name :%s \n", count, name);
        pkt_iface &e = pkt_ifs[slot++];
        orla_set_ifname(e.ifname, name);
        e.reg_sent = 0;
        e.registered = 0;
        e.manually_disabled = pkt_get_iface_manual_disable_status(name) == 1;
        if (e.manually_disabled) {
            printf("Interface :%s is manually disabled in the conf file ", name);
            fflush(stdout);
        }
        int family = get_family();
        net_get_mask_by_ifname(&e.iface_mask, name, family);
        net_get_ip_by_ifname(&e.iface_ip, name, family);
        if (e.iface_ip.family != 0 && e.iface_mask.family != 0)
            net_apply_mask(&e.iface_network, &e.iface_ip, &e.iface_mask);
    }
    return 0;
}

void decide_mode()
{
    classic_mode = 1;
    if (pkt_conf.scn_port == 0 && pkt_conf.esi_port == 0)
        return;
    if (pkt_conf.scn_port == 0 || pkt_conf.esi_port == 0) {
        KIV_LOG(KIV_LOG_ERR, "Invalid input parameters for ESI/SCN port. Assume classic mode.\n");
        return;
    }
    classic_mode = 0;
}

// poll, with an interruption counted as a pass where nothing was ready.
// -1 when poll failed for good.
int poll_checked(pollfd *fds, nfds_t n, int timeout_ms)
{
    int rc = poll(fds, n, timeout_ms);
    if (rc >= 0)
        return rc;
    if (errno == EINTR) {
        KIV_LOG(KIV_LOG_DEBUG, "Interrupted.\n");
        for (nfds_t i = 0; i < n; ++i)
            fds[i].revents = 0;
        return 0;
    }
    KIV_LOG(KIV_LOG_ERR, "Poll failed: %s\n", strerror(errno));
    return -1;
}

void handle_ready(nfds_t i, short got)
{
    if (i == PKT_CTL_SLOT) {
        // A hang-up with nothing left to read is the end of the pipe.
        if (got & (POLLIN | POLLHUP | POLLERR))
            pkt_handle_control_msg(pkt_fds[i].fd);
    } else if (i == PKT_HB_SLOT) {
        if (got & POLLIN)
            pkt_handle_KIV_UDP_data();
    } else if (got & (POLLIN | POLLHUP | POLLERR)) {
        // A reset connection may be reported without POLLIN; reading
        // it is what notices the loss.
        pkt_handle_KIV_TCP_data(static_cast<int>(i));
    }
}

// The listeners change the poll table while the loop waits: poll a copy
// taken under the lock, with the listeners' wake-up behind it, and handle a
// slot only while it still holds the connection that was polled.
int poll_listener_mode(nfds_t watched, int timeout_ms)
{
    pollfd fds[PKT_POLL_SLOTS + 1 + PKT_MAX_IFACES];
    {
        pkt_socket_lock lock;
        memcpy(fds, pkt_fds, sizeof pkt_fds);
    }
    nfds_t n = watched;
    if (watched == PKT_POLL_SLOTS && pkt_wake_pipe[0] >= 0)
        fds[n++] = {pkt_wake_pipe[0], POLLIN, 0};
    nfds_t connecting = n;
    n += pkt_discovery_poll_fill(fds + n, PKT_MAX_IFACES);
    if (poll_checked(fds, n, pkt_discovery_wait_ms(timeout_ms)) < 0)
        return -1;
    pkt_discovery_poll_handle(fds + connecting, n - connecting);
    for (nfds_t i = 0; i < watched && pkt_run; ++i) {
        if (!fds[i].revents)
            continue;
        int now;
        {
            pkt_socket_lock lock;
            now = pkt_fds[i].fd;
        }
        if (now == fds[i].fd)
            handle_ready(i, fds[i].revents);
    }
    pkt_sweep_orphans();
    return 0;
}
}  // namespace

void pkt_set_node_name(const char *name)
{
    memset(entity_name, 0, sizeof entity_name);
    if (name)
        snprintf(entity_name, sizeof entity_name, "%s", name);
}

const char *pkt_get_node_name() { return entity_name; }

void pkt_signal_handler(int signal)
{
    // SIGINT and SIGTERM only interrupt poll: the process stops on
    // ORLA_SHUTDOWN from the state process, never on its own.
    if (signal != SIGINT && signal != SIGTERM)
        KIV_LOG(KIV_LOG_DEBUG, "Unhandled signal\n");
}

void pkt_graceful_shutdown()
{
    KIV_LOG(KIV_LOG_DEBUG, "Shutdown\n");
    deregister_and_release_all();
    send_ctl_msg_to_state(ORLA_SHUTDOWN_DONE, "");
    pkt_run = 0;
    KIV_LOG(KIV_LOG_DEBUG, "Done.\n");
}

int pkt_handle_control_msg(int fd)
{
    ctl_msg msg;
    if (orla_read_full(fd, &msg, sizeof msg) != 0) {
        if (errno == 0) {
            // The state process is gone: nobody will ever ask for a
            // shutdown, so end now, leaving the servers in order.
            KIV_LOG(KIV_LOG_ERR, "The control pipe closed: the state process is gone; ending\n");
            state_gone = true;
            deregister_and_release_all();
            pkt_run = 0;
            return -1;
        }
        KIV_LOG(KIV_LOG_ERR, "Read control message\n");
        return -1;
    }
    char name[ORLA_IFNAME_LEN + 1];
    copy_name(name, msg);
    int failed = 0;
    switch (msg.type) {
    case ORLA_DISCOVER:
        // The server is always the one heard by heartbeat; the mode in the
        // record is not used. ORLA_DISCOVERED follows once connected.
        failed = pkt_discover_iface(name, 3);
        break;
    case ORLA_IFACE_DISABLE:
        pkt_discovery_cancel(name);
        failed = pkt_send_deregister_message(name);
        break;
    case ORLA_IFACE_DEACTIVATE:
        pkt_discovery_cancel(name);
        failed = pkt_send_deactivate_message(name);
        break;
    case ORLA_IFACE_RELEASE:
        pkt_discovery_cancel(name);
        failed = pkt_release_iface(name);
        break;
    case ORLA_REGISTER: failed = pkt_send_register_message(name); break;
    case ORLA_EXT_REGISTER: failed = pkt_send_extend_register_message(name); break;
    case ORLA_SCN_REGISTER: failed = pkt_send_SCN_reg_message(name); break;
    case ORLA_QUERY: failed = pkt_send_query_message(name, 0); break;
    case ORLA_ESI_VERIFY: failed = pkt_send_query_message(name, 1); break;
    case ORLA_SHUTDOWN: pkt_graceful_shutdown(); break;
    case ORLA_PKT_FACTS_QUERY: failed = pkt_view_answer(msg); break;
    default:
        KIV_LOG(KIV_LOG_DEBUG, "Unknown control message type %d\n", static_cast<int>(msg.type));
        return -1;
    }
    return failed ? -1 : 0;
}

int pkt_poll_once(int timeout_ms)
{
    // Only the main thread changes the table in classic mode, so it is
    // polled in place and read afresh on every pass.
    nfds_t watched = pkt_reports_pending() > PKT_REPORT_HIGH_WATER ? 1 : PKT_POLL_SLOTS;
    if (!classic_mode)
        return poll_listener_mode(watched, timeout_ms);
    pollfd connects[PKT_MAX_IFACES];
    size_t connecting = pkt_discovery_poll_fill(connects, PKT_MAX_IFACES);
    int rc;
    if (connecting == 0) {
        rc = poll_checked(pkt_fds, watched, timeout_ms);
    } else {
        // The waiting connects are polled behind the table.
        pollfd fds[PKT_POLL_SLOTS + PKT_MAX_IFACES];
        memcpy(fds, pkt_fds, watched * sizeof(pollfd));
        memcpy(fds + watched, connects, connecting * sizeof(pollfd));
        rc = poll_checked(fds, watched + connecting, pkt_discovery_wait_ms(timeout_ms));
        if (rc < 0)
            return -1;
        for (nfds_t i = 0; i < watched; ++i)
            pkt_fds[i].revents = fds[i].revents;
        pkt_discovery_poll_handle(fds + watched, connecting);
    }
    if (rc < 0)
        return -1;
    for (nfds_t i = 0; i < watched && rc > 0 && pkt_run; ++i) {
        short got = pkt_fds[i].revents;
        if (!got)
            continue;
        pkt_fds[i].revents = 0;
        handle_ready(i, got);
    }
    return 0;
}

int orla_packet_run(mqd_t queue, int ctl_fd)
{
    pkt_read_config();
    decide_mode();
    pkt_msg_q = queue;
    state_gone = false;
    pkt_reports_init(queue);
    pkt_discovery_init();
    pkt_view_reset();
    kiv_pdu_sent_hook = pkt_stats_note_tx;
    pkt_tables_init();
    if (pkt_conf.auto_reg_mode) {
        if (place_rdma_interfaces() != 0)
            return -1;
    } else {
        KIV_LOG(KIV_LOG_DEBUG, "Auto registration mode is disabled \n");
    }
    pkt_fds[PKT_CTL_SLOT] = {ctl_fd, POLLIN, 0};
    heartbeat_socket = kiv_open_heartbeat_fd();
    if (heartbeat_socket < 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to open heart beat socket\n");
        return 1;
    }
    pkt_fds[PKT_HB_SLOT] = {heartbeat_socket, POLLIN, 0};

    pkt_run = 1;
    struct sigaction sa {};
    sa.sa_handler = pkt_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (!classic_mode)
        pkt_start_listen_thread();
    while (pkt_run) {
        int pending = pkt_flush_reports();
        if (pkt_poll_once(pending ? PKT_FLUSH_POLL_MS : -1) != 0)
            break;
    }

    if (!classic_mode)
        pkt_stop_listen_thread();
    // Records still waiting are handed over while the state process reads;
    // the control pipe keeps being drained meanwhile so it never blocks.
    auto give_up = std::chrono::steady_clock::now() + PKT_FINAL_FLUSH;
    while (!state_gone && pkt_flush_reports() && std::chrono::steady_clock::now() < give_up) {
        pollfd ctl{ctl_fd, POLLIN, 0};
        if (poll(&ctl, 1, PKT_FLUSH_POLL_MS) > 0) {
            ctl_msg drained;
            if (orla_read_full(ctl_fd, &drained, sizeof drained) != 0)
                break;
        }
    }
    if (int left = pkt_reports_pending())
        KIV_LOG(KIV_LOG_ERR, "%d records to the state process not delivered\n", left);
    for (int i = 0; i < PKT_SLOTS; ++i)
        pkt_destroy_ESI_timer(&pkt_ifs[i]);
    if (heartbeat_socket >= 0) {
        close(heartbeat_socket);
        heartbeat_socket = -1;
    }
    KIV_LOG(KIV_LOG_DEBUG, "orla_packet() finished\n");
    return 0;
}

int orla_packet(mqd_t queue) { return orla_packet_run(queue, packet_pipe[0]); }
