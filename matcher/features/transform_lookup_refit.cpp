// TransRefit: pairs for an independent refit, found by looking each mapped
// probe point up in a map of the enrolled points' neighbourhoods.
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/numeric.h"
#include "features/match_geometry.h"
#include "features/transform_refinement.h"
#include "vx_memory/vx_memory.h"

namespace {

// Pairs probe points with enrolled points by position instead of by searching. The enrolled points
// are painted as squares into a lookup of two planes, one per ridge class, and each mapped probe
// point then reads a single cell of its own class's plane. Every step takes the frame size from
// g_alg, so that size must stay the same from the allocation to the last read.
constexpr int32_t kPointMargin = 3; // `point_margin`

int32_t point_class(const feature_point& p) { return p.ridge ? 1 : 0; }

int32_t frame_width() { return g_alg.expanded_width; }
int32_t frame_height() { return g_alg.expanded_height; }

// Cells of one plane; 0 before the frame size is known.
size_t plane_cells()
{
    // Tested before the casts, which would turn a negative size into a huge cell count.
    if (frame_width() <= 0 || frame_height() <= 0)
        return 0;
    return static_cast<size_t>(frame_width()) * static_cast<size_t>(frame_height());
}

} // namespace

int32_t build_point_lookup(int16_t* lookup, const feature_point* points, int32_t count, int32_t radius)
{
    int32_t w = frame_width();
    int32_t h = frame_height();
    size_t cells = plane_cells();
    // The buffer must hold two planes. Empty cells get -1 because 0 is a valid point index.
    for (size_t k = 0; k < 2 * cells; ++k)
        lookup[k] = -1;
    for (int32_t j = 0; j < count; ++j) {
        int16_t* plane = lookup + point_class(points[j]) * cells;
        int32_t x = points[j].x;
        int32_t y = points[j].y;
        // Each point fills a square of side 2 * radius + 1, clipped to the frame: radius 2 at x =
        // 10 covers columns 8 to 12. Where squares of one class overlap, the later point wins. The
        // index is stored in 16 bits, so j must not exceed 32767.
        for (int32_t r = y - radius; r <= y + radius; ++r) {
            if (r < 0 || r >= h)
                continue;
            for (int32_t c = x - radius; c <= x + radius; ++c)
                if (c >= 0 && c < w)
                    plane[static_cast<size_t>(r) * w + c] = static_cast<int16_t>(j);
        }
    }
    return count;
}

int32_t getMatchNumAndOverlap(const int16_t* lookup, const feature_point* points, int32_t count,
                              const float* t, refit_pair* pairs, int32_t* pair_count)
{
    int32_t w = frame_width();
    int32_t h = frame_height();
    size_t cells = plane_cells();
    *pair_count = 0;
    if (cells == 0)
        return 0;
    // One plane of marks serves both classes and records cells, not enrolled points. A second
    // probe point on the same cell is dropped, while one on a neighbouring cell may still pair
    // with the same enrolled point.
    auto* taken = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(cells)));
    if (!taken) {
        alg_log("line:%d,func:%s,malloc fail,g_fp_width=%d,g_fp_height=%d", __LINE__, __func__, w, h);
        return 3;
    }
    int32_t n = 0;
    for (int32_t j = 0; j < count; ++j) {
        float fx = points[j].x;
        float fy = points[j].y;
        int32_t x = math_trunc_i32(t[0] * fx + t[1] * fy + t[2]);
        int32_t y = math_trunc_i32(t[3] * fx + t[4] * fy + t[5]);
        // With w = 100, columns 3 to 96 pass. The test also keeps negative coordinates out of the
        // unsigned cell index.
        if (x < kPointMargin || x >= w - kPointMargin || y < kPointMargin || y >= h - kPointMargin)
            continue;
        size_t cell = static_cast<size_t>(y) * w + x;
        int16_t o = lookup[point_class(points[j]) * cells + cell];
        if (o >= 0 && !taken[cell]) {
            taken[cell] = 1;
            // At most one pair per probe point is written, so pairs needs room for up to count
            // entries.
            pairs[n++] = {j, o};
        }
    }
    *pair_count = n;
    VX_FREE(taken);
    return 0;
}

int32_t TransRefit(const sub_template* probe, const sub_template* enrolled, const float* transform, int32_t* count,
                   refit_pair* pairs)
{
    *count = 0;
    size_t cells = plane_cells();
    // An unknown frame size is reported as success with no pairs, not as an error.
    if (cells == 0)
        return 0;
    auto* lookup = static_cast<int16_t*>(VX_MALLOC(static_cast<uint32_t>(2 * cells * sizeof(int16_t))));
    if (!lookup) {
        alg_log("line:%d,func:%s,malloc fail,g_fp_width=%d,g_fp_height=%d", __LINE__, __func__, frame_width(),
                frame_height());
        return 3;
    }
    build_point_lookup(lookup, enrolled->points, sub_template_points(enrolled), kLookupRadius);
    int32_t ret = getMatchNumAndOverlap(lookup, probe->points, sub_template_points(probe), transform, pairs, count);
    // Freed before ret is examined, so the success and failure paths both release it.
    VX_FREE(lookup);
    if (ret != 0) {
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
        return 3;
    }
    return 0;
}
