// Descriptor distance of a probe point and an enrolled point, over the
// cells both descriptors hold valid: descriptor_cost, and the same inline
// on the points' word form for the coarse pairing's loops, which ask it of
// every same-class point pair.
//
// The cells are taken a word at a time: the validity bits of both points
// give a mask of the bits to compare, and the differing bits under the mask
// are counted at once. The counts are those of cell-by-cell sums (integer
// arithmetic, the same order of divisions).
#pragma once

#include <cstdint>
#include <cstring>

#include "base/alg_state.h"
#include "base/bit_count.h"
#include "base/feature_records.h"

namespace descriptor_cost_detail {

constexpr int32_t kMinJointCells = 4; // more than this many cells of each descriptor must be valid on both sides
constexpr int32_t kMaxMainDistance = 48;

// Eight bytes from `bytes` as a word, byte k at bits 8k.
inline uint64_t bytes_word(const uint8_t* bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The five bytes of auxiliary bank b, in the low bytes of a word: bank 0
// from the first eight bytes (the mask drops the three above it), bank 1
// from the last eight, shifted down, so that nothing past the descriptor
// is read.
inline uint64_t aux_bank_word(const feature_point* p, int b)
{
    return b == 0 ? bytes_word(p->udescr_bits) : bytes_word(p->udescr_bits + 2) >> 24;
}

// The main descriptor keeps one byte per cell; bit (7 - k) of a validity
// byte stands for byte k of its eight cells. Entry v is the mask of the
// bytes whose cells v marks valid.
struct cell_masks {
    uint64_t word[256];
};
constexpr cell_masks make_cell_masks()
{
    cell_masks m{};
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k)
            if (v & (0x80 >> k))
                m.word[v] |= uint64_t{0xFF} << (8 * k);
    return m;
}
inline constexpr cell_masks kMainCellMasks = make_cell_masks();

// x / d for 0 <= x < 4096 and 1 <= d <= 16, by a multiply and a shift
// instead of a division (the costs divide bit counts times 16, at most
// 2048, by cell counts of at most 16). The reciprocals are rounded up; the
// quotient is then exact over that range, which the static_assert below
// checks for every pair.
constexpr int32_t kSmallDividendLimit = 4096;
constexpr int32_t kSmallDivisorLimit = 16;
constexpr int kReciprocalShift = 16;
struct reciprocals {
    uint32_t of[kSmallDivisorLimit + 1];
};
constexpr reciprocals make_reciprocals()
{
    reciprocals r{};
    for (uint32_t d = 1; d <= kSmallDivisorLimit; ++d)
        r.of[d] = ((1u << kReciprocalShift) + d - 1) / d;
    return r;
}
inline constexpr reciprocals kReciprocals = make_reciprocals();

constexpr uint32_t divide_small(uint32_t x, uint32_t d) { return (x * kReciprocals.of[d]) >> kReciprocalShift; }

constexpr bool small_division_exact()
{
    for (uint32_t d = 1; d <= kSmallDivisorLimit; ++d)
        for (uint32_t x = 0; x < kSmallDividendLimit; ++x)
            if (divide_small(x, d) != x / d)
                return false;
    return true;
}
static_assert(small_division_exact(), "the reciprocals must give every quotient of the range exactly");

// Differing bits per cell, times 16: differing * 16 / cells (differing at
// most 128, cells 1 to 16).
inline int32_t per_cell(int32_t differing, int32_t cells)
{
    return static_cast<int32_t>(divide_small(static_cast<uint32_t>(differing * 16), static_cast<uint32_t>(cells)));
}

// Differing bits of two words under a mask, counted by the processor's
// instruction when kInstruction (see descriptor_cost_of_words).
template <bool kInstruction>
[[gnu::always_inline]] inline int32_t masked_differing(uint64_t a, uint64_t b, uint64_t mask)
{
    if constexpr (kInstruction)
        return __builtin_popcountll((a ^ b) & mask);
    else
        return bit_count64((a ^ b) & mask);
}

// The cells valid on both sides, and how many of each descriptor.
struct joint_cells {
    uint32_t valid; // laid out as descriptor_words::valid
    int32_t main_count;
    int32_t aux_count;
};

template <bool kInstruction>
[[gnu::always_inline]] inline joint_cells joint_of(uint32_t p_valid, uint32_t e_valid)
{
    joint_cells j;
    j.valid = p_valid & e_valid;
    if constexpr (kInstruction) {
        j.main_count = __builtin_popcount(j.valid & 0xFFFFu);
        j.aux_count = __builtin_popcount(j.valid >> 16);
    } else {
        // Both counts at once: the set bits of each of the four bytes, added in pairs.
        const uint32_t per_byte = bit_count_bytes32(j.valid);
        j.main_count = static_cast<int32_t>((per_byte & 0xFF) + ((per_byte >> 8) & 0xFF));
        j.aux_count = static_cast<int32_t>(((per_byte >> 16) & 0xFF) + (per_byte >> 24));
    }
    return j;
}

// Validity byte b of the main (b = 0, 1) or auxiliary (b = 2, 3) cells.
inline uint32_t valid_byte(const joint_cells& j, int b) { return (j.valid >> (8 * b)) & 0xFF; }

} // namespace descriptor_cost_detail

// A point's descriptors and validity bits as words, the form the cost reads.
struct descriptor_words {
    uint64_t main[2]; // main descriptor bytes 0-7 and 8-15, byte k at bits 8k
    uint64_t aux[2];  // auxiliary banks 0 and 1, five bytes each in the low bytes
    uint32_t valid;   // sdescr_valid[0], sdescr_valid[1], udescr_valid[0], udescr_valid[1] at bits 0, 8, 16, 24
};

inline descriptor_words descriptor_words_of(const feature_point* p)
{
    using namespace descriptor_cost_detail;
    descriptor_words w;
    w.main[0] = bytes_word(p->sdescr_bits);
    w.main[1] = bytes_word(p->sdescr_bits + 8);
    w.aux[0] = aux_bank_word(p, 0);
    w.aux[1] = aux_bank_word(p, 1);
    w.valid = static_cast<uint32_t>(p->sdescr_valid[0]) | static_cast<uint32_t>(p->sdescr_valid[1]) << 8 |
              static_cast<uint32_t>(p->udescr_valid[0]) << 16 | static_cast<uint32_t>(p->udescr_valid[1]) << 24;
    return w;
}

// Descriptor cost of two points in word form: the main distance (differing
// bits of the jointly valid cells per cell, times 16, plus 1) times the
// auxiliary distance (the same for the auxiliary cells, five bits each;
// g_alg.aux_mask_words selects them), or -1 when the points share too few
// valid cells or a distance is over its limit. The auxiliary distance goes
// to *aux once the cells pass.
//
// kInstruction counts bits with the processor's population-count
// instruction: only for code compiled for a processor that has one (a
// function with target("popcnt"), into which this is inlined); elsewhere
// the compiler would call a library routine. Both count the same bits.
template <bool kInstruction>
[[gnu::always_inline]] inline int32_t descriptor_cost_of_words(const descriptor_words& p, const descriptor_words& e,
                                                               int32_t aux_limit, int32_t* aux)
{
    using namespace descriptor_cost_detail;
    const joint_cells j = joint_of<kInstruction>(p.valid, e.valid);
    if (!(j.main_count > kMinJointCells && j.aux_count > kMinJointCells))
        return -1;
    int32_t differing = 0;
    for (int b = 0; b < 2; ++b)
        differing += masked_differing<kInstruction>(p.aux[b], e.aux[b], g_alg.aux_mask_words[b][valid_byte(j, 2 + b)]);
    const int32_t t = per_cell(differing, j.aux_count);
    *aux = t;
    if (t >= aux_limit)
        return -1;
    differing = 0;
    for (int b = 0; b < 2; ++b)
        differing += masked_differing<kInstruction>(p.main[b], e.main[b], kMainCellMasks.word[valid_byte(j, b)]);
    const int32_t o = per_cell(differing, j.main_count) + 1;
    if (o > kMaxMainDistance)
        return -1;
    return o * t;
}

// Descriptor distance of two points: their cost (main distance times
// auxiliary distance), or -1 when they fail the gate or a limit.
// `aux_limit` bounds the auxiliary distance from above (exclusive); the
// auxiliary distance itself goes to *aux.
int32_t descriptor_cost(const feature_point* p, const feature_point* e, int32_t aux_limit, int32_t* aux);
