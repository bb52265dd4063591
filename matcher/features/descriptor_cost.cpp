// Descriptor distance of a probe point and an enrolled point, over the
// cells both descriptors hold valid.
#include "base/alg_state.h"
#include "features/coarse_pairing.h"

namespace {

constexpr int32_t kMinJointCells = 4; // more than this many cells of each descriptor must be valid on both sides
constexpr int32_t kMaxMainDistance = 48;
constexpr int32_t kNoAuxCells = 255;
constexpr int32_t kAuxBytes = 10;
constexpr int32_t kMainCells = 16;

int32_t popcount(uint32_t v) { return __builtin_popcount(v); }

// Valid bits of the auxiliary cells that byte l of the 80 auxiliary bits
// overlaps (five bits per cell, most significant bit first): byte l belongs
// to validity byte l / 5, and row l % 5 of the expansion table turns those
// cells' validity bits into the byte's bit mask.
constexpr uint8_t kAuxValidBits[5] = {0xC0, 0x70, 0x18, 0x0E, 0x03};

uint8_t aux_byte_mask(int32_t l, const uint8_t joint_valid[2])
{
    int32_t bank = l / 5;
    int32_t row = l % 5;
    return g_alg.mask_expand_table[bank][row][joint_valid[bank] & kAuxValidBits[row]];
}

// Auxiliary distance: differing bits of the jointly valid cells per cell,
// times 16.
int32_t aux_distance(const feature_point* p, const feature_point* e)
{
    const uint8_t joint[2] = {static_cast<uint8_t>(p->udescr_valid[0] & e->udescr_valid[0]),
                              static_cast<uint8_t>(p->udescr_valid[1] & e->udescr_valid[1])};
    int32_t cells = popcount(joint[0]) + popcount(joint[1]);
    if (cells == 0)
        return kNoAuxCells;
    int32_t differing = 0;
    for (int32_t l = 0; l < kAuxBytes; ++l)
        differing += popcount(static_cast<uint8_t>((p->udescr_bits[l] ^ e->udescr_bits[l]) & aux_byte_mask(l, joint)));
    return differing * 16 / cells;
}

// Main distance: differing bits of the jointly valid cells per cell, times
// 16, plus 1; -1 without a jointly valid cell.
int32_t main_distance(const feature_point* p, const feature_point* e)
{
    int32_t differing = 0;
    int32_t cells = 0;
    for (int32_t c = 0; c < kMainCells; ++c) {
        uint8_t bit = static_cast<uint8_t>(0x80u >> (c & 7));
        if (!(p->sdescr_valid[c >> 3] & e->sdescr_valid[c >> 3] & bit))
            continue;
        differing += popcount(static_cast<uint8_t>(p->sdescr_bits[c] ^ e->sdescr_bits[c]));
        ++cells;
    }
    return cells == 0 ? -1 : differing * 16 / cells + 1;
}

bool gate_passes(const feature_point* p, const feature_point* e)
{
    int32_t main_cells = popcount(static_cast<uint8_t>(p->sdescr_valid[0] & e->sdescr_valid[0])) +
                         popcount(static_cast<uint8_t>(p->sdescr_valid[1] & e->sdescr_valid[1]));
    int32_t aux_cells = popcount(static_cast<uint8_t>(p->udescr_valid[0] & e->udescr_valid[0])) +
                        popcount(static_cast<uint8_t>(p->udescr_valid[1] & e->udescr_valid[1]));
    return main_cells > kMinJointCells && aux_cells > kMinJointCells;
}

} // namespace

int32_t descriptor_cost(const feature_point* p, const feature_point* e, int32_t aux_limit, int32_t* aux)
{
    if (!gate_passes(p, e))
        return -1;
    int32_t t = aux_distance(p, e);
    *aux = t;
    if (t >= aux_limit)
        return -1;
    int32_t o = main_distance(p, e);
    if (o < 0 || o > kMaxMainDistance)
        return -1;
    return o * t;
}
