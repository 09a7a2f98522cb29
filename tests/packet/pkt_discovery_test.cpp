// Heartbeat acceptance, the server list, the fabric-wise lists and the
// held-back VFIDs, on heartbeats written byte by byte from the datagram's
// offset table and a clock the test moves.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet/orla_packet.h"
#include "packet/pkt_discovery.h"
#include "tests/packet/packet_test_util.h"

namespace {

using pkttest::heartbeat;
using pkttest::hb_fields;

time_t fake_now = 1'800'000'000;
time_t fake_clock() { return fake_now; }

net_addr v4(const char *text)
{
    net_addr a {};
    net_get_ip_from_str(&a, text);
    return a;
}

class Discovery : public testing::Test {
protected:
    void SetUp() override
    {
        fake_now = 1'800'000'000;
        pkt_discovery_clock = fake_clock;
        pkt_discovery_init();
    }
    void TearDown() override { pkt_discovery_init(); }

    static int add(const std::vector<uint8_t> &d) { return pkt_server_add(d.data(), d.size()); }
    // Server `ip`:3205 of `vfid`, heard `n` times.
    static void hear(const char *ip, uint32_t vfid, int n = 1, uint32_t interval = 1000)
    {
        hb_fields f;
        f.ip = ip;
        f.vfid = vfid;
        f.interval_ms = interval;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(add(heartbeat(f)), 0) << ip;
    }
    static int fabric_of(const char *ip, int port = 3205)
    {
        net_addr a = v4(ip);
        int idx = -1;
        uint32_t vfid = 0;
        return fabric_server_find(&a, port, &idx, &vfid) ? idx : -1;
    }
    static bool listed(const char *ip, int port = 3205)
    {
        net_addr a = v4(ip);
        return pkt_server_find(&a, port) != nullptr;
    }
};

// The VFID sits behind the backup records: at 48 + 20 N.
TEST_F(Discovery, VfidIsReadBehindEveryBackupRecord)
{
    for (uint16_t backups : {0, 1, 2}) {
        SCOPED_TRACE(backups);
        pkt_discovery_init();
        hb_fields f;
        f.backups = backups;
        f.vfid = 0x100 + backups;
        // Backup records full of a decoy VFID: only the offset counts.
        f.fill = 0x77;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(add(heartbeat(f)), 0);
        ASSERT_EQ(fabric_count, 1);
        EXPECT_EQ(fabric_list[0].vfid, 0x100u + backups);
        EXPECT_EQ(fabric_of("192.0.2.1"), 0);
    }
}

TEST_F(Discovery, RefusedDatagramsChangeNoList)
{
    hb_fields f;
    f.backups = 2;
    auto whole = heartbeat(f);
    ASSERT_EQ(whole.size(), 44u + 40 + 8);
    // Every length short of what backup_count says, down to nothing.
    for (size_t len = 0; len < whole.size(); ++len)
        EXPECT_EQ(pkt_server_add(whole.data(), len), -1) << len;
    // A backup_count far beyond any datagram.
    auto lying = whole;
    lying[42] = 0xFF;
    lying[43] = 0xFF;
    EXPECT_EQ(add(lying), -1);
    f.counter = 0;
    EXPECT_EQ(add(heartbeat(f)), -1);
    f.counter = 1;
    f.function_id = 0x0008;
    EXPECT_EQ(add(heartbeat(f)), -1);
    EXPECT_TRUE(server_list.empty());
    EXPECT_EQ(fabric_count, 0);
    EXPECT_EQ(upd_flag, 0);
    EXPECT_EQ(vfid_drop_count_index, 0);

    // Bytes past the VFID do not matter.
    whole.resize(whole.size() + 100, 0xEE);
    EXPECT_EQ(add(whole), 0);
}

TEST_F(Discovery, NewVfidIsHeldBackForThreeHeartbeats)
{
    for (int i = 1; i <= 3; ++i) {
        hear("192.0.2.1", 0x10);
        EXPECT_EQ(fabric_count, 0) << "heartbeat " << i;
        EXPECT_EQ(vfid_drop_table[0].count, i);
        EXPECT_TRUE(listed("192.0.2.1")) << "the server list takes it at once";
    }
    hear("192.0.2.1", 0x10);
    EXPECT_EQ(fabric_of("192.0.2.1"), 0);
    EXPECT_EQ(fabric_list[0].server_count, 1);
    EXPECT_EQ(upd_flag, 0);
    hear("192.0.2.1", 0x10);
    EXPECT_EQ(vfid_drop_table[0].vfid, 0u) << "a known VFID clears its record";
    EXPECT_EQ(fabric_list[0].server_count, 1) << "later heartbeats only refresh";

    // A second server of the now known VFID joins with its first heartbeat.
    hear("192.0.2.2", 0x10);
    EXPECT_EQ(fabric_of("192.0.2.2"), 0);
    EXPECT_EQ(fabric_list[0].server_count, 2);

    // VFID 0 keeps a server out of every fabric, not out of the server list.
    hear("192.0.2.3", 0, 5);
    EXPECT_TRUE(listed("192.0.2.3"));
    EXPECT_EQ(fabric_of("192.0.2.3"), -1);
}

TEST_F(Discovery, EntriesExpireAfterThreeIntervals)
{
    hear("192.0.2.1", 0x10, 4, 10000);  // expires 30 s ahead
    ASSERT_TRUE(listed("192.0.2.1"));
    EXPECT_EQ(server_list[0].expiry, fake_now + 30);

    fake_now += 29;
    hear("192.0.2.2", 0);  // ageing runs only when a heartbeat is accepted
    EXPECT_TRUE(listed("192.0.2.1"));
    fake_now += 1;
    hear("192.0.2.2", 0);
    EXPECT_FALSE(listed("192.0.2.1"));
    EXPECT_EQ(fabric_of("192.0.2.1"), -1);
    EXPECT_EQ(fabric_list[0].server_count, 0);
    EXPECT_EQ(fabric_list[0].vfid, 0x10u) << "an emptied fabric keeps its VFID";

    // The VFID is still known: a new server of it is placed at once.
    hear("192.0.2.3", 0x10);
    EXPECT_EQ(fabric_of("192.0.2.3"), 0);
    EXPECT_EQ(upd_flag, 1) << "192.0.2.2, of VFID 0, is never placed";
}

// The announced interval is held to 1 s .. 300 s: an entry lives three.
TEST_F(Discovery, AnnouncedIntervalsAreHeldToASaneRange)
{
    const struct {
        uint32_t interval_ms;
        int64_t lives_s;
    } cases[] = {{0, 3}, {999, 3}, {1000, 3}, {10000, 30}, {300000, 900}, {0xFFFFFFFFu, 900}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interval_ms);
        pkt_discovery_init();
        hear("192.0.2.1", 0x10, 4, c.interval_ms);
        ASSERT_TRUE(listed("192.0.2.1"));
        EXPECT_EQ(server_list[0].expiry, fake_now + c.lives_s);
        ASSERT_GE(fabric_of("192.0.2.1"), 0);
        EXPECT_EQ(fabric_list[0].servers[0].expiry, fake_now + c.lives_s);
    }
}

// Unauthenticated datagrams from ever new addresses: the list stops at its
// bound by giving up whom it heard longest ago, so a real server is learned
// in the middle of the flood and kept while it beats.
TEST_F(Discovery, HeartbeatFloodFromManyServers)
{
    hb_fields f;
    f.vfid = 0;
    f.interval_ms = 1000;
    size_t accepted = 0;
    for (uint32_t i = 0; i < PKT_MAX_SERVERS + 500; ++i) {
        uint32_t a = htonl(0x0A000000u + i);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        f.ip = text;
        accepted += add(heartbeat(f)) == 0;
    }
    EXPECT_EQ(accepted, PKT_MAX_SERVERS + 500);
    EXPECT_EQ(server_list.size(), PKT_MAX_SERVERS);
    fake_now += 1;
    hear("192.0.2.1", 0);
    EXPECT_TRUE(listed("192.0.2.1"));
    // The flood goes on; the real server beats once a second.
    for (uint32_t i = 0; i < 3 * PKT_MAX_SERVERS; ++i) {
        if (i % 700 == 0) {
            fake_now += 1;
            hear("192.0.2.1", 0);
        }
        uint32_t a = htonl(0x0B000000u + i);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        f.ip = text;
        ASSERT_EQ(add(heartbeat(f)), 0);
        ASSERT_TRUE(listed("192.0.2.1")) << i;
    }
    EXPECT_EQ(server_list.size(), PKT_MAX_SERVERS);

    fake_now += 3;
    hear("192.0.2.1", 0x20);
    EXPECT_EQ(server_list.size(), 1u);
    EXPECT_TRUE(listed("192.0.2.1"));
}

// A hundred fabrics: records whose servers all expired are taken over by
// new VFIDs; with every record busy a new VFID is refused, not written
// past the table.
TEST_F(Discovery, FabricListReusesEmptiedRecordsAndRefusesWhenFull)
{
    // Fabric 0x1000's only server beats every second, the others every
    // minute.
    for (int i = 0; i < PKT_MAX_FABRICS; ++i) {
        std::string ip = "10.1.0." + std::to_string(i + 1);
        hear(ip.c_str(), 0x1000u + static_cast<uint32_t>(i), 4, i == 0 ? 1000 : 60000);
    }
    ASSERT_EQ(fabric_count, PKT_MAX_FABRICS);
    hear("10.9.0.1", 0x9999, 8, 60000);
    EXPECT_EQ(fabric_of("10.9.0.1"), -1);
    EXPECT_EQ(fabric_count, PKT_MAX_FABRICS);
    EXPECT_TRUE(listed("10.9.0.1")) << "still usable for an interface";

    // Fabric 0x1000's server goes silent and ages out; its record is the
    // first a new VFID may take.
    fake_now += 3;
    hear("10.9.0.1", 0x9999, 1, 60000);
    ASSERT_EQ(fabric_list[0].server_count, 0);
    hear("10.9.0.1", 0x9999, 1, 60000);
    EXPECT_EQ(fabric_of("10.9.0.1"), 0);
    EXPECT_EQ(fabric_list[0].vfid, 0x9999u);
    EXPECT_EQ(fabric_count, PKT_MAX_FABRICS);
    EXPECT_EQ(upd_flag, 0);
}

TEST_F(Discovery, VfidTableReusesClearedAndStaleRecords)
{
    // A VFID that becomes known gives its record back at once.
    hear("192.0.2.1", 0x10, 4);
    ASSERT_EQ(vfid_drop_count_index, 1);
    EXPECT_EQ(vfid_drop_table[0].vfid, 0u);
    hear("192.0.2.2", 0x11);
    EXPECT_EQ(vfid_drop_count_index, 1) << "the cleared record is reused";
    EXPECT_EQ(vfid_drop_table[0].vfid, 0x11u);

    // A hundred VFIDs heard once each fill the table.
    for (int i = 0; i < PKT_MAX_VFID_DROPS; ++i) {
        std::string ip = "10.2.0." + std::to_string(i + 1);
        hear(ip.c_str(), 0x2000u + static_cast<uint32_t>(i), 1, 600000);
    }
    ASSERT_EQ(vfid_drop_count_index, PKT_MAX_VFID_DROPS);
    // Truly full: a further VFID stays held back however often it is heard.
    hear("10.3.0.1", 0x3000, 6, 600000);
    EXPECT_EQ(fabric_of("10.3.0.1"), -1);
    EXPECT_EQ(is_new_vfid(0x3000), 1);

    // Once the others have been silent long enough their records free up.
    fake_now += PKT_VFID_DROP_STALE_S;
    hear("10.3.0.1", 0x3000, 4, 600000);
    EXPECT_GE(fabric_of("10.3.0.1"), 0);
    EXPECT_EQ(vfid_drop_count_index, PKT_MAX_VFID_DROPS);
}

TEST_F(Discovery, FabricIdOfAServerByItsTexts)
{
    hear("192.0.2.1", 0x10, 4);
    hear("192.0.2.2", 0x20, 4);
    int fabric = -2;
    uint32_t vfid = 1;
    EXPECT_EQ(get_fabric_id("eth0", "192.0.2.2", "3205", &fabric, &vfid), 0);
    EXPECT_EQ(fabric, 1);
    EXPECT_EQ(vfid, 0x20u);
    EXPECT_EQ(get_fabric_id("eth0", "192.0.2.2", "3206", &fabric, &vfid), 1);
    EXPECT_EQ(fabric, -1);
    EXPECT_EQ(vfid, 0u);
    EXPECT_EQ(get_fabric_id("eth0", "192.0.2.2", "junk", &fabric, &vfid), 1);
}

}  // namespace
