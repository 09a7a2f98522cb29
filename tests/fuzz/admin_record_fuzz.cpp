// Administration datagrams as the supervisor receives them, interleaved
// with the loop taking records out of the command ring. Checked against a
// plain model: only allowed senders are heard, at most ten records wait,
// and every record comes out whole, in order, byte for byte what was sent
// with nothing behind it left over from an earlier datagram.
//
// Input: a series of steps. A step's first byte is its kind: odd takes one
// record out of the ring; even receives a datagram whose length is the next
// two bytes (cut to what is left of the input) and whose sender may
// command the daemon unless the kind byte has bit 1 set.
#include <algorithm>
#include <deque>
#include <vector>

#include "core/orla_admin_rx.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static orla_q ring;
    static ctl_msg rec;
    orla_q_init(&ring);
    // The supervisor's buffer is reused: start every run from an earlier
    // record's leftovers, which must never show.
    memset(&rec, 0xEE, sizeof rec);
    std::deque<std::vector<uint8_t>> model;

    size_t at = 0;
    while (at < size) {
        uint8_t kind = data[at++];
        if (kind & 1) {
            ctl_msg out;
            int rc = orla_q_get_cmd(&ring, &out);
            FUZZ_CHECK((rc == 0) == !model.empty());
            if (rc == 0) {
                FUZZ_CHECK(memcmp(&out, model.front().data(), sizeof out) == 0);
                FUZZ_CHECK(orla_get_ifname(out.ifname).size() <= ORLA_IFNAME_LEN);
                model.pop_front();
            }
            continue;
        }
        size_t n = 0;
        if (size - at >= 2) {
            n = data[at] | size_t{data[at + 1]} << 8;
            at += 2;
        }
        n = std::min(n, size - at);
        // The socket cuts a datagram to one record.
        size_t kept = std::min(n, sizeof rec);
        memcpy(&rec, data + at, kept);
        at += n;
        bool allowed = !(kind & 2);
        orla_admin_take_result got = orla_admin_take(&ring, &rec, kept, allowed);

        orla_admin_take_result want = ORLA_ADMIN_TAKEN;
        if (kept == 0)
            want = ORLA_ADMIN_EMPTY;
        else if (!allowed)
            want = ORLA_ADMIN_REFUSED;
        else if (model.size() == ORLA_Q_SLOTS - 1)
            want = ORLA_ADMIN_RING_FULL;
        FUZZ_CHECK(got == want);
        if (kept == 0)
            continue;
        std::vector<uint8_t> whole(sizeof rec, 0);
        memcpy(whole.data(), data + at - n, kept);
        FUZZ_CHECK(memcmp(&rec, whole.data(), sizeof rec) == 0);
        if (got == ORLA_ADMIN_TAKEN)
            model.push_back(std::move(whole));
    }
    return 0;
}
