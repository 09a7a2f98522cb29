// Common unit shared by kivd and kivadm: the one diagnostic call, the
// process-wide log settings, the version triple, trim() for configuration
// readers and the per-port host NQN rule.
//
// Return convention: set_/get_ functions return nothing or the value asked
// for; trim() returns a pointer into the caller's buffer (null for null).
#pragma once

#include <cstddef>
#include <cstdint>

// Syslog priority numbers used by the system. Level 6 exists for the filter
// and the foreground prefix only; no message is issued at it.
constexpr int KIV_LOG_ERR = 3;
constexpr int KIV_LOG_WARN = 4;
constexpr int KIV_LOG_INFO = 6;
constexpr int KIV_LOG_DEBUG = 7;

constexpr int KIV_VERSION_MAJOR = 0;
constexpr int KIV_VERSION_MINOR = 0;
constexpr int KIV_VERSION_PATCH = 1;

// Vendor prefix of every per-port host NQN; the port's MAC follows it.
constexpr const char HOST_NQN_PREFIX[] = "nqn.2019-04.com.ovix:nvme:host:";
// Room for the prefix, 17 characters of MAC and the terminator.
constexpr size_t KIV_PORT_NQN_LEN = sizeof(HOST_NQN_PREFIX) + 17;

extern int log_level;     // highest priority number still written (3)
extern int daemon_state;  // 1: system log, 0: standard error (1)
extern int ipv6_mode;     // 0: IPv4 everywhere (0)

// Every message's format starts with "%s:%d\t" followed by the unit's source
// file name and the line; use KIV_LOG so nobody has to spell that out.
void kiv_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define KIV_LOG(level, fmt, ...) \
    kiv_log((level), "%s:%d\t" fmt, kiv_unit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

void set_log_level(int debug_level);
void set_daemon_mode(int mode);
void set_ipv6_mode(unsigned mode);
int is_ipv6_mode();
int get_family();
const char *get_family_str(int family);
void get_sw_version(int *major, int *minor, int *patch);
char *trim(char *s);

// Writes HOST_NQN_PREFIX and the six MAC bytes as "xx:xx:xx:xx:xx:xx" into
// out (at most len bytes, always terminated). Returns the number of
// characters the full NQN has, as snprintf does.
int kiv_port_nqn(char *out, size_t len, const uint8_t mac[6]);

// Text length of a host ID: a UUID in lower-case hexadecimal, terminated.
constexpr size_t KIV_HOST_ID_LEN = 37;
// The host ID a port uses with its host NQN: a name-based (SHA-1) UUID of
// the NQN. The kernel keeps one host ID per host NQN and one host NQN per
// host ID, so each port needs an ID of its own, and the same one after a
// restart; the NQN is stable and unique per port, so its UUID is too.
// Writes the UUID text into out (at least KIV_HOST_ID_LEN bytes).
void kiv_port_hostid(char *out, size_t len, const char *port_nqn);
