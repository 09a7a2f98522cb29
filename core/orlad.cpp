// Start-up of kivd: options, the single-instance check, the host NQN, the
// channels and the two forks. The supervisor loop is in orlad_loop.cpp.
#include "core/orlad.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/orla_admin.h"
#include "core/orla_common.h"
#include "core/orla_paths.h"
#include "packet/orla_packet.h"
#include "state/orla_state.h"

namespace {
constexpr char kiv_unit[] = "orlad";
constexpr int EXIT_STARTUP_FAILED = -5;
}  // namespace

void print_usage()
{
    fprintf(stderr,
            "Usage : \n"
            "kivd [options] \n"
            " Options:\n"
            "  [-d debug level] \n"
            "       1 - error messages only. \n"
            "       2 - error and warning messages. \n"
            "       3 - errors, warning and informational messages. \n"
            "       4 - all messages including debug messages. \n"
            "  [ -f] foreground mode - no daemon. \n"
            "Example:\n"
            "#kivd -d 4 -f & \n"
            "#kivd -f & \n"
            "#kivd & \n"
            "#kivd \n"
            "1.In case of Issues - Get Logs with Debug on \n"
            "Start KIVD with following option & Contact Support with Log File.\n"
            "Note - Continuous Debug Logging Impacts Performance, Use only for issue reproduction\n"
            "#kivd -d 4 -f &> velmont.log \n"
            "2. Additionally capture Wireshark traces (tcpdump) on associated Interfaces.\n"
            "3. Make sure you are using Compatible KIV version. \n"
            "4. Check Release Notes or drop a note to %s for support. \n",
            ORLA_SUPPORT_ADDRESS);
}

int orlad_parse_args(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "-H") == 0))
        return 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-f") == 0) {
            set_daemon_mode(0);
        } else if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
            const char *value = argv[++i];
            int level = atoi(value);
            if (level >= 1 && level <= 4)
                set_log_level(level);
            else
                KIV_LOG(KIV_LOG_DEBUG, "Invalid debug level: %s. Start with default log level.\n\n",
                        value);
        }
    }
    return 0;
}

int orlad_take_instance_lock(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -2;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void write_node_name(char *buf)
{
    uuid_t uuid;
    char text[37];
    uuid_generate_random(uuid);
    uuid_unparse_lower(uuid, text);
    snprintf(buf, ORLA_NODE_NAME_LEN, "nqn.2014-08.org.nvmexpress:uuid:%s", text);
}

int read_node_name_at(const char *dir, const char *file)
{
    struct stat st {};
    if (stat(dir, &st) != 0)
        mkdir(dir, 0700);

    FILE *fp = fopen(file, "r+e");
    if (fp) {
        char buf[ORLA_NODE_NAME_LEN] = {};
        memset(nodeName, 0, sizeof(nodeName));
        // Empty lines are passed over: a name generated for a file whose
        // first line is empty is written behind that line, and must be
        // found there at the next start instead of being replaced by a new
        // one (the host's identity towards the servers would change with
        // every start).
        while (fgets(buf, static_cast<int>(sizeof(buf)), fp)) {
            char *lf = strrchr(buf, '\n');
            if (lf)
                *lf = '\0';
            if (buf[0] != '\0')
                break;
        }
        if (buf[0] == '\0') {
            write_node_name(buf);
            // Appended at the current position, which is the end of what
            // was read: an empty file, or one of empty lines only.
            fseek(fp, 0, SEEK_CUR);
            if (fputs(buf, fp) >= 0 && fflush(fp) == 0)
                KIV_LOG(KIV_LOG_DEBUG, "contents to file written successfully !\n");
            else
                KIV_LOG(KIV_LOG_DEBUG, "error writing file !\n");
        }
        memcpy(nodeName, buf, sizeof(nodeName));
        KIV_LOG(KIV_LOG_DEBUG, "NQN of the system :%s \n", nodeName);
        fclose(fp);
        return 0;
    }

    fp = fopen(file, "we");
    if (fp) {
        char buf[ORLA_NODE_NAME_LEN] = {};
        write_node_name(buf);
        if (fputs(buf, fp) >= 0 && fflush(fp) == 0)
            KIV_LOG(KIV_LOG_DEBUG, "contents to file written successfully !\n\n");
        else
            KIV_LOG(KIV_LOG_DEBUG, "error writing file !\n\n");
        memcpy(nodeName, buf, sizeof(nodeName));
        KIV_LOG(KIV_LOG_DEBUG, "Entity name  :%s \n", nodeName);
        fclose(fp);
        return 0;
    }
    KIV_LOG(KIV_LOG_DEBUG, "Entity name  :%s \n", nodeName);
    return -1;
}

mqd_t orlad_open_queue(const char *name, long maxmsg, long msgsize)
{
    mq_attr attr {};
    attr.mq_maxmsg = maxmsg;
    attr.mq_msgsize = msgsize;
    // Whoever holds a queue of this name (a daemon that died, or any local
    // user who created it first to read or forge administration commands)
    // keeps only a queue nobody uses any more: ours is always a new one.
    // The instance lock is held, so no live daemon owns the old one.
    if (mq_unlink(name) == 0)
        KIV_LOG(KIV_LOG_WARN, "An existing message queue %s was removed\n", name);
    // Owner read and write only: the queue carries administration commands.
    mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        int err = errno;
        perror("Opening message queue failed");
        if (err == EEXIST)
            fprintf(stderr, "Another process created %s again while the daemon started; "
                            "not starting.\n", name);
        errno = err;
        return q;
    }
    // What was opened must be what was asked for: the check costs nothing
    // and catches a queue file system that does not honour O_EXCL.
    struct stat st {};
    mq_attr got {};
    if (fstat(q, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        mq_getattr(q, &got) != 0 || got.mq_maxmsg != maxmsg || got.mq_msgsize != msgsize) {
        fprintf(stderr, "Message queue %s is not the daemon's own (owner, mode or size); "
                        "not starting.\n", name);
        mq_close(q);
        errno = EPERM;
        return static_cast<mqd_t>(-1);
    }
    return q;
}

int read_node_name() { return read_node_name_at(orla_paths::NVME_DIR, orla_paths::HOSTNQN_FILE); }

namespace {

mqd_t open_queue()
{
    mqd_t q = orlad_open_queue(orla_paths::MQ_NAME, ORLA_MQ_MAXMSG, ORLA_MQ_MSGSIZE);
    if (q == static_cast<mqd_t>(-1) && errno == EINVAL)
        fprintf(stderr,
                "The queue needs %ld messages of %ld bytes: raise %s (sysctl "
                "fs.mqueue.msg_max=%ld) and start again.\n",
                ORLA_MQ_MAXMSG, ORLA_MQ_MSGSIZE, orla_paths::MQUEUE_MSG_MAX, ORLA_MQ_MAXMSG);
    return q;
}

// The supervisor's end of state_pipe is closed once it has died (its
// parent id may not have changed yet).
bool supervisor_gone()
{
    pollfd p {state_pipe[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

void warn_already_running()
{
    printf("\nWarning: kivd process is already running.... \n");
    printf("Please restart the daemon if needed.\n");
}

}  // namespace

int orlad_run(int argc, char **argv)
{
    set_daemon_mode(1);
    if (orlad_parse_args(argc, argv)) {
        print_usage();
        return 0;
    }

    int running_daemons = orla_count_daemons();
    if (running_daemons < 0) {
        printf("Can't open pipe");
        return -1;
    }
    // A running daemon is three processes, and this one counts itself.
    if (running_daemons >= ORLA_DAEMON_PROCS) {
        warn_already_running();
        return 0;
    }
    // The lock also catches a daemon that /proc does not show by name (a renamed
    // binary, another mount namespace sharing /run).
    int lock_fd = orlad_take_instance_lock(orla_paths::INSTANCE_LOCK);
    if (lock_fd == -1) {
        warn_already_running();
        return 0;
    }
    if (lock_fd == -2)
        KIV_LOG(KIV_LOG_WARN, "Can't open the instance lock %s: %s\n", orla_paths::INSTANCE_LOCK,
                strerror(errno));

    printf("KIVp NVME RDMA Client Version: %d.%d.%d\n", KIV_VERSION_MAJOR, KIV_VERSION_MINOR,
           KIV_VERSION_PATCH);

    FILE *conf = fopen(orla_paths::CONFIG_FILE, "re");
    if (!conf)
        KIV_LOG(KIV_LOG_ERR, "Can't open config file %s, continuing with default values\n",
                orla_paths::CONFIG_FILE);
    else
        fclose(conf);

    if (read_node_name() != 0) {
        printf("ERROR: Can't get node name from the file,used default");
        snprintf(nodeName, sizeof(nodeName), "%s", ORLA_DEFAULT_NODE_NAME);
        printf(" Nodename :%s \n", nodeName);
    } else {
        KIV_LOG(KIV_LOG_DEBUG, "Entity name :%s \n", nodeName);
    }

    FILE *dev = fopen(orla_paths::NVME_FABRICS_DEV, "re");
    if (!dev)
        KIV_LOG(KIV_LOG_ERR, "Can't open NVME device  %s, NVMe IO not possible \n",
                orla_paths::NVME_FABRICS_DEV);
    else
        fclose(dev);
    FILE *tool = fopen(orla_paths::NVME_TOOL, "re");
    if (!tool)
        KIV_LOG(KIV_LOG_ERR, "Can't open %s,NVMe connect/disconnect not possible\n",
                orla_paths::NVME_TOOL);
    else
        fclose(tool);

    pkt_set_node_name(nodeName);
    orla_q_init(&orla_ipc_cmds);

    // Bound before the queue exists and before any fork, so that a daemon
    // that cannot hear kivadm never starts.
    orla_admin_fd = orla_admin_socket_open();
    if (orla_admin_fd < 0)
        return 1;

    mqd_t queue = open_queue();
    if (queue == static_cast<mqd_t>(-1))
        return EXIT_STARTUP_FAILED;

    // Close-on-exec: an `nvme` child that held a write end would keep the
    // reader from seeing its writer die for as long as the tool runs.
    if (pipe2(state_pipe, O_CLOEXEC) != 0) {
        perror("Failed to create state machine pipe");
        return EXIT_STARTUP_FAILED;
    }
    if (pipe2(packet_pipe, O_CLOEXEC) != 0) {
        perror("Failed to create socket pipe");
        return EXIT_STARTUP_FAILED;
    }
    if (pipe2(main_pipe, O_CLOEXEC) != 0) {
        perror("Failed to create main pipe");
        return EXIT_STARTUP_FAILED;
    }

    // A peer that went away must not kill a process through SIGPIPE; the
    // failed write is reported where it happens.
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM wait until each process has its own handler: a
    // child must not die of one that arrives before it is ready, and the
    // supervisor acts on one it gets during start-up once its loop runs.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    // In a child: ignored (so a pending one is dropped) until the
    // process's own handler replaces that.
    auto ignore_stop_signals = [&stop_signals] {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
    };
    // Buffered output would otherwise be written once by every process.
    fflush(stdout);
    fflush(stderr);

    // Each process keeps only the pipe ends it uses, so that the death of
    // a process shows as end of file (or a broken pipe) to the others:
    // state_pipe is the state process's lifeline to the supervisor (its
    // only writer), packet_pipe the packet process's to the state process,
    // main_pipe the supervisor's to the state process. The instance lock
    // stays with all three: it is free once the last of them has ended.
    state_pid = fork();
    if (state_pid < 0) {
        perror("fork() to create state process");
        return EXIT_STARTUP_FAILED;
    }
    if (state_pid == 0) {
        close(state_pipe[1]);
        close(packet_pipe[0]);
        close(main_pipe[0]);
        close(orla_admin_fd);
        ignore_stop_signals();
        // The process ends with what the state process returned: a start
        // that failed must not read as an orderly end to the supervisor
        // (and, through it, to a service manager).
        int rc = orla_state(queue);
        // A supervisor that died can no longer remove the queue; the state
        // process still holds the instance lock, so no new daemon uses it.
        if (supervisor_gone())
            mq_unlink(orla_paths::MQ_NAME);
        exit(rc);
    }

    close(state_pipe[0]);
    packet_pid = fork();
    if (packet_pid < 0) {
        perror("fork() to create socket process");
        // The state process ignores SIGTERM by design (only the supervisor
        // acts on it), so it has to be killed outright here.
        kill(state_pid, SIGKILL);
        mq_unlink(orla_paths::MQ_NAME);
        return EXIT_STARTUP_FAILED;
    }
    if (packet_pid == 0) {
        close(state_pipe[1]);
        close(packet_pipe[1]);
        close(main_pipe[0]);
        close(main_pipe[1]);
        close(orla_admin_fd);
        ignore_stop_signals();
        exit(orla_packet(queue));
    }

    close(packet_pipe[0]);
    close(packet_pipe[1]);
    // The supervisor's own shutdown takes its signal pipe, not main_pipe.
    close(main_pipe[1]);
    int status = orla_main(queue);
    mq_unlink(orla_paths::MQ_NAME);
    if (lock_fd >= 0)
        close(lock_fd);
    return status;
}
