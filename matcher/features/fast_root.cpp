// Fast square roots of the matching steps, from the inverse-square-root bit
// trick. Their exact rounding is part of the transforms the matcher
// produces, so each keeps its own order of operations.
#include <cstring>

#include "features/match_geometry.h"

float inverse_sqrt_guess(float x)
{
    int32_t bits;
    memcpy(&bits, &x, sizeof bits);
    // In unsigned arithmetic: a negative x has negative bits, and the
    // subtraction would leave int32.
    uint32_t guess = 0x5F3759DFu - static_cast<uint32_t>(bits >> 1);
    float y;
    memcpy(&y, &guess, sizeof y);
    return y;
}

float fast_root(float a)
{
    float r = inverse_sqrt_guess(a);
    return a * r * (1.5f - 0.5f * a * r * r);
}

float fast_sqrt(float x)
{
    float y = inverse_sqrt_guess(x);
    y = y * (1.5f - 0.5f * x * y * y);
    return x * y;
}
