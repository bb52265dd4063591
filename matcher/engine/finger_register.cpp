// Registration of one enrollment sample into the finger object's store,
// with its same-area test. After each registration the store's components
// are tapped ("register.views": the registration's result, how many
// components the sample matched strongly, then for every view the
// component that holds it, -1 for none).
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/result_codes.h"
#include "base/stage_tap.h"
#include "engine/finger_graph.h"
#include "engine/finger_operations.h"
#include "features/canvas_warp.h"
#include "features/match_geometry.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kMaxPairs = 60;
constexpr int32_t kScatteredComponents = 6;
constexpr uint8_t kCovered = 255;

// Pixels of the probe's h x w frame that the other view's frame, placed by
// q, leaves uncovered: the probe's frame is a canvas full of pixels, and
// the pixels of the other frame that land on it are the covered ones. A
// placement the canvas refuses to grow for lies far outside the probe:
// nothing covered. 0, or 3 when the canvas cannot be had.
int32_t uncovered_pixels(const uint8_t* frame, int32_t h, int32_t w, const float* q, int32_t* uncovered)
{
    const uint32_t area = static_cast<uint32_t>(h) * static_cast<uint32_t>(w);
    auto* canvas = static_cast<uint8_t*>(VX_MALLOC(area));
    if (!canvas)
        return kAlgNoMemory;
    memset(canvas, kCovered, area);
    int32_t canvas_h = h, canvas_w = w, x_offset = 0, y_offset = 0, fresh = 0;
    int32_t ret = affinewarp2(frame, h, w, &canvas, &canvas_h, &canvas_w, q, 9, &x_offset, &y_offset, &fresh);
    if (ret == 0) {
        const FrameBounds b = warped_frame_bounds(q, h, w);
        const bool must_grow = static_cast<int32_t>(b.min_x + 0.5f) < 0 || static_cast<int32_t>(b.min_y + 0.5f) < 0 ||
                               static_cast<int32_t>(b.max_x + 0.5f) >= w || static_cast<int32_t>(b.max_y + 0.5f) >= h;
        const bool skipped = must_grow && canvas_h == h && canvas_w == w;
        *uncovered = skipped ? static_cast<int32_t>(area) : fresh;
    }
    VX_FREE(canvas);
    return ret;
}

struct register_work {
    graph_matrices graph{nullptr, nullptr, 0};
    vector* records = nullptr; // of match_record
    uint8_t* frame = nullptr;
};

void tap_views(const tempInfo* store, int32_t result, int32_t matched)
{
    if (!stage_tap_on())
        return;
    int32_t values[2 + kMaxSubTemplateCapacity + 1];
    const int32_t views = store->count < kMaxSubTemplateCapacity + 1 ? store->count : kMaxSubTemplateCapacity + 1;
    values[0] = result;
    values[1] = matched;
    for (int32_t id = 0; id < views; ++id)
        values[2 + id] = -1;
    for (uint64_t c = 0; c < vector_size(store->components); ++c) {
        const tpl_path* path = vector_item<tpl_path>(store->components, c);
        for (int k = 0; k < path->count; ++k)
            if (path->ids[k] < views)
                values[2 + path->ids[k]] = static_cast<int32_t>(c);
    }
    stage_tap_values("register.views", values, 2 + views);
}

void release_work(register_work* w)
{
    graph_matrices_release(&w->graph);
    vector_free(__LINE__, __func__, w->records);
    VX_FREE(w->frame);
}

// The first sample: slot 0, a component of its own.
int32_t store_first(tempInfo* store, const sub_template* probe)
{
    store->sub_templates[0] = *probe;
    store->sub_templates[0].extra = nullptr;
    store->sub_templates[0].extra_length = 0;
    store->count = 1;
    tpl_path only{};
    only.count = 1;
    vector_clear(store->components);
    vector_clear(store->edges);
    if (vector_push_back(__LINE__, __func__, store->components, &only) != 0) {
        store->count = 0;
        return REGISTER_FAILED;
    }
    return REGISTER_FIRST;
}

// Whether some view the flag selects covers the probe beyond the same-area
// share: 1 yes, 0 no, 3 failure of a warp.
int32_t same_area(fpObject* object, register_work* w, int32_t h, int32_t w_cols, float ratio, int32_t flag,
                  int32_t count)
{
    tempInfo* store = object->temp_info;
    const float limit = (1 - ratio) * static_cast<float>(h) * static_cast<float>(w_cols);
    for (uint64_t r = 0; r < vector_size(w->records); ++r) {
        const match_record* rec = vector_item<match_record>(w->records, r);
        const tpl_path* component = vector_item<tpl_path>(store->components, static_cast<uint64_t>(rec->component));
        for (int k = 0; component && k < component->count; ++k) {
            const int32_t id = component->ids[k];
            if (flag == 1 ? id >= count : id != count - 1)
                continue;
            float p[9], q[9];
            // No path (or a walk that fails) leaves this view out.
            if (graph_path_transform(&w->graph, store->edges, rec->matched_id, id, p) != 0)
                continue;
            mat3_multiply(rec->transform, p, q);
            if (!transform_check(q))
                continue;
            int32_t uncovered = 0;
            if (uncovered_pixels(w->frame, h, w_cols, q, &uncovered) != 0) {
                alg_log("line:%d,func:%s, ret err", __LINE__, __func__);
                return kAlgNoMemory;
            }
            if (limit > static_cast<float>(uncovered))
                return 1;
        }
    }
    return 0;
}

// Matches the probe against every component; a strong match appends its
// record. 0, or 3 when a record cannot be kept.
int32_t match_components(fpObject* object, fp_feature* probe, sub_template* copy, vector* records)
{
    const uint64_t components = vector_size(object->temp_info->components);
    for (uint64_t i = 0; i < components; ++i) {
        match_record rec{};
        rec.component = static_cast<int32_t>(i);
        rec.matched_id = -1;
        float ratio = 0;
        const int32_t r = object->connect_match_ml(copy, object, rec.component, probe->binary_image, kMaxPairs,
                                                   &rec.matched_id, &ratio, rec.transform, 0, nullptr,
                                                   probe->source_image, nullptr, nullptr, nullptr);
        if (r == 1 && vector_push_back(__LINE__, __func__, records, &rec) != 0)
            return kAlgNoMemory;
    }
    return 0;
}

} // namespace

int32_t _fingerRegister(fpObject* object, fp_feature* probe, float ratio, int32_t flag)
{
    g_alg.g_stage0_th = 90;
    g_alg.g_stage1_th = 95;
    if (!object || !object->temp_info || !probe || !probe->source_image || !probe->binary_image)
        return REGISTER_FAILED;
    tempInfo* store = object->temp_info;
    const int32_t h = probe->source_image->height;
    const int32_t w_cols = probe->source_image->width;
    const int32_t capacity = object->max_sub_templates;
    if (store->count == 0) {
        const int32_t first = store_first(store, &probe->feats);
        tap_views(store, first, 0);
        return first;
    }
    if (store->count >= capacity)
        return REGISTER_FULL;
    if (!object->connect_match_ml) {
        alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
        return REGISTER_FAILED;
    }

    const int32_t count = store->count;
    sub_template copy = probe->feats;
    register_work w;
    int32_t result = 0;
    int32_t ret = 0;
    if (graph_matrices_create(&w.graph, capacity) != 0) {
        alg_log("line:%d,func:%s,malloc fail, max.regist.tpl.cnt=%d", __LINE__, __func__, capacity);
        goto finish;
    }
    w.records = vector_create(__LINE__, __func__, sizeof(match_record), vector_size(store->components));
    if (!w.records) {
        alg_log("line:%f,func:%s,ret err", __LINE__, __func__);
        release_work(&w);
        return REGISTER_FAILED;
    }
    ret = createUndirectGraph(store->edges, w.graph.next, w.graph.distance, capacity);
    if (ret != 0) {
        alg_log("line:%d,func:%s, ret =%d", __LINE__, __func__, ret);
        goto finish;
    }
    if (match_components(object, probe, &copy, w.records) != 0) {
        release_work(&w);
        return REGISTER_FAILED;
    }
    w.frame = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(h) * static_cast<uint32_t>(w_cols)));
    if (!w.frame) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        goto finish;
    }
    memset(w.frame, kCovered, static_cast<size_t>(h) * static_cast<size_t>(w_cols));
    ret = same_area(object, &w, h, w_cols, ratio, flag, count);
    if (ret == kAlgNoMemory)
        goto finish;
    result = ret == 1 ? REGISTER_SAME_AREA : 0;
    ret = addInfoToTemp(__LINE__, __func__, &copy, count, w.records, store);
    if (ret != 0) {
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
        result = 0;
        goto finish;
    }
    if (result == 0 && capacity == count + 1)
        result = REGISTER_FULL;
finish:
    if (result == 0)
        result = vector_size(store->components) >= kScatteredComponents && vector_empty(w.records)
                     ? REGISTER_SCATTERED
                     : REGISTER_STORED;
    tap_views(store, result, w.records ? static_cast<int32_t>(vector_size(w.records)) : 0);
    release_work(&w);
    return result;
}
