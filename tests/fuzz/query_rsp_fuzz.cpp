// A query response and the walk over its targets: every entry handed out
// lies inside the PDU, the walk yields exactly the entries counted, and a
// refused response yields nothing.
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kivp_query_rsp_info q{};
    if (kivp_decode_query_rsp(data, size, &q) != 0)
        return 0;
    size_t pdu_size = KIVP_HEADER_LEN + load_be16(data + offsetof(kivp_header, pdu_length));
    FUZZ_CHECK(pdu_size <= size);
    FUZZ_CHECK(q.status == load_be32(data + offsetof(kivp_query_rsp, status)));
    if (q.status != 0) {
        kivp_target_info t{};
        FUZZ_CHECK(kivp_target_next(&q.targets, &t) == 0);
        return 0;
    }
    if (q.group_count > 0) {
        // Every group takes 8 bytes, every entry 316: all inside the PDU.
        FUZZ_CHECK(q.targets.end == pdu_size);
        FUZZ_CHECK(sizeof(kivp_query_rsp) + uint64_t{q.group_count} * sizeof(kivp_target_group) +
                       uint64_t{q.entry_count} * sizeof(kivp_target_entry) <=
                   pdu_size);
    }
    kivp_target_info t{};
    uint32_t seen = 0;
    while (kivp_target_next(&q.targets, &t) == 1) {
        ++seen;
        FUZZ_CHECK(seen <= q.entry_count);
        // The entry just read ends where the walk now stands.
        FUZZ_CHECK(q.targets.off <= q.targets.end);
        FUZZ_CHECK(q.targets.off >= sizeof(kivp_query_rsp) + sizeof(kivp_target_group) +
                                        sizeof(kivp_target_entry));
        const uint8_t *e = data + q.targets.off - sizeof(kivp_target_entry);
        FUZZ_CHECK(t.portal_port == load_be16(e + offsetof(kivp_target_entry, portal_port)));
        FUZZ_CHECK(memcmp(t.portal_addr, e + offsetof(kivp_target_entry, portal_addr), 16) == 0);
        FUZZ_CHECK(fuzz::terminated(t.target_name));
        size_t name_len = strlen(t.target_name);
        FUZZ_CHECK(name_len <= 256);
        FUZZ_CHECK(memcmp(t.target_name, e + offsetof(kivp_target_entry, target_name), name_len) == 0);
    }
    FUZZ_CHECK(seen == q.entry_count);
    // A finished walk stays finished.
    FUZZ_CHECK(kivp_target_next(&q.targets, &t) == 0);
    return 0;
}
