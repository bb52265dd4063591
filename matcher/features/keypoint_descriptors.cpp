// The two descriptors of a keypoint: the main one, 4 x 4 cells of 8
// gradient-direction bins with a record of how much of each cell lies inside
// the image, and the auxiliary one, 4 x 4 cells of 5 Haar-like sums on
// difference level 9.
#include <cmath>
#include <cstring>

#include "base/alg_log.h"
#include "base/fast_approx.h"
#include "base/numeric.h"
#include "features/keypoints.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int kCells = 4;           // per side
constexpr int kBins = 8;            // gradient directions, 45 degrees each
constexpr int kMainRadius = 24;     // pixels sampled around the keypoint
constexpr float kCellWidth = 6.75f; // pixels per histogram cell
constexpr float kDegreesToRadians = 0.017453292f;
constexpr int kHistSide = kCells + 2; // one guard cell on each side
constexpr int kHistBins = kBins + 2;  // bins 8 and 9 fold onto 0 and 1
constexpr int kCoverageSide = 28;     // samples per side of the coverage grid, 7 per cell
constexpr float kCoverageStep = 0.020408163f; // 1/49: one sample of a cell
constexpr int kAuxRadius = 16;
constexpr int kAuxSide = 32; // samples per side, 8 per cell
constexpr int kAuxValues = 5;
constexpr int kAuxOutsideLimit = 12; // 8 x 8 / 5: a cell with this many samples outside is not valid

// Two single-precision lanes (GCC's vector extension).
typedef float float2 __attribute__((vector_size(8)));

struct Placement {
    int32_t row, col; // the keypoint, rounded
    float angle;      // degrees
};

Placement place(const Keypoint& k)
{
    return {static_cast<int32_t>(k.y + 0.5f), static_cast<int32_t>(k.x + 0.5f), k.angle};
}

// Spatial weights w(t) = e^(-t^2 / 1640.25), t = -24..24: the same for every
// keypoint, so computed once per image.
void spatial_weights(float weight[2 * kMainRadius + 1])
{
    for (int t = -kMainRadius; t <= kMainRadius; ++t)
        weight[t + kMainRadius] = static_cast<float>(fast_exp(-static_cast<double>(t * t) / 1640.25));
}

// Trilinear accumulation of one gradient sample into the guarded histogram;
// rbin and cbin lie in (-1, kCells) (the caller's test).
void accumulate(float* hist, float rbin, float cbin, float obin, float weight)
{
    const int32_t r0 = math_floor_in_range(rbin), c0 = math_floor_in_range(cbin);
    int32_t o0 = math_floor_float(obin);
    const float fr = rbin - static_cast<float>(r0), fc = cbin - static_cast<float>(c0);
    const float fo = obin - static_cast<float>(o0);
    if (o0 < 0)
        o0 += kBins;
    if (o0 >= kBins)
        o0 -= kBins;
    // Each bin receives weight x A x B x E, multiplied from the left; the
    // partial products weight x A and weight x A x B are formed once for the
    // bins that share them.
    // The two bins of a cell are neighbours: both take their product and
    // sum in the two lanes of one vector, each lane rounding as the scalar
    // code does.
    const float by_row[2] = {weight * (1 - fr), weight * fr};
    const float col_factor[2] = {1 - fc, fc};
    const float2 bin_factor = {1 - fo, fo};
    float* first = hist + ((r0 + 1) * kHistSide + c0 + 1) * kHistBins + o0;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            const float by_cell = by_row[a] * col_factor[b];
            float* bins = first + (a * kHistSide + b) * kHistBins;
            float2 sums;
            memcpy(&sums, bins, sizeof sums);
            sums += by_cell * bin_factor;
            memcpy(bins, &sums, sizeof sums);
        }
}

// Cells with little of themselves inside the image take the mean of the
// well-covered cells and lose their flag; partly covered ones are scaled up.
void apply_coverage(float* out, uint8_t* flags, const float coverage[kDescriptorCells])
{
    float mean[kBins] = {};
    int well = 0;
    for (int cell = 0; cell < kDescriptorCells; ++cell)
        if (static_cast<double>(coverage[cell]) >= 0.7) {
            for (int k = 0; k < kBins; ++k)
                mean[k] += out[cell * kBins + k];
            ++well;
        }
    for (int k = 0; k < kBins && well; ++k)
        mean[k] /= static_cast<float>(well);
    for (int cell = 0; cell < kDescriptorCells; ++cell) {
        const double cov = coverage[cell];
        flags[cell] = 1;
        if (cov >= 0.4 && cov < 0.7) {
            for (int k = 0; k < kBins; ++k)
                out[cell * kBins + k] /= coverage[cell];
        } else if (cov < 0.4) {
            flags[cell] = 0;
            memcpy(out + cell * kBins, mean, sizeof mean);
        }
    }
}

void sdescr_one(const float* magnitude, const float* orientation, int32_t w, int32_t h, const Placement& at,
                const float* weight, float* hist, float* out, uint8_t* flags)
{
    const float radians = at.angle * kDegreesToRadians;
    const float cos_t = math_cosf(radians) / kCellWidth, sin_t = math_sinf(radians) / kCellWidth;
    const float turn = at.angle / 45.0f;
    memset(hist, 0, sizeof(float) * kHistSide * kHistSide * kHistBins);
    const int32_t r0 = at.row - kMainRadius < 1 ? 1 : at.row - kMainRadius;
    const int32_t r1 = at.row + kMainRadius > h - 2 ? h - 2 : at.row + kMainRadius;
    const int32_t c0 = at.col - kMainRadius < 1 ? 1 : at.col - kMainRadius;
    const int32_t c1 = at.col + kMainRadius > w - 2 ? w - 2 : at.col + kMainRadius;
    // The products of the column offset, the same for every row.
    float column_sin[2 * kMainRadius + 1], column_cos[2 * kMainRadius + 1];
    for (int32_t c = c0; c <= c1; ++c) {
        const auto dj = static_cast<float>(c - at.col);
        column_sin[c - c0] = dj * sin_t;
        column_cos[c - c0] = dj * cos_t;
    }
    for (int32_t r = r0; r <= r1; ++r) {
        const auto di = static_cast<float>(r - at.row);
        const float row_cos = di * cos_t, row_sin = di * sin_t;
        const float row_weight = weight[r - at.row + kMainRadius];
        for (int32_t c = c0; c <= c1; ++c) {
            const float rbin = column_sin[c - c0] + row_cos + 1.5f;
            const float cbin = column_cos[c - c0] - row_sin + 1.5f;
            if (!(rbin > -1.0f && rbin < kCells && cbin > -1.0f && cbin < kCells))
                continue;
            const int32_t p = r * w + c;
            const float mag = magnitude[p] * row_weight * weight[c - at.col + kMainRadius];
            accumulate(hist, rbin, cbin, orientation[p] - turn, mag);
        }
    }
    for (int i = 0; i < kCells; ++i)
        for (int j = 0; j < kCells; ++j) {
            float* bins = hist + ((i + 1) * kHistSide + j + 1) * kHistBins;
            bins[0] += bins[kBins];
            bins[1] += bins[kBins + 1];
            memcpy(out + (i * kCells + j) * kBins, bins, sizeof(float) * kBins);
        }
    float coverage[kDescriptorCells];
    descriptor_coverage(w, h, at.row, at.col, at.angle, coverage);
    apply_coverage(out, flags, coverage);
}

void aux_descriptor_one(const float* level, int32_t w, int32_t h, const Placement& at, float* samples, float* out,
                        uint8_t* flags)
{
    const float radians = at.angle * kDegreesToRadians;
    const float cos_t = math_cosf(radians), sin_t = math_sinf(radians);
    int outside[kDescriptorCells] = {};
    for (int u = 0; u < kAuxSide; ++u)
        for (int v = 0; v < kAuxSide; ++v) {
            const auto du = static_cast<float>(u - kAuxRadius), dv = static_cast<float>(v - kAuxRadius);
            const int x = math_round_half_away(static_cast<float>(at.col) + dv * cos_t + du * sin_t);
            const int y = math_round_half_away(static_cast<float>(at.row) + du * cos_t - dv * sin_t);
            const bool inside = y >= 0 && y < h && x >= 0 && x < w;
            samples[u * kAuxSide + v] = inside ? level[y * w + x] : 0.0f;
            if (!inside)
                ++outside[(u / 8) * kCells + v / 8];
        }
    for (int cell = 0; cell < kDescriptorCells; ++cell) {
        flags[cell] = outside[cell] < kAuxOutsideLimit;
        if (!flags[cell])
            continue;
        const int u0 = (cell / kCells) * 8, v0 = (cell % kCells) * 8;
        float s[4][4] = {};
        float total = 0.0f;
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                const float* q = samples + (u0 + 2 * a) * kAuxSide + v0 + 2 * b;
                s[a][b] = q[0] + q[1] + q[kAuxSide] + q[kAuxSide + 1];
                total += s[a][b];
            }
        // Regions of the 4 x 4 groups: left half, top half, the diagonal
        // quarters, the middle columns, the middle rows.
        const auto region = [&](auto in) {
            float sum = 0.0f;
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    if (in(a, b))
                        sum += s[a][b];
            return sum - (total - sum);
        };
        float* values = out + cell * kAuxValues;
        values[0] = region([](int, int b) { return b < 2; });
        values[1] = region([](int a, int) { return a < 2; });
        values[2] = region([](int a, int b) { return (a < 2 && b < 2) || (a >= 2 && b >= 2); });
        values[3] = region([](int, int b) { return b == 1 || b == 2; });
        values[4] = region([](int a, int) { return a == 1 || a == 2; });
    }
}

} // namespace

void descriptor_coverage(int32_t w, int32_t h, int32_t row, int32_t col, float angle, float coverage[16])
{
    for (int cell = 0; cell < kDescriptorCells; ++cell)
        coverage[cell] = 0.0f;
    // A keypoint 24 pixels or more from every border keeps coverage 0, not 1:
    // its main descriptor then becomes all zero with no valid cell, and the
    // coarse pairing never pairs it by that descriptor. The stored features,
    // and the decision models trained on them, are defined this way, so it
    // stays.
    if (col >= kMainRadius && col < w - kMainRadius && row >= kMainRadius && row < h - kMainRadius)
        return;
    const float radians = angle * kDegreesToRadians;
    const float cos_t = math_cosf(radians), sin_t = math_sinf(radians);
    int outside[kDescriptorCells] = {};
    for (int u = 0; u < kCoverageSide; ++u)
        for (int v = 0; v < kCoverageSide; ++v) {
            const auto du = static_cast<float>(u - 14), dv = static_cast<float>(v - 14);
            const float x = static_cast<float>(col) + dv * cos_t + du * sin_t;
            const float y = static_cast<float>(row) + du * cos_t - dv * sin_t;
            if (x <= 0.0f || y <= 0.0f || x >= static_cast<float>(w - 1) || y >= static_cast<float>(h - 1))
                ++outside[(u / 7) * kCells + v / 7];
        }
    for (int cell = 0; cell < kDescriptorCells; ++cell)
        coverage[cell] = 1.0f - static_cast<float>(outside[cell]) * kCoverageStep;
}

int32_t calcDescriptorsExPre(const ScaleSpaceLevel levels[kScaleSpaceLevels], const KeypointList* list,
                             float* descriptors, int32_t count, int32_t length, const float* magnitude,
                             const float* orientation, uint8_t* flags)
{
    const uint32_t hist_bytes = sizeof(float) * kHistSide * kHistSide * kHistBins;
    auto* hist = static_cast<float*>(VX_MALLOC(hist_bytes));
    if (!hist) {
        alg_log("line:%d,func:%s,malloc fail,len=%d", __LINE__, __func__, hist_bytes);
        return 3;
    }
    float weight[2 * kMainRadius + 1];
    spatial_weights(weight);
    for (int32_t n = 0; n < count; ++n) {
        const Keypoint& k = list->items[n];
        const ScaleSpaceLevel& level = levels[k.layer]; // for the image size only
        sdescr_one(magnitude, orientation, level.width, level.height, place(k), weight, hist,
                   descriptors + n * length, flags + n * kDescriptorCells);
    }
    VX_FREE(hist);
    return 0;
}

int32_t calcDescriptorauxEx(const ScaleSpaceLevel levels[kScaleSpaceLevels], const KeypointList* list,
                            float* descriptors, int32_t count, int32_t length, uint8_t* flags)
{
    const uint32_t sample_bytes = sizeof(float) * kAuxSide * kAuxSide;
    auto* samples = static_cast<float*>(VX_MALLOC(sample_bytes));
    if (!samples) {
        alg_log("line:%d,func:%s,malloc fail,len=%d,radius=%d,d=%d", __LINE__, __func__, sample_bytes, kAuxRadius,
                kCells);
        return 3;
    }
    const ScaleSpaceLevel& level = levels[kAuxDescriptorLevel];
    for (int32_t n = 0; n < count; ++n) {
        float* out = descriptors + n * length;
        memset(out, 0, sizeof(float) * static_cast<size_t>(length));
        aux_descriptor_one(level.data, level.width, level.height, place(list->items[n]), samples, out,
                           flags + n * kDescriptorCells);
    }
    VX_FREE(samples);
    return 0;
}
