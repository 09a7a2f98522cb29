// SCN and ESI as the server sends them, and the answers built from them:
// a refused PDU leaves the answer untouched, an accepted one is echoed byte
// for byte from inside the PDU.
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"
#include "tests/fuzz/fuzz_util.h"

namespace {
constexpr time_t NOW = 0x5f5e1000;

// An answer buffer with a guard byte behind it, filled with a pattern so
// that any write shows.
template <size_t N> struct answer {
    uint8_t b[N + 1];
    answer() { memset(b, 0xA5, sizeof b); }
    bool guard_intact() const { return b[N] == 0xA5; }
    bool untouched() const
    {
        for (uint8_t x : b)
            if (x != 0xA5)
                return false;
        return true;
    }
};

uint16_t answer_id(const uint8_t *pdu)
{
    // The two bytes of the id come back exchanged.
    return static_cast<uint16_t>(pdu[offsetof(kivp_header, transaction_id)] |
                                 pdu[offsetof(kivp_header, transaction_id) + 1] << 8);
}

void scn(const uint8_t *data, size_t size)
{
    kivp_scn_info s{};
    int rc = kivp_decode_scn(data, size, &s);
    answer<sizeof(kivp_scn_rsp)> a;
    FUZZ_CHECK(kiv_build_SCN_resp(a.b, data, size, NOW) == rc);
    FUZZ_CHECK(a.guard_intact());
    if (rc != 0) {
        FUZZ_CHECK(a.untouched());
        return;
    }
    const uint8_t *out = a.b;
    FUZZ_CHECK(sizeof(kivp_scn) <= size);
    FUZZ_CHECK(fuzz::terminated(s.node_name));
    FUZZ_CHECK(memcmp(s.node_name, data + offsetof(kivp_scn, node_name), strlen(s.node_name)) == 0);
    FUZZ_CHECK(s.bitmap == load_be32(data + offsetof(kivp_scn, bitmap)));
    FUZZ_CHECK(s.dd_id == load_be32(data + offsetof(kivp_scn, dd_id)));
    FUZZ_CHECK(load_be16(out + offsetof(kivp_header, function_id)) == KIVP_SCN_RSP);
    FUZZ_CHECK(load_be16(out + offsetof(kivp_header, transaction_id)) == answer_id(data));
    FUZZ_CHECK(load_be32(out + offsetof(kivp_scn_rsp, time)) == static_cast<uint32_t>(NOW));
    FUZZ_CHECK(memcmp(out + offsetof(kivp_scn_rsp, scn_20), data + offsetof(kivp_scn, copied20), 256) == 0);
    FUZZ_CHECK(memcmp(out + offsetof(kivp_scn_rsp, scn_280), data + offsetof(kivp_scn, node_name), 256) == 0);
}

void esi(const uint8_t *data, size_t size)
{
    kivp_esi_info e{};
    int rc = kivp_decode_esi(data, size, &e);
    answer<sizeof(kivp_esi_rsp)> a;
    FUZZ_CHECK(kiv_build_ESI_resp(a.b, data, size, NOW) == rc);
    FUZZ_CHECK(a.guard_intact());
    if (rc != 0) {
        FUZZ_CHECK(a.untouched());
        return;
    }
    const uint8_t *out = a.b;
    FUZZ_CHECK(sizeof(kivp_esi) <= size);
    FUZZ_CHECK(fuzz::terminated(e.entity_name));
    FUZZ_CHECK(memcmp(e.entity_name, data + offsetof(kivp_esi, entity_name), strlen(e.entity_name)) == 0);
    FUZZ_CHECK(memcmp(e.portal_addr, data + offsetof(kivp_esi, portal_addr), 16) == 0);
    FUZZ_CHECK(load_be16(out + offsetof(kivp_header, function_id)) == KIVP_ESI_RSP);
    FUZZ_CHECK(load_be16(out + offsetof(kivp_header, transaction_id)) == answer_id(data));
    FUZZ_CHECK(memcmp(out + offsetof(kivp_esi_rsp, entity_name), data + offsetof(kivp_esi, entity_name), 256) == 0);
    FUZZ_CHECK(memcmp(out + offsetof(kivp_esi_rsp, portal_addr), data + offsetof(kivp_esi, portal_addr), 18) == 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    scn(data, size);
    esi(data, size);
    return 0;
}
