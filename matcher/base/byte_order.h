// Little-endian reading and writing of the stored formats. Every access goes
// through bytes, so a buffer may sit at any address.
#pragma once

#include <cstdint>
#include <cstring>

inline void put_le16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(uint8_t* p, uint32_t v)
{
    put_le16(p, static_cast<uint16_t>(v));
    put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t get_le32(const uint8_t* p)
{
    return get_le16(p) | (static_cast<uint32_t>(get_le16(p + 2)) << 16);
}

// IEEE single precision, stored as its bit pattern.
inline void put_le_float(uint8_t* p, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    put_le32(p, bits);
}

inline float get_le_float(const uint8_t* p)
{
    uint32_t bits = get_le32(p);
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}
