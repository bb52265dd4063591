/*
 * Turns drawn finger impressions into matcher feature records, and computes where a pixel of one
 * view falls in another. A setup call must come first, because extraction runs on the algorithm
 * state and memory pool prepared there. A finger's master is then drawn into impression
 * parameters, rendered to a frame, masked, grown by the border and passed to extraction. The
 * resulting feature lives in the pool, so views should be released before another setup replaces
 * it. The transform needs only the stored impression parameters, not the features.
 */
#include "synthetic_views.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "image/image_extend.h"

namespace {

// Backing memory handed to the algorithm; 64-bit elements keep its start aligned for 8-byte
// values.
std::vector<uint64_t> g_pool;

// The mask grown with the image: border pixels copy their nearest frame pixel.
void extend_mask(const uint8_t* frame_mask, uint8_t* out)
{
    for (int r = 0; r < kExpandedRows; ++r)
        for (int c = 0; c < kExpandedCols; ++c) {
            // Clamping gives the nearest frame pixel: output column 67 becomes frame column 65,
            // then 63, the last one. Nonzero mask values are written as 1.
            int fr = r - kExpandBorder, fc = c - kExpandBorder;
            fr = fr < 0 ? 0 : fr >= kWindowHeight ? kWindowHeight - 1 : fr;
            fc = fc < 0 ? 0 : fc >= kWindowWidth ? kWindowWidth - 1 : fc;
            out[r * kExpandedCols + c] = frame_mask[fr * kWindowWidth + fc] ? 1 : 0;
        }
}

} // namespace

void algorithm_setup_for(int32_t ic_type, int32_t pool_mib)
{
    alg_state_reset();
    // A shift by 17 turns MiB into 8-byte words (2^20 / 8), so 8 MiB is 1048576 words. The size is
    // later passed as a 32-bit byte count, so pool_mib must stay below 2048.
    g_pool.assign(static_cast<size_t>(pool_mib) << 17, 0);
    fp_algo_param p{};
    p.max_sub_num = 60;
    p.multitemplate_size = 600000;
    const uint8_t identify[4] = {30, 90, 100, 0};
    const uint8_t update[4] = {20, 96, 0, 0};
    memcpy(p.identify_threshold, identify, 4);
    memcpy(p.update_threshold, update, 4);
    vx_fpalg_init(ic_type == 2 ? 68 : kExpandedRows, kExpandedCols, ic_type, reinterpret_cast<uint8_t*>(g_pool.data()),
                  static_cast<int32_t>(g_pool.size() * sizeof(uint64_t)), &p);
    g_alg.param.max_templates_size = 600000;
}

void synthetic_views_setup(int32_t pool_mib) { algorithm_setup_for(1, pool_mib); }

void make_finger(uint64_t seed, synthetic_finger* finger)
{
    finger->master = std::make_unique<finger_master>();
    finger->work = std::make_unique<master_workspace>();
    generate_master(seed, finger->master.get(), finger->work.get());
}

bool make_view(const synthetic_finger& finger, uint64_t index, synthetic_view* view)
{
    // Cleared before drawing can fail, so an early false does not leave an unset pointer for
    // release_view.
    view->feature = nullptr;
    impression_options options = {1, false, false, 0, 0};
    if (!draw_impression(finger.master.get(), derive_seed(finger.master->seed, index), &options, &view->params))
        return false;
    return make_view_from_params(finger.master.get(), view);
}

bool make_view_from_params(const finger_master* master, synthetic_view* view)
{
    view->feature = nullptr;
    auto frames = std::make_unique<impression_frames>();
    render_impression(master, &view->params, frames.get());
    const uint8_t* frame = frames->pixels[0];

    std::vector<uint8_t> mask(kWindowArea);
    // One row and one column more than the frame: 65 x 81 = 5265 entries.
    std::vector<uint32_t> sums((kWindowWidth + 1) * (kWindowHeight + 1));
    foreground_map map = {kWindowWidth, kWindowHeight, mask.data(), sums.data(), 0, 0, 0};
    find_foreground(frame, kWindowWidth, kWindowHeight, &map);
    extend_mask(mask.data(), view->mask);

    // The 5120 frame bytes sit packed at the start of the 5712-byte buffer, and the extension then
    // reads and writes that same buffer.
    memcpy(view->expanded, frame, kWindowArea);
    if (img_extend_ex(view->expanded, kWindowHeight, kWindowWidth, view->expanded) != 0)
        return false;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t ret = vx_extract_feature(view->expanded, kExpandedRows, kExpandedCols, &view->feature, view->mask);
    // Covers extraction alone, and is set even when extraction fails; a failed extension leaves it
    // untouched.
    view->extract_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ret == 0;
}

void release_view(synthetic_view* view) { vx_delete_feature(&view->feature); }

bool view_transform(const synthetic_view& a, const synthetic_view& b, float transform[9])
{
    // Affine parts of the two impressions (frame pixel -> master point),
    // composed as b^-1 a, in expanded pixels (frame + 2) on both sides.
    const double* pa = a.params.affine;
    const double* pb = b.params.affine;
    // Each affine is two rows of three, with offsets at 2 and 5. A zero determinant means b cannot
    // be inverted, and transform is then left unwritten.
    const double det = pb[0] * pb[4] - pb[1] * pb[3];
    if (det == 0)
        return false;
    // Inverse of b's linear part.
    const double i00 = pb[4] / det, i01 = -pb[1] / det, i10 = -pb[3] / det, i11 = pb[0] / det;
    double m[6];
    m[0] = i00 * pa[0] + i01 * pa[3];
    m[1] = i00 * pa[1] + i01 * pa[4];
    // Both offsets are in master points, so their difference goes through b's inverse to become a
    // shift in b's pixels.
    m[2] = i00 * (pa[2] - pb[2]) + i01 * (pa[5] - pb[5]);
    m[3] = i10 * pa[0] + i11 * pa[3];
    m[4] = i10 * pa[1] + i11 * pa[4];
    m[5] = i10 * (pa[2] - pb[2]) + i11 * (pa[5] - pb[5]);
    const double e = kExpandBorder;
    transform[0] = static_cast<float>(m[0]);
    transform[1] = static_cast<float>(m[1]);
    // Moves the origin by the border: subtract 2 before the mapping, add 2 after. With m[0] = 0,
    // m[1] = -1 and m[2] = 0 this gives 0 + 2 + 2 = 4, so expanded y = 2 maps to x = 2, frame
    // pixel 0 on both sides.
    transform[2] = static_cast<float>(m[2] + e - e * (m[0] + m[1]));
    transform[3] = static_cast<float>(m[3]);
    transform[4] = static_cast<float>(m[4]);
    transform[5] = static_cast<float>(m[5] + e - e * (m[3] + m[4]));
    transform[6] = transform[7] = 0.0f;
    transform[8] = 1.0f;
    return true;
}
