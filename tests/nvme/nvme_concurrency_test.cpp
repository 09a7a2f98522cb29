// The worker walking a portal's kept records while the loop logs the
// portal out, rescans it and discovers it again. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include "tests/nvme/nvme_test_util.h"

using namespace nvmetest;

namespace {

const char HERE[] = "192.0.2.7";
const char HOST_NQN[] = "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01";

size_t from_host(const std::string &ctl, const std::string &host)
{
    size_t n = 0;
    for (const auto &l : ctrl_lines(ctl))
        n += l.size() > host.size() && l.compare(l.size() - host.size(), host.size(), host) == 0;
    return n;
}

TEST(Concurrency, NoControllerOutlivesALogoutWhileRecordsChange)
{
    nvme_scratch s;
    s.tool.delay_us = 300;
    iface_rec eth2 {"eth2", "192.0.2.1", HOST_NQN};
    iface_rec eth3 {"eth3", "192.0.2.2", HOST_NQN};
    target_rec target {"nqn.target", 16};
    nvme_interface *portal = target.portal(HERE);
    const std::string pages[] = {
        make_page({{"nqn.a", HERE}, {"nqn.b", HERE}, {"nqn.c", HERE}, {"nqn.d", HERE}}),
        make_page({{"nqn.b", HERE}, {"nqn.e", HERE}}),
        make_page({}),
    };
    bool eth3_in = false;  // one login per binding, as the bindings do
    for (int round = 0; round < 40; ++round) {
        {
            std::lock_guard<std::mutex> g(s.tool.m);
            s.tool.page = pages[round % 3];
        }
        // Each of these starts a connect thread that is still walking the
        // records when the next call replaces or frees them.
        nvme_login_target(portal, &target.rec, &eth2.rec);
        if (!eth3_in)
            nvme_login_target(portal, &target.rec, &eth3.rec);
        eth3_in = true;
        {
            std::lock_guard<std::mutex> g(s.tool.m);
            s.tool.page = pages[(round + 1) % 3];
        }
        rescan_nvme_discover_targetspecific_subsystems(portal, &eth3.rec);
        if (round % 2)
            nvme_start_connect_thread(portal, &eth3.rec, nullptr);
        nvme_logout_target(portal, &target.rec, &eth2.rec);
        if (round % 4 == 3) {
            // The last interface goes: the records are freed while other
            // jobs of the portal still wait for their turn.
            nvme_logout_target(portal, &target.rec, &eth3.rec);
            eth3_in = false;
            EXPECT_EQ(portal->logins, 0u);
        }
        // The loop reads the records (as the session poll does) while the
        // worker changes them.
        std::vector<nvme_ctrl> none;
        for (int i = 0; i < 3; ++i) {
            EXPECT_LE(nvme_kept_count(portal, eth3.rec.ip), 4u);
            if (eth3_in && !nvme_connect_pending(portal, eth3.rec.ip))
                nvme_binding_poll(portal, &eth3.rec, none);
        }
        // Once the queued work has run, whatever was still under way when
        // the logouts came, nothing of a logged-out interface is left.
        nvme_connect_threads_wait();
        EXPECT_EQ(from_host(s.ctl, "192.0.2.1"), 0u) << "round " << round;
        if (!eth3_in) {
            EXPECT_EQ(from_host(s.ctl, "192.0.2.2"), 0u) << "round " << round;
        }
    }
    nvme_connect_threads_wait();
    EXPECT_EQ(from_host(s.ctl, "192.0.2.1"), 0u);
    nvme_logout_target(portal, &target.rec, &eth3.rec);
    EXPECT_TRUE(ctrl_lines(s.ctl).empty());
}

}  // namespace
