// A server's TCP byte stream cut into PDUs, fed in arbitrary chunks as
// receives would bring it. Checked against the same stream cut whole: every
// PDU handed over equals the one cut there, in order, none twice or lost;
// an over-long PDU is refused at the same place with the same size; a
// handler that ends the connection stops the cutting at once; what is left
// is exactly the partial PDU at the end; and the buffer always keeps room
// for the next receive (a receive into no room would read as the peer's
// close).
//
// Input: byte 0 chooses the connection's limit (255: the full capacity,
// else 12 + 16 * b), byte 1 the PDU whose handling ends the connection
// (255: none), byte 2 the count m of chunk-size bytes that follow (each
// b gives a receive of b + 1 bytes, used in turn); the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "packet/orla_packet.h"
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

struct cut {
    size_t off, len;
};

struct sink_state {
    const uint8_t *stream;
    const std::vector<cut> *want;
    size_t seen = 0;
    size_t stop_after;  // SIZE_MAX: never
};

bool sink(void *ctx, const uint8_t *pdu, size_t len)
{
    auto &st = *static_cast<sink_state *>(ctx);
    FUZZ_CHECK(st.seen < st.want->size());
    const cut &c = (*st.want)[st.seen];
    FUZZ_CHECK(len == c.len);
    FUZZ_CHECK(memcmp(pdu, st.stream + c.off, len) == 0);
    ++st.seen;
    return st.seen != st.stop_after;
}

pkt_rx_stream s;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size - 3 < data[2])
        return 0;
    size_t limit = data[0] == 255 ? PKT_RX_CAPACITY : KIVP_HEADER_LEN + 16 * size_t{data[0]};
    size_t stop_after = data[1] == 255 ? SIZE_MAX : size_t{data[1]} + 1;
    const uint8_t *chunks = data + 3;
    size_t chunk_count = data[2];
    const uint8_t *stream = chunks + chunk_count;
    size_t len = size - 3 - chunk_count;

    // The stream cut whole.
    std::vector<cut> want;
    size_t pos = 0, refused = 0;
    bool stopped = false;
    while (len - pos >= KIVP_HEADER_LEN) {
        size_t n = KIVP_HEADER_LEN + load_be16(stream + pos + offsetof(kivp_header, pdu_length));
        if (n > limit) {
            refused = n;
            break;
        }
        if (len - pos < n)
            break;
        want.push_back({pos, n});
        pos += n;
        if (want.size() == stop_after) {
            stopped = true;
            break;
        }
    }

    // The same stream in receives.
    s.fill = 0;
    sink_state st{stream, &want, 0, stop_after};
    size_t fed = 0, too_long = 0, turn = 0;
    int rc = 0;
    while (fed < len && rc == 0) {
        FUZZ_CHECK(s.fill < limit);
        size_t n = chunk_count ? size_t{chunks[turn++ % chunk_count]} + 1 : len;
        n = std::min({n, limit - s.fill, len - fed});
        memcpy(s.data + s.fill, stream + fed, n);
        fed += n;
        rc = pkt_rx_cut(&s, n, limit, sink, &st, &too_long);
    }
    FUZZ_CHECK(st.seen == want.size());
    if (refused) {
        FUZZ_CHECK(rc == -1 && too_long == refused);
    } else if (stopped) {
        FUZZ_CHECK(rc == 1);
    } else {
        FUZZ_CHECK(rc == 0 && fed == len);
        FUZZ_CHECK(s.fill == len - pos);
        FUZZ_CHECK(memcmp(s.data, stream + pos, s.fill) == 0);
    }
    return 0;
}
