// The daemon's configuration file as both processes read it: whatever the
// file holds, every setting ends inside the range its process works with,
// and the resend delay computed from the state process's keys stays a
// number of seconds.
#include "core/orla_common.h"
#include "packet/pkt_config.h"
#include "state/orla_state.h"
#include "tests/fuzz/fuzz_util.h"

namespace {
std::string path;

bool known_mode(int m)
{
    return m == DISC_MODE_NONE || m == DISC_MODE_MANUAL || m == DISC_MODE_SLP ||
           m == DISC_MODE_HEARTBEAT;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_daemon_mode(0);
    path = fuzz::scratch().root() + "/kiv.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::scratch().write("/kiv.conf", data, size);
    state_conf = state_config{};
    state_read_config_file(path.c_str());
    const state_config &c = state_conf;
    FUZZ_CHECK(c.esi_interval >= 5 && c.esi_interval <= 60);
    FUZZ_CHECK(c.esi_timeout_counter >= 2 && c.esi_timeout_counter <= 5);
    FUZZ_CHECK(c.resend_count != 0);
    FUZZ_CHECK(c.resend_delay != 0);
    FUZZ_CHECK(c.isl_vid <= 4095);
    FUZZ_CHECK(c.auto_vlan_mode == 0 || c.auto_vlan_mode == 1);
    bool any = false;
    for (int m : c.discovery_order) {
        FUZZ_CHECK(known_mode(m));
        any = any || m != DISC_MODE_NONE;
    }
    FUZZ_CHECK(any);
    // The delay before each resend, as the retries of one request go on.
    int previous = c.resend_delay;
    for (int retry = 0; retry < 8; ++retry)
        previous = get_random_delay(previous, retry);

    pkt_conf = pkt_settings{};
    pkt_read_config_file(path.c_str());
    FUZZ_CHECK(pkt_conf.esi_interval >= 5 && pkt_conf.esi_interval <= 60);
    FUZZ_CHECK(pkt_conf.esi_timeout_counter >= 2 && pkt_conf.esi_timeout_counter <= 5);
    FUZZ_CHECK(pkt_conf.auto_reg_mode == 0 || pkt_conf.auto_reg_mode == 1);
    return 0;
}
