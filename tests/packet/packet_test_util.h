// Heartbeat datagrams for the packet process's tests, written from the
// datagram's offset table (not from the code's own records).
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/tools/tool_test_util.h"

namespace pkttest {

struct hb_fields {
    const char *ip = "192.0.2.1";  // IPv4 goes out in the IPv4-mapped form
    uint16_t tcp_port = 3205;
    uint32_t interval_ms = 1000;
    uint32_t counter = 1;
    uint16_t backups = 0;
    uint32_t vfid = 0x10;
    uint16_t function_id = 0x000E;
    uint8_t fill = 0;  // the bytes of the backup records
};

using tooltest::put16;
using tooltest::put32;

inline std::vector<uint8_t> heartbeat(const hb_fields &f)
{
    std::vector<uint8_t> b(44 + 20 * size_t {f.backups} + 8, 0);
    put16(b, 0, 2);
    put16(b, 2, f.function_id);
    put16(b, 4, static_cast<uint16_t>(b.size() - 12));
    in_addr a {};
    inet_pton(AF_INET, f.ip, &a);
    b[22] = 0xFF;
    b[23] = 0xFF;
    memcpy(&b[24], &a, 4);
    put16(b, 28, 3206);
    put16(b, 30, f.tcp_port);
    put32(b, 32, f.interval_ms);
    put32(b, 36, f.counter);
    put16(b, 42, f.backups);
    for (size_t i = 44; i < 44 + 20 * size_t {f.backups}; ++i)
        b[i] = f.fill;
    put32(b, 44 + 20 * size_t {f.backups}, 0xA5A5A5A5);  // vendor attribute
    put32(b, 48 + 20 * size_t {f.backups}, f.vfid);
    return b;
}

}  // namespace pkttest
