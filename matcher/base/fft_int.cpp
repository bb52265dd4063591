// Decimation-in-frequency split-radix FFT (Sorensen, Heideman and Burrus) in
// 32-bit integers. Sums and products wrap as 32-bit two's complement values
// would; the scaling keeps 8-bit pixel sums far from that at 128 points.
#include "base/fft_int.h"

namespace {

// e^(-2 pi i k / 128) in Q7: (floor(128 cos + 0.5), floor(-128 sin + 0.5)).
const int16_t kTwiddle[kFftMaxCount][2] = {
    {128, 0}, {128, -6}, {127, -13}, {127, -19}, {126, -25}, {124, -31}, {122, -37}, {121, -43},
    {118, -49}, {116, -55}, {113, -60}, {110, -66}, {106, -71}, {103, -76}, {99, -81}, {95, -86},
    {91, -91}, {86, -95}, {81, -99}, {76, -103}, {71, -106}, {66, -110}, {60, -113}, {55, -116},
    {49, -118}, {43, -121}, {37, -122}, {31, -124}, {25, -126}, {19, -127}, {13, -127}, {6, -128},
    {0, -128}, {-6, -128}, {-13, -127}, {-19, -127}, {-25, -126}, {-31, -124}, {-37, -122}, {-43, -121},
    {-49, -118}, {-55, -116}, {-60, -113}, {-66, -110}, {-71, -106}, {-76, -103}, {-81, -99}, {-86, -95},
    {-91, -91}, {-95, -86}, {-99, -81}, {-103, -76}, {-106, -71}, {-110, -66}, {-113, -60}, {-116, -55},
    {-118, -49}, {-121, -43}, {-122, -37}, {-124, -31}, {-126, -25}, {-127, -19}, {-127, -13}, {-128, -6},
    {-128, 0}, {-128, 6}, {-127, 13}, {-127, 19}, {-126, 25}, {-124, 31}, {-122, 37}, {-121, 43},
    {-118, 49}, {-116, 55}, {-113, 60}, {-110, 66}, {-106, 71}, {-103, 76}, {-99, 81}, {-95, 86},
    {-91, 91}, {-86, 95}, {-81, 99}, {-76, 103}, {-71, 106}, {-66, 110}, {-60, 113}, {-55, 116},
    {-49, 118}, {-43, 121}, {-37, 122}, {-31, 124}, {-25, 126}, {-19, 127}, {-13, 127}, {-6, 128},
    {0, 128}, {6, 128}, {13, 127}, {19, 127}, {25, 126}, {31, 124}, {37, 122}, {43, 121},
    {49, 118}, {55, 116}, {60, 113}, {66, 110}, {71, 106}, {76, 103}, {81, 99}, {86, 95},
    {91, 91}, {95, 86}, {99, 81}, {103, 76}, {106, 71}, {110, 66}, {113, 60}, {116, 55},
    {118, 49}, {121, 43}, {122, 37}, {124, 31}, {126, 25}, {127, 19}, {127, 13}, {128, 6},
};

// Adding as unsigned makes overflow wrap, where signed overflow would be undefined.
int32_t add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

// (a*c + b*d) as a wrapped int32, floored by 7 bits.
int32_t dot_q7(int32_t a, int32_t c, int32_t b, int32_t d)
{
    // Each product is exact in 64 bits; the sum is then cut to its low 32 bits before the shift.
    // The shift rounds towards minus infinity: 9100 becomes 71, but -9100 becomes -72.
    uint64_t sum = static_cast<uint64_t>(static_cast<int64_t>(a) * c) + static_cast<uint64_t>(static_cast<int64_t>(b) * d);
    return static_cast<int32_t>(static_cast<uint32_t>(sum)) >> 7;
}

// (re + i im) times the twiddle k, in place.
void rotate(int32_t* re, int32_t* im, int k)
{
    int32_t c = kTwiddle[k][0];
    int32_t s = kTwiddle[k][1];
    // Both parts are copied first, because the new real part is written before the imaginary part
    // is computed from the old one.
    int32_t r = *re;
    int32_t i = *im;
    *re = dot_q7(r, c, i, -s);
    *im = dot_q7(r, s, i, c);
}

// Splits each group of n2 points into one half-length group, left in its first half, and two
// quarter-length groups behind it. The caller keeps n2 * step at 128, so the largest twiddle
// index, 3 * j * step, stays below 96 and inside the table.
void split_radix_stage(int32_t* re, int32_t* im, int32_t n, int32_t n2, int32_t step)
{
    const int32_t n4 = n2 / 4;
    for (int32_t j = 0; j < n4; ++j) {
        // The L-shaped walk: groups of length n2 that still need this stage.
        int32_t is = j;
        // Groups of length n2 are unevenly spaced, so each pass takes a start and a stride. With n
        // = 16, n2 = 4 and j = 0, the first pass visits 0 and 8 (stride 8), the second starts at 2
        // * 8 - 4 = 12, and the next start, 60, ends the walk. Points 4 to 7 are skipped because
        // the previous stage already cut them into pairs.
        int32_t id = 2 * n2;
        while (is < n - 1) {
            for (int32_t i0 = is; i0 < n - 1; i0 += id) {
                int32_t i1 = i0 + n4, i2 = i1 + n4, i3 = i2 + n4;
                // The differences must be taken before the sums overwrite i0 and i1.
                int32_t r1 = sub(re[i0], re[i2]), s1 = sub(im[i0], im[i2]);
                int32_t r2 = sub(re[i1], re[i3]), s2 = sub(im[i1], im[i3]);
                re[i0] = add(re[i0], re[i2]);
                im[i0] = add(im[i0], im[i2]);
                re[i1] = add(re[i1], re[i3]);
                im[i1] = add(im[i1], im[i3]);
                // z2 = (d02 - i d13) W^j, z3 = (d02 + i d13) W^3j
                re[i2] = add(r1, s2);
                im[i2] = sub(s1, r2);
                re[i3] = sub(r1, s2);
                im[i3] = add(s1, r2);
                rotate(&re[i2], &im[i2], j * step);
                rotate(&re[i3], &im[i3], 3 * j * step);
            }
            is = 2 * id - n2 + j;
            id *= 4;
        }
    }
}

// Finishes the pairs that the stages leave, using the same kind of walk. For n = 16 it visits 0,
// 4, 8, 12 and then 6; the remaining points are already single outputs.
void length_two_butterflies(int32_t* re, int32_t* im, int32_t n)
{
    int32_t is = 0;
    int32_t id = 4;
    while (is < n - 1) {
        for (int32_t i0 = is; i0 < n - 1; i0 += id) {
            int32_t r = re[i0], i = im[i0];
            re[i0] = add(r, re[i0 + 1]);
            re[i0 + 1] = sub(r, re[i0 + 1]);
            im[i0] = add(i, im[i0 + 1]);
            im[i0 + 1] = sub(i, im[i0 + 1]);
        }
        is = 2 * id - 2;
        id *= 4;
    }
}

void bit_reverse(int32_t* re, int32_t* im, int32_t n)
{
    for (int32_t i = 0, j = 0; i < n - 1; ++i) {
        // Swapping only when i is below j exchanges each pair once; otherwise the second visit
        // would undo the first.
        if (i < j) {
            int32_t t = re[i];
            re[i] = re[j];
            re[j] = t;
            t = im[i];
            im[i] = im[j];
            im[j] = t;
        }
        // Adds one to j with the carry running from the top bit down: for n = 8, j goes 0, 4, 2,
        // 6, 1, 5, 3, 7. The outer loop must stop before i = n - 1, since with j = n - 1 this k
        // would fall to 0 and the inner loop would never end.
        int32_t k = n / 2;
        while (k <= j) {
            j -= k;
            k /= 2;
        }
        j += k;
    }
}

} // namespace

// Transforms in place, with output in natural order. Returns 0, or 2 with the arrays untouched
// when a pointer is null or count is not a power of two from 2 to kFftMaxCount.
int32_t fft_int(int32_t* re, int32_t* im, int32_t count)
{
    if (!re || !im || count < 2 || count > kFftMaxCount || (count & (count - 1)) != 0)
        return 2;
    int32_t m = 0;
    while ((1 << m) < count)
        ++m;

    for (int32_t i = 0; i < count; ++i) {
        // Five extra fraction bits limit the loss from the flooring in each rotation. For count 2,
        // inputs 3 and 1 become 96 and 32, then 128 and 64, and come out as 4 and 2.
        re[i] = static_cast<int32_t>(static_cast<uint32_t>(re[i]) << 5);
        im[i] = static_cast<int32_t>(static_cast<uint32_t>(im[i]) << 5);
    }
    // The table holds a full turn in kFftMaxCount steps, so a shorter transform strides through
    // it: 32 points use every fourth entry.
    int32_t step = kFftMaxCount / count;
    // Runs n2 from count down to 4, so 16 points take stages 16, 8 and 4; for count 2 no stage
    // runs.
    for (int32_t n2 = count, stage = 1; stage < m; ++stage, n2 /= 2, step *= 2)
        split_radix_stage(re, im, count, n2, step);
    length_two_butterflies(re, im, count);
    bit_reverse(re, im, count);
    for (int32_t i = 0; i < count; ++i) {
        // This shift floors too, so a small negative remainder comes out as -1, not 0.
        re[i] >>= 5;
        im[i] >>= 5;
    }
    return 0;
}
