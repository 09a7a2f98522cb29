// The packet process's globals and tables, with their start values.
#include "core/orla_paths.h"
#include "packet/orla_packet.h"

pkt_iface pkt_ifs[PKT_SLOTS];
pollfd pkt_fds[PKT_SLOTS];

int classic_mode = 1;
std::atomic<int> pkt_run{0};
int heartbeat_socket = -1;
mqd_t pkt_msg_q = static_cast<mqd_t>(-1);
int registred_iface_count = 0;
char entity_name[PKT_ENTITY_NAME_MAX + 1];
pthread_mutex_t state_pipe_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t socket_mutex = PTHREAD_MUTEX_INITIALIZER;

int esi_interval = 15;
int esi_timeout_counter = 2;
int scn_port = 0;
int esi_port = 0;
int auto_reg_mode = 0;
const char *pkt_config_path = orla_paths::CONFIG_FILE;
const char *pkt_config_temp_path = orla_paths::CONFIG_TEMP_FILE;

std::atomic<int> pkt_esi_second_ms{1000};
