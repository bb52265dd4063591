// Set bits of a word, counted inline. Without a processor level above the
// x86-64 baseline the compiler has no population-count instruction and
// calls a library routine for __builtin_popcount; these count in a few
// shifts and masks instead, with the same integer results.
#pragma once

#include <cstdint>

inline int32_t bit_count64(uint64_t v)
{
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<int32_t>((v * 0x0101010101010101ull) >> 56);
}

// The set bits of each byte of v, in that byte.
inline uint32_t bit_count_bytes32(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (v + (v >> 4)) & 0x0F0F0F0Fu;
}

inline int32_t bit_count32(uint32_t v) { return static_cast<int32_t>((bit_count_bytes32(v) * 0x01010101u) >> 24); }
