// Orientation statistics of the keypoints that an aligned pair shares.
#include "base/numeric.h"
#include "features/match_geometry.h"
#include "features/overlap_orientation_stats.h"

namespace {

// Orientation in degrees folded to a half turn: 0..179 (360, no
// orientation, counts as 0).
int32_t half_turn_angle(int32_t o)
{
    // Must be tested before the fold: 360 - 180 would give 180, which is outside 0..179.
    if (o == kNoOrientation)
        return 0;
    return o >= 180 ? o - 180 : o;
}

// Distance from horizontal, 0..90: 350 folds to 170 and then to 10, the same as an orientation of
// 10.
int32_t fold_from_horizontal(int32_t o)
{
    if (o == kNoOrientation)
        return 0;
    int32_t a = half_turn_angle(o);
    return a < 90 ? a : 180 - a;
}

int32_t histogram_bin(int32_t angle)
{
    int32_t bin = angle / 10;
    // Angles 0..179 give bins 0..17 by themselves; the clamp keeps the index inside the histogram
    // for any other value.
    return bin < 0 ? 0 : (bin >= kOrientationBins ? kOrientationBins - 1 : bin);
}

// Root of the mean squared deviation from the integer mean, accumulated in
// single precision with each term in double.
double spread(const int32_t* values, int32_t count)
{
    int32_t sum = 0;
    for (int32_t k = 0; k < count; ++k)
        sum += values[k];
    // Integer division, so 10 and 11 have the mean 10; their deviations 0 and 1 give a mean square
    // of 0.5 and a spread of about 0.71. The count must not be 0, which both callers check first.
    int32_t mean = sum / count;
    float acc = 0.0f;
    for (int32_t k = 0; k < count; ++k) {
        double d = values[k] - mean;
        acc = static_cast<float>(acc + d * d / count);
    }
    return math_sqrt(acc);
}

// Total must be the positive sum of the bins, so that each quotient is a share. All points in one
// bin give 0 bits, an even split over two bins gives 1.
float entropy_bits(const int16_t* histogram, int32_t total)
{
    float entropy = 0.0f;
    for (int32_t k = 0; k < kOrientationBins; ++k) {
        double q = static_cast<double>(histogram[k]) / total;
        // math_log2(0) is finite, so an empty bin adds 0.
        entropy = static_cast<float>(entropy + (-q * math_log2(q)));
    }
    return entropy;
}

float abs_float(float v) { return v < 0.0f ? -v : v; }
int32_t abs_int(int32_t v) { return v < 0 ? -v : v; }

} // namespace

int32_t point_in_other_frame(int32_t x, int32_t y, int32_t height, int32_t width, const float* m)
{
    if (!m)
        return 0;
    // The point enters as (y, x): the row multiplies the first coefficient of
    // each row of M, the column the second -- the reverse of every other
    // mapping in the matcher. The decision models were trained on the
    // statistics this produces, so the order is kept as it is.
    float fx = static_cast<float>(x);
    float fy = static_cast<float>(y);
    // With the identity, the point x = 5, y = 20 gives mx = 20 and my = 5; mx is then tested
    // against the width and my against the height.
    float mx = m[0] * fy + m[1] * fx + m[2];
    float my = m[3] * fy + m[4] * fx + m[5];
    return truncates_into(mx, width) && truncates_into(my, height) ? 1 : 0;
}

// Each point that lands inside adds one to a histogram bin and one to either the ridge or the
// non-ridge count. Starting from zeros, the two counts therefore add up to the histogram total,
// which the caller uses for the entropy.
double orientation_spread_in_overlap(const sub_template* f, int32_t height, int32_t width, const float* m,
                                     int16_t histogram[kOrientationBins], int32_t* ridge_count,
                                     int32_t* non_ridge_count)
{
    if (!m)
        return 0.0;
    // One slot per possible keypoint is enough, because sub_template_points never returns more
    // than kFeatureKeypoints.
    int32_t angles[kFeatureKeypoints];
    int32_t n = 0;
    int32_t points = sub_template_points(f);
    for (int32_t k = 0; k < points; ++k) {
        const feature_point& p = f->points[k];
        if (!point_in_other_frame(p.x, p.y, height, width, m))
            continue;
        int32_t v = half_turn_angle(p.orientation);
        angles[n++] = v;
        ++histogram[histogram_bin(v)];
        if (p.ridge)
            ++*ridge_count;
        else
            ++*non_ridge_count;
    }
    return n == 0 ? 0.0 : spread(angles, n);
}

// Uses the same inside test as the half-turn spread but treats directions on both sides of
// horizontal alike. Orientations 10 and 170 have a half-turn spread of 80 around their mean 90,
// yet both fold to 10 and give 0 here.
double orientation_fold_spread(const sub_template* f, int32_t height, int32_t width, const float* t)
{
    if (!t)
        return 0.0;
    const float m[9] = {t[0], t[1], t[2], t[3], t[4], t[5], 0.0f, 0.0f, 1.0f};
    int32_t folded[kFeatureKeypoints];
    int32_t n = 0;
    int32_t points = sub_template_points(f);
    for (int32_t k = 0; k < points; ++k) {
        const feature_point& p = f->points[k];
        if (point_in_other_frame(p.x, p.y, height, width, m))
            folded[n++] = fold_from_horizontal(p.orientation);
    }
    return n == 0 ? 0.0 : spread(folded, n);
}

void overlap_orientation_stats(const float* t, const sub_template* probe, const sub_template* enrolled,
                               const ImgData* source, MatchFeatureVector* v)
{
    // The caller's transform is read only up to its sixth element; the third row is supplied here
    // because the inversion takes a full 3 x 3 matrix.
    const float forward[9] = {t[0], t[1], t[2], t[3], t[4], t[5], 0.0f, 0.0f, 1.0f};
    float inverse[9];
    // The transform maps probe points into the enrolled view, so the enrolled points need the
    // inverse to be tested in the probe's frame.
    mat3_inverse(forward, inverse);
    int32_t h = source->height;
    int32_t w = source->width;

    // The calls below add to these histograms and counts, so they have to start at 0.
    int16_t hist_p[kOrientationBins] = {}, hist_e[kOrientationBins] = {};
    int32_t ridge_p = 0, valley_p = 0, ridge_e = 0, valley_e = 0;
    double sd_p = orientation_spread_in_overlap(probe, h, w, forward, hist_p, &ridge_p, &valley_p);
    double sd_e = orientation_spread_in_overlap(enrolled, h, w, inverse, hist_e, &ridge_e, &valley_e);
    v->ori_sd_probe = static_cast<float>(sd_p);
    v->ori_sd_enrolled = static_cast<float>(sd_e);
    v->ori_sd_diff = static_cast<float>(sd_e > sd_p ? sd_e - sd_p : sd_p - sd_e);

    // These stay 0 unless both sides have a point inside, so a difference is never taken against a
    // side without data. The condition also keeps the entropy divisor positive.
    v->ori_entropy_probe = v->ori_entropy_enrolled = v->ori_entropy_diff = 0.0f;
    if (ridge_p + valley_p > 0 && ridge_e + valley_e > 0) {
        v->ori_entropy_probe = entropy_bits(hist_p, ridge_p + valley_p);
        v->ori_entropy_enrolled = entropy_bits(hist_e, ridge_e + valley_e);
        v->ori_entropy_diff = abs_float(v->ori_entropy_enrolled - v->ori_entropy_probe);
    }
    v->class_ratio_probe = v->class_ratio_enrolled = v->class_ratio_diff = 0.0f;
    // The ridge count is the divisor, so both sides need at least one ridge point. The ratio is
    // non-ridge points per ridge point: 12 against 8 gives 1.5.
    if (ridge_p > 0 && ridge_e > 0) {
        v->class_ratio_probe = static_cast<float>(valley_p) / static_cast<float>(ridge_p);
        v->class_ratio_enrolled = static_cast<float>(valley_e) / static_cast<float>(ridge_e);
        v->class_ratio_diff = abs_float(v->class_ratio_enrolled - v->class_ratio_probe);
    }
    // The plain counts are stored in every case, even when the ratios above stayed 0.
    v->ridge_probe = ridge_p;
    v->ridge_enrolled = ridge_e;
    v->ridge_diff = abs_int(ridge_e - ridge_p);
    v->valley_probe = valley_p;
    v->valley_enrolled = valley_e;
    v->valley_diff = abs_int(valley_e - valley_p);
}
