// The packet process's facts for the operator's views: servers with what
// their last heartbeat said, their fabric, the VFIDs held back, the
// interfaces, the counters, and the record's bound.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"
#include "packet/pkt_stats.h"
#include "packet/pkt_view.h"
#include "tests/packet/packet_test_util.h"

namespace {

using pkttest::heartbeat;
using pkttest::hb_fields;

// Discovery, view and tables are reset on both sides of each test; stats are reset only in SetUp.
class View : public testing::Test {
protected:
    void SetUp() override
    {
        pkt_discovery_init();
        pkt_view_reset();
        pkt_stats_reset();
        pkt_tables_init();
    }
    void TearDown() override
    {
        pkt_discovery_init();
        pkt_view_reset();
        pkt_tables_init();
    }
    // Server `ip`:3205 of `vfid` heard `n` times, naming `backup` (if any)
    // in its backup record.
    static void hear(const char *ip, uint32_t vfid, int n, uint32_t interval = 1000, const char *backup = nullptr)
    {
        hb_fields f;
        f.ip = ip;
        f.vfid = vfid;
        f.interval_ms = interval;
        f.backups = backup ? 1 : 0;
        std::vector<uint8_t> d = heartbeat(f);
        // The backup record starts at offset 44. Bytes 10-11 set to 0xFF followed by the IPv4
        // address at 12 form an IPv4-mapped IPv6 address, and the backup's port goes at 16.
        if (backup) {
            d[44 + 10] = 0xFF;
            d[44 + 11] = 0xFF;
            inet_pton(AF_INET, backup, &d[44 + 12]);
            tooltest::put16(d, 44 + 16, 3206);
        }
        // Every feed must be accepted, and the IP names the failing server.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(pkt_server_add(d.data(), d.size()), 0) << ip;
    }
    // The converter gets a pointer to a copy, not to the const argument.
    static std::string text(const net_addr &a)
    {
        char buf[NET_IPV6_STR_LEN] = "";
        net_addr copy = a;
        net_get_str_from_ip_n(&copy, buf, sizeof(buf));
        return buf;
    }
    // Holds the facts record that each test builds and inspects.
    orla_pkt_facts f {};
};

TEST_F(View, ServersTheirFabricsAndTheVfidsHeldBack)
{
    // The three calls cover three outcomes: one server placed only after several heartbeats, one
    // placed at once because its VFID is already known, and one held back.
    hear("192.0.2.1", 0x10, 4, 1000, "192.0.2.3");  // the fourth places it
    hear("192.0.2.3", 0x10, 1, 60000);             // a known VFID: placed at once
    hear("192.0.2.4", 0x30, 2);                    // held back
    // The sequence number passed in is copied into f.seq.
    pkt_view_build_facts(77, &f);
    EXPECT_EQ(f.seq, 77u);
    ASSERT_EQ(f.servers_total, 3);
    ASSERT_EQ(f.server_count, 3);
    EXPECT_EQ(text(f.servers[0].addr), "192.0.2.1");
    EXPECT_EQ(f.servers[0].tcp_port, 3205);
    EXPECT_EQ(f.servers[0].vfid, 0x10u);
    // A fabric index of 0 or more means the server is placed; -1 means it is not.
    EXPECT_GE(f.servers[0].fabric, 0);
    EXPECT_EQ(f.servers[0].interval_ms, 1000u);
    // since_ms below the 1000 ms interval shows the age is counted from the heartbeat just heard.
    EXPECT_LT(f.servers[0].since_ms, 1000u);
    ASSERT_EQ(f.servers[0].backup_count, 1);
    ASSERT_EQ(f.servers[0].backups_kept, 1);
    net_addr b {};
    // Backups are kept as 16-byte wire addresses and converted here for comparison.
    net_sns_ip_to_ip(f.servers[0].backups[0].addr, &b);
    EXPECT_EQ(text(b), "192.0.2.3");
    EXPECT_EQ(f.servers[0].backups[0].tcp_port, 3206);
    EXPECT_EQ(f.servers[1].fabric, f.servers[0].fabric);
    EXPECT_EQ(f.servers[1].interval_ms, 60000u);
    EXPECT_EQ(f.servers[2].fabric, -1);
    EXPECT_EQ(f.servers[2].vfid, 0x30u);
    // held lists VFIDs not yet placed, each with the number of heartbeats heard for it.
    ASSERT_EQ(f.held_count, 1);
    EXPECT_EQ(f.held_total, 1);
    EXPECT_EQ(f.held[0].vfid, 0x30u);
    EXPECT_EQ(f.held[0].heartbeats, 2u);
    // Three held-back heartbeats of the first fabric, two of the third.
    orla_pkt_counters c;
    pkt_stats_snapshot(&c);
    EXPECT_EQ(c.heartbeats_dropped, 5u);
    EXPECT_EQ(f.counters.heartbeats_dropped, 5u);
}

TEST_F(View, MoreServersThanTheRecordHoldsAreCountedAndCut)
{
    // Servers .1 to .(ORLA_FACTS_SERVERS + 5) are each heard once.
    for (int n = 0; n < ORLA_FACTS_SERVERS + 5; ++n)
        hear(("198.51.100." + std::to_string(n + 1)).c_str(), 0, 1);
    pkt_view_build_facts(1, &f);
    EXPECT_EQ(f.servers_total, ORLA_FACTS_SERVERS + 5);
    // The total counts every server, but the record keeps only the first ORLA_FACTS_SERVERS in the
    // order heard, so the last kept is .28.
    EXPECT_EQ(f.server_count, ORLA_FACTS_SERVERS);
    EXPECT_EQ(text(f.servers[ORLA_FACTS_SERVERS - 1].addr), "198.51.100.28");
}

TEST_F(View, InterfacesWithTheirServerAndSubnet)
{
    // Two slots are named, one of them fully set up; iface_count 2 shows that unnamed slots are
    // left out and named ones are listed in slot order.
    pkt_iface &e = pkt_ifs[PKT_FIRST_IFACE + 1];
    orla_set_ifname(e.ifname, "rdma0");
    snprintf(e.server_ip, sizeof(e.server_ip), "192.0.2.1");
    // The copy includes the NUL, and the text "3205" comes out as the number 3205.
    memcpy(e.server_port, "3205", 5);
    e.registered = 1;
    e.vfid = 0x10;
    e.fabric_id = 0;
    net_get_ip_from_str(&e.iface_network, "192.0.2.0");
    net_get_ip_from_str(&e.iface_mask, "255.255.255.0");
    pkt_iface &unknown = pkt_ifs[PKT_FIRST_IFACE + 3];
    orla_set_ifname(unknown.ifname, "rdma1");
    pkt_view_build_facts(1, &f);
    ASSERT_EQ(f.iface_count, 2);
    const orla_view_pkt_iface &v = f.ifaces[0];
    EXPECT_EQ(std::string(v.ifname), "rdma0");
    EXPECT_EQ(std::string(v.server_ip), "192.0.2.1");
    EXPECT_EQ(v.server_port, 3205);
    EXPECT_EQ(v.registered, 1);
    // No socket was attached to the entry, so it is reported as not connected even though it is
    // registered.
    EXPECT_EQ(v.connected, 0);
    EXPECT_EQ(v.vfid, 0x10u);
    EXPECT_EQ(text(v.network), "192.0.2.0");
    EXPECT_EQ(text(v.mask), "255.255.255.0");
    // Without an address the subnet stays unknown.
    EXPECT_EQ(f.ifaces[1].network.family, 0);
    EXPECT_EQ(f.ifaces[1].server_ip[0], '\0');
}

// Function IDs are sorted into PDU kinds for the tx and rx counters, and any unknown ID such as
// 0x1234 counts as OTHER.
TEST(PktStats, PduKindsAndTheirCounters)
{
    pkt_stats_reset();
    // 0x0001 is counted twice as REG, 0x0002 as QRY, 0x8008 as SCN_RSP and 0x800D as ESI_RSP.
    for (uint16_t fid : {0x0001, 0x0001, 0x0002, 0x8008, 0x800D, 0x1234})
        pkt_stats_note_tx(fid);
    // 0x8001 counts as REG_RSP, 0x0008 as SCN, and 0x000D twice as ESI.
    for (uint16_t fid : {0x8001, 0x0008, 0x000D, 0x000D})
        pkt_stats_note_rx(fid);
    // Both calls count as heard, and exactly one of them as dropped.
    pkt_stats_note_heartbeat(false);
    pkt_stats_note_heartbeat(true);
    pkt_stats_note_esi_missed();
    orla_pkt_counters c;
    pkt_stats_snapshot(&c);
    EXPECT_EQ(c.tx[ORLA_PDU_REG], 2u);
    EXPECT_EQ(c.tx[ORLA_PDU_QRY], 1u);
    EXPECT_EQ(c.tx[ORLA_PDU_SCN_RSP], 1u);
    EXPECT_EQ(c.tx[ORLA_PDU_ESI_RSP], 1u);
    EXPECT_EQ(c.tx[ORLA_PDU_OTHER], 1u);
    EXPECT_EQ(c.rx[ORLA_PDU_REG_RSP], 1u);
    EXPECT_EQ(c.rx[ORLA_PDU_SCN], 1u);
    EXPECT_EQ(c.rx[ORLA_PDU_ESI], 2u);
    EXPECT_EQ(c.heartbeats_heard, 2u);
    EXPECT_EQ(c.heartbeats_dropped, 1u);
    EXPECT_EQ(c.esis_missed, 1u);
    pkt_stats_reset();
}

}  // namespace
