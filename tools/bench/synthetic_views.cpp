#include "synthetic_views.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "core/alg_api.h"
#include "core/alg_state.h"
#include "image/image_extend.h"

namespace {

std::vector<uint64_t> g_pool;

// The mask grown with the image: border pixels copy their nearest frame pixel.
void extend_mask(const uint8_t* frame_mask, uint8_t* out)
{
    for (int r = 0; r < kExpandedRows; ++r)
        for (int c = 0; c < kExpandedCols; ++c) {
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
    view->feature = nullptr;
    impression_options options = {1, false, false, 0, 0};
    if (!draw_impression(finger.master.get(), derive_seed(finger.master->seed, index), &options, &view->params))
        return false;
    auto frames = std::make_unique<impression_frames>();
    render_impression(finger.master.get(), &view->params, frames.get());
    const uint8_t* frame = frames->pixels[0];

    std::vector<uint8_t> mask(kWindowArea);
    std::vector<uint32_t> sums((kWindowWidth + 1) * (kWindowHeight + 1));
    foreground_map map = {kWindowWidth, kWindowHeight, mask.data(), sums.data(), 0, 0, 0};
    find_foreground(frame, kWindowWidth, kWindowHeight, &map);
    extend_mask(mask.data(), view->mask);

    memcpy(view->expanded, frame, kWindowArea);
    if (img_extend_ex(view->expanded, kWindowHeight, kWindowWidth, view->expanded) != 0)
        return false;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t ret = vx_extract_feature(view->expanded, kExpandedRows, kExpandedCols, &view->feature, view->mask);
    view->extract_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ret == 0;
}

void release_view(synthetic_view* view) { vx_delete_feature(&view->feature); }

bool view_transform(const synthetic_view& a, const synthetic_view& b, float transform[9])
{
    // Normal equations of x' = p0 x + p1 y + p2 (and y' likewise) over a grid
    // of frame points whose counterparts lie near b's frame.
    double ata[3][3] = {}, atx[3] = {}, aty[3] = {};
    int n = 0;
    for (int y = 0; y < kWindowHeight; y += 4)
        for (int x = 0; x < kWindowWidth; x += 4) {
            double bx, by;
            if (!impression_to_impression(&a.params, &b.params, x, y, &bx, &by))
                continue;
            const double row[3] = {x + 2.0, y + 2.0, 1.0};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j)
                    ata[i][j] += row[i] * row[j];
                atx[i] += row[i] * (bx + 2.0);
                aty[i] += row[i] * (by + 2.0);
            }
            ++n;
        }
    if (n < 3)
        return false;
    // Cramer's rule on the 3 x 3 normal matrix.
    const auto det3 = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det3(ata);
    if (d == 0)
        return false;
    for (int axis = 0; axis < 2; ++axis) {
        const double* rhs = axis == 0 ? atx : aty;
        for (int k = 0; k < 3; ++k) {
            double m[3][3];
            memcpy(m, ata, sizeof m);
            for (int i = 0; i < 3; ++i)
                m[i][k] = rhs[i];
            transform[axis * 3 + k] = static_cast<float>(det3(m) / d);
        }
    }
    transform[6] = transform[7] = 0.0f;
    transform[8] = 1.0f;
    return true;
}
