// The daemon's entry unit: start-up, the supervisor loop and their globals.
//
// The globals are set before the forks and inherited by all three
// processes; after the forks the processes share nothing and talk only
// through the message queue and the pipes.
#pragma once

#include <mqueue.h>

#include <cstdint>

#include "core/orla_q.h"

constexpr size_t ORLA_NODE_NAME_LEN = 255;
// Used when the host NQN file can neither be read nor created.
constexpr const char ORLA_DEFAULT_NODE_NAME[] = "zcg_xtm.vn-lpvj.wdjf";
constexpr const char ORLA_SUPPORT_ADDRESS[] = "storage-support@ovix.example";
// From the start of a shutdown until the supervisor ends what is left of
// its children: room for the state process to disconnect every NVMe
// controller, short enough for a service manager's restart.
constexpr int ORLA_SHUTDOWN_DEADLINE_S = 60;

extern char nodeName[ORLA_NODE_NAME_LEN];
extern int state_pipe[2];
extern int packet_pipe[2];
extern int main_pipe[2];
extern pid_t state_pid;
extern pid_t packet_pid;
extern volatile uint8_t running;
extern orla_q orla_ipc_cmds;
// The administration socket, bound before the forks (-1 until then).
extern int orla_admin_fd;

// Runs the whole start-up and, in the supervisor, the loop; returns the
// process's exit status.
int orlad_run(int argc, char **argv);

void print_usage();

// Applies -f and -d; returns 1 when the usage text was asked for (exactly
// one argument, -h or -H), else 0.
int orlad_parse_args(int argc, char **argv);

// Takes the instance lock at `path`. Returns the held descriptor, -1 when
// another daemon holds it, -2 when the file cannot be opened (start-up
// goes on without it).
int orlad_take_instance_lock(const char *path);

// Reads the host NQN from `file` in `dir` into nodeName, creating the
// directory (0700) and the file when needed. Returns 0 or -1.
int read_node_name_at(const char *dir, const char *file);
int read_node_name();
// Writes a new UUID-form host NQN ("nqn.2014-08.org.nvmexpress:uuid:" and a
// lower-case version 4 UUID) into buf, which holds at least 255 bytes.
void write_node_name(char *buf);

// Creates the daemon's queue `name` afresh (a queue left by anyone else is
// removed first) with `maxmsg` records of `msgsize` bytes, readable and
// writable by this user only. Returns the descriptor, or -1 with errno set
// after reporting why.
mqd_t orlad_open_queue(const char *name, long maxmsg, long msgsize);

// Creates the administration socket and binds it to 127.0.0.1:8080.
// Returns the descriptor, or -1 after reporting why.
int orla_admin_socket_open();
void signal_handler(int sig);
// The supervisor loop. Returns 0 after an orderly shutdown, 1 when a child
// ended on its own or had to be ended: the daemon then exits with it.
int orla_main(mqd_t queue);
