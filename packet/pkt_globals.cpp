// The packet process's globals and tables, with their start values.
#include "packet/orla_packet.h"

pkt_iface pkt_ifs[PKT_SLOTS];
pollfd pkt_fds[PKT_POLL_SLOTS];

int classic_mode = 1;
std::atomic<int> pkt_run{0};
int heartbeat_socket = -1;
mqd_t pkt_msg_q = static_cast<mqd_t>(-1);
int registred_iface_count = 0;
char entity_name[PKT_ENTITY_NAME_MAX + 1];
// Recursive: table changes that take it call pkt_add_socket, which takes it
// again.
pthread_mutex_t socket_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

std::atomic<int> pkt_esi_second_ms{1000};
