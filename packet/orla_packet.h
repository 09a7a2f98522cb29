// The packet process: owns all network traffic with the name servers.
//
// One main thread does every request and every table change; one ESI
// waiter thread per connected interface watches for the server's
// keep-alives. The unit spans several files by concern:
//   orla_packet.cpp     start-up, the poll loop, control records, shutdown
//   pkt_globals.cpp     the process globals and tables declared below
//   pkt_iface.cpp       the interface table and the poll table
//   pkt_report.cpp      every record to the state process
//   pkt_send.cpp        the request senders
//   pkt_recv.cpp        cutting the TCP byte stream into PDUs, responses
//   pkt_scn_esi.cpp     SCN and ESI handling
//   pkt_targets.cpp     target lists into ORLA_TARGET_ADD records
//   pkt_esi_watch.cpp   the per-interface ESI watchdog
//   pkt_config.cpp      settings and the disabled-interface list
//   pkt_discovery.cpp   heartbeats, server and fabric lists, activation
//
// Return conventions: request senders and interface operations return 0,
// or 1 for failure; table lookups return a slot 2-9, or -1 for not found;
// handlers return 0, or -1 when the input was refused or the connection
// dropped; predicates return 1 or 0.
#pragma once

#include <mqueue.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/orla_msg.h"
#include "core/orla_target_msg.h"
#include "net/corla_network.h"
#include "packet/pkt_config.h"

// ---- sizes ----------------------------------------------------------------

// Slots 0 and 1 of both tables are the control pipe and the heartbeat
// socket; interfaces use 2-9, so in classic mode an interface's slot in
// pkt_ifs is also its poll slot.
constexpr int PKT_SLOTS = 10;
constexpr int PKT_CTL_SLOT = 0;
constexpr int PKT_HB_SLOT = 1;
constexpr int PKT_FIRST_IFACE = 2;
constexpr int PKT_MAX_IFACES = PKT_SLOTS - PKT_FIRST_IFACE;
// The poll table is longer: in listener mode an interface may hold three
// connections at once (its own, and the SCN and ESI connections its server
// opened), and every interface must be served. In classic mode slots
// beyond PKT_SLOTS stay free.
constexpr int PKT_POLL_SLOTS = PKT_FIRST_IFACE + 3 * PKT_MAX_IFACES;

constexpr size_t PKT_ENTITY_NAME_MAX = 223;
constexpr size_t PKT_SERVER_IP_LEN = 46;
constexpr size_t PKT_SERVER_PORT_LEN = 6;
constexpr size_t PKT_PORT_NQN_LEN = 256;
constexpr uint16_t PKT_VID_UNKNOWN = 0xFFFF;
// iface_network.family while the interface's network is not known.
constexpr int32_t PKT_NETWORK_UNKNOWN = -1;

// ---- the interface table ----------------------------------------------------

// Wakes an interface's ESI waiter. Kicks given while the waiter is not
// waiting count as one.
struct pkt_esi_kick {
    std::mutex lock;
    std::condition_variable wake;
    bool pending = false;
};

// One interface the process serves. The main thread owns every field
// except the ones marked shared: the entry's ESI waiter reads esi_run and
// esi_armed, and takes esi_kick. Fields in the order of the design; clear
// an entry with pkt_iface_clear, never with memset (the watchdog objects
// are not plain bytes).
struct pkt_iface {
    char ifname[ORLA_IFNAME_LEN];  // NUL-padded; empty marks a free slot
    int32_t if_fd;                 // connection to the server; -1 none
    int32_t esi_fd;                // accepted on the ESI listener; -1 none
    int32_t scn_fd;                // accepted on the SCN listener; -1 none
    net_addr iface_ip;
    net_addr iface_mask;
    net_addr iface_network;        // family PKT_NETWORK_UNKNOWN: not known
    char server_ip[PKT_SERVER_IP_LEN];
    uint8_t mac[6];
    char port_nqn[PKT_PORT_NQN_LEN];
    char server_port[PKT_SERVER_PORT_LEN];
    int32_t dt_received;
    int32_t xid;                   // its low 16 bits go on the wire
    std::thread esi_thread;        // joinable while a waiter exists
    pkt_esi_kick esi_kick;         // shared with the waiter
    std::atomic<int> esi_done;     // the waiter has left its loop (shared)
    int32_t esi_verify_pending;
    uint16_t vid;
    int32_t query_pending;
    // Deregistrations sent ahead of a registration whose answers are still
    // due: each such answer is consumed, not taken as a release.
    int32_t dereg_outstanding;
    int32_t reg_sent;
    int32_t manually_disabled;
    int32_t failover_active;
    int32_t hb_count;
    int32_t registered;
    int32_t failover_retries;
    std::atomic<int> esi_run;      // shared: the waiter keeps running
    std::atomic<int> esi_armed;    // shared: a missed ESI is reported
    int32_t fabric_id;             // index in fabric_list; -1 unknown
    uint32_t vfid;                 // 0 unknown
    uint16_t verify_xid;           // wire xid of the pending verification
};

// The interface table; slots 0 and 1 are never used.
extern pkt_iface pkt_ifs[PKT_SLOTS];
// The poll table: slot 0 the control pipe, 1 the heartbeat socket, the
// rest TCP connections; a free slot has fd -1.
extern pollfd pkt_fds[PKT_POLL_SLOTS];

// ---- process globals (defined in pkt_globals.cpp) -------------------------

extern int classic_mode;           // 1: everything on the interface's connection
extern std::atomic<int> pkt_run;   // the main loop runs while set
extern int heartbeat_socket;
extern mqd_t pkt_msg_q;            // reports to the state process
extern int registred_iface_count;  // interfaces registered with a server
extern char entity_name[PKT_ENTITY_NAME_MAX + 1];
extern pthread_mutex_t socket_mutex;      // poll slots 2-9 in listener mode

// ---- frame (orla_packet.cpp) ----------------------------------------------

// Copies at most 223 characters of the host's node name into entity_name.
// Called by the supervisor before it forks.
void pkt_set_node_name(const char *name);
const char *pkt_get_node_name();

// Runs the packet process on the control pipe `ctl_fd` (the read end of
// packet_pipe), reporting on `queue`. Returns 0 after an orderly end or a
// fatal poll error, 1 when the heartbeat socket cannot be opened, -1 when
// the RDMA interface list cannot be read in automatic registration mode.
int orla_packet(mqd_t queue);
int orla_packet_run(mqd_t queue, int ctl_fd);
// One pass of the loop: polls every slot (waiting at most `timeout_ms`)
// and handles what is ready. 0, or -1 when poll failed for good.
int pkt_poll_once(int timeout_ms);
// Reads and carries out one control record. 0, or -1 when the record could
// not be read, the action failed or the type is unknown. End of file on
// the pipe (the state process is gone) ends the process in order.
int pkt_handle_control_msg(int fd);
// Deregisters every registered interface, releases every interface
// (closing its connection), reports ORLA_SHUTDOWN_DONE and stops the loop.
void pkt_graceful_shutdown();
void pkt_signal_handler(int signal);

// ---- interface and poll tables (pkt_iface.cpp) ----------------------------

// Empties both tables: every slot's fds -1, names empty, waiters ended.
void pkt_tables_init();
// Resets an entry to free (the ESI waiter must have been ended).
void pkt_iface_clear(pkt_iface *e);
// Enters a connected interface. idx -1 for a new activation (the slot is
// chosen here), or the slot to reuse when the interface moves to another
// server. 0, or 1 (the caller then closes fd).
int pkt_add_iface(int fd, const char *ifname, const char *server_ip, const char *server_port,
                  int idx, int fabric_id, uint32_t vfid);
// Closes the interface's connection in poll slot `slot`, reports
// ORLA_SERVER_LOST and, when destroy is set, destroys the entry.
void pkt_delete_fd(int slot, int idx, int destroy);
int pkt_destroy_iface(int idx);
int pkt_release_iface(const char *ifname);
int pkt_find_iface(const char *ifname);
int pkt_find_iface_by_iface_ip(const net_addr *addr);
int pkt_find_iface_by_socket(int fd);
// Listener mode: enter / remove a connection in the first free poll slot
// (2 on) under socket_mutex. pkt_add_socket returns the slot, or -1 when all
// are taken (the connection is then not watched).
int pkt_add_socket(int fd);
void pkt_delete_socket(int slot);

// ---- reports to the state process (pkt_report.cpp) ------------------------
// Every record to the state process goes through here, from every thread,
// serialised by one sender (core/orla_mq_send.h). A full queue never
// blocks the caller: records wait in order and are sent before any later
// one (the main loop flushes them). 0, or -1 when the record could not
// even be kept.

// The status an ORLA_TARGET_ADD_STOP carries when some of the list's
// records could not be kept: not a list, so nothing is withdrawn.
constexpr uint32_t PKT_LIST_INCOMPLETE = 0xFFFFFFFFu;

int send_ctl_msg_to_state(int type, const char *ifname);
// `len` bytes of data (at most 4004); data_len stays 0.
int send_custom_data_msg_to_state(int type, const char *ifname, const void *data, size_t len);
// Any whole record (4026 bytes, or 4020 for ORLA_TARGET_ADD).
int pkt_send_to_state(const void *rec, size_t len);
// Sends records kept back by a full queue. 1 while some are still waiting.
int pkt_flush_reports();
// The number of records kept back.
int pkt_reports_pending();
// Points the reports at `queue` and forgets any kept records.
void pkt_reports_init(mqd_t queue);

// ---- request senders (pkt_send.cpp) -----------------------------------------

int pkt_send_register_message(const char *ifname);
int pkt_send_extend_register_message(const char *ifname);
int pkt_send_SCN_reg_message(const char *ifname);
// verify 0: the target query; 1: the verification query after a missed ESI.
int pkt_send_query_message(const char *ifname, int verify);
// The administrator's disable: deregisters and lists the interface as
// disabled in the configuration.
int pkt_send_deregister_message(const char *ifname);
// The daemon's own deactivation (a failed verification, requests spent):
// deregisters only; the disabled list is the administrator's alone.
int pkt_send_deactivate_message(const char *ifname);
// The deregistration PDU alone, on interface idx (shutdown: the interface
// is not put on the disabled list).
int pkt_send_dereg_pdu(int idx);

// ---- responses (pkt_recv.cpp) -----------------------------------------------

// Room for the largest PDU a header can announce.
constexpr size_t PKT_RX_CAPACITY = 12 + 65535;
// The largest PDU a connection may carry (PKT_RX_CAPACITY); a larger one
// drops the connection. Tests lower it to reach that path.
extern size_t pkt_rx_limit;

// Reads what poll slot `fd_index` has and handles every whole PDU in it;
// a partial PDU is kept for the next call. Never waits for more bytes.
int pkt_handle_KIV_TCP_data(int fd_index);

// The bytes of one connection not yet handled: at most a partial PDU, at
// the front of `data`.
struct pkt_rx_stream {
    size_t fill = 0;
    uint8_t data[PKT_RX_CAPACITY];
};
// Gets each whole PDU in stream order; false when the PDU ended the
// connection, which stops the cutting.
using pkt_pdu_sink = bool (*)(void *ctx, const uint8_t *pdu, size_t len);
// Takes `n` bytes just received behind the kept ones (at data + fill, with
// fill + n <= limit), hands every whole PDU to `take` and keeps a partial
// one at the front for the next receive. Returns 0; 1 when `take` stopped
// (the stream is then left as it was at that moment, for its owner to
// forget); -1 when a PDU announces more than `limit` bytes, its size in
// *too_long (the PDUs before it were handed over).
int pkt_rx_cut(pkt_rx_stream *s, size_t n, size_t limit, pkt_pdu_sink take, void *ctx,
               size_t *too_long);
// Classifies one whole PDU (`len` bytes, 12 + pdu_length) received on poll
// slot fd_index for interface idx. Heartbeats dispatched by the discovery
// come with fd_index 0.
int pkt_handle_KIV(int fd_index, int idx, const uint8_t *pdu, size_t len);
// Forgets the partial PDU kept for a poll slot (its connection closed).
void pkt_rx_reset(int slot);

// ---- SCN and ESI (pkt_scn_esi.cpp) ----------------------------------------

int pkt_handle_ESI(const uint8_t *esi_pdu, size_t len, int fd_index, int idx);
int pkt_handle_KIV_SCN(const uint8_t *scn_pdu, size_t len, int fd_index, int idx);
// 1 object added or updated, -1 object removed (wins over added), 0 none.
int pkt_scn_action(uint32_t bitmap);

// ---- target lists (pkt_targets.cpp) -----------------------------------------

// A target as the parser builds it, before it becomes an ORLA_TARGET_ADD
// record (core/orla_target_msg.h).
constexpr size_t PKT_TARGET_MAX_PORTALS = ORLA_TARGET_MAX_PORTALS;
struct pkt_portal {
    uint32_t port;
    char traddr[NET_IPV6_STR_LEN];
};
struct pkt_target {
    char name[257];  // terminated
    uint32_t io_queue_size;
    uint32_t portal_count;
    pkt_portal portals[PKT_TARGET_MAX_PORTALS];
};

// Adds a portal from its 16-byte wire address. 0, or 1 when the target
// already has as many portals as one record carries.
int pkt_add_target_field1(pkt_target *target, const uint8_t portal_address[16], uint16_t port);
// Sends one target with its portals as an ORLA_TARGET_ADD record.
int send_target_to_state(int type, const pkt_target *target, const pkt_iface *entry);

// Reports every target entry of a query response (status 0) as its own
// ORLA_TARGET_ADD record. Returns the number of records reported, or -1
// when the response is refused (its counts point past its end).
int pkt_parse_target1(const uint8_t *query_rsp_pdu, size_t len, int idx);

// ---- ESI watchdog (pkt_esi_watch.cpp) ---------------------------------------

// Starts the entry's waiter thread (disarmed). 0, or 1 when it could not
// be started. An entry whose waiter still runs keeps that waiter.
int pkt_create_ESI_timer(pkt_iface *entry);
void pkt_ESI_waiter(pkt_iface *entry);
void pkt_start_ESI_timer(pkt_iface *entry);
void pkt_stop_ESI_timer(pkt_iface *entry);
void pkt_restart_ESI_timer(pkt_iface *entry);
// Ends the waiter and waits until it has gone; nothing without a waiter.
void pkt_destroy_ESI_timer(pkt_iface *entry);
// Length of the watchdog's "second" in milliseconds (1000). Tests shorten
// it so a 2 x 5 s timeout passes in a fraction of a second.
extern std::atomic<int> pkt_esi_second_ms;
// Waiter threads running right now, all entries together.
extern std::atomic<int> pkt_esi_waiters;

// ---- listener mode (pkt_listen.cpp) -----------------------------------------
// socket_mutex (recursive) guards poll slots 2-9 and, because the listener
// threads read them, every entry's ifname, iface_ip and if_fd/scn_fd/esi_fd:
// the main thread changes those only while holding it.
struct pkt_socket_lock {
    pkt_socket_lock() { pthread_mutex_lock(&socket_mutex); }
    ~pkt_socket_lock() { pthread_mutex_unlock(&socket_mutex); }
    pkt_socket_lock(const pkt_socket_lock &) = delete;
    pkt_socket_lock &operator=(const pkt_socket_lock &) = delete;
};

extern std::atomic<int> scn_listen_sock;  // -1 while no SCN listener listens
extern std::atomic<int> esi_listen_sock;  // -1 while no ESI listener listens
// Connections one server address may hold open through the listeners;
// further ones are closed at once.
extern std::atomic<int> pkt_listen_peer_max;
// How a listener reads the address an accepted connection reached
// (net_socket_getsockname); tests put a failing one here.
using pkt_sockname_fn = int (*)(int fd, int family, net_addr *out, uint16_t *port);
extern std::atomic<pkt_sockname_fn> pkt_listen_sockname;
// A listener writes a byte here after it entered a connection, so the main
// loop polls the new table; read end -1 while no listener runs.
extern int pkt_wake_pipe[2];

// Starts the SCN listener and, when the ports differ, the ESI listener.
void pkt_start_listen_thread();
// Stops and joins them; accepted connections stay open.
void pkt_stop_listen_thread();
// Body of a listener thread: is_scn 1 for the SCN port, 0 for the ESI port.
// Ends only on a socket, bind or listen failure, a lasting accept failure,
// or stop.
void pkt_connection_listner(int is_scn);
// Main thread: after the target list, requests go out on the connection
// the server opened to the ESI listener; the interface's own connection is
// closed. Nothing without an ESI connection.
void pkt_move_requests_to_esi(int idx);
// Main thread, every pass: closes connections that no interface owns any
// more (a replaced SCN/ESI connection, an interface gone), moves requests of
// an interface whose ESI connection came after its target list, and empties
// the wake pipe.
void pkt_sweep_orphans();

// ---- configuration (pkt_config.cpp, pkt_config.h) -------------------------
// The settings live in pkt_conf (esi_interval, esi_timeout_counter,
// scn_port, esi_port, auto_reg_mode); the disabled-interface list is read
// and changed through pkt_get_iface_manual_disable_status,
// pkt_add_iface_manual_disable_list and pkt_del_iface_manual_disable_list.

// ---- discovery (pkt_discovery.cpp) ----------------------------------------

// Empties the server list, the fabric list and the VFID table; called at
// start-up before the first heartbeat.
void pkt_discovery_init();
// Reads one heartbeat datagram from heartbeat_socket and acts on it. 0, or
// -1 when the read failed.
int pkt_handle_KIV_UDP_data();
// Chooses a server heard on the interface's subnet: 0 with the address and
// decimal port text written (46 and 6 bytes), 1 when none is known.
int pkt_discover_kiv_service(const char *ifname, char *server_ip_out, char *server_port_out);
// Chooses a server and starts the connect, without waiting for it: 0, or 1
// when no server of the interface's subnet could be tried. The connect
// ends in the loop (pkt_discovery_poll_handle): the interface is added
// and ORLA_DISCOVERED reported, or the next server of the subnet is tried.
int pkt_discover_iface(const char *ifname, int mode);
// Drops the interface's (or every) discovery still waiting for its connect.
void pkt_discovery_cancel(const char *ifname);
void pkt_discovery_cancel_all();
// The loop polls the waiting connects beside its table: their entries
// (POLLOUT), at most `room`; the time until the nearest one gives up, or
// `timeout_ms` when that is sooner (-1: none); and what the poll found.
size_t pkt_discovery_poll_fill(pollfd *out, size_t room);
int pkt_discovery_wait_ms(int timeout_ms);
void pkt_discovery_poll_handle(const pollfd *polled, size_t n);
// A heartbeat dispatched to registered interface idx (failover logic);
// `len` is the datagram's size.
void pkt_handle_heartbeat(const uint8_t *dgram, size_t len, int idx);
// Sends one failover registration on the interface's connection.
void pkt_handle_failover(int idx);
