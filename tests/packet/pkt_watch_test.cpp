// The ESI watchdog, on a shortened clock: a "second" of 40 ms makes the
// 2 x 5 s timeout 400 ms (margins stay wide on a loaded machine).
#include "tests/packet/pkt_core_fixture.h"

namespace pkttest {
namespace {

using namespace std::chrono;
using T = std::vector<uint32_t>;

std::vector<uint8_t> esi(uint16_t xid)
{
    return server_pdu(0x000D, 290 - 12, xid);
}

class EsiWatch : public PktCore {
protected:
    void SetUp() override
    {
        PktCore::SetUp();
        pkt_conf.esi_interval = 5;
        pkt_conf.esi_timeout_counter = 2;
        pkt_esi_second_ms = 40;
    }
    // The registration answer arms the watchdog.
    peer registered()
    {
        peer p = connect_iface();
        auto rsp = status_rsp(0x8001, 0, 0x0100);
        deliver(p, rsp);
        EXPECT_EQ(types(reports()), (T{ORLA_SERVER_IP, ORLA_REGISTERED}));
        return p;
    }
    // Collects ESI_MISSED reports for `span`, answering the server's ESIs
    // (none unless every > 0) meanwhile; returns when each was seen.
    std::vector<milliseconds> missed_during(const peer &p, milliseconds span, milliseconds every = {})
    {
        std::vector<milliseconds> seen;
        auto start = steady_clock::now();
        auto next_esi = start + every;
        while (steady_clock::now() - start < span) {
            if (every.count() && steady_clock::now() >= next_esi) {
                deliver(p, esi(1));
                next_esi += every;
            }
            std::this_thread::sleep_for(milliseconds(5));
            for (const auto &r : reports())
                if (r.type == ORLA_ESI_MISSED)
                    seen.push_back(duration_cast<milliseconds>(steady_clock::now() - start));
        }
        return seen;
    }
};

TEST_F(EsiWatch, ASilentServerIsReportedOneTimeoutAfterTheLastKickAndThenEveryTimeout)
{
    peer p = registered();
    auto seen = missed_during(p, milliseconds(1000));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_GE(seen[0].count(), 380);
    EXPECT_LE(seen[0].count(), 700);
    EXPECT_GE((seen[1] - seen[0]).count(), 350);
    EXPECT_EQ(reports().size(), 0u);
}

TEST_F(EsiWatch, EsisInTimePreventAnyReport)
{
    peer p = registered();
    EXPECT_TRUE(missed_during(p, milliseconds(1200), milliseconds(100)).empty());
    EXPECT_GE(sent_pdus(p).size(), 8u) << "every ESI is answered";
}

TEST_F(EsiWatch, ADisarmedWatchdogNeverReports)
{
    peer p = registered();
    pkt_stop_ESI_timer(&pkt_ifs[p.slot]);
    EXPECT_TRUE(missed_during(p, milliseconds(900)).empty());
    // A lost connection disarms it as well.
    pkt_restart_ESI_timer(&pkt_ifs[p.slot]);
    pkt_delete_fd(p.slot, p.slot, 0);
    EXPECT_EQ(types(reports()), (T{ORLA_SERVER_LOST}));
    EXPECT_TRUE(missed_during(p, milliseconds(900)).empty());
}

TEST_F(EsiWatch, AReusedEntryNeverHasTwoWaiters)
{
    EXPECT_EQ(pkt_esi_waiters.load(), 0);
    peer p = registered();
    EXPECT_EQ(pkt_esi_waiters.load(), 1);
    auto first = pkt_ifs[p.slot].esi_thread.get_id();

    // Moved to another server in the same slot: the waiter stays.
    int old = pkt_ifs[p.slot].if_fd;
    int c = dup(old);
    ASSERT_EQ(pkt_add_iface(c, "lo", "127.0.0.1", server_port.c_str(), p.slot, -1, 0), 0);
    close(old);
    EXPECT_EQ(pkt_ifs[p.slot].esi_thread.get_id(), first);
    EXPECT_EQ(pkt_esi_waiters.load(), 1);
    reports();

    // Lost, then activated anew on the same entry: the old waiter is
    // ended before the new one starts.
    pkt_delete_fd(p.slot, p.slot, 0);
    reports();
    peer again = connect_iface();
    EXPECT_EQ(again.slot, p.slot);
    EXPECT_EQ(pkt_esi_waiters.load(), 1);
    // The new activation is not registered: its waiter stays silent.
    EXPECT_TRUE(missed_during(again, milliseconds(900)).empty());

    pkt_destroy_iface(p.slot);
    EXPECT_EQ(pkt_esi_waiters.load(), 0);
    EXPECT_FALSE(pkt_ifs[p.slot].esi_thread.joinable());
    pkt_destroy_ESI_timer(&pkt_ifs[p.slot]);  // nothing to end: no effect
}

}  // namespace
}  // namespace pkttest
