// The robust affine estimate from matched keypoint pairs, used by the
// extension loop of the pair match to try an alternative alignment.
#include <cstring>

#include "base/fast_approx.h"
#include "features/match_geometry.h"

namespace {

constexpr int32_t kMaxRotationSpread = 14; // degrees between two pairs' rotations
constexpr double kMinScale2 = 0.81;        // 0.9^2
constexpr double kMaxScale2 = 1.3225;      // 1.15^2
constexpr double kMaxAnisotropy = 0.1;     // sigma1 / sigma2 - 1
constexpr double kMaxScaleDeviation = 0.1; // sqrt|(sigma1 - 1)(sigma2 - 1)|
constexpr double kInlierResidual2 = 3.0;   // pixels^2
constexpr int32_t kModelLimit = 1000;
constexpr int32_t kEnoughInliers = 29;

struct Affine {
    float a, b, c; // Q.x = a P.x + b P.y + c
    float d, e, f; // Q.y = d P.x + e P.y + f
};

// Rotation of a pair in whole degrees, not reduced modulo 360: pairs whose
// orientations straddle 0/360 therefore disagree, as the stored models expect.
int32_t pair_rotation(const feature_point& p, const feature_point& q) { return p.orientation - q.orientation; }

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

int32_t squared_distance(const feature_point& a, const feature_point& b)
{
    int32_t dx = a.x - b.x;
    int32_t dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// The two P points and the two Q points lie about equally far apart.
bool distances_agree(const feature_point* p, const feature_point* q, int32_t i, int32_t j)
{
    double dp = squared_distance(p[i], p[j]);
    double dq = squared_distance(q[i], q[j]);
    return kMinScale2 * dq <= dp && dp <= kMaxScale2 * dq;
}

// One row of the exact affine map through three points by Cramer's rule:
// v_k = r0 x_k + r1 y_k + r2. False for collinear points.
bool solve_row(const float x[3], const float y[3], const float v[3], float row[3])
{
    float det = x[0] * (y[1] - y[2]) - y[0] * (x[1] - x[2]) + (x[1] * y[2] - x[2] * y[1]);
    if (det == 0.0f)
        return false;
    float d0 = v[0] * (y[1] - y[2]) - y[0] * (v[1] - v[2]) + (v[1] * y[2] - v[2] * y[1]);
    float d1 = x[0] * (v[1] - v[2]) - v[0] * (x[1] - x[2]) + (x[1] * v[2] - x[2] * v[1]);
    float d2 = x[0] * (y[1] * v[2] - y[2] * v[1]) - y[0] * (x[1] * v[2] - x[2] * v[1]) + v[0] * (x[1] * y[2] - x[2] * y[1]);
    row[0] = d0 / det;
    row[1] = d1 / det;
    row[2] = d2 / det;
    return true;
}

bool solve_affine(const feature_point* p, const feature_point* q, const int32_t idx[3], Affine* out)
{
    float x[3], y[3], qx[3], qy[3];
    for (int k = 0; k < 3; ++k) {
        x[k] = p[idx[k]].x;
        y[k] = p[idx[k]].y;
        qx[k] = q[idx[k]].x;
        qy[k] = q[idx[k]].y;
    }
    float rx[3], ry[3];
    if (!solve_row(x, y, qx, rx) || !solve_row(x, y, qy, ry))
        return false;
    *out = {rx[0], rx[1], rx[2], ry[0], ry[1], ry[2]};
    return true;
}

// Near-rigid: no reflection, both singular values within 0.9 .. 1.15, and
// close to each other and to 1.
bool shape_acceptable(const Affine& m)
{
    if (!(m.a * m.e >= 0.0f) || !(m.b * m.d <= 0.0f))
        return false;
    float p = m.a * m.a + m.b * m.b;
    float q = m.d * m.d + m.e * m.e;
    float s = m.a * m.d + m.b * m.e;
    float h = p + q;
    float g = fast_sqrt(h * h - 4.0f * (p * q - s * s));
    float sigma1_2 = (h + g) / 2.0f;
    float sigma2_2 = (h - g) / 2.0f;
    if (!(static_cast<double>(sigma1_2) <= kMaxScale2) || !(static_cast<double>(sigma2_2) >= kMinScale2))
        return false;
    float sigma1 = fast_sqrt(sigma1_2);
    float sigma2 = fast_sqrt(sigma2_2);
    float anisotropy = sigma1 / sigma2 - 1.0f;
    float deviation = (sigma1 - 1.0f) * (sigma2 - 1.0f);
    if (deviation < 0.0f)
        deviation = -deviation;
    return static_cast<double>(anisotropy) <= kMaxAnisotropy &&
           static_cast<double>(fast_sqrt(deviation)) <= kMaxScaleDeviation;
}

// Inliers of a model over all n pairs; the mean squared residual of the
// inliers goes to *mean.
int32_t score_model(const Affine& m, const feature_point* p, const feature_point* q, int32_t n, int32_t* flags,
                    double* mean)
{
    int32_t count = 0;
    float sum = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        float px = p[k].x;
        float py = p[k].y;
        float rx = m.a * px + m.b * py + m.c - static_cast<float>(q[k].x);
        float ry = m.d * px + m.e * py + m.f - static_cast<float>(q[k].y);
        float r2 = rx * rx + ry * ry;
        flags[k] = static_cast<double>(r2) < kInlierResidual2 ? 1 : 0;
        if (flags[k]) {
            ++count;
            sum += r2;
        }
    }
    *mean = sum / (count + 1e-10);
    return count;
}

void take_model(const Affine& m, const int32_t* flags, int32_t n, float* transform, int32_t* inlier_flags)
{
    transform[0] = m.a;
    transform[1] = m.b;
    transform[2] = m.c;
    transform[3] = m.d;
    transform[4] = m.e;
    transform[5] = m.f;
    memcpy(inlier_flags, flags, sizeof(int32_t) * static_cast<size_t>(n));
}

} // namespace

void estimate_pair_transform(const feature_point* p, const feature_point* q, int32_t n, float* transform,
                             int32_t* inlier_flags, int32_t* inlier_count)
{
    *inlier_count = 0;
    if (n < 3)
        return;
    if (n > kMaxMatchPairs)
        n = kMaxMatchPairs;

    int32_t flags[kMaxMatchPairs] = {};
    int32_t best_count = 0;
    double best_mean = 1e10;
    int32_t tried = 0;
    bool done = false;
    for (int32_t i = 0; !done && i <= n / 2 && i <= n - 3; ++i) {
        for (int32_t j = i + 1; !done && j <= n - 2; ++j) {
            int32_t ri = pair_rotation(p[i], q[i]);
            int32_t rj = pair_rotation(p[j], q[j]);
            if (abs32(ri - rj) > kMaxRotationSpread || !distances_agree(p, q, i, j))
                continue;
            for (int32_t k = j + 1; !done && k <= n - 1; ++k) {
                int32_t rk = pair_rotation(p[k], q[k]);
                if (abs32(ri - rk) > kMaxRotationSpread || abs32(rj - rk) > kMaxRotationSpread)
                    continue;
                if (!distances_agree(p, q, i, k) || !distances_agree(p, q, j, k))
                    continue;
                const int32_t idx[3] = {i, j, k};
                Affine m;
                if (!solve_affine(p, q, idx, &m) || !shape_acceptable(m))
                    continue;
                double mean = 0.0;
                int32_t count = score_model(m, p, q, n, flags, &mean);
                if (count > kEnoughInliers || count == n) {
                    take_model(m, flags, n, transform, inlier_flags);
                    best_count = count;
                    done = true;
                    break;
                }
                if (count > 4 && (count > best_count || (count == best_count && mean < best_mean))) {
                    take_model(m, flags, n, transform, inlier_flags);
                    best_count = count;
                    best_mean = mean;
                }
                // Only models that were scored count toward the limit.
                if (++tried == kModelLimit)
                    done = true;
            }
        }
    }
    transform[6] = 0.0f;
    transform[7] = 0.0f;
    transform[8] = 1.0f;
    *inlier_count = best_count;
}
