/*
 * Draws touches of a seeded master finger, runs them to feature records and gives the geometry
 * that relates two of them. The algorithm state is global, so one of the setup functions has to
 * run before a view is made. A view keeps its impression parameters beside its pool record: the
 * parameters feed both the rendering and view_transform, which needs no extracted features. The
 * record stays with the view until release_view.
 */
#include "synthetic_views.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alg_state.h"
#include "engine/alg_api.h"

void algorithm_setup_for(int32_t ic_type, int32_t pool_mib)
{
    // A fresh state: algInit keeps an existing pool, and with it the IC type it was made for.
    alg_state_reset();
    if (touch_pipeline_init_for(ic_type, pool_mib) != 0) {
        fprintf(stderr, "algInit refused alg_select %d with a pool of %d MiB\n", ic_type, pool_mib);
        abort();
    }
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
    // Cleared before the draw can fail, so a false return leaves no stale record pointer in a
    // reused view.
    view->feature = nullptr;
    impression_options options = {kTouchFrames, false, false, 0, 0};
    // The impression's seed depends only on the master's seed and the index, so views can be made
    // in any order or singly.
    if (!draw_impression(finger.master.get(), derive_seed(finger.master->seed, index), &options, &view->params))
        return false;
    return make_view_from_params(finger.master.get(), view);
}

bool make_view_from_params(const finger_master* master, synthetic_view* view)
{
    auto frames = std::make_unique<impression_frames>();
    render_impression(master, &view->params, frames.get());
    auto touch = std::make_unique<touch_features_result>();
    view->outcome = touch_features(frames.get(), touch.get());
    // The view takes over the pool record here; destroying the touch result frees only its own
    // memory. The outcome, scores and images are copied even when the touch was refused.
    view->feature = touch->steps.feature;
    view->extract_ms = touch->extract_ms;
    view->fusion = touch->steps.fusion;
    view->quality = touch->steps.quality;
    view->coverage = touch->steps.coverage;
    memcpy(view->expanded, touch->image, kExpandedArea);
    memcpy(view->mask, touch->mask, kExpandedArea);
    return view->outcome == TOUCH_FEATURES;
}

void release_view(synthetic_view* view) { vx_delete_feature(&view->feature); }

bool view_transform(const synthetic_view& a, const synthetic_view& b, float transform[9])
{
    // Affine parts of the two impressions (frame pixel -> master point),
    // composed as b^-1 a, in expanded pixels (frame + 2) on both sides.
    const double* pa = a.params.affine;
    const double* pb = b.params.affine;
    // Each affine is two rows of three: entries 0, 1, 3, 4 are the linear part, 2 and 5 the
    // translation.
    const double det = pb[0] * pb[4] - pb[1] * pb[3];
    if (det == 0)
        return false;
    // Inverse of b's linear part.
    const double i00 = pb[4] / det, i01 = -pb[1] / det, i10 = -pb[3] / det, i11 = pb[0] / det;
    double m[6];
    m[0] = i00 * pa[0] + i01 * pa[3];
    m[1] = i00 * pa[1] + i01 * pa[4];
    // Both translations are master points, so their difference is taken first and then brought
    // into b's frame by the inverse.
    m[2] = i00 * (pa[2] - pb[2]) + i01 * (pa[5] - pb[5]);
    m[3] = i10 * pa[0] + i11 * pa[3];
    m[4] = i10 * pa[1] + i11 * pa[4];
    m[5] = i10 * (pa[2] - pb[2]) + i11 * (pa[5] - pb[5]);
    const double e = kExpandBorder;
    transform[0] = static_cast<float>(m[0]);
    transform[1] = static_cast<float>(m[1]);
    // An expanded x goes back by 2, through m, and forward by 2. With m[0] = 0, m[1] = -1, m[2] =
    // 10 the offset is 10 + 2 + 2 = 14: expanded (2, 2), frame (0, 0), gives -2 + 14 = 12, which
    // is frame 10 plus the border.
    transform[2] = static_cast<float>(m[2] + e - e * (m[0] + m[1]));
    transform[3] = static_cast<float>(m[3]);
    transform[4] = static_cast<float>(m[4]);
    transform[5] = static_cast<float>(m[5] + e - e * (m[3] + m[4]));
    transform[6] = transform[7] = 0.0f;
    transform[8] = 1.0f;
    return true;
}
