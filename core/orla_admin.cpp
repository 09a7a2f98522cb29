#include "core/orla_admin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/orla_io.h"
#include "core/orla_paths.h"

namespace {

// One process as its stat file shows it.
struct proc_entry {
    long pid = 0;
    long ppid = 0;
    bool daemon = false;  // live and named like the daemon
};

// Reads "PID (COMM) STATE PPID ..." from one process's stat file. The name
// may itself hold blanks and parentheses, so it ends at the last ')'.
// Returns false when the file is gone or not of that form.
bool read_proc(int dir_fd, const char *pid, proc_entry *out)
{
    char path[64];
    snprintf(path, sizeof(path), "%s/stat", pid);
    unique_fd fd(openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;  // ended while we looked
    // The name is at most 15 characters and comes first: the head of the
    // file is enough.
    char buf[128];
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    std::string_view stat(buf, static_cast<size_t>(n));
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 2 >= stat.size())
        return false;
    std::string_view comm = stat.substr(open + 1, close - open - 1);
    // A zombie or a dead process has already ended.
    char state = stat[close + 2];
    out->pid = strtol(pid, nullptr, 10);
    out->ppid = close + 4 < stat.size() ? strtol(buf + close + 4, nullptr, 10) : 0;
    out->daemon = comm == ORLA_DAEMON_COMM && state != 'Z' && state != 'X';
    return true;
}

}  // namespace

int orla_count_daemons(const char *proc_root)
{
    // Read /proc directly: running ps through a shell cost several
    // milliseconds per call, most of kivadm's run time.
    DIR *dir = opendir(proc_root ? proc_root : orla_paths::PROC_DIR);
    if (!dir)
        return -1;
    // By program name only: a log viewer or an editor whose command line
    // mentions the daemon is not a daemon.
    std::unordered_map<long, proc_entry> daemons;
    while (const dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (!*name || strspn(name, "0123456789") != strlen(name))
            continue;
        proc_entry p;
        if (read_proc(dirfd(dir), name, &p) && p.daemon)
            daemons[p.pid] = p;
    }
    closedir(dir);
    // A program the state or packet process starts bears the daemon's name
    // from its spawn until its exec: a daemon-named process whose parent and
    // grandparent are daemon processes is such a child, not a fourth
    // process of the daemon.
    auto is_daemon = [&](long pid) { return daemons.count(pid) != 0; };
    int count = 0;
    for (const auto &[pid, p] : daemons)
        if (!(is_daemon(p.ppid) && is_daemon(daemons.at(p.ppid).ppid)))
            ++count;
    return count;
}

int orla_admin_connect()
{
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Downwards through the range that reserved-port clients use; several
    // kivadm runs at once each take their own port.
    bool bound = false;
    for (unsigned p = ORLA_ADMIN_PRIVILEGED_PORT_MAX; p >= ORLA_ADMIN_CLIENT_PORT_MIN; --p) {
        addr.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            bound = true;
            break;
        }
        if (errno == EPERM)
            errno = EACCES;
        if (errno != EADDRINUSE)
            return -1;
    }
    if (!bound)
        return -1;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(ORLA_ADMIN_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0)
        return -1;
    return fd.release();
}

int orla_admin_send_record(const ctl_msg &msg)
{
    unique_fd fd(orla_admin_connect());
    if (!fd)
        return -1;
    ssize_t n = send(fd.get(), &msg, sizeof(msg), 0);
    if (n != static_cast<ssize_t>(sizeof(msg))) {
        if (n >= 0)
            errno = EMSGSIZE;
        return -1;
    }
    orla_admin_linger();
    return 0;
}

void orla_admin_linger()
{
    // Where privileged ports are not reserved the daemon looks up who owns
    // the sending socket; it must still exist when the daemon looks.
    if (orla_unprivileged_port_start(orla_paths::UNPRIVILEGED_PORT_START) <
        ORLA_ADMIN_PRIVILEGED_PORT_MAX + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(ORLA_ADMIN_LINGER_MS));
}

int orla_unprivileged_port_start(const char *port_start_path)
{
    int start = ORLA_ADMIN_PRIVILEGED_PORT_MAX + 1;
    if (FILE *f = fopen(port_start_path, "re")) {
        // Read as text: scanning a number too large for an int is undefined.
        char text[32] = "";
        if (fgets(text, sizeof(text), f)) {
            errno = 0;
            char *end = nullptr;
            long v = strtol(text, &end, 10);
            if (end != text && errno == 0 && v >= 0 && v <= 65535)
                start = static_cast<int>(v);
        }
        fclose(f);
    }
    return start;
}

namespace {
// One line of `f` into `line`, without its line feed. The kernel's lines
// are far shorter than the buffer: the rest of a longer one is skipped,
// never read as a line of its own (nor is a NUL byte taken for its end).
// False at the end of the file.
template <size_t N> bool read_line(FILE *f, char (&line)[N])
{
    size_t n = 0;
    int c = getc(f);
    if (c == EOF)
        return false;
    for (; c != EOF && c != '\n'; c = getc(f))
        if (n < N - 1)
            line[n++] = static_cast<char>(c);
    line[n] = '\0';
    return true;
}
}  // namespace

bool orla_admin_sender_allowed(const sockaddr_in *from, const char *port_start_path,
                               const char *udp_table_path)
{
    const unsigned port = ntohs(from->sin_port);
    if (from->sin_family != AF_INET || port > ORLA_ADMIN_PRIVILEGED_PORT_MAX)
        return false;
    // kivadm and the packet process send from 127.0.0.1. A privileged port
    // on another host proves nothing about this one, and a neighbour can
    // reach 127.0.0.1 where route_localnet is set.
    if (from->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return false;
    if (static_cast<int>(port) < orla_unprivileged_port_start(port_start_path))
        return true;
    FILE *f = fopen(udp_table_path, "re");
    if (!f)
        return false;
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...",
    // addresses as the hexadecimal 32-bit value and port: the sender's
    // socket is bound to its address (or to any) and the port. Every
    // socket on it must be root's: anyone's would do to send.
    char line[512];
    bool found = false;
    bool all_root = true;
    while (read_line(f, line)) {
        unsigned addr = 0, lport = 0, uid = 0;
        if (sscanf(line, " %*u: %8x:%4x %*x:%*x %*x %*x:%*x %*x:%*x %*x %u", &addr, &lport,
                   &uid) != 3)
            continue;  // the header line
        if (lport != port || (addr != from->sin_addr.s_addr && addr != INADDR_ANY))
            continue;
        found = true;
        all_root = all_root && uid == 0;
    }
    fclose(f);
    return found && all_root;
}
