// Network unit: the address record every network operation takes and
// returns, socket and interface helpers, and the VLAN helpers.
//
// Return conventions: address operations return their `out` argument (the
// all-zero record, family 0, when nothing was found or parsed); socket
// operations return 0 or -1; predicates return 1 or 0. Ports cross these
// interfaces in host byte order. All operations are reentrant.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct net_addr {
    int32_t family;     // AF_INET, AF_INET6, or 0 for no address
    uint8_t addr[16];   // IPv4 in bytes 0-3 (network order), IPv6 all 16
};
static_assert(sizeof(net_addr) == 20);
static_assert(offsetof(net_addr, family) == 0);
static_assert(offsetof(net_addr, addr) == 4);

constexpr size_t NET_IPV4_STR_LEN = 16;
constexpr size_t NET_IPV6_STR_LEN = 46;
// Interface names, with their terminator, are bounded to this everywhere
// (the kernel's IFNAMSIZ). Helpers refuse longer names rather than cut them:
// a cut name may well be another interface's.
constexpr size_t NET_IFNAME_LEN = 16;

// Text that does not parse gives the zero record, so family 0 always
// means "no address".
net_addr *net_get_ip_from_str(net_addr *out, const char *text);
// buf must hold NET_IPV4_STR_LEN bytes for IPv4, NET_IPV6_STR_LEN for IPv6;
// a record of any other family leaves buf untouched.
char *net_get_str_from_ip(const net_addr *a, char *buf);
// The same for a buffer of len bytes: text that does not fit is logged and
// buf becomes the empty string instead of a cut address.
char *net_get_str_from_ip_n(const net_addr *a, char *buf, size_t len);
net_addr *net_convert_sockaddr2ip(net_addr *out, const struct sockaddr *sa);
int net_sns_ip_to_ip(const uint8_t ip16[16], net_addr *out);
net_addr *net_get_ip_by_ifname(net_addr *out, const char *ifname, int family);
net_addr *net_get_mask_by_ifname(net_addr *out, const char *ifname, int family);
net_addr *net_apply_mask(net_addr *out, const net_addr *a, const net_addr *mask);
int net_is_same_addr(const net_addr *a, const net_addr *b);
int net_is_same_network(const net_addr *a, const net_addr *b, const net_addr *mask);
int net_is_same_network1(const net_addr *net, const net_addr *b, const net_addr *mask);
int net_is_ipv6_ipstr(const char *text);
int net_is_ipv6_link_local(const net_addr *a);
int net_socket_bind(int sock, int family, const net_addr *a, uint16_t port, const char *ifname);
int net_socket_recvfrom(int sock, int family, net_addr *from, uint16_t *port, void *buf, int size);
int net_socket_getsockname(int sock, int family, net_addr *out, uint16_t *port);
uint16_t net_get_local_port(int sock, int family);
unsigned net_get_if_index(const char *ifname);
int net_get_iface_mac(const char *ifname, uint8_t mac[6], int sock);
// Waits at most `seconds` for the connection; the socket is blocking
// again after a success.
int net_connect_with_timeout(int sock, const struct addrinfo *ai, int seconds);
int net_close_socket(int sock);
int net_join_mcast(int sock, const char *ifname, const char *group);

// VLAN helpers.
//
// vlanInterfaceGetName writes "<parent>.<vid>" (auto_vlan non-zero and vid
// not 0) or the parent's name into `out`, which must hold NET_IFNAME_LEN
// bytes. A name that would not fit is logged and `out` becomes the empty
// string: a shortened name could name a different interface.
void vlanInterfaceGetName(const char *parent, uint16_t vid, int auto_vlan, char *out);
// The same into `len` bytes; 0 when the whole name was written, -1 when it
// did not fit or an argument is null (then `out` is empty when it can be).
int vlanInterfaceGetNameN(const char *parent, uint16_t vid, int auto_vlan, char *out, size_t len);
// The number after the first '.', truncated to 16 bits; 0 without a dot.
uint16_t vlanInterfaceGetVidByIfname(const char *ifname);
// 0 on success or when vid is 0, -1 on failure; messages go to standard
// error.
int vlanInterfaceRemove(const char *ifname, uint16_t vid);
