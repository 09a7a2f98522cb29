#include "core/orla_admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/orla_io.h"
#include "core/orla_paths.h"

int orla_count_daemons(const char *ps_cmd)
{
    FILE *ps = popen(ps_cmd, "re");
    if (!ps)
        return -1;
    // By program name only: a log viewer or an editor whose command line
    // mentions the daemon is not a daemon. A zombie is a process that has
    // already ended.
    int count = 0;
    char line[1024];
    while (fgets(line, sizeof(line), ps)) {
        std::string_view rest(line);
        while (!rest.empty() && isspace(static_cast<unsigned char>(rest.front())))
            rest.remove_prefix(1);
        size_t stat_end = rest.find_first_of(" \t");
        if (rest.empty() || stat_end == std::string_view::npos)
            continue;
        char state = rest.front();
        rest.remove_prefix(stat_end);
        while (!rest.empty() && isspace(static_cast<unsigned char>(rest.front())))
            rest.remove_prefix(1);
        while (!rest.empty() && isspace(static_cast<unsigned char>(rest.back())))
            rest.remove_suffix(1);
        if (state != 'Z' && state != 'X' && rest == ORLA_DAEMON_COMM)
            ++count;
    }
    pclose(ps);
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
        int v = 0;
        if (fscanf(f, "%d", &v) == 1 && v >= 0)
            start = v;
        fclose(f);
    }
    return start;
}

bool orla_admin_sender_allowed(const sockaddr_in *from, const char *port_start_path,
                               const char *udp_table_path)
{
    const unsigned port = ntohs(from->sin_port);
    if (from->sin_family != AF_INET || port > ORLA_ADMIN_PRIVILEGED_PORT_MAX)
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
    while (fgets(line, sizeof(line), f)) {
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
