// Keypoint candidates: extrema of the difference stack, refined to sub-pixel
// position and scale, with one candidate per dominant gradient direction.
#include <cmath>
#include <cstring>

#include "base/alg_log.h"
#include "base/fast_approx.h"
#include "base/numeric.h"
#include "features/keypoints.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int kRefineSteps = 5;
constexpr int kFirstLayer = 1;
constexpr int kLastLayer = 10;
constexpr int kBorder = 3;  // extrema are searched 3 pixels inside the frame
constexpr int kBins = 36;   // orientation histogram, 10 degrees a bin
constexpr float kPeakShare = 0.8f;
constexpr float kOrientedSize = 4.5f; // size every oriented candidate is given
// Derivative scale: the stack holds grey levels times 48.
constexpr float kDerivativeScale = 1.0f / (255.0f * 48.0f);
// An offset this large leaves any frame; it also keeps rounding inside int.
constexpr float kOffsetLimit = 1.0e6f;
constexpr int kMaxRadius = 64;

// Layers searched for extrema by IC type. Under ic_type 1 layers 9 and 10
// are compared with levels 10 and 11, which still hold Gaussian images, not
// differences: the stored features (and the decision models trained on them)
// are defined with this comparison, so it stays.
int layers_of(int32_t ic_type) { return ic_type == 1 ? 10 : ic_type == 2 ? 7 : 0; }

// True when u is a strict-signed extremum of its 26 neighbours in levels
// i - 1, i, i + 1 (ties allowed).
bool is_extremum(const ScaleSpaceLevel* levels, int i, int32_t r, int32_t c)
{
    const int32_t w = levels[i].width;
    const int32_t p = r * w + c;
    const float u = levels[i].data[p];
    if (!(u > 0.0f) && !(u < 0.0f))
        return false;
    for (int l = i - 1; l <= i + 1; ++l) {
        const float* d = levels[l].data;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                if (l == i && dr == 0 && dc == 0)
                    continue;
                const float v = d[p + dr * w + dc];
                if (u > 0.0f ? u < v : u > v)
                    return false;
            }
    }
    return true;
}

struct Derivatives {
    float dx, dy, ds, dxx, dyy, dss, dxy, dxs, dys;
};

Derivatives derivatives_at(const ScaleSpaceLevel* levels, int i, int32_t r, int32_t c)
{
    const int32_t w = levels[i].width;
    const int32_t p = r * w + c;
    const float* d = levels[i].data;
    const float* below = levels[i - 1].data;
    const float* above = levels[i + 1].data;
    const float half = kDerivativeScale * 0.5f;
    const float quarter = kDerivativeScale * 0.25f;
    Derivatives g;
    g.dx = (d[p + 1] - d[p - 1]) * half;
    g.dy = (d[p + w] - d[p - w]) * half;
    g.ds = (above[p] - below[p]) * half;
    g.dxx = (d[p + 1] + d[p - 1] - 2.0f * d[p]) * kDerivativeScale;
    g.dyy = (d[p + w] + d[p - w] - 2.0f * d[p]) * kDerivativeScale;
    g.dss = (above[p] + below[p] - 2.0f * d[p]) * kDerivativeScale;
    g.dxy = (d[p + w + 1] - d[p + w - 1] - d[p - w + 1] + d[p - w - 1]) * quarter;
    g.dxs = (above[p + 1] - above[p - 1] - below[p + 1] + below[p - 1]) * quarter;
    g.dys = (above[p + w] - above[p - w] - below[p + w] + below[p - w]) * quarter;
    return g;
}

// Offset -H^-1 (dx, dy, ds) through the adjugate and determinant in float.
// False when the Hessian is singular or the offset is not a usable number
// (it would then be rounded into an int).
bool solve_offset(const Derivatives& g, float* xc, float* xr, float* xi)
{
    const float a00 = g.dyy * g.dss - g.dys * g.dys;
    const float a01 = g.dxs * g.dys - g.dxy * g.dss;
    const float a02 = g.dxy * g.dys - g.dxs * g.dyy;
    const float a11 = g.dxx * g.dss - g.dxs * g.dxs;
    const float a12 = g.dxy * g.dxs - g.dxx * g.dys;
    const float a22 = g.dxx * g.dyy - g.dxy * g.dxy;
    const float det = g.dxx * a00 + g.dxy * a01 + g.dxs * a02;
    if (det == 0.0f)
        return false;
    *xc = -(a00 * g.dx + a01 * g.dy + a02 * g.ds) / det;
    *xr = -(a01 * g.dx + a11 * g.dy + a12 * g.ds) / det;
    *xi = -(a02 * g.dx + a12 * g.dy + a22 * g.ds) / det;
    return std::fabs(*xc) < kOffsetLimit && std::fabs(*xr) < kOffsetLimit && std::fabs(*xi) < kOffsetLimit;
}

bool converged(float xc, float xr, float xi)
{
    return std::fabs(xc) < 0.5f && std::fabs(xr) < 0.5f && std::fabs(xi) < 0.5f;
}

// Moves the extremum at (layer, r, c) to its interpolated position. False
// when it leaves the search range or is not a peak in space; otherwise the
// candidate (without orientation) and the final integer position.
bool refine_extremum(const ScaleSpaceLevel* levels, int layer, int32_t r, int32_t c, Keypoint* out,
                     int32_t* out_r, int32_t* out_c)
{
    const int32_t w = levels[layer].width;
    const int32_t h = levels[layer].height;
    const int start_i = layer, start_r = r, start_c = c;
    int i = layer;
    float xc = 0, xr = 0, xi = 0;
    Derivatives g{};
    bool done = false;
    for (int step = 0; step < kRefineSteps && !done; ++step) {
        g = derivatives_at(levels, i, r, c);
        if (!solve_offset(g, &xc, &xr, &xi))
            return false;
        if (converged(xc, xr, xi)) {
            done = true;
            break;
        }
        c += math_round_half_away(xc);
        r += math_round_half_away(xr);
        i += math_round_half_away(xi);
        if (i < kFirstLayer || i > kLastLayer || c <= 2 || c >= w - 3 || r <= 2 || r >= h - 3)
            return false;
    }
    if (!done) {
        if (std::abs(c - start_c) > 1 || std::abs(r - start_r) > 1 || std::abs(i - start_i) > 1)
            return false;
        g = derivatives_at(levels, i, r, c);
        if (!solve_offset(g, &xc, &xr, &xi))
            return false;
        const int ni = i + math_round_half_away(xi), nc = c + math_round_half_away(xc),
                  nr = r + math_round_half_away(xr);
        if (ni < kFirstLayer || ni > kLastLayer || nc < 3 || nc >= w - 3 || nr < 3 || nr >= h - 3)
            return false;
    }
    const float det = g.dxx * g.dyy - g.dxy * g.dxy;
    if (det <= 0.0f)
        return false;
    const float trace = g.dxx + g.dyy;
    out->curvature_ratio = trace * trace / det;
    out->size = 1.2f * math_powf(2.8f, (static_cast<float>(i) + xi) / 10.0f) * 2.0f;
    out->octave = 0;
    out->layer = i;
    out->angle = 0.0f;
    out->x = static_cast<float>(c) + xc;
    out->y = static_cast<float>(r) + xr;
    *out_r = r;
    *out_c = c;
    return true;
}

// Gaussian-weighted histogram of gradient directions around (r, c), smoothed
// circularly; returns its largest bin.
float orientation_histogram(const float* magnitude, const float* orientation, int32_t w, int32_t h, int32_t r,
                            int32_t c, int radius, float sigma, float hist[kBins])
{
    float weight[2 * kMaxRadius + 1];
    for (int t = -radius; t <= radius; ++t)
        weight[t + radius] = static_cast<float>(fast_exp(-static_cast<double>(t * t) / (2.0 * sigma * sigma)));
    float raw[kBins] = {};
    const int32_t r0 = r - radius < 1 ? 1 : r - radius, r1 = r + radius > h - 2 ? h - 2 : r + radius;
    const int32_t c0 = c - radius < 1 ? 1 : c - radius, c1 = c + radius > w - 2 ? w - 2 : c + radius;
    for (int32_t y = r0; y <= r1; ++y)
        for (int32_t x = c0; x <= c1; ++x) {
            const int32_t p = y * w + x;
            int bin = math_round_half_away(orientation[p]);
            if (bin >= kBins)
                bin = 0;
            raw[bin] += magnitude[p] * weight[y - r + radius] * weight[x - c + radius];
        }
    float best = 0.0f;
    for (int j = 0; j < kBins; ++j) {
        const auto at = [&](int k) { return raw[(k + kBins) % kBins]; };
        hist[j] = (at(j - 2) + at(j + 2)) / 16.0f + 4.0f * (at(j - 1) + at(j + 1)) / 16.0f + 6.0f * at(j) / 16.0f;
        if (j == 0 || hist[j] > best)
            best = hist[j];
    }
    return best;
}

// Appends one candidate per histogram peak of at least 0.8 of the largest.
// False once the list is full.
bool add_oriented(KeypointList* list, const Keypoint& base, const float hist[kBins], float peak)
{
    for (int m = 0; m < kBins; ++m) {
        const float left = hist[(m + kBins - 1) % kBins], right = hist[(m + 1) % kBins];
        if (!(hist[m] > left && hist[m] > right && hist[m] >= kPeakShare * peak))
            continue;
        float bin = static_cast<float>(m) + 0.5f * (left - right) / (left - 2.0f * hist[m] + right);
        if (bin < 0.0f)
            bin += kBins;
        else if (bin >= kBins)
            bin -= kBins;
        Keypoint k = base;
        k.size = kOrientedSize;
        k.angle = 10.0f * bin;
        list->items[list->count++] = k;
        if (list->count >= kMaxCandidates)
            return false;
    }
    return true;
}

} // namespace

void findPeaksExPre(const ScaleSpaceLevel levels[kScaleSpaceLevels], const float* magnitude,
                    const float* orientation, KeypointList* list, int32_t ic_type)
{
    const int layers = layers_of(ic_type);
    if (list->count >= kMaxCandidates || layers == 0)
        return;
    const int32_t w = levels[0].width, h = levels[0].height;
    auto* claimed = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(w * h)));
    if (!claimed) {
        alg_log("line:%d,func:%s,malloc fail,size_max=%d,h=%d,w=%d", __LINE__, __func__, kMaxCandidates, h, w);
        return;
    }
    bool room = true;
    for (int i = 1; i <= layers && room; ++i)
        for (int32_t r = kBorder; r <= h - 4 && room; ++r)
            for (int32_t c = kBorder; c <= w - 4 && room; ++c) {
                Keypoint k;
                int32_t kr = 0, kc = 0;
                if (!is_extremum(levels, i, r, c) || !refine_extremum(levels, i, r, c, &k, &kr, &kc))
                    continue;
                if (claimed[kr * w + kc])
                    continue;
                claimed[kr * w + kc] = 1;
                const float scale = 0.5f * k.size;
                int radius = math_round_half_away(4.5f * scale);
                radius = radius > kMaxRadius ? kMaxRadius : radius;
                float hist[kBins];
                const float peak = orientation_histogram(magnitude, orientation, w, h, kr, kc, radius, 1.5f * scale,
                                                         hist);
                room = add_oriented(list, k, hist, peak);
            }
    VX_FREE(claimed);
}

void removeDuplicated(KeypointList* list)
{
    auto* drop = static_cast<uint8_t*>(VX_CALLOC(list->count ? list->count : 1u));
    if (!drop)
        return;
    const auto same = [](const Keypoint& a, const Keypoint& b) {
        return static_cast<int>(a.size) == static_cast<int>(b.size) &&
               static_cast<int>(a.angle) == static_cast<int>(b.angle) && static_cast<int>(a.x) == static_cast<int>(b.x) &&
               static_cast<int>(a.y) == static_cast<int>(b.y);
    };
    for (int n = 1; n < list->count; ++n)
        for (int k = 0; k < n && !drop[n]; ++k)
            if (!drop[k] && same(list->items[k], list->items[n]))
                drop[n] = 1;
    uint16_t kept = 0;
    for (int n = 0; n < list->count; ++n)
        if (!drop[n])
            list->items[kept++] = list->items[n];
    list->count = kept;
    VX_FREE(drop);
}

int32_t compare_curvature_ratio(const void* a, const void* b, void*)
{
    const float x = static_cast<const Keypoint*>(a)->curvature_ratio;
    const float y = static_cast<const Keypoint*>(b)->curvature_ratio;
    return x < y ? -1 : x > y ? 1 : 0;
}
