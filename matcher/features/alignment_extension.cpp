// The two tests of the pair match's extension loop: whether an alignment
// looks fake (alignment_suspicion), and which further candidates agree with
// it (extend_inliers).
#include "features/match_geometry.h"
#include "features/transform_refinement.h"

namespace {

constexpr double kNearAxisShare = 0.02;   // squared off-diagonal share of a column or row
constexpr float kStillTranslation2 = 72.0f; // squared pixels of a near-identity map's fixed point
constexpr int32_t kStillDistance2 = 50;   // a pair this close stays where it is
constexpr double kSuspiciousShare = 0.4;
constexpr float kInlierResidual2 = 3.0f;

bool candidate_points(const sub_template* probe, const sub_template* enrolled, const match_candidate& c,
                      const feature_point** p, const feature_point** e)
{
    if (c.probe < 0 || c.probe >= sub_template_points(probe) || c.enrolled < 0 ||
        c.enrolled >= sub_template_points(enrolled))
        return false;
    *p = &probe->points[c.probe];
    *e = &enrolled->points[c.enrolled];
    return true;
}

bool stays_put(const feature_point& p, const feature_point& e)
{
    int32_t dx = p.x - e.x;
    int32_t dy = p.y - e.y;
    return dx * dx + dy * dy < kStillDistance2;
}

bool same_place(const feature_point& a, const feature_point& b) { return a.x == b.x && a.y == b.y; }

// A rotation within a few degrees of an axis whose fixed point lies near the
// origin: the transform barely moves the frame. The quotients are written so
// that a zero denominator never divides; with a NaN in T every comparison is
// false and the test does not hold (the build must keep IEEE comparisons,
// no -ffast-math).
bool near_identity(const float* t)
{
    float row = t[4] * t[4] + t[1] * t[1];
    float column = t[0] * t[0] + t[3] * t[3];
    bool near_axis = (row != 0.0f && static_cast<double>(t[1] * t[1] / row) < kNearAxisShare) ||
                     (column != 0.0f && static_cast<double>(t[3] * t[3] / column) < kNearAxisShare);
    if (!near_axis)
        return false;
    float det_u = t[4] * t[0] - t[1] * t[3];
    float det_v = t[1] * t[3] - t[4] * t[0];
    // A singular linear part has no fixed point: u and v would be infinite.
    if (det_u == 0.0f || det_v == 0.0f)
        return false;
    float u = (t[4] * t[2] - t[1] * t[5]) / det_u;
    float v = (t[2] * t[3] - t[5] * t[0]) / det_v;
    return u * u + v * v < kStillTranslation2;
}

// A candidate that does not move and shares one of i's points while
// disagreeing in the other.
bool has_still_rival(const sub_template* probe, const sub_template* enrolled, const match_candidate* candidates,
                     int32_t ncand, const feature_point& p, const feature_point& e)
{
    for (int32_t q = 0; q < ncand; ++q) {
        const feature_point *qp, *qe;
        if (!candidate_points(probe, enrolled, candidates[q], &qp, &qe) || !stays_put(*qp, *qe))
            continue;
        if ((same_place(*qp, p) && !same_place(*qe, e)) || (same_place(*qe, e) && !same_place(*qp, p)))
            return true;
    }
    return false;
}

} // namespace

int32_t alignment_suspicion(const sub_template* probe, const sub_template* enrolled, int32_t ncand, const float* t,
                            const match_candidate* candidates, const int32_t* candidate_flags,
                            const int32_t* inlier_count)
{
    int32_t a = *inlier_count;
    if (a == 0)
        return 0;
    if (near_identity(t))
        return 1;
    if (ncand <= 0)
        return 0;
    int32_t still = 0;
    for (int32_t i = 0; i < ncand; ++i) {
        const feature_point *p, *e;
        if (candidate_flags[i] && candidate_points(probe, enrolled, candidates[i], &p, &e) && stays_put(*p, *e))
            ++still;
    }
    if (still > kSuspiciousShare * a)
        return 2;
    int32_t rivalled = 0;
    for (int32_t i = 0; i < ncand; ++i) {
        const feature_point *p, *e;
        if (candidate_flags[i] && candidate_points(probe, enrolled, candidates[i], &p, &e) &&
            has_still_rival(probe, enrolled, candidates, ncand, *p, *e))
            ++rivalled;
    }
    return rivalled > kSuspiciousShare * a ? 3 : 0;
}

int32_t extend_inliers(const sub_template* probe, const sub_template* enrolled, const match_pair*,
                       const match_candidate* candidates, const float* t, const int32_t*, int32_t* candidate_flags,
                       int32_t ncand)
{
    int32_t added = 0;
    for (int32_t i = 0; i < ncand; ++i) {
        const feature_point *p, *e;
        if (candidate_flags[i] || !candidate_points(probe, enrolled, candidates[i], &p, &e))
            continue;
        float px = p->x;
        float py = p->y;
        float dx = t[0] * px + t[1] * py + t[2] - static_cast<float>(e->x);
        float dy = t[3] * px + t[4] * py + t[5] - static_cast<float>(e->y);
        if (dx * dx + dy * dy < kInlierResidual2) {
            candidate_flags[i] = 1;
            ++added;
        }
    }
    return added;
}
