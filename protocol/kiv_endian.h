// Big-endian loads and stores for wire records. Fields of the name-server
// records sit at any byte offset, so every access goes through memcpy and
// never through a cast to a wider type.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t load_be16(const uint8_t *p)
{
    uint8_t b[2];
    memcpy(b, p, sizeof b);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t load_be32(const uint8_t *p)
{
    uint8_t b[4];
    memcpy(b, p, sizeof b);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline void store_be16(uint8_t *p, uint16_t v)
{
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    memcpy(p, b, sizeof b);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    memcpy(p, b, sizeof b);
}
