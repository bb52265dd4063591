// Derived values of the match record.
#include "base/match_feature_vector.h"
#include "base/numeric.h"

namespace {
int32_t abs_difference(int32_t a, int32_t b)
{
    // Widened to 64 bits because two int32 values can differ by up to 2^32 - 1; the result is
    // capped at INT32_MAX.
    int64_t d = static_cast<int64_t>(a) - b;
    d = d < 0 ? -d : d;
    return d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}
int32_t per_mille(float v) { return math_trunc_i32(static_cast<double>(v * 1000.0f)); }
} // namespace

int32_t match_overlap_density(int32_t count, int32_t pnoverlp)
{
    // The + 1 keeps the divisor non-zero at zero overlap, and the half term rounds: count 10,
    // pnoverlp 128 gives 2624 / 129 = 20, where plain truncation gives 19.
    return (count * 256 + pnoverlp / 2) / (pnoverlp + 1);
}

void match_far_features(const MatchFeatureVector* v, int32_t out[kMatchFarFeatures])
{
    out[0] = v->num1;
    out[1] = v->numRe;
    out[2] = per_mille(v->score);
    out[3] = per_mille(v->overlap);
    out[4] = v->pnoverlp;
    out[5] = v->src;
    out[6] = v->blk;
    out[7] = v->en;
    out[8] = v->Wi;
    out[9] = v->Lhs;
    out[10] = v->rot;
    out[11] = v->phi;
    out[12] = v->simin;
    out[13] = v->simre;
    // Shrinking and stretching count alike: mag 480 and 544 both give 32.
    out[14] = abs_difference(v->mag, 512);
    out[15] = v->blk + v->Wi;
    out[16] = v->fs + v->ft;
    out[17] = abs_difference(v->fs, v->ft);
}
