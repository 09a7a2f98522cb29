// The interface and poll tables: slot choice, finders, destroy and
// release, the listener-mode poll slots.
#include "tests/packet/pkt_core_fixture.h"

namespace pkttest {
namespace {

using T = std::vector<uint32_t>;

// On an empty table the first activation through the fixture's connect_iface takes slot
// PKT_FIRST_IFACE, and every field checked below was filled by that one call.
TEST_F(PktCore, AnEntryIsFilledFromTheInterfaceAndFoundByAnyOfItsSockets)
{
    peer p = connect_iface("pk0");
    const pkt_iface &e = pkt_ifs[p.slot];
    EXPECT_EQ(p.slot, PKT_FIRST_IFACE);
    // The MAC 02:00:00:5E:10:01 in lower case right behind the prefix.
    EXPECT_STREQ(e.port_nqn, "nqn.2019-04.com.ovix:nvme:host:02:00:00:5e:10:01");
    EXPECT_STREQ(e.server_ip, "127.0.0.1");
    EXPECT_STREQ(e.server_port, server_port.c_str());
    EXPECT_EQ(e.vid, 0);  // no VLAN in the name
    // A fresh entry starts with a query pending and fabric_id -1; the reuse test below expects
    // that -1 again after a takeover.
    EXPECT_EQ(e.query_pending, 1);
    EXPECT_EQ(e.fabric_id, -1);
    net_addr own{};
    net_get_ip_from_str(&own, "192.0.2.10");
    EXPECT_EQ(net_is_same_addr(&e.iface_ip, &own), 1);
    EXPECT_EQ(pkt_find_iface_by_iface_ip(&own), p.slot);
    net_addr network{};
    net_get_ip_from_str(&network, "192.0.2.0");
    EXPECT_EQ(net_is_same_addr(&e.iface_network, &network), 1);

    // A socket lookup matches any of the entry's three descriptors: if_fd, scn_fd and esi_fd.
    EXPECT_EQ(pkt_find_iface_by_socket(e.if_fd), p.slot);
    // These are plain numbers written into the entry; no socket is opened for them.
    pkt_ifs[p.slot].scn_fd = 900;
    pkt_ifs[p.slot].esi_fd = 901;
    EXPECT_EQ(pkt_find_iface_by_socket(900), p.slot);
    EXPECT_EQ(pkt_find_iface_by_socket(901), p.slot);
    EXPECT_EQ(pkt_find_iface_by_socket(902), -1);
    // Looking up -1 returns -1 rather than some entry whose descriptor is unset.
    EXPECT_EQ(pkt_find_iface_by_socket(-1), -1);
    // Names must match exactly, so neither the prefix "pk" of "pk0" nor the empty name finds an
    // entry.
    EXPECT_EQ(pkt_find_iface("pk"), -1);
    EXPECT_EQ(pkt_find_iface(""), -1);
}

TEST_F(PktCore, ANinthInterfaceFindsNoSlot)
{
    // Each pass activates "lo" into the next slot from PKT_FIRST_IFACE on, until PKT_MAX_IFACES
    // entries are taken.
    for (int i = 0; i < PKT_MAX_IFACES; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(pkt_add_iface(fd, "lo", "127.0.0.1", "3205", -1, -1, 0), 0);
        // Renamed, so the next activation is another interface's.
        snprintf(pkt_ifs[PKT_FIRST_IFACE + i].ifname, ORLA_IFNAME_LEN, "if%d", i);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // With no slot left, the call returns 1 and the test closes the refused socket itself.
    EXPECT_EQ(pkt_add_iface(fd, "lo", "127.0.0.1", "3205", -1, -1, 0), 1);
    close(fd);
    // Each accepted activation started one ESI waiter and produced one report; the refused one
    // added neither.
    EXPECT_EQ(pkt_esi_waiters.load(), PKT_MAX_IFACES);
    EXPECT_EQ(reports().size(), static_cast<size_t>(PKT_MAX_IFACES));
    // Refused outright: no such interface, a name too long for the kernel.
    EXPECT_EQ(pkt_add_iface(-1, "nosuch0", "127.0.0.1", "3205", -1, -1, 0), 1);
    // This name is 16 characters, which is one more than the kernel's 16-byte interface name can
    // hold with its terminating NUL.
    EXPECT_EQ(pkt_add_iface(-1, "0123456789abcdef", "127.0.0.1", "3205", -1, -1, 0), 1);
}

TEST_F(PktCore, AnotherInterfaceTakingADisconnectedEntryStartsClean)
{
    peer a = connect_iface("lo");
    // The registration answer with status 0 makes the entry registered, and reports() drains what
    // that produced.
    deliver(a, status_rsp(0x8001, 0, 0x0100));
    reports();
    // Leftover per-server state is set by hand so the takeover below can show it is cleared.
    pkt_ifs[a.slot].reg_sent = 1;
    pkt_ifs[a.slot].dereg_outstanding = 1;
    pkt_ifs[a.slot].fabric_id = 5;
    // This drops the connection but leaves the entry in the table, disconnected.
    pkt_delete_fd(a.slot, a.slot, 0);
    // Every other slot is taken, so the disconnected entry is the one left.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    // Each other slot gets a name and a shared open descriptor, so it counts as taken.
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
        if (i != a.slot) {
            snprintf(pkt_ifs[i].ifname, ORLA_IFNAME_LEN, "busy%d", i);
            pkt_fds[i].fd = busy;
        }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Because "pk0" differs from "lo", no entry matches by name, and the disconnected one is the
    // only free entry.
    ASSERT_EQ(pkt_add_iface(fd, "pk0", "127.0.0.1", "3205", -1, -1, 0), 0);
    const pkt_iface &e = pkt_ifs[a.slot];
    EXPECT_STREQ(e.ifname, "pk0");
    // Every flag, the fabric id and the global registered count are back to their start values,
    // and one waiter runs again.
    EXPECT_EQ(e.reg_sent, 0);
    EXPECT_EQ(e.dereg_outstanding, 0);
    EXPECT_EQ(e.registered, 0);
    EXPECT_EQ(e.fabric_id, -1);
    EXPECT_EQ(registred_iface_count, 0);
    EXPECT_EQ(pkt_esi_waiters.load(), 1);
    // The borrowed descriptors are reset before busy is closed, so no slot is left pointing at a
    // closed socket.
    for (int i = PKT_FIRST_IFACE; i < PKT_SLOTS; ++i)
        if (i != a.slot)
            pkt_fds[i].fd = -1;
    close(busy);
}

TEST_F(PktCore, AutomaticModeKeepsTheInterfaceKnownAfterDestroy)
{
    // In automatic mode only slots named at start-up can be activated; an unnamed port is refused.
    pkt_conf.auto_reg_mode = 1;
    // Start-up placed the RDMA port in slot 3; the activation takes it.
    orla_set_ifname(pkt_ifs[3].ifname, "pk0");
    peer p = connect_iface("pk0");
    EXPECT_EQ(p.slot, 3);
    // A port that was not there at start-up has no slot.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // "lo" has no slot prepared for it, so the call returns 1.
    EXPECT_EQ(pkt_add_iface(fd, "lo", "127.0.0.1", "3205", -1, -1, 0), 1);
    close(fd);

    // Releasing in automatic mode reports SERVER_LOST and closes if_fd to -1. It keeps the name,
    // so the slot stays reserved for "pk0", and it sets manually_disabled and ends the waiter.
    EXPECT_EQ(pkt_release_iface("pk0"), 0);
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST}));
    EXPECT_STREQ(pkt_ifs[3].ifname, "pk0");
    EXPECT_EQ(pkt_ifs[3].if_fd, -1);
    EXPECT_EQ(pkt_ifs[3].manually_disabled, 1);
    EXPECT_EQ(pkt_esi_waiters.load(), 0);
    // An unknown name returns 1, and so does destroying slot 10.
    EXPECT_EQ(pkt_release_iface("nosuch0"), 1);
    EXPECT_EQ(pkt_destroy_iface(10), 1);
}

// pkt_add_socket returns the lowest free poll slot from PKT_FIRST_IFACE up, or -1 when none is
// free. pkt_delete_socket frees a slot by setting its fd to -1.
TEST_F(PktCore, ListenerModePollSlotsAreHandedOutInOrder)
{
    int a = socket(AF_INET, SOCK_STREAM, 0);
    int b = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(pkt_add_socket(a), PKT_FIRST_IFACE);
    EXPECT_EQ(pkt_add_socket(b), PKT_FIRST_IFACE + 1);
    pkt_delete_socket(PKT_FIRST_IFACE);
    EXPECT_EQ(pkt_fds[PKT_FIRST_IFACE].fd, -1);
    // The freed lowest slot is handed out again before any higher one.
    EXPECT_EQ(pkt_add_socket(a), PKT_FIRST_IFACE);
    // The same descriptor may occupy several slots, which lets one socket fill the rest of the
    // table up to PKT_POLL_SLOTS.
    for (int i = PKT_FIRST_IFACE + 2; i < PKT_POLL_SLOTS; ++i)
        EXPECT_EQ(pkt_add_socket(a), i);
    EXPECT_EQ(pkt_add_socket(b), -1) << "all taken: not watched";
    // Every slot is freed so the sockets can be closed.
    for (int i = PKT_FIRST_IFACE; i < PKT_POLL_SLOTS; ++i)
        pkt_delete_socket(i);
    close(a);
    close(b);
}

}  // namespace
}  // namespace pkttest
