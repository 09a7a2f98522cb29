// The randomised resend delay.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "state/orla_state.h"

namespace {

// Longest resend delay: a large resend_delay raised to a high retry count
// must neither overflow nor leave an interface waiting for years.
constexpr long long MAX_RESEND_DELAY = 24 * 60 * 60;

}  // namespace

uint32_t state_random_time_seeded()
{
    srand(static_cast<unsigned>(time(nullptr)));
    return static_cast<uint32_t>(rand());
}

state_random_fn state_random_source = state_random_time_seeded;

int get_random_delay(int previous, int retry)
{
    const long long base = state_conf.resend_delay;
    double power = std::pow(static_cast<double>(state_conf.resend_delay), retry + 2);
    long long max;
    if (!(power < static_cast<double>(MAX_RESEND_DELAY)))
        max = MAX_RESEND_DELAY;
    else if (power > -static_cast<double>(MAX_RESEND_DELAY))
        max = static_cast<long long>(power);
    else
        max = -MAX_RESEND_DELAY;
    long long hi = max - previous;
    if (hi < 0)
        hi = base;
    long long lo = previous;
    if (hi < lo)
        lo = base;
    long long r = state_random_source();
    long long offset = hi < lo ? lo : lo + r % (hi - lo + 1);
    long long delay = max - offset;
    if (delay > INT_MAX)
        delay = INT_MAX;
    if (delay < INT_MIN)
        delay = INT_MIN;
    return static_cast<int>(delay);
}
