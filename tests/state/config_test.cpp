// The state process's configuration keys, as a table of file contents and
// the settings they give.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "state/orla_state.h"

namespace {

// An anonymous in-memory file: the test touches no real directory.
class memfile {
public:
    explicit memfile(const std::string &text) : fd_(memfd_create("state_conf", 0))
    {
        if (fd_ >= 0 && write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~memfile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

struct config_case {
    const char *text;
    state_config want;
};

state_config with(void (*change)(state_config &))
{
    state_config c;
    change(c);
    return c;
}

std::string padded(const char *key, size_t spaces, const char *value)
{
    return std::string(key) + "=" + std::string(spaces, ' ') + value + "\n";
}

void expect_config(const state_config &got, const state_config &want)
{
    EXPECT_EQ(got.esi_interval, want.esi_interval);
    EXPECT_EQ(got.esi_timeout_counter, want.esi_timeout_counter);
    EXPECT_EQ(got.resend_count, want.resend_count);
    EXPECT_EQ(got.resend_delay, want.resend_delay);
    EXPECT_EQ(got.isl_vid, want.isl_vid);
    EXPECT_EQ(got.auto_vlan_mode, want.auto_vlan_mode);
    EXPECT_EQ(got.discovery_order[0], want.discovery_order[0]);
    EXPECT_EQ(got.discovery_order[1], want.discovery_order[1]);
    EXPECT_EQ(got.discovery_order[2], want.discovery_order[2]);
    EXPECT_EQ(got.session_listener_interval, 30);
    EXPECT_EQ(got.nvme_tool_timeout, want.nvme_tool_timeout);
}

state_config read(const std::string &text)
{
    memfile f(text);
    EXPECT_TRUE(f.ok());
    state_conf = state_config {};
    state_read_config_file(f.path().c_str());
    return state_conf;
}

TEST(StateConfig, KeysAndTheirRules)
{
    const state_config defaults;
    const config_case cases[] = {
        {"", defaults},
        {"esi_interval=30\n", with([](state_config &c) { c.esi_interval = 30; })},
        {"esi_interval= 20 \n", with([](state_config &c) { c.esi_interval = 20; })},
        {"esi_interval=4\n", defaults},
        {"esi_interval=61\n", defaults},
        {"esi_interval=60\nesi_interval=5\n", with([](state_config &c) { c.esi_interval = 5; })},
        // A longer key starting with a known one counts as that key.
        {"esi_interval_x=30\n", with([](state_config &c) { c.esi_interval = 30; })},
        {"#esi_interval=30\n", defaults},
        {"esi_interval 30\n", defaults},
        {"esi_timeout_counter=6\n", defaults},
        {"esi_timeout_counter=1\n", defaults},
        {"esi_timeout_counter=5\n", with([](state_config &c) { c.esi_timeout_counter = 5; })},
        {"resend_count=0\n", with([](state_config &c) { c.resend_count = 1; })},
        {"resend_count=many\n", with([](state_config &c) { c.resend_count = 1; })},
        {"resend_count=-1\n", with([](state_config &c) { c.resend_count = -1; })},
        {"resend_count=7\n", with([](state_config &c) { c.resend_count = 7; })},
        {"resend_count=99999999999\n", with([](state_config &c) { c.resend_count = 2147483647; })},
        {"resend_delay=0\n", with([](state_config &c) { c.resend_delay = 1; })},
        {"resend_delay=4\n", with([](state_config &c) { c.resend_delay = 4; })},
        {"isl_vid=100\n", with([](state_config &c) { c.isl_vid = 100; })},
        {"isl_vid=4095\n", with([](state_config &c) { c.isl_vid = 4095; })},
        {"isl_vid=4096\n", defaults},
        {"isl_vid=-1\n", defaults},
        {"isl_vid=65636\n", with([](state_config &c) { c.isl_vid = 100; })},
        {"auto_vlan_mode=2\n", with([](state_config &c) { c.auto_vlan_mode = 1; })},
        {"auto_vlan_mode=0\n", defaults},
        {"discovery_mode=heartbeat\n", with([](state_config &c) {
             c.discovery_order[0] = 3;
             c.discovery_order[1] = 0;
             c.discovery_order[2] = 0;
         })},
        {"discovery_mode=slp, bogus, heartbeat\n", with([](state_config &c) {
             c.discovery_order[0] = 2;
             c.discovery_order[1] = 0;
             c.discovery_order[2] = 3;
         })},
        {"discovery_mode= heartbeat ,manual\n", with([](state_config &c) {
             c.discovery_order[0] = 3;
             c.discovery_order[1] = 1;
             c.discovery_order[2] = 0;
         })},
        {"discovery_mode=bogus\n", defaults},
        // Without '=' the line restores the default order.
        {"discovery_mode=slp\ndiscovery_mode\n", defaults},
        {"nvme_tool_timeout=3\n", with([](state_config &c) { c.nvme_tool_timeout = 3; })},
        {"nvme_tool_timeout=1\n", with([](state_config &c) { c.nvme_tool_timeout = 1; })},
        {"nvme_tool_timeout=600\n", with([](state_config &c) { c.nvme_tool_timeout = 600; })},
        {"nvme_tool_timeout=0\n", defaults},
        {"nvme_tool_timeout=601\n", defaults},
        {"nvme_tool_timeout=-5\n", defaults},
        {"nvme_tool_timeout=soon\n", defaults},
        {"node_id=4\nip_subnet=10.0.0.0\nip_mask=255.0.0.0\nvlan_offset=3\n", defaults},
    };
    for (const config_case &c : cases) {
        SCOPED_TRACE(c.text);
        expect_config(read(c.text), c.want);
    }
}

TEST(StateConfig, LinesAreReadInPiecesOf99Characters)
{
    // 99 characters: read whole.
    std::string whole = padded("resend_delay", 85, "7");
    ASSERT_EQ(whole.size(), 100u);
    EXPECT_EQ(read(whole).resend_delay, 7);
    // One more: the value falls into a second piece, which is no key.
    EXPECT_EQ(read(padded("resend_delay", 86, "7")).resend_delay, 1);
    // A key that starts the second piece counts.
    EXPECT_EQ(read("#" + std::string(98, 'x') + "isl_vid=12\n").isl_vid, 12);
}

TEST(StateConfig, MissingFileKeepsEveryValue)
{
    state_conf = state_config {};
    state_conf.resend_count = 9;
    state_read_config_file("/proc/self/fd/nonexistent");
    EXPECT_EQ(state_conf.resend_count, 9);
    EXPECT_EQ(state_conf.esi_interval, 15);
}

// Resend delays, including the settings that would overflow or leave a
// request without a time-out.
// The draw the resend delay gets next.
uint32_t next_draw = 0;
uint32_t scripted_draw() { return next_draw; }

TEST(StateConfig, ResendDelay)
{
    // lo and hi: the shortest and the longest delay the case can give.
    struct delay_case {
        int resend_delay, previous, retry, lo, hi;
    };
    const delay_case cases[] = {
        {3, 3, 0, 3, 6},     // defaults, first send
        {3, 5, 1, 5, 22},    // max 27
        {3, 3, 4, 3, 726},   // max 729
        {1, 3, 0, 0, 0},     // the first delay with resend_delay 1
        {1, 0, 1, 0, 1},
        {2, 3, 0, 2, 2},
        {60, 3, 10, 3, 24 * 3600 - 3},  // capped at a day, no overflow
    };
    state_random_source = scripted_draw;
    for (const delay_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.resend_delay << " " << c.previous << " " << c.retry);
        state_conf = state_config {};
        state_conf.resend_delay = c.resend_delay;
        // The lowest draw gives the longest delay; the draw at the top of
        // the range the shortest; one more wraps round to the longest.
        const uint32_t span = static_cast<uint32_t>(c.hi - c.lo);
        next_draw = 0;
        EXPECT_EQ(get_random_delay(c.previous, c.retry), c.hi);
        next_draw = span;
        EXPECT_EQ(get_random_delay(c.previous, c.retry), c.lo);
        next_draw = span + 1;
        EXPECT_EQ(get_random_delay(c.previous, c.retry), c.hi);
        next_draw = UINT32_MAX;
        int d = get_random_delay(c.previous, c.retry);
        EXPECT_GE(d, c.lo);
        EXPECT_LE(d, c.hi);
    }
    state_random_source = state_random_time_seeded;
    state_conf = state_config {};
}

}  // namespace

namespace {

// The metrics file is written wherever the key says: only a whole,
// absolute, printable path is taken.
TEST(StateConfig, MetricsFileAndInterval)
{
    const std::string long_path = "/" + std::string(90, 'm');
    const struct {
        std::string text;
        const char *file;
        int interval;
    } cases[] = {
        {"", "", 5},
        {"metrics_file=/var/lib/node-exporter/kiv.prom\n", "/var/lib/node-exporter/kiv.prom", 5},
        {"metrics_file= /run/kiv.prom \n", "/run/kiv.prom", 5},
        {"metrics_file=kiv.prom\n", "", 5},
        {"metrics_file=\n", "", 5},
        {"metrics_file=/run/a\tb\n", "", 5},
        // Cut by the reader's line bound: never a shorter path.
        {"metrics_file=" + long_path + "\n", "", 5},
        {"metrics_file=/run/kiv.prom", "/run/kiv.prom", 5},
        {"metrics_interval=1\n", "", 1},
        {"metrics_interval=3600\n", "", 3600},
        {"metrics_interval=0\n", "", 5},
        {"metrics_interval=3601\n", "", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        state_config got = read(c.text);
        EXPECT_STREQ(got.metrics_file, c.file);
        EXPECT_EQ(got.metrics_interval, c.interval);
    }
    state_conf = state_config {};
}

}  // namespace
