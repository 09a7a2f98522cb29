// Drives the state process's dispatch directly: records go in through
// state_handle_msg, requests come out of a test pipe standing in for the
// packet process, records the process posts to itself come out of a
// private queue, and the retry clock is the test's.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/orla_msg.h"
#include "state/orla_state.h"

namespace state_test {

// The test's clock: arming only records the delay; a test expires a timer
// by calling StateTest::expire.
struct fake_clock {
    static std::map<const state_iface *, int> armed;
    static const state_timer_ops ops;
};

ctl_msg make_record(uint32_t type, const std::string &ifname = "", const std::string &data = "");
// The record the loop gets when the timer with `timer_id` expires.
ctl_msg expiry_of(uint64_t timer_id);

class StateTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Dispatches a record of `type` for `ifname`.
    void feed(uint32_t type, const std::string &ifname = "", const std::string &data = "");
    void feed(const ctl_msg &msg);
    // Everything written to the packet process since the last call.
    std::vector<ctl_msg> packet_out();
    // The types of the same.
    std::vector<uint32_t> packet_types();
    // Records posted to the process's own queue since the last call.
    std::vector<ctl_msg> own_out();
    // Reports the interface's timer as expired.
    void expire(state_iface *iface);
    // Expires the timer `n` times, collecting the types sent meanwhile.
    std::vector<uint32_t> expire_times(state_iface *iface, int n);
    // The armed delay of the interface's timer, 0 when disarmed.
    int armed(const state_iface *iface) const;
    state_iface *rec(const std::string &name) const;
    // Enables `name` and answers every request up to `state`.
    state_iface *walk_to(const std::string &name, uint16_t state);
    // Feeds every record waiting in the own queue back into the dispatch.
    void feed_own();

    int packet_fd[2] = {-1, -1};
    int main_fd[2] = {-1, -1};
    mqd_t queue = static_cast<mqd_t>(-1);
};

}  // namespace state_test
