// libFuzzer entry: every decoder and response builder over arbitrary bytes.
// Build with clang and -DKIV_FUZZ=ON; run build/bin/kivp_fuzz.
#include <cstddef>
#include <cstdint>

#include "protocol/orla_kivp.h"

// Runs every decoder and both response builders on the same input. Return values are ignored, so
// only a crash, a sanitizer report or the trap below counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kivp_header_info h{};
    kivp_decode_header(data, size, &h);
    uint32_t status = 0;
    kivp_decode_status(data, size, KIVP_SCN_REG_RSP, &status);
    kivp_reg_rsp_info r{};
    kivp_decode_reg_rsp(data, size, &r);
    kivp_query_rsp_info q{};
    if (kivp_decode_query_rsp(data, size, &q) == 0) {
        kivp_target_info t{};
        uint32_t seen = 0;
        while (kivp_target_next(&q.targets, &t) == 1)
            ++seen;
        // When the query decodes with status 0, the target iterator must yield exactly entry_count
        // entries. Any mismatch traps, so the fuzzer keeps the input.
        if (q.status == 0 && seen != q.entry_count)
            __builtin_trap();
    }
    kivp_scn_info s{};
    kivp_decode_scn(data, size, &s);
    kivp_esi_info e{};
    kivp_decode_esi(data, size, &e);
    kivp_heartbeat_info hb{};
    kivp_decode_heartbeat(data, size, &hb);
    // Both response builders write into this one buffer in turn.
    uint8_t out[sizeof(kivp_scn_rsp)];
    kiv_build_SCN_resp(out, data, size, 0);
    kiv_build_ESI_resp(out, data, size, 0);
    return 0;
}
