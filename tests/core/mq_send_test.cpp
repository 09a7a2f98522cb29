// The one sender to the state process's queue, against real queues.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/orla_mq_send.h"

namespace {

using namespace std::chrono_literals;

// A record whose type says who sent it and whose data says which one.
ctl_msg numbered(uint32_t sender, uint32_t seq)
{
    // Zeroing the whole record leaves every byte except type and the first four data bytes at
    // zero, so records differ only in sender and sequence number.
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    m.type = sender;
    // The sequence number is copied into data rather than cast, so data needs no uint32_t
    // alignment; seq_of reads it back the same way.
    memcpy(m.data, &seq, sizeof(seq));
    return m;
}

uint32_t seq_of(const ctl_msg &m)
{
    uint32_t seq;
    memcpy(&seq, m.data, sizeof(seq));
    return seq;
}

// Each test opens its own queue with open_queue and then initialises the sender s on it. q starts
// at -1 so that TearDown closes only a queue that was actually opened.
class MqSend : public testing::Test {
protected:
    void open_queue(long maxmsg)
    {
        mq_attr attr {};
        attr.mq_maxmsg = maxmsg;
        attr.mq_msgsize = ORLA_MQ_MSGSIZE;
        // The process ID keeps the name apart from other runs, and O_EXCL makes mq_open fail
        // rather than reuse a queue already left under that name.
        const std::string name = "/mq_send_" + std::to_string(getpid());
        q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
        // Once it is unlinked, the queue can be reached only through q, and it disappears when q
        // is closed, even if the test stops early.
        mq_unlink(name.c_str());
    }
    void TearDown() override
    {
        if (q != static_cast<mqd_t>(-1))
            mq_close(q);
    }
    // Takes one record off the queue, or fails the test.
    ctl_msg receive()
    {
        char buf[ORLA_MQ_MSGSIZE];
        // A zero absolute time lies in the past, so on an empty queue mq_timedreceive fails at
        // once with ETIMEDOUT instead of blocking.
        const timespec now {};
        ssize_t n = mq_timedreceive(q, buf, sizeof(buf), nullptr, &now);
        ctl_msg m;
        memset(&m, 0, sizeof(m));
        // Anything but a whole record fails the test; on an empty queue n is -1 and the zeroed
        // record is returned.
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof(m))) << strerror(errno);
        if (n > 0)
            memcpy(&m, buf, sizeof(m));
        return m;
    }
    long queued()
    {
        mq_attr a {};
        mq_getattr(q, &a);
        return a.mq_curmsgs;
    }

    mqd_t q = static_cast<mqd_t>(-1);
    orla_mq_sender s;
};

TEST_F(MqSend, FullQueueKeepsRecordsAndSendsThemInOrder)
{
    open_queue(4);
    orla_mq_sender_init(&s, q);
    for (uint32_t i = 0; i < 10; ++i) {
        ctl_msg m = numbered(1, i);
        // A full queue does not make the send fail: of ten records, four fill the queue and six
        // are kept, and each send returns 0.
        ASSERT_EQ(orla_mq_send_rec(&s, &m, sizeof(m), 0), 0) << i;
    }
    EXPECT_EQ(queued(), 4);
    EXPECT_EQ(orla_mq_kept_count(&s), 6u);
    EXPECT_EQ(orla_mq_flush(&s), 6u);  // still no room

    // Room for one: a new record must not overtake the six kept ones.
    EXPECT_EQ(seq_of(receive()), 0u);
    ctl_msg late = numbered(1, 10);
    // Kept record 4 takes the freed slot and record 10 is kept behind record 9, so the count stays
    // at 6.
    ASSERT_EQ(orla_mq_send_rec(&s, &late, sizeof(late), 0), 0);
    EXPECT_EQ(orla_mq_kept_count(&s), 6u);

    uint32_t want = 1;
    // Drains the queue in order and then flushes to refill it. Records 1 to 4 come out, the flush
    // moves 5 to 8, then 9 and 10, and a flush that queues nothing ends the loop with want at 11.
    while (want <= 10) {
        while (queued() > 0)
            EXPECT_EQ(seq_of(receive()), want++);
        orla_mq_flush(&s);
        if (queued() == 0)
            break;
    }
    EXPECT_EQ(want, 11u);
    EXPECT_EQ(orla_mq_kept_count(&s), 0u);
}

TEST_F(MqSend, BoundRefusesAndRoomAcceptsAgain)
{
    open_queue(2);
    orla_mq_sender_init(&s, q, 3);
    ctl_msg m = numbered(ORLA_SCN_REGISTERED, 0);
    // Two records fill the queue and three are kept, which reaches the bound of 3.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(orla_mq_send_rec(&s, &m, sizeof(m), 0), 0) << i;
    // With the backlog at its bound, this record is refused rather than kept.
    EXPECT_EQ(orla_mq_send_rec(&s, &m, sizeof(m), 0), -1);
    EXPECT_EQ(orla_mq_kept_count(&s), 3u);
    receive();
    // The send itself moves a kept record into the freed slot first.
    EXPECT_EQ(orla_mq_send_rec(&s, &m, sizeof(m), 0), 0);
    EXPECT_EQ(orla_mq_kept_count(&s), 3u);
}

// A flood of answers fills the backlog; a record that changes an
// interface's state still goes, in its place in the order, up to twice
// the bound.
TEST_F(MqSend, RecordsThatChangeStateAreKeptBeyondTheBound)
{
    open_queue(1);
    orla_mq_sender_init(&s, q, 3);
    int taken = 0;
    ctl_msg answer = numbered(ORLA_SCN_REGISTERED, 0);
    // Counts the sends up to the first refusal; the cap of ten still ends the loop if the sender
    // never refuses.
    while (taken < 10 && orla_mq_send_rec(&s, &answer, sizeof(answer), 0) == 0)
        ++taken;
    EXPECT_EQ(taken, 4) << "one on the queue, three kept";
    // These three types are kept even though the backlog is at its bound, so the kept count rises
    // from 3 to 6.
    for (uint32_t type : {ORLA_SERVER_LOST, ORLA_TARGET_ADD_STOP, ORLA_IFACE_RELEASE}) {
        ctl_msg m = numbered(type, 0);
        EXPECT_EQ(orla_mq_send_rec(&s, &m, sizeof(m), 0), 0) << type;
    }
    EXPECT_EQ(orla_mq_kept_count(&s), 6u);
    ctl_msg lost = numbered(ORLA_SERVER_LOST, 1);
    // Six kept records is twice the bound of 3, and at that point even these types are refused.
    EXPECT_EQ(orla_mq_send_rec(&s, &lost, sizeof(lost), 0), -1) << "twice the bound";
    std::vector<uint32_t> got;
    // Each receive frees the single slot and the flush refills it. Records therefore come out in
    // the order they were accepted: the queued one, three kept answers, then the three state
    // records.
    while (queued() > 0 || orla_mq_kept_count(&s) > 0) {
        got.push_back(receive().type);
        orla_mq_flush(&s);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{ORLA_SCN_REGISTERED, ORLA_SCN_REGISTERED,
                                          ORLA_SCN_REGISTERED, ORLA_SCN_REGISTERED, ORLA_SERVER_LOST,
                                          ORLA_TARGET_ADD_STOP, ORLA_IFACE_RELEASE}));
}

TEST_F(MqSend, RefusesWhatCanNeverGo)
{
    open_queue(2);
    orla_mq_sender_init(&s, q);
    // Both a record larger than CTL_MSG_SIZE and a zero-length one are refused with -1, whatever
    // room the queue has.
    std::vector<char> big(CTL_MSG_SIZE + 1, 0);
    EXPECT_EQ(orla_mq_send_rec(&s, big.data(), big.size(), 0), -1);
    EXPECT_EQ(orla_mq_send_rec(&s, big.data(), 0, 0), -1);

    orla_mq_sender closed;
    // A sender on no queue refuses the record instead of keeping it.
    orla_mq_sender_init(&closed, static_cast<mqd_t>(-1));
    ctl_msg m = numbered(1, 0);
    EXPECT_EQ(orla_mq_send_rec(&closed, &m, sizeof(m), 0), -1);
    EXPECT_EQ(orla_mq_kept_count(&closed), 0u);
}

TEST_F(MqSend, WaitsForRoomWithinItsDeadline)
{
    open_queue(1);
    orla_mq_sender_init(&s, q);
    ctl_msg first = numbered(1, 0);
    ASSERT_EQ(orla_mq_send_rec(&s, &first, sizeof(first), 0), 0);
    // The reader frees the only slot after 100 ms, while the main thread is waiting inside the
    // send below.
    std::thread reader([this] {
        std::this_thread::sleep_for(100ms);
        receive();
    });
    ctl_msg second = numbered(1, 1);
    // A nonzero last argument makes the send wait for room. Success with nothing kept shows that
    // the record went straight to the queue once the reader had made room.
    EXPECT_EQ(orla_mq_send_rec(&s, &second, sizeof(second), 10000), 0);
    reader.join();
    EXPECT_EQ(orla_mq_kept_count(&s), 0u);
    EXPECT_EQ(seq_of(receive()), 1u);
}

TEST_F(MqSend, ThreadsKeepTheirOwnOrderAndLoseNothing)
{
    open_queue(8);
    orla_mq_sender_init(&s, q);
    constexpr uint32_t THREADS = 4;
    constexpr uint32_t EACH = 500;
    std::atomic<uint32_t> done {0};
    std::vector<std::thread> senders;
    for (uint32_t t = 1; t <= THREADS; ++t) {
        senders.emplace_back([this, t, &done] {
            for (uint32_t i = 0; i < EACH; ++i) {
                ctl_msg m = numbered(t, i);
                // Mixed waiting rules, as the processes use them.
                ASSERT_EQ(orla_mq_send_rec(&s, &m, sizeof(m), t % 2 ? 0 : 5), 0);
            }
            ++done;
        });
    }
    // Holds the next expected sequence number for each sender. It is indexed by sender number 1 to
    // 4, so slot 0 is unused.
    uint32_t next[THREADS + 1] = {};
    uint32_t total = 0;
    while (total < THREADS * EACH) {
        char buf[ORLA_MQ_MSGSIZE];
        const timespec now {};
        ssize_t n = mq_timedreceive(q, buf, sizeof(buf), nullptr, &now);
        if (n < 0) {
            // An empty queue: kept records go out on flush, as the
            // processes' loops do it.
            if (orla_mq_flush(&s) == 0 && done < THREADS)
                std::this_thread::sleep_for(1ms);
            continue;
        }
        ctl_msg m;
        memcpy(&m, buf, sizeof(m));
        ASSERT_GE(m.type, 1u);
        ASSERT_LE(m.type, THREADS);
        // Records from different senders may interleave, but each sender's own records must arrive
        // in sending order with none missing.
        ASSERT_EQ(seq_of(m), next[m.type]) << "sender " << m.type;
        ++next[m.type];
        ++total;
    }
    for (auto &t : senders)
        t.join();
    // Once every record has been received, nothing is left kept and the queue is empty.
    EXPECT_EQ(orla_mq_flush(&s), 0u);
    EXPECT_EQ(queued(), 0);
}

}  // namespace
