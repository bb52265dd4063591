// The alternative refit of an attempt: an independent transform from the
// lookup refit, kept when it is plausible and scores better than the
// consensus transform.
#include <cstring>

#include "base/alg_state.h"
#include "features/pair_match.h"

namespace {

constexpr int32_t kMaxPhi = 7999;      // |cos| between the columns x 65536: nearly orthogonal
constexpr int32_t kUnitMag = 512;      // column length 1.0
constexpr int32_t kMaxMagDeviation = 24;
constexpr double kIcType2Slack = 0.1;  // ic_type 2 takes an alternative up to this much worse

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

// Whether the alternative scoring s2 replaces the transform scoring s1.
bool better_alternative(float s1, float s2)
{
    if (g_alg.ic_type == 1)
        return s2 < s1;
    if (g_alg.ic_type == 2)
        return static_cast<double>(s2) < static_cast<double>(s1) + kIcType2Slack;
    return false;
}

} // namespace

int32_t alternative_refit(const pair_match_input* in, pair_match_work* work, float* transform, float s1,
                          float* score, int32_t* adopted)
{
    *score = s1;
    float alt[9];
    memcpy(alt, transform, sizeof alt);
    int32_t count = 0;
    if (TransRefit(in->probe, in->enrolled, alt, &count, work->refit) != 0)
        return 3;
    feature_point* probe_points = work->refit_points;
    feature_point* enrolled_points = work->refit_points + kRefitCapacity;
    int32_t flags[kRefitCapacity];
    for (int32_t k = 0; k < count; ++k) {
        probe_points[k] = in->probe->points[work->refit[k].probe];
        enrolled_points[k] = in->enrolled->points[work->refit[k].enrolled];
        flags[k] = 1;
    }
    if (transRefresh(probe_points, enrolled_points, count, alt, flags, count) != 0)
        return 3;
    int32_t blocks = 0;
    const float s2 = similar_score(in->binary, alt, in->enrolled, &blocks);
    int32_t rot = -1, phi = -1, mag = 1;
    transform_params(alt, &rot, &phi, &mag);
    const bool plausible = phi <= kMaxPhi && abs32(mag - kUnitMag) <= kMaxMagDeviation;
    if (plausible && better_alternative(s1, s2)) {
        memcpy(transform, alt, sizeof alt);
        *score = s2;
        *adopted = 1;
    }
    return 0;
}
