// Interface validation and auto-VLAN refusals against real interfaces, in
// a private network namespace holding a veth pair.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/state/state_fixture.h"

namespace {

// Set by main only when root could create the private namespaces and the whole veth setup command
// succeeded; every test reads it before the fixture starts.
bool have_veth = false;

class NetnsState : public state_test::StateTest {
protected:
    // Skipping before StateTest::SetUp keeps the fixture from starting when the namespace and the
    // stv0/stv1 pair are absent.
    void SetUp() override
    {
        if (!have_veth)
            GTEST_SKIP() << "needs root for a private network namespace";
        StateTest::SetUp();
    }
};

// Only names of interfaces that exist are accepted: a prefix ("stv"), a longer name ("stv00") and
// the empty name all give 0.
TEST_F(NetnsState, ValidNamesAreTheHostsInterfaces)
{
    EXPECT_EQ(state_validate_ifname("lo"), 1);
    EXPECT_EQ(state_validate_ifname("stv0"), 1);
    EXPECT_EQ(state_validate_ifname("stv1"), 1);
    EXPECT_EQ(state_validate_ifname("stv"), 0);
    EXPECT_EQ(state_validate_ifname("stv00"), 0);
    EXPECT_EQ(state_validate_ifname(""), 0);
}

TEST_F(NetnsState, RecordCarriesTheInterfacesAddressAndPortNqn)
{
    // The record's address is the one main assigned to stv0, and the port NQN ends in stv0's MAC
    // address.
    feed(ORLA_IFACE_ENABLE, "stv0");
    state_iface *iface = rec("stv0");
    ASSERT_NE(iface, nullptr);
    EXPECT_STREQ(iface->ip, "192.0.2.10");
    EXPECT_STREQ(iface->port_nqn, "nqn.2019-04.com.ovix:nvme:host:02:00:00:5e:10:01");
}

// With auto_vlan_mode set, enabling stv0 creates a record named "stv0.<isl_vid>", here "stv0.100",
// rather than "stv0".
TEST_F(NetnsState, AutoVlanRefusesASecondInterface)
{
    state_conf.auto_vlan_mode = 1;
    state_conf.isl_vid = 100;
    feed(ORLA_IFACE_ENABLE, "stv0");
    ASSERT_NE(rec("stv0.100"), nullptr);
    feed(ORLA_REGISTERED, "stv0.100");
    // Drains stv0's output so that the emptiness check after enabling stv1 sees only what stv1
    // produced.
    packet_out();

    feed(ORLA_IFACE_ENABLE, "stv1");
    EXPECT_EQ(rec("stv1.100"), nullptr);
    EXPECT_EQ(reg_in_progress, 0);
    EXPECT_TRUE(packet_out().empty());

    // Disabling the refused stv1 must not touch stv0.100; only disabling stv0 itself starts its
    // deactivation.
    feed(ORLA_IFACE_DISABLE, "stv1");
    EXPECT_EQ(rec("stv0.100")->state, STATE_BASIC_REGISTERED);
    feed(ORLA_IFACE_DISABLE, "stv0");
    EXPECT_EQ(rec("stv0.100")->state, STATE_DEACTIVATING);
}

TEST_F(NetnsState, WithoutAutoVlanEveryInterfaceHasItsRecord)
{
    feed(ORLA_IFACE_ENABLE, "stv0");
    feed(ORLA_REGISTERED, "stv0");
    feed(ORLA_IFACE_ENABLE, "stv1");
    ASSERT_NE(rec("stv0"), nullptr);
    ASSERT_NE(rec("stv1"), nullptr);
    // The list head stays stv0, and stv1 is linked after it.
    EXPECT_EQ(state_ifaces->next, rec("stv1"));
    EXPECT_STREQ(main_ifname, "stv0");
    // Disabling one leaves the other alone.
    feed(ORLA_IFACE_DISABLE, "stv1");
    EXPECT_EQ(rec("stv1")->state, STATE_DEACTIVATING);
    EXPECT_NE(rec("stv0")->state, STATE_DEACTIVATING);
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The namespace dies with this process; nothing is left on the host.
    // A private IPC namespace too: the fixture's queues stay off the host.
    if (geteuid() == 0 && unshare(CLONE_NEWNET | CLONE_NEWIPC) == 0) {
        // The namespace starts with nothing configured, so lo is brought up here too.
        have_veth = system("ip link set lo up && "
                           "ip link add stv0 address 02:00:00:5e:10:01 type veth peer name stv1 && "
                           "ip addr add 192.0.2.10/24 dev stv0 && ip link set stv0 up && "
                           "ip link set stv1 up") == 0;
    }
    // Runs even when setup failed; each NetnsState test then skips.
    return RUN_ALL_TESTS();
}
