// sandbox-run: runs one command inside a fresh sandbox (private mounts,
// network, IPC and PIDs) with the built programs on PATH, and tears it
// all down when the command ends. Used by scripts/demo and by hand:
//   sudo build/bin/sandbox-run bash
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/sandbox.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: sandbox-run COMMAND [ARG...]\n");
        return 2;
    }
    if (!sandbox::enter(argc, argv)) {
        fprintf(stderr, "sandbox-run needs root (namespaces and mounts).\n");
        return 2;
    }
    std::string path = sandbox::bin_dir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    // As PID 1 this process also reaps every orphan; it returns when the
    // command itself ends, and the namespace dies with it.
    for (;;) {
        pid_t p = wait(&status);
        if (p == child || p < 0)
            break;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
