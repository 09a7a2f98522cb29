// The packet process's settings and the list of interfaces the
// administrator switched off ("disabled_interface=NAME" lines of the
// daemon's configuration file).
//
// Return conventions: the status query returns 1 (listed), 0 (not listed)
// or -1 (file unreadable); the list changes return 0 when the file holds
// the wanted state afterwards (nothing to do included), -1 when it could
// not be brought there, and then the file is exactly as it was.
#pragma once

#include "net/corla_network.h"

// Addresses beyond the servers' own that the SCN and ESI listeners accept
// connections from ("listener_allowed_address" lines).
constexpr int PKT_LISTEN_ALLOWED_MAX = 16;

// Settings, read once at start-up; defaults until then.
struct pkt_settings {
    int esi_interval = 15;        // seconds, 5..60
    int esi_timeout_counter = 2;  // 2..5
    int scn_port = 0;
    int esi_port = 0;
    int auto_reg_mode = 0;   // registration_mode: "auto" 1, "manual" 0
    int auto_vlan_mode = 0;  // read here, used by the state process
    int listen_allowed_count = 0;
    net_addr listen_allowed[PKT_LISTEN_ALLOWED_MAX] = {};
};
extern pkt_settings pkt_conf;

// Reads the settings from the daemon's configuration file (from `path`
// for tests) into pkt_conf. A missing file keeps every default.
void pkt_read_config();
void pkt_read_config_file(const char *path);

int pkt_get_iface_manual_disable_status(const char *ifname);
int pkt_add_iface_manual_disable_list(const char *ifname);
int pkt_del_iface_manual_disable_list(const char *ifname);

// The same on a given file; `temp` is where the new copy is written before
// it replaces `conf` (it must lie in the same file system). A `conf` that
// is a symbolic link stays one: the file it leads to is replaced instead,
// through a copy made beside that file.
int pkt_disable_status_in(const char *conf, const char *ifname);
int pkt_disable_list_add_in(const char *conf, const char *temp, const char *ifname);
int pkt_disable_list_del_in(const char *conf, const char *temp, const char *ifname);
