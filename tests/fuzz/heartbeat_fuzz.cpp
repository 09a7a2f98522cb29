// A heartbeat datagram as it comes off the wire: whatever is accepted must
// lie inside the datagram, with its backup records and tail.
#include "protocol/kiv_endian.h"
#include "protocol/orla_kivp.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The socket reads at most this much; a longer datagram is cut.
    if (size > KIVP_HEARTBEAT_MAX)
        size = KIVP_HEARTBEAT_MAX;
    kivp_heartbeat_info hb{};
    if (kivp_decode_heartbeat(data, size, &hb) != 0)
        return 0;
    size_t tail = sizeof(kivp_heartbeat) + size_t{hb.backup_count} * KIVP_BACKUP_RECORD_LEN;
    FUZZ_CHECK(tail + KIVP_HB_TAIL_LEN <= size);
    FUZZ_CHECK(load_be16(data + offsetof(kivp_header, function_id)) == KIVP_HEARTBEAT);
    FUZZ_CHECK(memcmp(hb.server_ip, data + offsetof(kivp_heartbeat, server_ip), 16) == 0);
    FUZZ_CHECK(hb.tcp_port == load_be16(data + offsetof(kivp_heartbeat, tcp_port)));
    FUZZ_CHECK(hb.interval_ms == load_be32(data + offsetof(kivp_heartbeat, interval_ms)));
    FUZZ_CHECK(memcmp(hb.vendor_attr, data + tail, sizeof hb.vendor_attr) == 0);
    FUZZ_CHECK(hb.vfid == load_be32(data + tail + 4));
    return 0;
}
