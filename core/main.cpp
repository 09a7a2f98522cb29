/*
 * Process entry point: passes the arguments to orlad_run and returns its status.
 */
#include "core/orlad.h"

int main(int argc, char **argv) { return orlad_run(argc, argv); }
