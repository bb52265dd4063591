// transRefresh: the normalised least-squares affine refit of a transform
// over the flagged pairs.
#include <cmath>

#include "base/alg_log.h"
#include "base/fast_approx.h"
#include "features/match_geometry.h"
#include "features/transform_refinement.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kMinPairs = 5;

struct PointF {
    float x, y;
};

// Mean of the points and n over the summed distances to it.
bool normalisation(const PointF* v, int32_t n, PointF* mean, float* scale)
{
    float sx = 0.0f, sy = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        sx += v[k].x;
        sy += v[k].y;
    }
    *mean = {sx / static_cast<float>(n), sy / static_cast<float>(n)};
    float spread = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        float dx = v[k].x - mean->x;
        float dy = v[k].y - mean->y;
        spread += fast_sqrt(dx * dx + dy * dy);
    }
    // All points in one place: no scale to normalise by.
    if (!(spread > 0.0f))
        return false;
    *scale = static_cast<float>(n) / spread;
    return true;
}

bool all_finite(const float* t)
{
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(t[k]))
            return false;
    return true;
}

// The fit over the collected pairs into `out`; false when it is undefined.
bool fit(const PointF* p, const PointF* q, int32_t n, float* out)
{
    PointF mp, mq;
    float alpha, beta;
    if (!normalisation(p, n, &mp, &alpha) || !normalisation(q, n, &mq, &beta))
        return false;
    float sxx = 0, syy = 0, sxy = 0, j = 0, i = 0, h = 0, g = 0;
    for (int32_t k = 0; k < n; ++k) {
        float px = (p[k].x - mp.x) * alpha;
        float py = (p[k].y - mp.y) * alpha;
        float qx = (q[k].x - mq.x) * beta;
        float qy = (q[k].y - mq.y) * beta;
        sxx += px * px;
        syy += py * py;
        sxy += px * py;
        j += px * qx;
        i += py * qx;
        h += px * qy;
        g += py * qy;
    }
    float det = sxx * syy - sxy * sxy;
    // Collinear probe points: the normal system has no unique solution.
    if (det == 0.0f)
        return false;
    float a11 = (j * syy - i * sxy) / det;
    float a12 = (i * sxx - j * sxy) / det;
    float a21 = (h * syy - g * sxy) / det;
    float a22 = (g * sxx - h * sxy) / det;
    float ratio = alpha / beta;
    out[0] = a11 * ratio;
    out[1] = a12 * ratio;
    out[2] = mq.x - ratio * (a11 * mp.x + a12 * mp.y);
    out[3] = a21 * ratio;
    out[4] = a22 * ratio;
    out[5] = mq.y - ratio * (a21 * mp.x + a22 * mp.y);
    out[6] = 0.0f;
    out[7] = 0.0f;
    out[8] = 1.0f;
    return all_finite(out);
}

} // namespace

int32_t transRefresh(const feature_point* probe_points, const feature_point* enrolled_points, int32_t slots,
                     float* transform, const int32_t* flags, int32_t)
{
    // The flags decide which pairs take part; counting them here keeps the
    // work arrays and the means right even when a caller's count disagrees.
    int32_t n = 0;
    for (int32_t k = 0; k < slots; ++k)
        n += flags[k] != 0;
    if (n < kMinPairs)
        return 0;
    auto* work = static_cast<PointF*>(VX_MALLOC(sizeof(PointF) * 2u * static_cast<uint32_t>(n)));
    if (!work) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    PointF* p = work;
    PointF* q = work + n;
    int32_t m = 0;
    for (int32_t k = 0; k < slots; ++k) {
        if (!flags[k])
            continue;
        p[m] = {static_cast<float>(probe_points[k].x), static_cast<float>(probe_points[k].y)};
        q[m] = {static_cast<float>(enrolled_points[k].x), static_cast<float>(enrolled_points[k].y)};
        ++m;
    }
    float fitted[9];
    if (fit(p, q, n, fitted))
        for (int k = 0; k < 9; ++k)
            transform[k] = fitted[k];
    VX_FREE(work);
    return 0;
}
