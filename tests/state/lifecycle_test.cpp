// The interface lifecycle fed through the real dispatch, on the loopback
// interface that every network namespace has.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "tests/state/state_fixture.h"

namespace state_test {
namespace {

using types = std::vector<uint32_t>;

// Reads the bytes of a record the way the packet process sees them.
template <typename T>
T at(const ctl_msg &m, size_t offset)
{
    T v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(&m) + offset, sizeof(v));
    return v;
}

int32_t discover_mode(const ctl_msg &m) { return at<int32_t>(m, 22); }

types repeat(uint32_t type, int n) { return types(static_cast<size_t>(n), type); }

class Lifecycle : public StateTest {};

TEST_F(Lifecycle, WalksFromActivatedToDtReceived)
{
    feed(ORLA_IFACE_ENABLE, "lo");
    state_iface *lo = rec("lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->state, STATE_ACTIVATED);
    EXPECT_EQ(reg_in_progress, 1);
    EXPECT_STREQ(lo->ip, "127.0.0.1");
    EXPECT_STREQ(lo->port_nqn, "nqn.2019-04.com.ovix:nvme:host:00:00:00:00:00:00");

    // The discovery request, byte for byte: type, name, no data length,
    // the mode (manual is skipped without an address, so slp) and an empty
    // server address record, zeros behind.
    std::vector<ctl_msg> out = packet_out();
    ASSERT_EQ(out.size(), 1u);
    const ctl_msg &d = out[0];
    EXPECT_EQ(at<uint32_t>(d, 0), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d) + 4, 16), std::string("lo\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(at<uint16_t>(d, 20), 0);
    EXPECT_EQ(discover_mode(d), 2);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&d);
    for (size_t i = 26; i < sizeof(d); ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_GT(armed(lo), 0);

    struct step {
        uint32_t answer;
        uint16_t state;
        uint32_t request;  // 0: none, timer disarmed
    };
    const step steps[] = {
        {ORLA_DISCOVERED, STATE_DISCOVERED, ORLA_REGISTER},
        {ORLA_REGISTERED, STATE_BASIC_REGISTERED, ORLA_EXT_REGISTER},
        {ORLA_EXT_REGISTERED, STATE_EXTEND_REGISTERED, ORLA_SCN_REGISTER},
        {ORLA_SCN_REGISTERED, STATE_SCN_REGISTRED, ORLA_QUERY},
        {ORLA_QUERY_DONE, STATE_DT_RECEIVED, 0},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.answer);
        feed(s.answer, "lo");
        EXPECT_EQ(lo->state, s.state);
        if (s.request) {
            EXPECT_EQ(packet_types(), types {s.request});
            EXPECT_GT(armed(lo), 0);
            EXPECT_EQ(lo->retry_count, 1);
        } else {
            EXPECT_EQ(packet_types(), types {});
            EXPECT_EQ(armed(lo), 0);
        }
    }
    // The basic registration ends the activation.
    EXPECT_EQ(reg_in_progress, 0);
    EXPECT_EQ(lo->server_alive, 1);
}

TEST_F(Lifecycle, LateAndRepeatedAnswersNeverMoveARecordBack)
{
    struct late {
        uint16_t reached;
        uint32_t answer;
    };
    const late cases[] = {
        {STATE_EXTEND_REGISTERED, ORLA_REGISTERED},
        {STATE_SCN_REGISTRED, ORLA_EXT_REGISTERED},
        {STATE_SCN_REGISTRED, ORLA_SCN_REGISTERED},
        {STATE_DT_RECEIVED, ORLA_REGISTERED},
        {STATE_DT_RECEIVED, ORLA_SCN_REGISTERED},
        {STATE_SCN_RECEIVED, ORLA_REGISTERED},
    };
    for (const late &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.reached << " answer " << c.answer);
        state_iface *lo = walk_to("lo", c.reached);
        ASSERT_NE(lo, nullptr);
        feed(c.answer, "lo");
        EXPECT_EQ(lo->state, c.reached);
        EXPECT_EQ(packet_types(), types {});
        // The answer still stops the timer.
        EXPECT_EQ(armed(lo), 0);
        state_delete_iface(&state_ifaces, "lo");
    }
}

TEST_F(Lifecycle, LateAnswersDoNotUndoADeregistration)
{
    for (uint32_t answer : std::initializer_list<uint32_t> {ORLA_DISCOVERED, ORLA_REGISTERED, ORLA_QUERY_DONE, ORLA_SCN_RECEIVED}) {
        SCOPED_TRACE(answer);
        state_iface *lo = walk_to("lo", STATE_SCN_REGISTRED);
        feed(ORLA_IFACE_DISABLE, "lo");
        EXPECT_EQ(packet_types(), types {ORLA_IFACE_DISABLE});
        feed(answer, "lo");
        EXPECT_EQ(lo->state, STATE_DEACTIVATING);
        EXPECT_EQ(packet_types(), types {});
        // The deregistration keeps its timer, so it is resent or given up.
        EXPECT_GT(armed(lo), 0);
        state_delete_iface(&state_ifaces, "lo");
    }
}

TEST_F(Lifecycle, RequestIsSentResendCountTimesThenFails)
{
    state_iface *lo = walk_to("lo", STATE_DISCOVERED);
    // walk_to took the first registration request.
    EXPECT_EQ(expire_times(lo, 4), repeat(ORLA_REGISTER, 4));
    EXPECT_EQ(lo->retry_count, 5);
    EXPECT_GT(armed(lo), 0);
    // The fifth expiry fails the request: not yet registered, so nothing to
    // re-register; the server is alive, so the interface is deactivated
    // through the process's own queue.
    expire(lo);
    EXPECT_EQ(packet_types(), types {});
    std::vector<ctl_msg> own = own_out();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].type, ORLA_IFACE_DEACTIVATE);
    EXPECT_STREQ(own[0].ifname, "lo");
    feed(own[0]);
    EXPECT_EQ(lo->state, STATE_DEACTIVATING);
    // The daemon's own choice: deregistered, never listed as disabled.
    EXPECT_EQ(packet_types(), types {ORLA_IFACE_DEACTIVATE});
    EXPECT_EQ(expire_times(lo, 2), repeat(ORLA_IFACE_DEACTIVATE, 2));
}

TEST_F(Lifecycle, UnansweredDiscoveryTriesEveryModeThenDeactivatesAndDeletes)
{
    // With a server address, manual comes first.
    feed(ORLA_IFACE_ENABLE, "lo", "192.0.2.7");
    state_iface *lo = rec("lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->manual_server.family, AF_INET);

    std::vector<int32_t> modes;
    std::vector<ctl_msg> out = packet_out();
    ASSERT_EQ(out.size(), 1u);
    const uint8_t server[] = {2, 0, 0, 0, 192, 0, 2, 7};
    EXPECT_EQ(memcmp(out[0].data + 4, server, sizeof(server)), 0);
    modes.push_back(discover_mode(out[0]));
    for (int i = 0; i < 14; ++i) {
        expire(lo);
        for (const ctl_msg &m : packet_out()) {
            EXPECT_EQ(m.type, ORLA_DISCOVER);
            modes.push_back(discover_mode(m));
        }
    }
    std::vector<int32_t> expected;
    for (int32_t mode : {1, 2, 3})
        for (int i = 0; i < 5; ++i)
            expected.push_back(mode);
    EXPECT_EQ(modes, expected);
    EXPECT_TRUE(own_out().empty());

    // Every mode spent with the server still counted alive: deactivate.
    expire(lo);
    EXPECT_EQ(lo->disc_mode_index, DISC_INDEX_SPENT);
    feed_own();
    EXPECT_EQ(lo->state, STATE_DEACTIVATING);
    EXPECT_EQ(packet_types(), types {ORLA_IFACE_DEACTIVATE});
    EXPECT_EQ(expire_times(lo, 4), repeat(ORLA_IFACE_DEACTIVATE, 4));
    // The unanswered deregistration releases and deletes the record.
    expire(lo);
    std::vector<ctl_msg> own = own_out();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].type, ORLA_IFACE_RELEASE);
    feed(own[0]);
    EXPECT_EQ(packet_types(), types {ORLA_IFACE_RELEASE});
    EXPECT_EQ(rec("lo"), nullptr);
    EXPECT_EQ(reg_in_progress, 0);
}

TEST_F(Lifecycle, ManualOnlyWithoutAddressLeavesNoMode)
{
    state_conf.discovery_order[0] = DISC_MODE_MANUAL;
    state_conf.discovery_order[1] = DISC_MODE_NONE;
    state_conf.discovery_order[2] = DISC_MODE_NONE;
    feed(ORLA_IFACE_ENABLE, "lo");
    std::vector<ctl_msg> out = packet_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(discover_mode(out[0]), 0);
    state_iface *lo = rec("lo");
    expire_times(lo, 5);
    // No other mode to try: straight to deactivation.
    std::vector<ctl_msg> own = own_out();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].type, ORLA_IFACE_DEACTIVATE);
}

TEST_F(Lifecycle, SecondFailureAfterReregistrationReleasesOrDeactivates)
{
    for (bool server_lost : {false, true}) {
        SCOPED_TRACE(server_lost ? "server lost" : "server alive");
        state_iface *lo = walk_to("lo", STATE_BASIC_REGISTERED);
        // First failure: one re-registration.
        EXPECT_EQ(expire_times(lo, 4), repeat(ORLA_EXT_REGISTER, 4));
        expire(lo);
        EXPECT_EQ(lo->state, STATE_DISCOVERED);
        EXPECT_EQ(lo->reregistered, 1);
        EXPECT_EQ(packet_types(), types {ORLA_REGISTER});
        feed(ORLA_REGISTERED, "lo");
        EXPECT_EQ(packet_types(), types {ORLA_EXT_REGISTER});
        if (server_lost)
            feed(ORLA_SERVER_LOST, "lo");
        // Second failure: no second re-registration.
        EXPECT_EQ(expire_times(lo, 4), repeat(ORLA_EXT_REGISTER, 4));
        expire(lo);
        if (server_lost) {
            EXPECT_EQ(lo->state, STATE_ACTIVATED);
            EXPECT_EQ(packet_types(), types {ORLA_IFACE_RELEASE});
            EXPECT_TRUE(own_out().empty());
            EXPECT_EQ(rec("lo"), lo);
            // Released, it looks for a server afresh after a resend delay,
            // with a full set of resends, and walks again when one answers.
            EXPECT_GT(armed(lo), 0);
            EXPECT_EQ(expire_times(lo, 5), repeat(ORLA_DISCOVER, 5));
            feed(ORLA_SERVER_CONNECTED, "lo");
            feed(ORLA_DISCOVERED, "lo");
            EXPECT_EQ(lo->state, STATE_DISCOVERED);
            EXPECT_EQ(packet_types(), types {ORLA_REGISTER});
        } else {
            EXPECT_EQ(packet_types(), types {});
            std::vector<ctl_msg> own = own_out();
            ASSERT_EQ(own.size(), 1u);
            EXPECT_EQ(own[0].type, ORLA_IFACE_DEACTIVATE);
        }
        state_delete_iface(&state_ifaces, "lo");
    }
}

TEST_F(Lifecycle, LostServerDuringActivationLetsWaitingEnablesGoOn)
{
    feed(ORLA_IFACE_ENABLE, "lo");
    feed(ORLA_DISCOVERED, "lo");
    feed(ORLA_SERVER_LOST, "lo");
    feed(ORLA_IFACE_ENABLE, "nosuch0");  // waits for the activation
    state_iface *lo = rec("lo");
    packet_out();
    types sent = repeat(ORLA_REGISTER, 4);
    sent.push_back(ORLA_IFACE_RELEASE);
    EXPECT_EQ(expire_times(lo, 5), sent);
    // Released in the packet process, back in ACTIVATED: the activation is
    // over, so the waiting request is replayed.
    EXPECT_EQ(lo->state, STATE_ACTIVATED);
    EXPECT_EQ(reg_in_progress, 0);
    int ticks = 0;
    state_helper_tick(&ticks);
    std::vector<ctl_msg> own = own_out();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_STREQ(own[0].ifname, "nosuch0");
    feed(own[0]);

    // Enabling the record again restarts it with a full set of sends.
    feed(ORLA_IFACE_ENABLE, "lo");
    EXPECT_EQ(packet_types(), types {ORLA_DISCOVER});
    EXPECT_EQ(lo->retry_count, 1);
}

TEST_F(Lifecycle, ScnReceivedQueriesAgain)
{
    state_iface *lo = walk_to("lo", STATE_DT_RECEIVED);
    feed(ORLA_ESI_MISSED, "lo");
    EXPECT_EQ(packet_types(), types {ORLA_ESI_VERIFY});
    EXPECT_EQ(lo->server_alive, 0);
    feed(ORLA_SCN_RECEIVED, "lo");
    EXPECT_EQ(lo->state, STATE_SCN_RECEIVED);
    EXPECT_EQ(lo->server_alive, 1);
    EXPECT_EQ(packet_types(), types {ORLA_QUERY});
    EXPECT_GT(armed(lo), 0);
    // Unanswered, the query is resent like any request.
    EXPECT_EQ(expire_times(lo, 1), types {ORLA_QUERY});
    feed(ORLA_QUERY_DONE, "lo");
    EXPECT_EQ(lo->state, STATE_DT_RECEIVED);
    EXPECT_EQ(armed(lo), 0);
}

TEST_F(Lifecycle, EsiVerification)
{
    state_iface *lo = walk_to("lo", STATE_DT_RECEIVED);
    feed(ORLA_ESI_MISSED, "lo");
    feed(ORLA_ESI_VERIFY_OK, "lo");
    EXPECT_EQ(lo->server_alive, 1);
    EXPECT_EQ(packet_types(), types {ORLA_ESI_VERIFY});
    feed(ORLA_ESI_VERIFY_FAILED, "lo");
    EXPECT_EQ(packet_types(), types {ORLA_IFACE_DEACTIVATE});
    EXPECT_EQ(lo->state, STATE_DT_RECEIVED);
}

TEST_F(Lifecycle, DisableThenReleaseDeletesTheRecord)
{
    state_iface *lo = walk_to("lo", STATE_DT_RECEIVED);
    feed(ORLA_ESI_MISSED, "lo");
    packet_out();
    reg_in_progress = 1;
    feed(ORLA_IFACE_DISABLE, "lo");
    EXPECT_EQ(lo->state, STATE_DEACTIVATING);
    EXPECT_EQ(lo->deactivating, 1);
    EXPECT_EQ(lo->server_alive, 1);
    EXPECT_EQ(reg_in_progress, 0);
    EXPECT_EQ(packet_types(), types {ORLA_IFACE_DISABLE});
    EXPECT_GT(armed(lo), 0);

    feed(ORLA_IFACE_RELEASE, "lo");
    EXPECT_EQ(packet_types(), types {ORLA_IFACE_RELEASE});
    EXPECT_EQ(rec("lo"), nullptr);

    // Unknown names: nothing is sent either way.
    reg_in_progress = 1;
    feed(ORLA_IFACE_DISABLE, "nosuch0");
    feed(ORLA_IFACE_RELEASE, "nosuch0");
    EXPECT_EQ(packet_types(), types {});
    EXPECT_EQ(reg_in_progress, 0);
}

// The administrator enables an interface again while its deregistration is
// still on the wire: the release that ends it deletes the record, and the
// enable is carried out then, unless a later disable took it back.
TEST_F(Lifecycle, AnEnableDuringTheDeregistrationIsCarriedOutAfterTheRelease)
{
    const struct {
        const char *what;
        bool disable_again;
        bool server_answers;  // else the deregistration's resends run out
        bool enabled;
    } roads[] = {
        {"the server answers", false, true, true},
        {"the deregistration is given up", false, false, true},
        {"disabled again before the answer", true, true, false},
    };
    for (const auto &road : roads) {
        SCOPED_TRACE(road.what);
        state_iface *lo = walk_to("lo", STATE_DT_RECEIVED);
        feed(ORLA_IFACE_DISABLE, "lo");
        ASSERT_EQ(lo->state, STATE_DEACTIVATING);
        feed(ORLA_IFACE_ENABLE, "lo", "127.0.0.9");
        EXPECT_EQ(lo->state, STATE_DEACTIVATING);
        EXPECT_EQ(reg_in_progress, 0);
        if (road.disable_again)
            feed(ORLA_IFACE_DISABLE, "lo");
        packet_out();

        if (road.server_answers) {
            feed(ORLA_IFACE_RELEASE, "lo");
        } else {
            expire_times(lo, state_conf.resend_count - 1);
            expire(lo);
            packet_out();
            feed_own();
        }
        if (!road.enabled) {
            EXPECT_EQ(rec("lo"), nullptr);
            EXPECT_EQ(packet_types(), types {ORLA_IFACE_RELEASE});
            continue;
        }
        // Released in the packet process first, then discovered afresh
        // with the address the enable gave.
        state_iface *again = rec("lo");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->state, STATE_ACTIVATED);
        EXPECT_EQ(reg_in_progress, 1);
        std::vector<ctl_msg> out = packet_out();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].type, ORLA_IFACE_RELEASE);
        EXPECT_EQ(out[1].type, ORLA_DISCOVER);
        EXPECT_EQ(discover_mode(out[1]), 1);
        char text[NET_IPV6_STR_LEN] = {};
        net_get_str_from_ip(&again->manual_server, text);
        EXPECT_STREQ(text, "127.0.0.9");
        state_delete_iface(&state_ifaces, "lo");
        reg_in_progress = 0;
    }
}

TEST_F(Lifecycle, WaitingEnablesAreReplayedInOrderOnceTheActivationEnds)
{
    feed(ORLA_IFACE_ENABLE, "lo");
    packet_out();
    const ctl_msg first = make_record(ORLA_IFACE_ENABLE, "nosuch1", "192.0.2.1");
    const ctl_msg second = make_record(ORLA_IFACE_ENABLE, "lo");
    feed(first);
    feed(second);
    EXPECT_EQ(xlistCount(&waiting_list), 2);
    EXPECT_EQ(packet_types(), types {});

    int ticks = 0;
    state_helper_tick(&ticks);
    EXPECT_TRUE(own_out().empty()) << "replayed during the activation";

    feed(ORLA_DISCOVERED, "lo");
    feed(ORLA_REGISTERED, "lo");
    packet_out();
    state_helper_tick(&ticks);
    std::vector<ctl_msg> own = own_out();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(memcmp(&own[0], &first, sizeof(first)), 0) << "not an exact copy";
    // The next waits until the loop has taken the replayed one.
    state_helper_tick(&ticks);
    EXPECT_TRUE(own_out().empty());

    // A missing interface is refused and leaves no record; the next
    // request then proceeds.
    feed(own[0]);
    EXPECT_EQ(rec("nosuch1"), nullptr);
    EXPECT_EQ(reg_in_progress, 0);
    state_helper_tick(&ticks);
    own = own_out();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(memcmp(&own[0], &second, sizeof(second)), 0);
    EXPECT_EQ(xlistCount(&waiting_list), 0);
}

TEST_F(Lifecycle, EnableArrivingDuringAReplayWaitsBehindIt)
{
    feed(ORLA_IFACE_ENABLE, "lo");
    const ctl_msg first = make_record(ORLA_IFACE_ENABLE, "nosuch1");
    feed(first);
    feed(ORLA_DISCOVERED, "lo");
    feed(ORLA_REGISTERED, "lo");
    packet_out();
    int ticks = 0;
    state_helper_tick(&ticks);
    std::vector<ctl_msg> replayed = own_out();
    ASSERT_EQ(replayed.size(), 1u);

    // Between the helper's check and the replay's arrival, a new enable
    // comes in: it must not overtake the replay.
    const ctl_msg later = make_record(ORLA_IFACE_ENABLE, "nosuch2");
    feed(later);
    EXPECT_EQ(xlistCount(&waiting_list), 1);
    feed(replayed[0]);  // refused (no such interface): the activation ends
    EXPECT_EQ(reg_in_progress, 0);
    state_helper_tick(&ticks);
    replayed = own_out();
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(memcmp(&replayed[0], &later, sizeof(later)), 0);
    feed(replayed[0]);
    EXPECT_EQ(xlistCount(&waiting_list), 0);

    // Nothing waits any more: an enable is handled at once.
    feed(ORLA_IFACE_ENABLE, "nosuch3");
    EXPECT_EQ(xlistCount(&waiting_list), 0);
}

TEST_F(Lifecycle, ActivationEndedWithoutRegistrationLetsLaterEnablesGoOn)
{
    // Every road on which an activation ends without its registration
    // answer: deactivated (an answer then arrives and is ignored), or
    // deleted.
    struct road {
        const char *name;
        uint32_t answer;  // 0: the record is deleted instead
    };
    const road roads[] = {
        {"deactivated, then a registration answer", ORLA_REGISTERED},
        {"deactivated, then discovered", ORLA_DISCOVERED},
        {"deleted", 0},
    };
    for (const road &r : roads) {
        SCOPED_TRACE(r.name);
        feed(ORLA_IFACE_ENABLE, "lo");
        ASSERT_EQ(reg_in_progress, 1);
        if (r.answer) {
            feed(ORLA_IFACE_DEACTIVATE, "lo");
            feed(r.answer, "lo");
            EXPECT_EQ(rec("lo")->state, STATE_DEACTIVATING);
        } else {
            state_delete_iface(&state_ifaces, "lo");
        }
        EXPECT_EQ(reg_in_progress, 0);
        // A later enable does not wait.
        feed(ORLA_IFACE_ENABLE, "nosuch0");
        EXPECT_EQ(xlistCount(&waiting_list), 0);
        if (rec("lo"))
            state_delete_iface(&state_ifaces, "lo");
        packet_out();
    }
}

TEST_F(Lifecycle, HelperPostsASessionPollEveryInterval)
{
    int ticks = 0;
    for (int i = 0; i < 29; ++i)
        state_helper_tick(&ticks);
    EXPECT_TRUE(own_out().empty());
    state_helper_tick(&ticks);
    std::vector<ctl_msg> own = own_out();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].type, ORLA_SESSION_POLL);
    EXPECT_EQ(own[0].data_len, 8);
    // The poll passes through the loop without touching anything.
    feed(own[0]);
    EXPECT_EQ(packet_types(), types {});
}

TEST_F(Lifecycle, ExpiriesForGoneOrReArmedTimersAreIgnored)
{
    state_iface *lo = walk_to("lo", STATE_DISCOVERED);
    // Re-armed since the expiry was reported: stale.
    feed(expiry_of(lo->timer_id));
    EXPECT_EQ(packet_types(), types {});
    EXPECT_EQ(lo->retry_count, 1);

    // Deleted, and a new record (most often in the same memory) waits for
    // its own request with no timer running: the old record's expiry must
    // not resend that request.
    const uint64_t gone_id = lo->timer_id;
    const state_iface *gone_at = lo;
    ASSERT_EQ(state_delete_iface(&state_ifaces, "lo"), 0);
    state_iface *again = walk_to("lo", STATE_DISCOVERED);
    ASSERT_NE(again, nullptr);
    if (again != gone_at)
        std::printf("note: the allocator did not reuse the deleted record's memory\n");
    EXPECT_NE(again->timer_id, gone_id);
    fake_clock::armed.clear();
    feed(expiry_of(gone_id));
    EXPECT_EQ(packet_types(), types {});
    EXPECT_EQ(again->retry_count, 1);
    // Its own expiry still resends.
    expire(again);
    EXPECT_EQ(packet_types(), types {ORLA_REGISTER});
}

TEST_F(Lifecycle, DeletionRefusesARecordWithoutItsMagic)
{
    state_iface *lo = walk_to("lo", STATE_DISCOVERED);
    lo->magic = 0;
    EXPECT_EQ(state_delete_iface(&state_ifaces, "lo"), -1);
    EXPECT_EQ(state_deactivate_iface(lo, state_ifaces), -1);
    EXPECT_EQ(rec("lo"), lo);
    lo->magic = IFACE_MAGIC;
    EXPECT_EQ(state_delete_iface(&state_ifaces, "lo"), 0);
    EXPECT_EQ(state_delete_iface(&state_ifaces, "lo"), -1);
}

TEST_F(Lifecycle, ShutdownForwardsThenDeletesEveryRecord)
{
    walk_to("lo", STATE_DT_RECEIVED);
    feed(ORLA_SHUTDOWN);
    EXPECT_EQ(packet_types(), types {ORLA_SHUTDOWN});
    EXPECT_EQ(state_run, 1);
    feed(ORLA_SHUTDOWN_DONE);
    EXPECT_EQ(state_ifaces, nullptr);
    EXPECT_EQ(state_run, 0);
    EXPECT_EQ(packet_types(), types {});
}

TEST_F(Lifecycle, RecordsOfOtherDirectionsOrUnknownTypesChangeNothing)
{
    state_iface *lo = walk_to("lo", STATE_DISCOVERED);
    for (uint32_t type : {0u, 2u, 3u, 8u, 20u, 34u, 9999u})
        feed(type, "lo");
    EXPECT_EQ(lo->state, STATE_DISCOVERED);
    EXPECT_EQ(packet_types(), types {});
    EXPECT_TRUE(own_out().empty());
}

TEST_F(Lifecycle, ServerReportsAreBoundedAndSetTheFlags)
{
    state_iface *lo = walk_to("lo", STATE_DISCOVERED);
    feed(ORLA_SERVER_CONNECTED, "lo");
    EXPECT_EQ(lo->server_connected, 1);
    EXPECT_EQ(lo->server_alive, 1);
    feed(ORLA_SERVER_LOST, "lo");
    EXPECT_EQ(lo->server_connected, 0);
    EXPECT_EQ(lo->server_alive, 0);
    feed(ORLA_SERVER_IP, "lo", "10.1.1.200");
    EXPECT_STREQ(lo->server_ip, "10.1.1.200");
    // All 46 bytes used: the text is cut, never read past.
    feed(ORLA_SERVER_IP, "lo", std::string(60, '7'));
    EXPECT_EQ(std::string(lo->server_ip), std::string(45, '7'));
}

TEST_F(Lifecycle, AutoVlanNamesTheRecordAndOnlyTheMainInterfaceMayBeDisabled)
{
    state_conf.auto_vlan_mode = 1;
    state_conf.isl_vid = 100;
    feed(ORLA_IFACE_ENABLE, "lo");
    state_iface *vlan = rec("lo.100");
    ASSERT_NE(vlan, nullptr);
    EXPECT_EQ(vlan->vlan_id, 100u);
    EXPECT_STREQ(main_ifname, "lo");
    std::vector<ctl_msg> out = packet_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0].ifname, "lo.100");

    feed(ORLA_IFACE_DISABLE, "lo.100");
    EXPECT_EQ(vlan->state, STATE_ACTIVATED);
    EXPECT_EQ(packet_types(), types {});
    feed(ORLA_IFACE_DISABLE, "lo");
    EXPECT_EQ(vlan->state, STATE_DEACTIVATING);
    EXPECT_EQ(packet_types(), types {ORLA_IFACE_DISABLE});
}

TEST_F(Lifecycle, VlanIdIsUsedOnlyInAutoVlanMode)
{
    state_conf.isl_vid = 100;
    feed(ORLA_IFACE_ENABLE, "lo");
    ASSERT_NE(rec("lo"), nullptr);
    EXPECT_EQ(rec("lo")->vlan_id, 0u);
}

TEST_F(Lifecycle, AddressOfTheOtherFamilyIsDropped)
{
    feed(ORLA_IFACE_ENABLE, "lo", "2001:db8::1");
    ASSERT_NE(rec("lo"), nullptr);
    EXPECT_EQ(rec("lo")->manual_server.family, 0);
    // Manual is skipped without an address.
    std::vector<ctl_msg> out = packet_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(discover_mode(out[0]), 2);
}

TEST_F(Lifecycle, EnableOfAnActiveRecordIsRefusedAndALiveOneRestarts)
{
    state_iface *lo = walk_to("lo", STATE_DT_RECEIVED);
    feed(ORLA_IFACE_ENABLE, "lo");
    EXPECT_EQ(lo->state, STATE_DT_RECEIVED);
    EXPECT_EQ(packet_types(), types {});
    EXPECT_EQ(reg_in_progress, 0);
    // Server gone: the record starts over with a discovery.
    feed(ORLA_SERVER_LOST, "lo");
    feed(ORLA_IFACE_ENABLE, "lo");
    EXPECT_EQ(lo->state, STATE_ACTIVATED);
    EXPECT_EQ(packet_types(), types {ORLA_DISCOVER});
    EXPECT_GT(armed(lo), 0);
}

}  // namespace
}  // namespace state_test
