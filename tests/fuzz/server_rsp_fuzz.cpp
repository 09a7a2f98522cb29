// The header and the short answers to the host's requests (registration,
// deregistration, SCN registration): nothing is read or handed out from
// beyond the PDU's own length.
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kivp_header_info h{};
    if (kivp_decode_header(data, size, &h) != 0) {
        FUZZ_CHECK(size < KIVP_HEADER_LEN);
        return 0;
    }
    size_t pdu_size = KIVP_HEADER_LEN + size_t{h.pdu_length};
    for (uint16_t fn : {KIVP_SCN_REG_RSP, KIVP_DEV_DEREG_RSP, KIVP_DEV_ATTR_REG_RSP}) {
        uint32_t status = 0;
        if (kivp_decode_status(data, size, fn, &status) == 0) {
            FUZZ_CHECK(h.function_id == fn);
            FUZZ_CHECK(pdu_size >= KIVP_HEADER_LEN + 4 && pdu_size <= size);
            FUZZ_CHECK(status == load_be32(data + KIVP_HEADER_LEN));
        }
    }
    kivp_reg_rsp_info r{};
    if (kivp_decode_reg_rsp(data, size, &r) != 0)
        return 0;
    FUZZ_CHECK(h.function_id == KIVP_DEV_ATTR_REG_RSP);
    FUZZ_CHECK(pdu_size <= size);
    FUZZ_CHECK(fuzz::terminated(r.entity_name));
    // The name comes from the PDU's own bytes, never from behind its end.
    size_t name_len = strlen(r.entity_name);
    constexpr size_t name_off = offsetof(kivp_reg_rsp, entity_name);
    FUZZ_CHECK(name_len == 0 || name_off + name_len <= pdu_size);
    FUZZ_CHECK(memcmp(r.entity_name, data + name_off, name_len) == 0);
    return 0;
}
