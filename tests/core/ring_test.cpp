#include <gtest/gtest.h>

#include <cstring>

#include "core/orla_q.h"

namespace {

ctl_msg rec(uint32_t type)
{
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    m.type = type;
    memset(m.data, static_cast<int>(type), sizeof(m.data));
    return m;
}

TEST(CommandRing, HoldsTenAndKeepsOrderAcrossTheWrap)
{
    static orla_q q;
    orla_q_init(&q);
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.tail, 0);
    EXPECT_EQ(q.stop, 10);
    for (uint32_t i = 1; i <= 10; ++i) {
        ctl_msg m = rec(i);
        EXPECT_EQ(orla_q_add_cmd(&q, &m), 0) << i;
    }
    ctl_msg extra = rec(99);
    EXPECT_EQ(orla_q_add_cmd(&q, &extra), -1);
    EXPECT_EQ(q.tail, 10);

    // One get makes room for exactly one more; the tail wraps 10 -> 0.
    ctl_msg out;
    ASSERT_EQ(orla_q_get_cmd(&q, &out), 0);
    EXPECT_EQ(out.type, 1u);
    EXPECT_EQ(q.stop, 0);
    ctl_msg eleven = rec(11);
    EXPECT_EQ(orla_q_add_cmd(&q, &eleven), 0);
    EXPECT_EQ(q.tail, 0);
    EXPECT_EQ(orla_q_add_cmd(&q, &extra), -1);

    // Drain across the head's wrap: 2..11 in order, records whole.
    for (uint32_t i = 2; i <= 11; ++i) {
        ASSERT_EQ(orla_q_get_cmd(&q, &out), 0);
        EXPECT_EQ(out.type, i);
        EXPECT_EQ(out.data[CTL_MSG_DATA_SIZE - 1], static_cast<uint8_t>(i));
    }
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.stop, 10);

    // Empty: -1 and `stop` stays where it was.
    EXPECT_EQ(orla_q_get_cmd(&q, &out), -1);
    EXPECT_EQ(q.stop, 10);
}

}  // namespace
