// similar_score: the enrolled view's binary blocks against the probe's binary
// image warped into the enrolled frame.
#include <cstring>

#include "base/alg_log.h"
#include "base/bit_count.h"
#include "base/numeric.h"
#include "features/keypoints.h"
#include "features/match_geometry.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr float kTooFewBlocks = 0.5f;
constexpr int32_t kBlockBytes = 8;
constexpr int64_t kMaxWorkArea = 1 << 24; // a warp box beyond this is no near-rigid map of a frame

struct Box {
    int32_t top, bottom, left, right;
    int64_t rows() const { return static_cast<int64_t>(bottom) - top + 1; }
    int64_t cols() const { return static_cast<int64_t>(right) - left + 1; }
};

int32_t round_half_up(float v) { return math_trunc_i32(static_cast<double>(v + 0.5f)); }

// Bounding box of the probe frame's corners under T, rounded.
Box warped_box(const float* t, int32_t h, int32_t w)
{
    FrameBounds b = warped_frame_bounds(t, h, w);
    return {round_half_up(b.min_y), round_half_up(b.max_y), round_half_up(b.min_x), round_half_up(b.max_x)};
}

// The probe image resampled (nearest pixel) over the box in the enrolled
// frame; kNoPixel where the source lies outside the probe frame.
void warp_nearest(const ImgData* probe, const float* t, const Box& box, uint8_t* out)
{
    float ti[9];
    mat3_inverse(t, ti);
    const uint8_t* src = probe->data;
    int32_t h = probe->height;
    int32_t w = probe->width;
    int32_t cols = static_cast<int32_t>(box.cols());
    for (int32_t r = box.top; r <= box.bottom; ++r) {
        float fr = static_cast<float>(r);
        float sx = ti[0] * static_cast<float>(box.left) + ti[1] * fr + ti[2];
        float sy = ti[3] * static_cast<float>(box.left) + ti[4] * fr + ti[5];
        uint8_t* row = out + static_cast<int64_t>(r - box.top) * cols;
        for (int32_t c = 0; c < cols; ++c) {
            float vx = sx + 0.5f;
            float vy = sy + 0.5f;
            if (truncates_into(vx, w) && truncates_into(vy, h))
                row[c] = src[static_cast<int32_t>(vy) * w + static_cast<int32_t>(vx)];
            else
                row[c] = kNoPixel;
            sx += ti[0];
            sy += ti[3];
        }
    }
}

} // namespace

float similar_score(const ImgData* probe_binary, const float* t, const sub_template* enrolled, int32_t* compared_blocks)
{
    int32_t h = probe_binary->height;
    int32_t w = probe_binary->width;
    Box box = warped_box(t, h, w);
    int64_t area = box.rows() * box.cols();
    uint8_t* work = nullptr;
    if (area > 0 && area <= kMaxWorkArea)
        work = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(area)));
    if (!work) {
        alg_log("line:%d,func:%s, createimage fail ", __LINE__, __func__);
        return kTooFewBlocks;
    }
    warp_nearest(probe_binary, t, box, work);
    ImgData warped{};
    warped.height = static_cast<int32_t>(box.rows());
    warped.width = static_cast<int32_t>(box.cols());
    warped.channels = 1;
    warped.bits = 8;
    warped.data = work;

    int32_t grid_points = 0, compared = 0, good = 0;
    int64_t total = 0;
    if (h >= 15) {
        for (int32_t gr = kBlockStep; gr < h - kBlockStep; gr += kBlockStep) {
            for (int32_t gc = kBlockStep; w > 2 * kBlockStep && gc < w - kBlockStep; gc += kBlockStep) {
                int32_t b = grid_points++;
                // The block must lie wholly inside the warped box (7 pixels
                // clear of each side; for this axis-parallel box the edge
                // cross products reduce to strict comparisons), and the
                // enrolled view must hold a block for this grid point.
                bool inside = box.left + kBlockStep < gc && gc < box.right - kBlockStep && box.top + kBlockStep < gr &&
                              gr < box.bottom - kBlockStep;
                if (!inside || b >= enrolled->block_count || b >= kFeatureBlocks)
                    continue;
                if (work[static_cast<int64_t>(gr - box.top) * warped.width + (gc - box.left)] == kNoPixel)
                    continue;
                uint8_t sampled[kBlockBytes];
                sample_binary_block(&warped, gr - box.top, gc - box.left, sampled, kBlockBytes);
                const uint8_t* stored = enrolled->blocks[b];
                int32_t d = 0, o = 0;
                for (int k = 0; k < kBlockBytes; ++k) {
                    d += bit_count32(static_cast<uint8_t>(stored[k] ^ sampled[k]));
                    o += bit_count32(static_cast<uint8_t>(stored[k] & sampled[k]));
                }
                total += d;
                ++compared;
                if ((d + 1) * (d + 1) < (o + 1) * (65 - o - d))
                    ++good;
            }
        }
    }
    VX_FREE(work);
    if (compared > 0.2 * grid_points || good > 0.5 * compared) {
        *compared_blocks = compared;
        return static_cast<float>(static_cast<double>(total) / (64.0 * compared + 1e-10));
    }
    return kTooFewBlocks;
}
