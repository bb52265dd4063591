// Lattice value noise for skin and sensor textures.
#include "value_noise.h"

#include <cmath>

namespace {

// A value in [0, 1) for a lattice corner: a splitmix64-style mix of the key
// and the corner.
float corner_value(uint64_t key, int32_t x, int32_t y)
{
    // Going through uint32_t gives a negative corner its 32-bit pattern instead of a sign-extended
    // one. The two multipliers differ so that corners (1, 2) and (2, 1) do not hash alike.
    uint64_t z = key ^ (static_cast<uint64_t>(static_cast<uint32_t>(x)) * 0x9E3779B97F4A7C15ull) ^
                 (static_cast<uint64_t>(static_cast<uint32_t>(y)) * 0xC2B2AE3D27D4EB4Full);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // A float holds 24 bits exactly, so the largest value is 16777215 / 16777216, still below 1.
    return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

float smooth_weight(float t) { return t * t * (3.0f - 2.0f * t); } // no creases at the lattice lines

float interpolate(float a, float b, float c, float d, float tx, float ty)
{
    float top = a + (b - a) * tx;
    float bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}

} // namespace

float value_noise(uint64_t key, float x, float y, float cell)
{
    // Floor, not truncation, keeps the fraction in range left of zero: x = -0.5 with cell 2 gives
    // -0.25, hence corner -1 and fraction 0.75.
    float gx = x / cell, gy = y / cell;
    float fx = std::floor(gx), fy = std::floor(gy);
    int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    return interpolate(corner_value(key, ix, iy), corner_value(key, ix + 1, iy), corner_value(key, ix, iy + 1),
                       corner_value(key, ix + 1, iy + 1), smooth_weight(gx - fx), smooth_weight(gy - fy));
}

void fill_noise_plane(uint64_t key, float cell, float plane[kWindowArea])
{
    constexpr int kMaxCorners = 64;
    // The last pixel needs the corner before it and the one after, hence + 2: a last column of 63
    // with cell 4 gives 15 + 2 = 17 corners, 0 to 16.
    int columns = static_cast<int>((kWindowWidth - 1) / cell) + 2;
    int rows = static_cast<int>((kWindowHeight - 1) / cell) + 2;
    // Lattices too fine for the fixed corner table are computed pixel by pixel, with the same
    // values.
    if (cell < 2.0f || columns > kMaxCorners || rows > kMaxCorners) {
        for (int i = 0; i < kWindowArea; ++i)
            plane[i] = value_noise(key, static_cast<float>(i % kWindowWidth), static_cast<float>(i / kWindowWidth), cell);
        return;
    }
    float corners[kMaxCorners][kMaxCorners];
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            corners[r][c] = corner_value(key, c, r);
    for (int y = 0; y < kWindowHeight; ++y) {
        float gy = y / cell;
        int iy = static_cast<int>(gy);
        float ty = smooth_weight(gy - iy);
        for (int x = 0; x < kWindowWidth; ++x) {
            float gx = x / cell;
            int ix = static_cast<int>(gx);
            plane[y * kWindowWidth + x] = interpolate(corners[iy][ix], corners[iy][ix + 1], corners[iy + 1][ix],
                                                      corners[iy + 1][ix + 1], smooth_weight(gx - ix), ty);
        }
    }
}
