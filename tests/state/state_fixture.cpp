/*
 * Drives the state process's message handler inside a test process. It swaps in a fake timer
 * backend and routes the handler's outputs into local pipes and a private message queue. SetUp
 * wires those in through the state code's globals, and TearDown undoes them. The helpers feed
 * records into state_handle_msg and drain what came out, so each call returns only output produced
 * since the previous drain.
 */
#include "tests/state/state_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/orla_common.h"
#include "core/orlad.h"

namespace state_test {

// Maps each interface to the delay it was last armed with. An interface that is absent counts as
// disarmed.
std::map<const state_iface *, int> fake_clock::armed;

namespace {
int fake_create(state_iface *) { return 0; }
// A positive delay is recorded and a later arm overwrites it. Zero or a negative delay erases the
// entry, so arm(iface, 5) and then arm(iface, 0) leaves armed() returning 0.
int fake_arm(state_iface *iface, int seconds)
{
    if (seconds > 0)
        fake_clock::armed[iface] = seconds;
    else
        fake_clock::armed.erase(iface);
    return 0;
}
int fake_armed(state_iface *iface) { return fake_clock::armed.count(iface) ? 1 : 0; }
void fake_destroy(state_iface *iface) { fake_clock::armed.erase(iface); }
}  // namespace

// SetUp installs this table as state_timer_backend, so the state code arms timers that never fire
// on their own.
const state_timer_ops fake_clock::ops = {fake_create, fake_arm, fake_armed, fake_destroy};

ctl_msg make_record(uint32_t type, const std::string &ifname, const std::string &data)
{
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    m.type = type;
    orla_set_ifname(m.ifname, ifname);
    m.data_len = static_cast<uint16_t>(ifname.size());
    memcpy(m.data, data.data(), std::min(data.size(), sizeof(m.data)));
    return m;
}

void StateTest::SetUp()
{
    set_daemon_mode(0);
    set_log_level(1);
    // The read ends are made non-blocking below, so a drain ends on EAGAIN instead of hanging on
    // an empty pipe.
    ASSERT_EQ(pipe2(packet_fd, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(main_fd, O_CLOEXEC), 0);
    fcntl(packet_fd[0], F_SETFL, O_NONBLOCK);
    fcntl(main_fd[0], F_SETFL, O_NONBLOCK);
    // Room for a few status replies without a reader.
    fcntl(main_fd[1], F_SETPIPE_SZ, 1 << 20);
    // The state code's own pipe globals are pointed at these descriptors, so its requests and
    // replies land where packet_out and the tests read them.
    packet_pipe[0] = packet_fd[0];
    packet_pipe[1] = packet_fd[1];
    main_pipe[0] = main_fd[0];
    main_pipe[1] = main_fd[1];

    mq_attr attr {};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = ORLA_MQ_MSGSIZE;
    std::string name = "/state_unit_" + std::to_string(getpid());
    // O_EXCL with a per-process name keeps parallel test runs apart. Unlinking at once removes the
    // name but keeps this descriptor usable.
    queue = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_NE(queue, static_cast<mqd_t>(-1)) << strerror(errno);
    mq_unlink(name.c_str());
    msg_q = queue;
    orla_mq_sender_init(&state_mq, queue);

    state_conf = state_config {};
    resend_random_delay = 3;
    state_run = 1;
    reg_in_progress = 0;
    memset(main_ifname, 0, sizeof(main_ifname));
    state_waiting_clear();
    state_replay_reset();
    state_timer_backend = &fake_clock::ops;
    fake_clock::armed.clear();
}

void StateTest::TearDown()
{
    // Each pass deletes the current head by name. The loop therefore ends only when
    // state_delete_iface unlinks it.
    while (state_ifaces) {
        state_ifaces->magic = IFACE_MAGIC;
        state_delete_iface(&state_ifaces, state_ifaces->ifname);
    }
    state_waiting_clear();
    orla_mq_sender_init(&state_mq, static_cast<mqd_t>(-1));
    state_run = 0;
    reg_in_progress = 0;
    // Restores the real timer backend that SetUp replaced.
    state_timer_backend = &state_posix_timers;
    for (int fd : {packet_fd[0], packet_fd[1], main_fd[0], main_fd[1]})
        if (fd >= 0)
            close(fd);
    if (queue != static_cast<mqd_t>(-1))
        mq_close(queue);
    msg_q = static_cast<mqd_t>(-1);
}

void StateTest::feed(uint32_t type, const std::string &ifname, const std::string &data)
{
    feed(make_record(type, ifname, data));
}

void StateTest::feed(const ctl_msg &msg) { state_handle_msg(&msg); }

std::vector<ctl_msg> StateTest::packet_out()
{
    std::vector<ctl_msg> out;
    ctl_msg m;
    for (;;) {
        // Reads one whole record at a time. A return of n <= 0, meaning empty or closed, ends the
        // drain.
        ssize_t n = read(packet_fd[0], &m, sizeof(m));
        if (n <= 0)
            break;
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof(m))) << "a record written in pieces";
        out.push_back(m);
    }
    return out;
}

std::vector<uint32_t> StateTest::packet_types()
{
    std::vector<uint32_t> types;
    for (const ctl_msg &m : packet_out())
        types.push_back(m.type);
    return types;
}

std::vector<ctl_msg> StateTest::own_out()
{
    std::vector<ctl_msg> out;
    char buf[ORLA_MQ_MSGSIZE];
    // An absolute timeout of zero lies in the past, so the call returns at once when the queue is
    // empty instead of waiting.
    const timespec past {0, 0};
    for (;;) {
        ssize_t n = mq_timedreceive(queue, buf, sizeof(buf), nullptr, &past);
        if (n < 0)
            break;
        ctl_msg m;
        memset(&m, 0, sizeof(m));
        // Shorter messages are copied into a zeroed record, so their tail reads as zeros.
        memcpy(&m, buf, std::min(static_cast<size_t>(n), sizeof(m)));
        out.push_back(m);
    }
    return out;
}

void StateTest::expire(state_iface *iface)
{
    // Erasing first means armed() afterwards shows only a re-arm the handler makes in response to
    // the expiry.
    fake_clock::armed.erase(iface);
    feed(expiry_of(iface->timer_id));
}

ctl_msg expiry_of(uint64_t timer_id)
{
    ctl_msg m = make_record(ORLA_TIMER_EXPIRED);
    // The length equals the size of the 64-bit timer id copied below.
    m.data_len = 8;
    memcpy(m.data, &timer_id, sizeof(timer_id));
    return m;
}

std::vector<uint32_t> StateTest::expire_times(state_iface *iface, int n)
{
    std::vector<uint32_t> types;
    for (int i = 0; i < n; ++i) {
        expire(iface);
        // Draining after each expiry keeps the collected types in the order they were sent.
        for (uint32_t t : packet_types())
            types.push_back(t);
    }
    return types;
}

int StateTest::armed(const state_iface *iface) const
{
    auto it = fake_clock::armed.find(iface);
    return it == fake_clock::armed.end() ? 0 : it->second;
}

state_iface *StateTest::rec(const std::string &name) const
{
    return state_find_iface(state_ifaces, name.c_str());
}

state_iface *StateTest::walk_to(const std::string &name, uint16_t state)
{
    feed(ORLA_IFACE_ENABLE, name);
    const uint32_t answers[] = {ORLA_DISCOVERED, ORLA_REGISTERED, ORLA_EXT_REGISTERED,
                                ORLA_SCN_REGISTERED, ORLA_QUERY_DONE};
    // State s is answered with answers[s - 1], so the array order must follow the state numbering.
    // The loop stops at STATE_DT_RECEIVED.
    for (uint16_t s = STATE_DISCOVERED; s <= state && s <= STATE_DT_RECEIVED; ++s)
        feed(answers[s - 1], name);
    if (state == STATE_SCN_RECEIVED)
        feed(ORLA_SCN_RECEIVED, name);
    // Discards the requests produced while walking, so the test sees only later output.
    packet_out();
    state_iface *iface = rec(name);
    EXPECT_NE(iface, nullptr);
    if (iface) {
        EXPECT_EQ(iface->state, state);
    }
    return iface;
}

void StateTest::feed_own()
{
    // own_out drains the queue completely first. Records the handler posts while these are being
    // fed wait for the next call.
    for (const ctl_msg &m : own_out())
        feed(m);
}

}  // namespace state_test
