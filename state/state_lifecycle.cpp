// The interface lifecycle: activation, the request of each state with its
// resends and failure policy, the answers of the packet process, disable,
// deactivation, release and deletion.
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orlad.h"
#include "nvme/nvme_session.h"
#include "state/orla_state.h"
#include "state/state_stats.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

// The record whose activation set reg_in_progress, so that ending that
// activation without a registration (failure rule 4) can clear it.
char reg_owner[ORLA_IFNAME_LEN + 1];

void reg_start(const char *ifname)
{
    reg_in_progress = 1;
    snprintf(reg_owner, sizeof(reg_owner), "%s", ifname);
}

void reg_clear()
{
    reg_in_progress = 0;
    reg_owner[0] = '\0';
}

// The activation of `iface` is over without a registration (it is being
// deactivated or deleted): enables waiting for it may go on.
void reg_end_for(const state_iface *iface)
{
    if (reg_in_progress && strncmp(reg_owner, iface->ifname, ORLA_IFNAME_LEN) == 0)
        reg_clear();
}

// The interface name of a record as a terminated string.
struct record_name {
    char text[ORLA_IFNAME_LEN + 1];
    explicit record_name(const ctl_msg *msg)
    {
        auto name = orla_get_ifname(msg->ifname);
        memcpy(text, name.data(), name.size());
        text[name.size()] = '\0';
    }
};

int write_to_packet(const ctl_msg &msg)
{
    if (orla_write_full(packet_pipe[1], &msg, sizeof(msg)) != 0) {
        KIV_LOG(KIV_LOG_DEBUG, "Can't write record %u to the packet process: %s\n", msg.type,
                strerror(errno));
        return -1;
    }
    return 0;
}

// The request a state sends on entry, or 0.
uint32_t request_of(uint16_t state)
{
    switch (state) {
    case STATE_ACTIVATED: return ORLA_DISCOVER;
    case STATE_DISCOVERED: return ORLA_REGISTER;
    case STATE_BASIC_REGISTERED: return ORLA_EXT_REGISTER;
    case STATE_EXTEND_REGISTERED: return ORLA_SCN_REGISTER;
    case STATE_SCN_REGISTRED: return ORLA_QUERY;
    case STATE_SCN_RECEIVED: return ORLA_QUERY;
    case STATE_DEACTIVATING: return ORLA_IFACE_DISABLE;
    default: return 0;
    }
}

void post_own_record(uint32_t type, const state_iface *iface)
{
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    orla_set_ifname(msg.ifname, iface->ifname);
    orla_mq_send_rec(&state_mq, &msg, sizeof(msg), 0);
}

// Timer ids handed out so far; 0 is never used.
uint64_t last_timer_id = 0;

void fill_new_record(state_iface *iface, const char *base, const char *name, int vlan_id,
                     const net_addr *server)
{
    iface->state = STATE_ACTIVATED;
    iface->magic = IFACE_MAGIC;
    iface->timer_id = ++last_timer_id;
    orla_set_ifname(iface->ifname, name);
    iface->vlan_id = static_cast<unsigned>(vlan_id);
    iface->server_alive = 1;
    iface->disc_mode_index = DISC_INDEX_UNSET;

    net_addr own {};
    net_get_ip_by_ifname(&own, name, get_family());
    net_get_str_from_ip_n(&own, iface->ip, sizeof(iface->ip));

    // The NQN belongs to the physical port, so it comes from the base name.
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    uint8_t mac[6];
    if (sock && net_get_iface_mac(base, mac, sock.get()) == 0)
        kiv_port_nqn(iface->port_nqn, sizeof(iface->port_nqn), mac);

    if (server)
        iface->manual_server = *server;
    state_update_discovery_mode(iface);
}

// Keeps the enable of a record under deactivation for after its release,
// the latest one only.
void enable_after_release(state_iface *iface, const char *base, const net_addr *server)
{
    auto *msg = static_cast<ctl_msg *>(calloc(1, sizeof(ctl_msg)));
    if (!msg) {
        KIV_LOG(KIV_LOG_ERR, "Out of memory for the enable of %s\n", base);
        return;
    }
    msg->type = ORLA_IFACE_ENABLE;
    orla_set_ifname(msg->ifname, base);
    if (server && server->family != 0)
        net_get_str_from_ip_n(server, reinterpret_cast<char *>(msg->data), STATE_IP_LEN);
    msg->data_len = static_cast<uint16_t>(strnlen(reinterpret_cast<char *>(msg->data), STATE_IP_LEN));
    free(iface->enable_after_release);
    iface->enable_after_release = msg;
}

void deactivate_record(state_iface *iface)
{
    // A disable after an enable that waits for the release: the later one
    // holds.
    free(iface->enable_after_release);
    iface->enable_after_release = nullptr;
    // Answers are ignored from now on, so the registration answer that
    // would end the activation may never count.
    reg_end_for(iface);
    state_set_state(iface, STATE_DEACTIVATING);
    iface->server_alive = 1;
    state_deactivate_iface(iface, state_ifaces);
}

// True for the answers that walk a record through its requests.
bool is_walk_answer(uint32_t type)
{
    switch (type) {
    case ORLA_DISCOVERED:
    case ORLA_REGISTERED:
    case ORLA_EXT_REGISTERED:
    case ORLA_SCN_REGISTERED:
    case ORLA_QUERY_DONE:
    case ORLA_SCN_RECEIVED: return true;
    default: return false;
    }
}

}  // namespace

int send_ctl_msg_to_packet(int type, state_iface *iface)
{
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = static_cast<uint32_t>(type);
    if (iface)
        orla_set_ifname(msg.ifname, iface->ifname);
    return write_to_packet(msg);
}

int send_discovery_msg_to_packet(state_iface *iface)
{
    ctl_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = ORLA_DISCOVER;
    orla_set_ifname(msg.ifname, iface->ifname);
    int32_t mode = DISC_MODE_NONE;
    if (iface->disc_mode_index >= 0 && iface->disc_mode_index < STATE_DISC_SLOTS)
        mode = state_conf.discovery_order[iface->disc_mode_index];
    memcpy(msg.data, &mode, sizeof(mode));
    memcpy(msg.data + sizeof(mode), &iface->manual_server, sizeof(iface->manual_server));
    return write_to_packet(msg);
}

state_iface *state_find_iface(state_iface *list, const char *ifname)
{
    if (!ifname)
        return nullptr;
    for (state_iface *i = list; i; i = i->next) {
        if (strncmp(i->ifname, ifname, ORLA_IFNAME_LEN) == 0)
            return i;
    }
    return nullptr;
}

int state_validate_ifname(const char *ifname)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        KIV_LOG(KIV_LOG_ERR, "getifaddrs() failed, err=%d\n", errno);
        return 0;
    }
    int found = 0;
    for (ifaddrs *a = all; a && !found; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && a->ifa_name &&
            strcmp(a->ifa_name, ifname) == 0)
            found = 1;
    }
    freeifaddrs(all);
    return found;
}

void state_update_discovery_mode(state_iface *iface)
{
    const int *order = state_conf.discovery_order;
    // The second pass skips manual when the enable carried no address.
    for (int pass = 0; pass < 2; ++pass) {
        int idx = iface->disc_mode_index;
        if (idx == DISC_INDEX_UNSET) {
            idx = 0;
        } else if (idx <= 1 && order[idx + 1] != DISC_MODE_NONE) {
            ++idx;
        } else {
            iface->disc_mode_index = DISC_INDEX_SPENT;
            return;
        }
        iface->disc_mode_index = idx;
        if (order[idx] != DISC_MODE_MANUAL || iface->manual_server.family != 0)
            return;
    }
}

int state_activate_interface(state_iface **list, const char *ifname, int vlan_id,
                             const net_addr *server)
{
    if (!state_validate_ifname(ifname)) {
        KIV_LOG(KIV_LOG_ERR, "Wrong interface name %s\n", ifname);
        reg_clear();
        return -1;
    }
    char name[NET_IFNAME_LEN];
    if (vlanInterfaceGetNameN(ifname, static_cast<uint16_t>(vlan_id), state_conf.auto_vlan_mode,
                              name, sizeof(name)) != 0) {
        // A cut name could be another interface's record.
        KIV_LOG(KIV_LOG_ERR, "Unable to enable %s: its VLAN interface name is too long\n", ifname);
        reg_clear();
        return -1;
    }
    if (main_ifname[0] == '\0') {
        orla_set_ifname(main_ifname, ifname);
    } else if (state_conf.auto_vlan_mode && strncmp(main_ifname, ifname, ORLA_IFNAME_LEN) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Unable to enable more than one interface in Auto VLAN mode.\n");
        reg_clear();
        return -1;
    }
    reg_start(name);

    KIV_LOG(KIV_LOG_DEBUG, "Adding item to list. %s\n", name);
    state_iface *iface = state_find_iface(*list, name);
    if (iface) {
        KIV_LOG(KIV_LOG_DEBUG, "Already in list.\n");
        if (iface->state == STATE_DEACTIVATING) {
            // Its deregistration is on the wire and the release that
            // answers it deletes the record: the enable is carried out
            // after that, or the administrator's last word would be lost.
            KIV_LOG(KIV_LOG_INFO, "Interface %s is being deactivated; enabled again once released.\n",
                    iface->ifname);
            enable_after_release(iface, ifname, server);
            reg_clear();
            return 0;
        }
        if (iface->state != STATE_ACTIVATED) {
            if (iface->server_alive) {
                KIV_LOG(KIV_LOG_DEBUG, "Already discovered.\n");
                reg_clear();
                return 0;
            }
            iface->state = STATE_ACTIVATED;
        }
        // A restart is a first request again: a count left over from an
        // earlier failure would fail it after a single send.
        iface->retry_count = 0;
    } else {
        KIV_LOG(KIV_LOG_DEBUG, "Adding new item to list.\n");
        iface = static_cast<state_iface *>(calloc(1, sizeof(state_iface)));
        if (!iface) {
            KIV_LOG(KIV_LOG_ERR, "Out of memory for interface %s\n", name);
            reg_clear();
            return -1;
        }
        fill_new_record(iface, ifname, name, vlan_id, server);
        if (!*list) {
            *list = iface;
        } else {
            KIV_LOG(KIV_LOG_DEBUG, "if %s - state %d\n", (*list)->ifname, (*list)->state);
            state_iface *last = *list;
            while (last->next)
                last = last->next;
            last->next = iface;
        }
    }
    if (!iface->timer_created && state_create_timer(iface) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Creating timer.\n");
        // Nothing will ever answer this activation; others must not wait
        // for it.
        reg_clear();
        return -1;
    }
    state_send_packet(iface);
    KIV_LOG(KIV_LOG_DEBUG, "Interface %s activated. vlan_id=%u\n", iface->ifname, iface->vlan_id);
    return 0;
}

void state_set_state(state_iface *iface, short state)
{
    iface->state = static_cast<uint16_t>(state);
    iface->retry_count = 0;
    switch (state) {
    case STATE_DISCOVERED: KIV_LOG(KIV_LOG_DEBUG, "Send RHBA.\n"); break;
    case STATE_BASIC_REGISTERED: KIV_LOG(KIV_LOG_DEBUG, "Send ExtendReg.\n"); break;
    case STATE_EXTEND_REGISTERED: KIV_LOG(KIV_LOG_DEBUG, "Send SCNReg.\n"); break;
    case STATE_SCN_REGISTRED: KIV_LOG(KIV_LOG_DEBUG, "Sending DT.\n"); break;
    case STATE_DT_RECEIVED: KIV_LOG(KIV_LOG_DEBUG, "Targets received.\n"); break;
    case STATE_SCN_RECEIVED: KIV_LOG(KIV_LOG_DEBUG, "SCN received.\n"); break;
    case STATE_DEACTIVATING: KIV_LOG(KIV_LOG_DEBUG, "Deactivate interface.\n"); break;
    default: break;
    }
    state_send_packet(iface);
}

void state_send_packet(state_iface *iface)
{
    uint32_t type = request_of(iface->state);
    if (type == 0)
        return;
    // A deactivation the daemon chose (requests spent) deregisters without
    // writing the interface into the administrator's disabled list: the
    // port must come back at the next start, and in automatic mode.
    if (type == ORLA_IFACE_DISABLE && !iface->admin_disabled)
        type = ORLA_IFACE_DEACTIVATE;
    if (type == ORLA_DISCOVER)
        send_discovery_msg_to_packet(iface);
    else
        send_ctl_msg_to_packet(static_cast<int>(type), iface);
    resend_random_delay = get_random_delay(resend_random_delay, iface->retry_count);
    // A delay below one second would leave the timer unarmed, and the
    // request would then wait for its answer for ever.
    state_set_timer(iface, resend_random_delay > 0 ? resend_random_delay : 1);
    iface->retry_count++;
    KIV_LOG(KIV_LOG_DEBUG, "Retry count is %d and resend delay is %d\n", iface->retry_count,
            resend_random_delay);
}

void state_on_response_received(state_iface *iface)
{
    state_unset_timer(iface);
    iface->retry_count = 0;
}

void state_on_timer_expired(state_iface *iface)
{
    if (iface->retry_count < state_conf.resend_count) {
        state_stats_note_resend(iface->state);
        state_send_packet(iface);
    } else
        state_on_response_failed(iface);
}

void state_on_response_failed(state_iface *iface)
{
    KIV_LOG(KIV_LOG_DEBUG, "Command failed.\n");
    resend_random_delay = state_conf.resend_delay;

    if (iface->state >= STATE_BASIC_REGISTERED && iface->state <= STATE_SCN_RECEIVED &&
        !iface->reregistered) {
        state_unset_timer(iface);
        KIV_LOG(KIV_LOG_DEBUG, "Try to re-register...\n");
        state_set_state(iface, STATE_DISCOVERED);
        iface->reregistered = 1;
        return;
    }
    if (iface->state == STATE_ACTIVATED) {
        state_update_discovery_mode(iface);
        if (iface->disc_mode_index != DISC_INDEX_SPENT) {
            KIV_LOG(KIV_LOG_DEBUG, "Try another discovery mode...\n");
            iface->retry_count = 0;
            state_send_packet(iface);
            return;
        }
    }
    if (!iface->server_alive) {
        iface->state = STATE_ACTIVATED;
        KIV_LOG(KIV_LOG_DEBUG, "Interface %s lost connection to the server.\n", iface->ifname);
        send_ctl_msg_to_packet(ORLA_IFACE_RELEASE, iface);
        // This ends the record's activation as surely as a release does;
        // enable requests waiting for it would otherwise wait for ever.
        reg_end_for(iface);
        // Released, the interface has no connection left for a backup
        // server to take over: after a resend delay it looks for a server
        // afresh, as a new activation would, instead of staying without
        // its storage until the administrator enables it again.
        iface->retry_count = 0;
        state_set_timer(iface, resend_random_delay > 0 ? resend_random_delay : 1);
        return;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Deactivating interface...\n");
    post_own_record(iface->state == STATE_DEACTIVATING ? ORLA_IFACE_RELEASE : ORLA_IFACE_DEACTIVATE,
                    iface);
}

void state_esi_missed(state_iface *iface)
{
    iface->server_alive = 0;
    send_ctl_msg_to_packet(ORLA_ESI_VERIFY, iface);
}

void state_esi_verification(state_iface *iface, int ok)
{
    if (ok) {
        iface->server_alive = 1;
        return;
    }
    send_ctl_msg_to_packet(ORLA_IFACE_DEACTIVATE, iface);
    // The registration is gone, and with it every target it was given:
    // this is where storage kept through the verification goes.
    state_target_withdraw_iface(iface, state_ifaces);
}

int state_delete_iface(state_iface **list, const char *ifname)
{
    KIV_LOG(KIV_LOG_DEBUG, "state_delete_iface %s\n", ifname);
    state_iface **link = list;
    while (*link && strncmp((*link)->ifname, ifname, ORLA_IFNAME_LEN) != 0)
        link = &(*link)->next;
    state_iface *iface = *link;
    if (!iface) {
        KIV_LOG(KIV_LOG_DEBUG, "Interface was not found\n");
        return -1;
    }
    if (iface->magic != IFACE_MAGIC) {
        KIV_LOG(KIV_LOG_ERR, "****** Wrong iface magic! ********\n");
        return -1;
    }
    // Bindings that went with the record would leave their controllers
    // connected with nothing left to disconnect them.
    if (iface->targets_count > 0)
        state_deactivate_iface(iface, *list);
    reg_end_for(iface);
    iface->retry_count = 0;
    iface->state = STATE_ACTIVATED;
    iface->reregistered = 0;
    state_delete_timer(iface);
    // The logouts only queued their disconnects; run after the VLAN
    // interface went, they would find no controller from its address.
    if (iface->vlan_id != 0)
        nvme_host_jobs_wait(iface->ip);
    if (state_vlan_remove(iface->ifname, static_cast<uint16_t>(iface->vlan_id)) != 0)
        KIV_LOG(KIV_LOG_ERR, "Unable to remove VLAN %d over interface %s\n",
                static_cast<int>(iface->vlan_id), iface->ifname);
    *link = iface->next;
    iface->magic = 0;
    free(iface->enable_after_release);
    free(iface);
    return 0;
}

state_vlan_remove_fn state_vlan_remove = vlanInterfaceRemove;

// ---- record handlers ----------------------------------------------------

void state_handle_enable(const ctl_msg *msg)
{
    const bool replay = state_replay_seen(msg);
    record_name name(msg);
    // Enables run in arrival order: a new one also waits while older ones
    // wait or one of them is on its way back; a replay that finds an
    // activation running keeps its place at the front.
    if (reg_in_progress || (!replay && state_waiting_ahead())) {
        int count = state_waiting_add(msg, replay);
        KIV_LOG(KIV_LOG_DEBUG, "New interface %s added to list. Waiting list count is %d\n",
                name.text, count);
        return;
    }
    reg_start(name.text);

    char text[CTL_MSG_DATA_SIZE + 1];
    memcpy(text, msg->data, CTL_MSG_DATA_SIZE);
    text[CTL_MSG_DATA_SIZE] = '\0';
    net_addr server {};
    net_get_ip_from_str(&server, text);

    KIV_LOG(KIV_LOG_DEBUG, "Activate %s (auto_vlan=%d,vid=%u)\n", name.text,
            state_conf.auto_vlan_mode, static_cast<unsigned>(state_conf.isl_vid));
    int vlan_id = state_conf.auto_vlan_mode && state_conf.isl_vid ? state_conf.isl_vid : 0;
    if (server.family != 0 && server.family != get_family()) {
        KIV_LOG(KIV_LOG_WARN, "Wrong IP %s. Working mode is %s, but address is %s\n", text,
                get_family_str(get_family()), get_family_str(server.family));
        memset(&server, 0, sizeof(server));
    }
    state_activate_interface(&state_ifaces, name.text, vlan_id, &server);
}

void state_handle_answer(const ctl_msg *msg)
{
    record_name name(msg);
    state_iface *iface = state_find_iface(state_ifaces, name.text);
    if (!iface)
        return;
    // A deregistration in flight is not undone by a late answer to an
    // earlier request, and keeps its timer so that it is resent or given up.
    if (iface->state == STATE_DEACTIVATING && is_walk_answer(msg->type)) {
        KIV_LOG(KIV_LOG_DEBUG, "Record %u for %s ignored while it is deactivated.\n", msg->type,
                iface->ifname);
        // Its activation is over all the same.
        reg_end_for(iface);
        return;
    }
    switch (msg->type) {
    case ORLA_DISCOVERED:
        state_on_response_received(iface);
        KIV_LOG(KIV_LOG_DEBUG, "Interface %s discovered.\n", iface->ifname);
        state_set_state(iface, STATE_DISCOVERED);
        break;
    case ORLA_REGISTERED:
        reg_clear();
        KIV_LOG(KIV_LOG_DEBUG, "HBA & PA registered via interface %s\n", iface->ifname);
        state_on_response_received(iface);
        if (iface->state < STATE_BASIC_REGISTERED)
            state_set_state(iface, STATE_BASIC_REGISTERED);
        break;
    case ORLA_EXT_REGISTERED:
        KIV_LOG(KIV_LOG_DEBUG, "Extend  Registered via %s\n", iface->ifname);
        state_on_response_received(iface);
        if (iface->state < STATE_EXTEND_REGISTERED)
            state_set_state(iface, STATE_EXTEND_REGISTERED);
        break;
    case ORLA_SCN_REGISTERED:
        KIV_LOG(KIV_LOG_DEBUG, "SCN Registered via %s\n", iface->ifname);
        state_on_response_received(iface);
        if (iface->state < STATE_SCN_REGISTRED)
            state_set_state(iface, STATE_SCN_REGISTRED);
        break;
    case ORLA_QUERY_DONE:
        KIV_LOG(KIV_LOG_DEBUG, "DT Received via %s\n", iface->ifname);
        state_on_response_received(iface);
        state_set_state(iface, STATE_DT_RECEIVED);
        iface->server_alive = 1;
        state_target_list_answered(iface);
        break;
    case ORLA_SCN_RECEIVED:
        KIV_LOG(KIV_LOG_DEBUG, "SCN Received via %s\n", iface->ifname);
        state_on_response_received(iface);
        state_set_state(iface, STATE_SCN_RECEIVED);
        iface->server_alive = 1;
        break;
    case ORLA_ESI_MISSED: state_esi_missed(iface); break;
    case ORLA_ESI_VERIFY_FAILED: state_esi_verification(iface, 0); break;
    case ORLA_ESI_VERIFY_OK: state_esi_verification(iface, 1); break;
    case ORLA_SERVER_LOST:
    case ORLA_SERVER_CONNECTED: {
        int up = msg->type == ORLA_SERVER_CONNECTED;
        KIV_LOG(KIV_LOG_DEBUG, "Connection to the server %s via %s\n", up ? "establihed" : "lost",
                iface->ifname);
        iface->server_connected = up;
        iface->server_alive = up;
        break;
    }
    case ORLA_SERVER_IP:
        // The sender pads the text to 46 bytes; one that fills them all is
        // cut rather than read past.
        memcpy(iface->server_ip, msg->data, sizeof(iface->server_ip));
        iface->server_ip[sizeof(iface->server_ip) - 1] = '\0';
        KIV_LOG(KIV_LOG_DEBUG, "KIV server IP :%s Received via %s\n", iface->server_ip,
                iface->ifname);
        break;
    default: break;
    }
}

void state_handle_disable(const ctl_msg *msg)
{
    record_name name(msg);
    reg_clear();
    if (state_conf.auto_vlan_mode) {
        if (strncmp(main_ifname, name.text, ORLA_IFNAME_LEN) != 0) {
            KIV_LOG(KIV_LOG_ERR, "Unable to disable non-main interface in Auto VLAN mode\n");
            return;
        }
        for (state_iface *i = state_ifaces; i; i = i->next) {
            i->admin_disabled = 1;
            deactivate_record(i);
        }
        return;
    }
    state_iface *iface = state_find_iface(state_ifaces, name.text);
    if (!iface) {
        KIV_LOG(KIV_LOG_ERR, "Unable to deactivate. Interface with name %s wasn't found\n",
                name.text);
        return;
    }
    iface->admin_disabled = 1;
    deactivate_record(iface);
}

void state_handle_deactivate(const ctl_msg *msg)
{
    record_name name(msg);
    if (state_iface *iface = state_find_iface(state_ifaces, name.text))
        deactivate_record(iface);
}

void state_handle_release(const ctl_msg *msg)
{
    record_name name(msg);
    reg_clear();
    ctl_msg *again = nullptr;
    if (state_iface *iface = state_find_iface(state_ifaces, name.text)) {
        state_on_response_received(iface);
        send_ctl_msg_to_packet(ORLA_IFACE_RELEASE, iface);
        again = iface->enable_after_release;
        iface->enable_after_release = nullptr;
        state_delete_iface(&state_ifaces, name.text);
    }
    KIV_LOG(KIV_LOG_DEBUG, "Interface %s deactivated.\n", name.text);
    if (again) {
        state_handle_enable(again);
        free(again);
    }
}

void state_handle_timer_expired(const ctl_msg *msg)
{
    uint64_t value = 0;
    memcpy(&value, msg->data, sizeof(value));
    // The record it named may be gone, and its memory may hold a new one.
    for (state_iface *i = state_ifaces; i; i = i->next) {
        if (i->timer_id != value)
            continue;
        // Re-armed since this expiry was reported: it belongs to a request
        // that has already been answered.
        if (i->timer_created && state_timer_backend->armed(i))
            return;
        state_on_timer_expired(i);
        return;
    }
}
