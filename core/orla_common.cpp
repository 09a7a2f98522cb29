/*
 * Holds the process-wide log settings and the small helpers both programs use. kiv_log filters by
 * log_level. It then writes to the system log when daemon_state is set, or otherwise to standard
 * error behind a time-stamped level prefix. The set_ functions change these globals, and the NQN
 * and host ID helpers build a port's identity from its MAC.
 */
#include "core/orla_common.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <uuid/uuid.h>

int log_level = KIV_LOG_ERR;
int daemon_state = 1;
int ipv6_mode = 0;

void kiv_log(int level, const char *fmt, ...)
{
    // Higher numbers are less urgent: with log_level at KIV_LOG_WARN (4), INFO (6) and DEBUG (7)
    // messages return here.
    if (level > log_level)
        return;
    va_list args;
    va_start(args, fmt);
    if (daemon_state) {
        // A daemon never writes debug output, whatever the level says.
        if (level != KIV_LOG_DEBUG)
            vsyslog(level, fmt, args);
        va_end(args);
        return;
    }
    const char *prefix = nullptr;
    switch (level) {
    case KIV_LOG_ERR: prefix = "ERROR: %s: "; break;
    case KIV_LOG_WARN: prefix = "WARNING: %s: "; break;
    case KIV_LOG_INFO: prefix = "Info: %s: "; break;
    case KIV_LOG_DEBUG: prefix = "Debug: %s: "; break;
    default: break;
    }
    // A level outside the four named ones gets no prefix, only the message itself.
    if (prefix) {
        char stamp[255] = {};
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The prefix's single %s takes the local time stamp built above.
        fprintf(stderr, prefix, stamp);
#pragma GCC diagnostic pop
    }
    vfprintf(stderr, fmt, args);
    va_end(args);
}

void set_log_level(int debug_level)
{
    // Debug level 2 admits warnings, 3 info and 4 debug; 0, 1 and any other value leave errors
    // only.
    switch (debug_level) {
    case 2: log_level = KIV_LOG_WARN; break;
    case 3: log_level = KIV_LOG_INFO; break;
    case 4: log_level = KIV_LOG_DEBUG; break;
    default: log_level = KIV_LOG_ERR; break;
    }
}

void set_daemon_mode(int mode) { daemon_state = mode; }
void set_ipv6_mode(unsigned mode) { ipv6_mode = mode != 0; }
int is_ipv6_mode() { return ipv6_mode; }
int get_family() { return ipv6_mode ? AF_INET6 : AF_INET; }
const char *get_family_str(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

void get_sw_version(int *major, int *minor, int *patch)
{
    if (major)
        *major = KIV_VERSION_MAJOR;
    if (minor)
        *minor = KIV_VERSION_MINOR;
    if (patch)
        *patch = KIV_VERSION_PATCH;
}

char *trim(char *s)
{
    if (!s)
        return nullptr;
    // Cuts at the first carriage return and then at the first line feed, so anything after either
    // is dropped. Only blanks, not tabs, are stripped afterwards.
    s[strcspn(s, "\r")] = '\0';
    s[strcspn(s, "\n")] = '\0';
    char *start = s;
    while (*start == ' ')
        ++start;
    size_t len = strlen(start);
    while (len > 0 && start[len - 1] == ' ')
        start[--len] = '\0';
    return start;
}

void kiv_port_hostid(char *out, size_t len, const char *port_nqn)
{
    // The namespace of this agent's host IDs: fixed for all time, or every
    // port would present a new identity to its arrays after an upgrade.
    static const uuid_t ns = {0x5d, 0x3c, 0x8e, 0x41, 0x27, 0x9a, 0x4f, 0x0b,
                              0x9e, 0x61, 0x0c, 0x42, 0xa1, 0x7f, 0x30, 0xd5};
    uuid_t id;
    // At most 224 bytes of the NQN are hashed, so two NQNs that agree in their first 224 bytes get
    // the same ID.
    uuid_generate_sha1(id, ns, port_nqn, strnlen(port_nqn, 224));
    char text[KIV_HOST_ID_LEN];
    uuid_unparse_lower(id, text);
    // snprintf cuts the 36-character text to fit len and always terminates it.
    snprintf(out, len, "%s", text);
}

int kiv_port_nqn(char *out, size_t len, const uint8_t mac[6])
{
    // With a large enough buffer the result is the prefix followed by 17 characters of MAC, which
    // is what KIV_PORT_NQN_LEN leaves room for.
    return snprintf(out, len, "%s%02x:%02x:%02x:%02x:%02x:%02x", HOST_NQN_PREFIX, mac[0], mac[1],
                    mac[2], mac[3], mac[4], mac[5]);
}
