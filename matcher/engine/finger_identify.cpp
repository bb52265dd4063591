// Identification of a probe against the finger object's store, and the
// update that learns a matched probe into it.
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/result_codes.h"
#include "engine/finger_graph.h"
#include "engine/finger_operations.h"
#include "features/canvas_warp.h"
#include "features/match_geometry.h"
#include "features/sub_template_graph.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kMaxPairs = 60;
constexpr uint64_t kRecordCapacity = 32;
constexpr int32_t kAreaPerCell = 16; // a canvas cell stands for 4 x 4 pixels
constexpr uint8_t kManyViews = 255;

struct scan_result {
    float best = -1.0f;
    int32_t strong = 0;
    int32_t weak = 0;
    int32_t last_component = -1;
};

// Matches the probe against components first .. last; each non-zero result
// appends its record. With `stop` the scan ends at the first strong or the
// second weak result. 0, or 3 when a record cannot be kept.
int32_t scan_components(fpObject* object, fp_feature* probe, sub_template* copy, int32_t first, bool stop,
                        vector* records, scan_result* out)
{
    const auto components = static_cast<int32_t>(vector_size(object->temp_info->components));
    for (int32_t i = first; i < components; ++i) {
        match_record rec{};
        rec.component = i;
        rec.matched_id = -1;
        float s = 0;
        const int32_t r = object->connect_match_ml(copy, object, i, probe->binary_image, kMaxPairs, &rec.matched_id,
                                                   &s, rec.transform, 0, nullptr, probe->source_image, nullptr,
                                                   nullptr, nullptr);
        if (r == 0)
            continue;
        if (vector_push_back(__LINE__, __func__, records, &rec) != 0)
            return kAlgNoMemory;
        if (s > out->best)
            out->best = s;
        out->last_component = i;
        if (r == 1) {
            ++out->strong;
            if (stop)
                break;
        } else if (r == 2) {
            ++out->weak;
            if (stop && out->weak == 2)
                break;
        }
    }
    return 0;
}

int32_t score_of(float best)
{
    const double v = static_cast<double>(best) * 100.0;
    return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
}

int32_t frame_area(const fp_feature* probe)
{
    return probe->source_image ? probe->source_image->height * probe->source_image->width : 0;
}

// The vetoes shared by identification and update: a small probe for a full
// store, an outside-detect shift in weak-template mode, enrollment.
bool learning_vetoed(int32_t mode, const fpObject* object, const fp_feature* probe)
{
    if (0.8 * frame_area(probe) > static_cast<double>(probe->foreground_count) &&
        object->temp_info->count >= object->max_sub_templates)
        return true;
    if ((g_alg.g_td & 0xFF) == 1 && g_alg.mask_zone_shift_detect != 0) {
        alg_log("line:%d,func:%s, outside detect SPD no update", __LINE__, __func__);
        return true;
    }
    if (mode == -1) {
        alg_log("line:%d,func:%s,T5843 enroll identify no update", __LINE__, __func__);
        return true;
    }
    return false;
}

void release_handover(identify_handover* h)
{
    vector_free(__LINE__, __func__, h->records);
    VX_FREE(h->next);
    VX_FREE(h->distance);
    *h = identify_handover{nullptr, nullptr, nullptr, nullptr, -1};
}

graph_matrices handover_graph(const identify_handover* h, int32_t capacity)
{
    return graph_matrices{h->next, h->distance, capacity};
}

// The component that holds view `id`, or null.
const tpl_path* component_of(tempInfo* store, int32_t id)
{
    for (uint64_t c = 0; c < vector_size(store->components); ++c) {
        const tpl_path* path = vector_item<tpl_path>(store->components, c);
        for (int k = 0; k < path->count; ++k)
            if (path->ids[k] == id)
                return path;
    }
    return nullptr;
}

// Per view, the pixels of the finger that it alone covers, at a quarter of
// the frame's scale: 0, or 3.
int32_t exclusive_areas(tempInfo* store, const graph_matrices* g, int32_t h, int32_t w, int32_t* area)
{
    const int32_t rows = h / 4, cols = w / 4;
    if (rows <= 0 || cols <= 0)
        return 0;
    for (uint64_t c = 0; c < vector_size(store->components); ++c) {
        const tpl_path* path = vector_item<tpl_path>(store->components, c);
        int32_t canvas_h = rows, canvas_w = cols, x_offset = 0, y_offset = 0;
        auto* canvas = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(rows * cols)));
        if (!canvas)
            return kAlgNoMemory;
        const int32_t first = path->ids[0];
        memset(canvas, first + 1, static_cast<size_t>(rows * cols));
        for (int k = 1; k < path->count; ++k) {
            const int32_t id = path->ids[k];
            float t[9];
            if (graph_path_transform(g, store->edges, first, id, t) != 0 || !transform_check(t))
                continue;
            t[2] *= 0.25f;
            t[5] *= 0.25f;
            const int32_t ret = addpixwarp2(rows, cols, &canvas, &canvas_h, &canvas_w, t, 9, &x_offset, &y_offset,
                                            static_cast<uint8_t>(id + 1));
            if (ret != 0) {
                alg_log("line:%d,func:%s, return err,ret=%d", __LINE__, __func__, ret);
                VX_FREE(canvas);
                return 3;
            }
        }
        for (int64_t p = 0; p < static_cast<int64_t>(canvas_h) * canvas_w; ++p) {
            const uint8_t v = canvas[p];
            if (v >= 1 && v < kManyViews && v - 1 < store->count)
                area[v - 1] += kAreaPerCell;
        }
        VX_FREE(canvas);
    }
    return 0;
}

struct overlap_result {
    int32_t min_uncovered;
    int32_t matched_area; // area of the matched view, 0 when it does not overlap
};

// Of the views of K whose frame overlaps the new view: the fewest pixels of
// the new view left uncovered by one of them. 0, or 3.
int32_t new_view_overlap(tempInfo* store, const graph_matrices* g, const tpl_path* k_path, int32_t c0, int32_t m,
                         const int32_t* area, int32_t h, int32_t w, overlap_result* out)
{
    static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    out->min_uncovered = h * w;
    out->matched_area = 0;
    vector* list = vector_create32(__LINE__, __func__, sizeof(int32_t));
    if (!list)
        return kAlgNoMemory;
    search_overlay_id(c0, kIdentity, 9, g->max, w, h, g->next, k_path, store->edges, list);
    for (uint64_t k = 0; k < vector_size(list); ++k) {
        const int32_t id = *vector_item<int32_t>(list, k);
        float t[9];
        if (id == c0 || graph_path_transform(g, store->edges, c0, id, t) != 0 || !transform_check(t))
            continue;
        const int32_t uncovered = count_uncovered_pixels(h, w, t);
        if (uncovered < out->min_uncovered)
            out->min_uncovered = uncovered;
        if (id == m)
            out->matched_area = area[m];
    }
    vector_free(__LINE__, __func__, list);
    return 0;
}

// The store as it was before the update added the probe: what a failed
// update puts back. Adding a view only appends edges and rewrites the
// components, so the edge count and a copy of the components suffice.
struct store_snapshot {
    int32_t count;
    uint64_t edges;
    vector* components; // a copy; owned until restored or released
};

// 0, or kAlgNoMemory when the copy cannot be made (the store is untouched
// either way).
int32_t take_snapshot(const tempInfo* store, store_snapshot* out)
{
    const uint64_t n = vector_size(store->components);
    out->count = store->count;
    out->edges = vector_size(store->edges);
    out->components = vector_create(__LINE__, __func__, sizeof(tpl_path), n ? n : 1);
    if (!out->components)
        return kAlgNoMemory;
    for (uint64_t c = 0; c < n; ++c)
        if (vector_push_back(__LINE__, __func__, out->components, vector_item<tpl_path>(store->components, c)) != 0)
            return kAlgNoMemory; // cannot happen: the copy was made with room for all
    return 0;
}

void release_snapshot(store_snapshot* s)
{
    vector_free(__LINE__, __func__, s->components);
    s->components = nullptr;
}

// Puts the store back as the snapshot holds it. Nothing is allocated, so it
// cannot fail.
void restore_snapshot(tempInfo* store, store_snapshot* s)
{
    if (store->count > s->count)
        memset(&store->sub_templates[s->count], 0, sizeof(sub_template) * static_cast<size_t>(store->count - s->count));
    store->count = s->count;
    store->edges->used = s->edges;
    vector_free(__LINE__, __func__, store->components);
    store->components = s->components;
    s->components = nullptr;
}

// The store is full and holds the new view c0 in its extra slot: it
// replaces the matched view or the view of K with the least exclusive area,
// or goes again (its edges then go to the matched view). UPDATE_LEARNED
// when it replaced a view, UPDATE_NOT_LEARNED when it went again,
// UPDATE_FAILED when the store could not be rewritten (it still holds the
// new view: the caller puts it back).
int32_t place_in_full_store(tempInfo* store, const graph_matrices* g, int32_t capacity, int32_t c0, int32_t m,
                            const int32_t* area, int32_t victim, int32_t min_visible, const overlap_result& overlap,
                            int32_t frame)
{
    const double tenth = 0.1 * frame;
    int32_t goes = c0, replacement = m, result = UPDATE_NOT_LEARNED;
    if (overlap.min_uncovered > 0 && area[c0] >= 0) {
        if (area[c0] >= 1 && tenth > overlap.matched_area) {
            goes = m;
            replacement = c0;
            result = UPDATE_LEARNED;
        } else if (victim >= 0 && tenth > min_visible) {
            goes = victim;
            replacement = c0;
            result = UPDATE_LEARNED;
        }
    }
    return deleteInfoTemp(goes, replacement, g, store, capacity) == 0 ? result : UPDATE_FAILED;
}

// Learns the probe: adds it as view c0 joined to every matched view, then,
// when the store was full, decides which view goes. UPDATE_LEARNED,
// UPDATE_NOT_LEARNED, or UPDATE_FAILED when a step ran out of memory; the
// store is then put back as it was, so that it never keeps a view beyond
// its capacity (which no stored template may hold) nor a half-made update.
int32_t learn_probe(fpObject* object, sub_template* copy, identify_handover* h, int32_t rows, int32_t cols)
{
    tempInfo* store = object->temp_info;
    const int32_t capacity = object->max_sub_templates;
    const int32_t c0 = store->count;
    const int32_t m = vector_item<match_record>(h->records, 0)->matched_id;
    const graph_matrices g = handover_graph(h, capacity);
    int32_t* area = nullptr;
    const tpl_path* k_path = nullptr;
    int32_t min_visible = rows * cols, victim = -1;
    overlap_result overlap{};
    int32_t result = UPDATE_FAILED;
    store_snapshot before{};
    int32_t ret = take_snapshot(store, &before);
    if (ret != 0) {
        alg_log("line:%d,func:%s,malloc fail,obj.ft.fgnum=%d", __LINE__, __func__, store->count);
        release_snapshot(&before);
        return UPDATE_FAILED;
    }
    ret = addInfoToTemp(__LINE__, __func__, copy, c0, h->records, store);
    if (ret != 0) {
        // addInfoToTemp leaves the store as it was.
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
        release_snapshot(&before);
        return UPDATE_FAILED;
    }
    ret = createUndirectGraph(store->edges, g.next, g.distance, capacity);
    if (ret != 0) {
        alg_log("line:%d,func:%s, ret =%d", __LINE__, __func__, ret);
        goto exit;
    }
    area = static_cast<int32_t*>(VX_CALLOC(static_cast<uint32_t>(store->count) * sizeof(int32_t)));
    if (!area) {
        alg_log("line:%d,func:%s,malloc fail,obj.ft.fgnum=%d", __LINE__, __func__, store->count);
        goto exit;
    }
    k_path = component_of(store, c0);
    if (exclusive_areas(store, &g, rows, cols, area) != 0 || !k_path)
        goto exit;
    for (int k = 0; k < k_path->count; ++k) {
        const int32_t id = k_path->ids[k];
        if (id != c0 && area[id] < min_visible) {
            min_visible = area[id];
            victim = id;
        }
    }
    if (new_view_overlap(store, &g, k_path, c0, m, area, rows, cols, &overlap) != 0)
        goto exit;
    result = c0 < capacity ? UPDATE_LEARNED
                           : place_in_full_store(store, &g, capacity, c0, m, area, victim, min_visible, overlap,
                                                 rows * cols);
exit:
    if (result == UPDATE_FAILED) {
        alg_log("line:%d,func:%s,update failed: the store stays as it was, count=%d", __LINE__, __func__, c0);
        restore_snapshot(store, &before);
    }
    release_snapshot(&before);
    VX_FREE(area);
    return result;
}

} // namespace

bool identify_handover_pending(const fpObject* object)
{
    return object && g_alg.handover.records && g_alg.handover.object == object;
}

void identify_handover_release(void) { release_handover(&g_alg.handover); }

int32_t _fingerIdentify(int32_t mode, int32_t /*press_count*/, fpObject* object, fp_feature* probe, int32_t* learn,
                        int32_t* score)
{
    *score = 0;
    *learn = 0;
    if (mode == -1) {
        g_alg.g_stage0_th = 90;
        g_alg.g_stage1_th = 95;
        alg_log("line:%d,func:%s,T5843 now is enroll identify use s0 9095", __LINE__, __func__);
    } else if (mode == -2) {
        alg_log("line:%d,func:%s, release resource ", __LINE__, __func__);
        identify_handover_release();
        return 0;
    }
    if (!object || !object->temp_info || !probe || !object->connect_match_ml)
        return 3;
    const int32_t capacity = object->max_sub_templates;
    sub_template copy = probe->feats;
    identify_handover held{object, nullptr, nullptr, nullptr, -1};
    graph_matrices g{nullptr, nullptr, capacity};
    scan_result scan;
    int32_t ret = graph_matrices_create(&g, capacity);
    if (ret != 0) {
        alg_log("line:%d,func:%s,malloc fail,max.register.tpl.cnt=%d", __LINE__, __func__, capacity);
        return kAlgNoMemory;
    }
    held.next = g.next;
    held.distance = g.distance;
    held.records = vector_create(__LINE__, __func__, sizeof(match_record), kRecordCapacity);
    if (!held.records) {
        alg_log("line:%d,func:%s, ret =%d", __LINE__, __func__, 3);
        ret = kAlgNoMemory;
        goto exit;
    }
    ret = createUndirectGraph(object->temp_info->edges, g.next, g.distance, capacity);
    if (ret != 0) {
        alg_log("line:%d,func:%s, ret =%d", __LINE__, __func__, ret);
        goto exit;
    }
    ret = scan_components(object, probe, &copy, 0, true, held.records, &scan);
    if (ret != 0) {
        alg_log("line:%d,func:%s, ret error", __LINE__, __func__);
        goto exit;
    }
    if (vector_empty(held.records))
        goto exit;
    held.last_component = scan.last_component;
    *learn = !(scan.strong == 0 && scan.weak > 0) && !learning_vetoed(mode, object, probe);
    *score = score_of(scan.best);
    if (*learn) {
        // Holding a new state releases the previous one.
        identify_handover_release();
        g_alg.handover = held;
        held = identify_handover{nullptr, nullptr, nullptr, nullptr, -1};
    }
exit:
    release_handover(&held);
    return ret;
}

int32_t _fingerIdentify_update(int32_t mode, int32_t /*press_count*/, fpObject* object, fp_feature* probe,
                               int32_t* updated)
{
    *updated = 0;
    // Only the update of the learning identification just made on this
    // object may change it.
    if (!identify_handover_pending(object) || !probe || !object->temp_info || !object->connect_match_ml)
        return 0;
    identify_handover h = g_alg.handover;
    g_alg.handover = identify_handover{nullptr, nullptr, nullptr, nullptr, -1};
    sub_template copy = probe->feats;
    scan_result scan;
    const int32_t rows = probe->source_image ? probe->source_image->height : 0;
    const int32_t cols = probe->source_image ? probe->source_image->width : 0;
    if (scan_components(object, probe, &copy, h.last_component + 1, false, h.records, &scan) != 0) {
        alg_log("line:%d,func:%s,catch vector abnormal", __LINE__, __func__);
        release_handover(&h);
        *updated = UPDATE_FAILED;
        return score_of(scan.best);
    }
    const bool skip = (scan.strong == 0 && scan.weak > 0) || learning_vetoed(mode, object, probe);
    if (!skip) {
        if (g_alg.g_save_rotate_enable && g_alg.g_save_rotate_succ_flag)
            g_alg.g_save_rotate_succ_flag = 0;
        *updated = learn_probe(object, &copy, &h, rows, cols);
    }
    release_handover(&h);
    return score_of(scan.best);
}
