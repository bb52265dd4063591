// transform_params: rotation, skew and scale of a transform's linear part,
// in the integer forms the decision models read.
#include "base/numeric.h"
#include "features/transform_refinement.h"

namespace {

// arctan(2^-i) in 1/4096 radian.
constexpr int16_t kAtanTable[13] = {3217, 1899, 1003, 509, 256, 128, 64, 32, 16, 8, 4, 2, 1};
constexpr int32_t kHalfTurnQ12 = 12868; // pi in 1/4096 radian
constexpr int32_t kTurnQ12 = 25736;
constexpr int32_t kDegreesPerQ12 = 917; // degrees = (z * 917) >> 16
// Column entries in 1/512 units are kept within +-32767 (a scale of 64):
// the squared column lengths then fit the unsigned 32-bit root.
constexpr int32_t kMaxEntry = 32767;

int32_t to_q9(float v)
{
    int32_t q = math_trunc_i32(static_cast<double>(v * 512.0f));
    return q > kMaxEntry ? kMaxEntry : (q < -kMaxEntry ? -kMaxEntry : q);
}

// Angle of (cs, sn) in 1/4096 radian by CORDIC rotation toward the x axis,
// in 16-bit arithmetic; cs and sn are both non-zero.
int16_t cordic_angle(int32_t cs, int32_t sn)
{
    int16_t x = static_cast<int16_t>(cs < 0 ? -cs : cs);
    int16_t y = static_cast<int16_t>(sn < 0 ? -sn : sn);
    int16_t z = 0;
    for (int i = 0; i < 13 && y != 0; ++i) {
        int16_t nx, ny;
        if (y > 0) {
            z = static_cast<int16_t>(z + kAtanTable[i]);
            nx = static_cast<int16_t>(x + (y >> i));
            ny = static_cast<int16_t>(y - (x >> i));
        } else {
            z = static_cast<int16_t>(z - kAtanTable[i]);
            nx = static_cast<int16_t>(x - (y >> i));
            ny = static_cast<int16_t>(y + (x >> i));
        }
        x = nx;
        y = ny;
    }
    if (cs > 0)
        return sn < 0 ? static_cast<int16_t>(-z) : z;
    return sn > 0 ? static_cast<int16_t>(kHalfTurnQ12 - z) : static_cast<int16_t>(z - kHalfTurnQ12);
}

// Whole degrees of the first column's direction, before the fold to 0..90.
// *folded is set when the result has already been reduced by 180.
int32_t column_degrees(int32_t cs, int32_t sn, bool* folded)
{
    *folded = false;
    if (sn == 0)
        return cs > 0 ? 0 : 180;
    if (cs == 0)
        return sn > 0 ? 90 : 270;
    int32_t z = cordic_angle(cs, sn);
    if (z > 0)
        return (z * kDegreesPerQ12) >> 16;
    int16_t u = static_cast<int16_t>(z + kTurnQ12);
    if (u >= 0)
        return (u * kDegreesPerQ12) >> 16;
    *folded = true;
    return ((static_cast<int32_t>(static_cast<uint16_t>(z - 14064)) * kDegreesPerQ12) >> 16) - 180;
}

// floor(sqrt(v)) bit by bit over 32 result bits; v itself below 2.
uint64_t root64(uint64_t v)
{
    if (v < 2)
        return v;
    uint64_t result = 0;
    for (int n = 31; n >= 0; --n) {
        uint64_t candidate = result | (uint64_t{1} << n);
        if (candidate * candidate <= v)
            result = candidate;
    }
    return result;
}

} // namespace

void transform_params(const float* t, int32_t* rot, int32_t* phi, int32_t* mag)
{
    int32_t c0 = to_q9(t[0]);
    int32_t s0 = to_q9(t[3]);
    int32_t c1 = to_q9(t[1]);
    int32_t s1 = to_q9(t[4]);
    uint32_t len0_2 = static_cast<uint32_t>(c0 * c0) + static_cast<uint32_t>(s0 * s0);
    uint32_t len1_2 = static_cast<uint32_t>(c1 * c1) + static_cast<uint32_t>(s1 * s1);
    int32_t l0 = static_cast<int32_t>(int_sqrt(len0_2));
    int32_t l1 = static_cast<int32_t>(int_sqrt(len1_2));
    *mag = (l0 + l1) >> 1;
    if (l0 == 0)
        return;

    int32_t cs = c0 * 256 / l0;
    int32_t sn = s0 * 256 / l0;
    bool folded = false;
    int32_t deg = column_degrees(cs, sn, &folded);
    if (!folded && deg > 179)
        deg -= 180;
    *rot = deg < 180 - deg ? deg : 180 - deg;

    uint64_t product = static_cast<uint64_t>(len0_2) * len1_2;
    int64_t root = static_cast<int64_t>(root64(product));
    if (root == 0) {
        *phi = 0;
        return;
    }
    int64_t dot = static_cast<int64_t>(c0) * c1 + static_cast<int64_t>(s0) * s1;
    int64_t cosine = dot * 65536 / root;
    *phi = static_cast<int32_t>(cosine < 0 ? -cosine : cosine);
}
