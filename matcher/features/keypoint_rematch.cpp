// keypoints_trans_ex: how many keypoints agree with the final transform.
#include "base/alg_log.h"
#include "features/match_geometry.h"
#include "features/transform_refinement.h"
#include "vx_memory/vx_memory.h"

namespace {
// Compared with dx * dx + dy * dy, so no square root is needed: the limit is about 1.73 pixels. A
// miss of (1, 1) gives 2 and agrees, a miss of (2, 0) gives 4 and does not.
constexpr float kMaxResidual2 = 3.0f; // squared pixels
} // namespace

// Counts the flagged pairs first, then adds unused mutual partners that the transform maps close
// together. When an allocation fails it returns 3 and leaves rematch_count unwritten.
int32_t keypoints_trans_ex(const sub_template* probe, const sub_template* enrolled, const float* t, int32_t,
                           const feature_point*, const feature_point*, const int32_t* inlier_flags,
                           const match_pair* pairs, int32_t* rematch_count, const best_partner* probe_table,
                           const best_partner* enrolled_table)
{
    int32_t np = sub_template_points(probe);
    int32_t ne = sub_template_points(enrolled);
    auto* used_enrolled = static_cast<int32_t*>(VX_CALLOC(sizeof(int32_t) * static_cast<uint32_t>(ne)));
    auto* used_probe = static_cast<int32_t*>(VX_CALLOC(sizeof(int32_t) * static_cast<uint32_t>(np)));
    if (!used_enrolled || !used_probe) {
        alg_log("line:%d,func:%s,malloc fail,ft.count=%d,fs.cnt=%d", __LINE__, __func__, ne, np);
        VX_FREE(used_enrolled);
        VX_FREE(used_probe);
        return 3;
    }
    int32_t count = 0;
    // Every one of the kMaxMatchPairs slots is read, so the flags past the last real pair must be
    // 0.
    for (int32_t s = 0; s < kMaxMatchPairs; ++s) {
        if (!inlier_flags[s])
            continue;
        // The range test guards only the marking; a flagged pair is counted either way.
        if (pairs[s].enrolled >= 0 && pairs[s].enrolled < ne)
            used_enrolled[pairs[s].enrolled] = 1;
        if (pairs[s].probe >= 0 && pairs[s].probe < np)
            used_probe[pairs[s].probe] = 1;
        ++count;
    }
    // Mutual best partners that the transform brings together.
    for (int32_t k = 0; k < np && count < kMaxMatchPairs; ++k) {
        if (used_probe[k])
            continue;
        int32_t e = probe_table[k].partner;
        // The range test on e has to come before enrolled_table[e] is read. The partner must point
        // back to k, and a keypoint already taken on either side is not counted twice.
        if (e < 0 || e >= ne || enrolled_table[e].partner != k || used_enrolled[e])
            continue;
        const feature_point& p = probe->points[k];
        const feature_point& q = enrolled->points[e];
        float px = p.x;
        float py = p.y;
        float dx = t[0] * px + t[1] * py + t[2] - static_cast<float>(q.x);
        float dy = t[3] * px + t[4] * py + t[5] - static_cast<float>(q.y);
        if (dx * dx + dy * dy <= kMaxResidual2) {
            used_probe[k] = 1;
            used_enrolled[e] = 1;
            ++count;
        }
    }
    *rematch_count = count;
    VX_FREE(used_enrolled);
    VX_FREE(used_probe);
    return 0;
}
