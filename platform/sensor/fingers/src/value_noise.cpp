// Lattice value noise for skin textures (pores, dry breaks, wet blots).
#include "impression_stages.h"

namespace {

// A value in [0, 1) for a lattice corner: a splitmix64-style mix of the key
// and the corner.
float corner_value(uint64_t key, int32_t x, int32_t y)
{
    uint64_t z = key ^ (static_cast<uint64_t>(static_cast<uint32_t>(x)) * 0x9E3779B97F4A7C15ull) ^
                 (static_cast<uint64_t>(static_cast<uint32_t>(y)) * 0xC2B2AE3D27D4EB4Full);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

} // namespace

float value_noise(uint64_t key, float x, float y, float cell)
{
    float gx = x / cell, gy = y / cell;
    float fx = std::floor(gx), fy = std::floor(gy);
    int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    float tx = gx - fx, ty = gy - fy;
    // Smoothstep weights: no creases at the lattice lines.
    tx = tx * tx * (3.0f - 2.0f * tx);
    ty = ty * ty * (3.0f - 2.0f * ty);
    float a = corner_value(key, ix, iy), b = corner_value(key, ix + 1, iy);
    float c = corner_value(key, ix, iy + 1), d = corner_value(key, ix + 1, iy + 1);
    float top = a + (b - a) * tx;
    float bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}
