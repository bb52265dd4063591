// Triple consensus over coarse pairs, in 64-bit fixed point throughout: the
// squared distances of 1/256-pixel coordinates leave 32 bits for frames
// wider than about 180 pixels (x is a byte, so up to 255 * 256).
#include <cstdint>
#include <cstring>

#include "features/match_geometry.h"
#include "features/triple_consensus.h"

namespace {

constexpr int32_t kStartMeanError = 0x190000;
constexpr int32_t kMaxTested = 599;        // no new first pair after this many fitted hypotheses
constexpr int32_t kEnoughInliers = 20;     // more ends the search at once
constexpr int64_t kMinPairDistance = 0x2FFFF; // (dx^2 >> 2) + (dy^2 >> 2): about 3.5 pixels
constexpr int32_t kMaxShear = 50;          // 1/256 units
constexpr int32_t kMaxCoefficient = 300;   // 1/256 units
constexpr int64_t kMaxResidual = 640;      // 1/256 pixel, per axis
constexpr int64_t kMaxResidual2 = 409599;  // 1/256 pixel squared
constexpr int32_t kRangeHi = 401;
constexpr int32_t kRangeLo = 163;
constexpr int32_t kDegenerate = 0x1FFFFFFF;
// |A| at or beyond this (a scale of 64) is outside every range asked for,
// and squaring the sums of such values would leave 64 bits.
constexpr int64_t kRangeCoefficientLimit = 1 << 14;

struct TurnConstants {
    int32_t turn;      // Q: a turn (or a half turn) in 1/4096 radian
    int32_t half;      // H
    int32_t tolerance; // w
};

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

int32_t saturate32(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }

int32_t wrap(int32_t d, const TurnConstants& k)
{
    if (d > k.half)
        d -= k.turn;
    if (d < -k.half)
        d += k.turn;
    return d;
}

int64_t quarter_distance(const fixed_point2& a, const fixed_point2& b)
{
    int64_t dx = static_cast<int64_t>(a.x) - b.x;
    int64_t dy = static_cast<int64_t>(a.y) - b.y;
    return ((dx * dx) >> 2) + ((dy * dy) >> 2);
}

// Both sides hold the two pairs about equally far apart (within 6:5), and
// not too close together.
bool compatible(const fixed_point2* probe, const fixed_point2* enrolled, int32_t a, int32_t b)
{
    int64_t dp = quarter_distance(probe[a], probe[b]);
    int64_t de = quarter_distance(enrolled[a], enrolled[b]);
    return 6 * de >= 5 * dp && 6 * dp >= 5 * de && dp > kMinPairDistance && de > kMinPairDistance;
}

bool within_mean(const int32_t d[3], int32_t tolerance)
{
    int32_t mean = (d[0] + d[1] + d[2]) / 3;
    for (int k = 0; k < 3; ++k)
        if (d[k] - mean > tolerance || mean - d[k] > tolerance)
            return false;
    return true;
}

// Row a holds bit b when pairs a and b are compatible (a symmetric
// relation): formed once per search instead of for every triple.
struct compatibility {
    uint64_t row[kMaxMatchPairs];
};
static_assert(kMaxMatchPairs <= 64, "a row of the compatibility table is one word");

void fill_compatibility(const fixed_point2* probe, const fixed_point2* enrolled, int32_t len, compatibility* c)
{
    memset(c->row, 0, sizeof c->row);
    for (int32_t a = 0; a < len; ++a)
        for (int32_t b = a + 1; b < len; ++b)
            if (compatible(probe, enrolled, a, b)) {
                c->row[a] |= uint64_t{1} << b;
                c->row[b] |= uint64_t{1} << a;
            }
}

// The three rotations agree, directly or after a quarter shift that moves
// differences near +-H away from the wrap.
bool rotations_agree(int32_t a, int32_t b, int32_t c, const TurnConstants& k)
{
    int32_t d[3] = {a, b, c};
    if (within_mean(d, k.tolerance))
        return true;
    for (int32_t& v : d)
        v = wrap(v + k.half, k);
    return within_mean(d, k.tolerance);
}

bool coefficients_plausible(const int32_t* a)
{
    if (abs64(static_cast<int64_t>(a[0]) - a[4]) >= kMaxShear || abs64(static_cast<int64_t>(a[3]) + a[1]) >= kMaxShear)
        return false;
    return abs64(a[0]) < kMaxCoefficient && abs64(a[3]) < kMaxCoefficient && abs64(a[1]) < kMaxCoefficient &&
           abs64(a[4]) < kMaxCoefficient;
}

// Inliers of a hypothesis; their summed squared residual goes to *sum.
int32_t count_inliers(const int32_t* a, const fixed_point2* probe, const fixed_point2* enrolled, int32_t len,
                      uint8_t* flags, int64_t* sum)
{
    int32_t count = 0;
    *sum = 0;
    for (int32_t p = 0; p < len; ++p) {
        int64_t px = probe[p].x;
        int64_t py = probe[p].y;
        int64_t x = a[2] + ((px * a[0] + py * a[1] + 128) >> 8) - enrolled[p].x;
        int64_t y = a[5] + ((px * a[3] + py * a[4] + 128) >> 8) - enrolled[p].y;
        int64_t r2 = x * x + y * y;
        flags[p] = abs64(x) <= kMaxResidual && abs64(y) <= kMaxResidual && r2 <= kMaxResidual2;
        if (flags[p]) {
            ++count;
            *sum += r2;
        }
    }
    return count;
}

} // namespace

void affine_from_three(int32_t out[6], const fixed_point2 probe[3], const fixed_point2 enrolled[3])
{
    int64_t dx2 = static_cast<int64_t>(probe[1].x) - probe[0].x;
    int64_t dy2 = static_cast<int64_t>(probe[1].y) - probe[0].y;
    int64_t dx3 = static_cast<int64_t>(probe[2].x) - probe[0].x;
    int64_t dy3 = static_cast<int64_t>(probe[2].y) - probe[0].y;
    int64_t det = dx2 * dy3 - dx3 * dy2;
    // Linear coefficients in 1/1024 units: the enrolled differences scaled by 1024.
    int32_t a = INT32_MAX, b = INT32_MAX, d = INT32_MAX, e = INT32_MAX;
    if (det != 0) {
        int64_t ex2 = (static_cast<int64_t>(enrolled[1].x) - enrolled[0].x) * 1024;
        int64_t ex3 = (static_cast<int64_t>(enrolled[2].x) - enrolled[0].x) * 1024;
        int64_t ey2 = (static_cast<int64_t>(enrolled[1].y) - enrolled[0].y) * 1024;
        int64_t ey3 = (static_cast<int64_t>(enrolled[2].y) - enrolled[0].y) * 1024;
        // A nearly collinear triple gives coefficients beyond 32 bits: they
        // saturate, which the plausibility test refuses like a degenerate one.
        a = saturate32((ex2 * dy3 - ex3 * dy2) / det);
        b = saturate32((dx2 * ex3 - dx3 * ex2) / det);
        d = saturate32((ey2 * dy3 - ey3 * dy2) / det);
        e = saturate32((dx2 * ey3 - dx3 * ey2) / det);
    }
    out[0] = det != 0 ? a >> 2 : kDegenerate;
    out[1] = det != 0 ? b >> 2 : kDegenerate;
    out[3] = det != 0 ? d >> 2 : kDegenerate;
    out[4] = det != 0 ? e >> 2 : kDegenerate;
    out[2] = saturate32((static_cast<int64_t>(enrolled[0].x) * 1024 - static_cast<int64_t>(a) * probe[0].x -
                         static_cast<int64_t>(b) * probe[0].y) >> 10);
    out[5] = saturate32((static_cast<int64_t>(enrolled[2].y) * 1024 - static_cast<int64_t>(d) * probe[2].x -
                         static_cast<int64_t>(e) * probe[2].y) >> 10);
}

int32_t similarity_range_ok(const int32_t t[6], int32_t hi, int32_t lo)
{
    const int32_t linear[4] = {t[0], t[1], t[3], t[4]};
    for (int32_t v : linear)
        if (abs64(v) >= kRangeCoefficientLimit)
            return 0;
    int64_t r0 = static_cast<int64_t>(t[0]) * t[0] + static_cast<int64_t>(t[1]) * t[1];
    int64_t r1 = static_cast<int64_t>(t[3]) * t[3] + static_cast<int64_t>(t[4]) * t[4];
    int64_t dot = static_cast<int64_t>(t[0]) * t[3] + static_cast<int64_t>(t[1]) * t[4];
    int64_t trace = r0 + r1;
    int64_t disc = trace * trace + 4 * (dot * dot - r0 * r1);
    int64_t low = static_cast<int64_t>(lo) * 512 - trace;
    int64_t high = static_cast<int64_t>(hi) * 512 - trace;
    if (disc < 0 || trace < 0 || low > 0 || high < 0)
        return 0;
    return disc < low * low && disc < high * high ? 1 : 0;
}

void triple_consensus(const fixed_point2* probe, const fixed_point2* enrolled, const int32_t* enrolled_orientation,
                      const int32_t* probe_orientation, int32_t len, int32_t* transform, uint8_t* flags,
                      int32_t* mean_error, int32_t min_inliers, int32_t half_turn)
{
    const TurnConstants k = half_turn ? TurnConstants{12868, 6434, 1024} : TurnConstants{25736, 12868, 2048};
    *mean_error = kStartMeanError;
    if (len > kMaxMatchPairs)
        len = kMaxMatchPairs;
    if (len > 0)
        memset(flags, 0, static_cast<size_t>(len));

    int32_t delta[kMaxMatchPairs];
    for (int32_t p = 0; p < len; ++p)
        delta[p] = wrap(enrolled_orientation[p] - probe_orientation[p], k);

    int32_t best_count = 0;
    int32_t best[6] = {};
    int32_t tested = 0;
    uint8_t current[kMaxMatchPairs];
    compatibility compat;
    fill_compatibility(probe, enrolled, len, &compat);
    for (int32_t i = 0; i < len - 2 && tested <= kMaxTested; ++i) {
        for (int32_t m = i + 1; m <= len - 2; ++m) {
            if (!(compat.row[i] >> m & 1))
                continue;
            // The third pairs l > m compatible with both, in increasing order.
            for (uint64_t thirds = compat.row[i] & compat.row[m] & ~((uint64_t{2} << m) - 1); thirds != 0;
                 thirds &= thirds - 1) {
                const int32_t l = __builtin_ctzll(thirds);
                if (!rotations_agree(delta[i], delta[m], delta[l], k))
                    continue;
                ++tested;
                const fixed_point2 ps[3] = {probe[i], probe[m], probe[l]};
                const fixed_point2 es[3] = {enrolled[i], enrolled[m], enrolled[l]};
                int32_t a[6];
                affine_from_three(a, ps, es);
                if (!coefficients_plausible(a))
                    continue;
                int64_t sum = 0;
                int32_t c = count_inliers(a, probe, enrolled, len, current, &sum);
                if (c < min_inliers || c <= 0)
                    continue;
                memcpy(transform, a, sizeof a);
                int32_t err = saturate32((c / 2 + sum) / c);
                if ((c > best_count || (c == best_count && err < *mean_error)) &&
                    similarity_range_ok(a, kRangeHi, kRangeLo)) {
                    best_count = c;
                    *mean_error = err;
                    memcpy(best, a, sizeof a);
                    memcpy(flags, current, static_cast<size_t>(len));
                }
                if (best_count > kEnoughInliers) {
                    memcpy(transform, best, sizeof best);
                    return;
                }
            }
        }
    }
    if (best_count > 2)
        memcpy(transform, best, sizeof best);
}
