/*
 * Passes the program's arguments to orladctl_main and exits with its status.
 */
#include "admin/orladctl.h"

int main(int argc, char **argv) { return orladctl_main(argc, argv); }
