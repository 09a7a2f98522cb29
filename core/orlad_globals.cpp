// Process-wide values set before the forks and inherited by all three
// processes. Kept apart from start-up so the state and packet units can be
// linked into tests without the daemon's entry point.
#include "core/orlad.h"

char nodeName[ORLA_NODE_NAME_LEN];
int state_pipe[2] = {-1, -1};
int packet_pipe[2] = {-1, -1};
int main_pipe[2] = {-1, -1};
pid_t state_pid = -1;
pid_t packet_pid = -1;
