// The component match: one probe against the views of one connected
// component of a finger object's store, newest view first, until the first
// strong match or the second weak one; then the evidence is fused. The
// fused result is tapped ("component.result": the result, strong matches,
// weak matches).
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/quick_sort_ctx.h"
#include "base/stage_tap.h"
#include "features/pair_match.h"
#include "vx_memory/vx_memory.h"

namespace {

// Runs the object's pair comparison over the views listed in one component and condenses the
// outcomes into a single result: 0 for no match, 1 or 2 for a match, 3 for an error.
// connect_match_ml sorts the view ids and hands them to compare_views, which keeps a running
// component_best through update_best. A strong match decides at once; otherwise the fusion
// function for one or for two weak matches sets the result.
constexpr int32_t kTransformElements = 9;
constexpr int32_t kNotCompared = -1;

// What the comparisons of a component found so far.
struct component_best {
    int32_t n_best = 0;      // largest numRe of an accepting comparison
    // Doubles as a ceiling: a score of 0.5 or more never replaces it.
    float s_best = 0.5f;     // best score
    int32_t best_id = -1;
    int32_t total = 0;       // sum of numRe over the accepting comparisons
    int32_t weak = 0;        // weak matches
    int32_t weak_position = -1;
    bool strong = false;
};

// More matches win outright and bring their id and transform, but the best score only ever falls.
// After 15 matches at 0.12 and then 18 at 0.20, the id is the second view's while s_best stays
// 0.12, so the two can come from different views.
void update_best(component_best* b, int32_t id, int32_t num_re, float score, const float* ti, float* transform)
{
    if (num_re > b->n_best) {
        b->n_best = num_re;
        b->best_id = id;
        memcpy(transform, ti, kTransformElements * sizeof(float));
        if (score < b->s_best)
            b->s_best = score;
        return;
    }
    if (!(score < b->s_best))
        return;
    // A score this low improves s_best alone, whatever its match count. The test is in double,
    // where the float 0.1f is slightly above 0.1 and fails.
    if (static_cast<double>(score) <= 0.1) {
        b->s_best = score;
    } else if (num_re == b->n_best) {
        b->best_id = id;
        b->s_best = score;
        memcpy(transform, ti, kTransformElements * sizeof(float));
    }
}

// The bounds matter later: max_sub_templates sizes the visited array, and max_pairs is the divisor
// of the ratio.
bool valid_call(const sub_template* probe, const fpObject* object, const ImgData* binary, const ImgData* source,
                int32_t max_pairs, const int32_t* matched_id, const float* ratio, const float* transform)
{
    return probe && object && object->temp_info && object->temp_info->sub_templates &&
           object->feature_match_80x64_ml && object->max_sub_templates > 0 &&
           object->max_sub_templates <= kMaxSubTemplateCapacity && binary && source && max_pairs > 0 &&
           max_pairs <= kMaxMatchPairs && matched_id && ratio && transform;
}

// The comparisons, newest id first; the records are the caller's (one per
// id, zeroed), visited one per sub-template slot.
void compare_views(sub_template* probe, fpObject* object, const tpl_path* list, ImgData* binary, ImgData* source,
                   int32_t max_pairs, float* transform, int32_t* visited, MatchFeatureVector* records,
                   component_best* b)
{
    tempInfo* store = object->temp_info;
    for (int32_t i = 0; i < list->count; ++i) {
        const int32_t id = list->ids[i];
        records[i].sub_id = id;
        // The id is checked against the slots before it indexes anything.
        if (id >= object->max_sub_templates || visited[id] != kNotCompared)
            continue;
        int32_t num_re = 0;
        float score = 0.5f;
        float ti[kTransformElements] = {};
        if (g_alg.g_save_rotate_enable) {
            g_alg.g_matched_sub_id = id;
            g_alg.g_sub_tmp_total_cnt = store->count;
        }
        const int32_t d = object->feature_match_80x64_ml(probe, &store->sub_templates[id], object, binary, max_pairs,
                                                         &num_re, ti, kTransformElements, &score, source, 0,
                                                         &records[i]);
        visited[id] = d;
        if (d != 1 && d != 2)
            continue;
        records[i].pair_decision = d;
        // Only accepting comparisons add to the total that component_two_weak tests.
        b->total += num_re;
        update_best(b, id, num_re, score, ti, transform);
        if (d == 1) {
            b->strong = true;
            return;
        }
        b->weak += 1;
        // A place in the list, not a view id, because the records are laid out by list place.
        b->weak_position = i;
        if (b->weak == 2)
            return;
    }
}

} // namespace

// The larger the best count, the looser the score limit. Weak matches of 21 and 16 with best score
// 0.12 give m 21 and t 37, hence 1; with 21 and 14 the total is 35 and the result stays 2.
int32_t component_two_weak(int32_t m, float b, int32_t t)
{
    const double s = b;
    if ((m > 20 && s < 0.14 && t > 35) || (m > 22 && s < 0.16 && t > 36) || (m > 24 && s < 0.2 && t > 37) ||
        (m == 20 && s < 0.13 && t > 35))
        return 1;
    return 2;
}

// With a single accepting view, m and best describe the same comparison as the record.
int32_t component_one_weak(const MatchFeatureVector* r, int32_t m, float best)
{
    const int32_t n = r->match_count, nr = r->rematch_count, qp = r->fs, qe = r->ft;
    const double s = r->score, ov = r->overlap, sr = r->shared_ratio, b = best;
    const bool doubtful = (n > 10 && s < 0.14 && ov < 0.3 && sr > 0.8) ||
                          (n > 8 && s < 0.1 && ov < 0.55 && sr > 0.75) || (n >= 18 && s < 0.25) ||
                          (n > 8 && m > 14 && b < 0.2 && ov < 0.6 && sr > 0.6) ||
                          (n > 8 && m >= 14 && b < 0.26 && ov < 0.8 && sr > 0.7);
    // A doubtful record ends as 0 or 2, never 1. For example n 20, s 0.2, ov 0.95 and sr 0.3 is
    // doubtful through n >= 18 and is then rejected.
    if (doubtful) {
        if ((n > 18 && s < 0.25 && ov > 0.9 && sr < 0.4) || (n <= 11 && s > 0.19 && ov > 0.5))
            return 0;
        return 2;
    }
    if (m >= 14 && b < 0.17 && qp <= 60 && qe <= 60)
        return 2;
    if (n <= 7)
        return 2;
    if (nr > 12 && s < 0.17 && ov < 0.5 && sr >= 0.75)
        return 2;
    if (n <= 13)
        return 2;
    // The only way to 1, and the order of the tests above narrows it to n from 14 to 17, since 18
    // or more at such a score is already doubtful. An example is n 15, nr 16, s 0.08, ov 0.2, sr
    // 0.5 with qp 70.
    if (nr > 14 && s < 0.1 && ov < 0.3)
        return 1;
    return 2;
}

int32_t connect_match_ml(sub_template* probe, fpObject* object, int32_t component, ImgData* binary,
                         int32_t max_pairs, int32_t* matched_id, float* ratio, float* transform, int32_t, void*,
                         ImgData* source, void*, float*, void*)
{
    if (!valid_call(probe, object, binary, source, max_pairs, matched_id, ratio, transform)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return 3;
    }
    const int32_t slots = object->max_sub_templates;
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialisation.
    int32_t result = 0;
    MatchFeatureVector* records = nullptr;
    component_best best;
    auto* visited = static_cast<int32_t*>(VX_MALLOC(static_cast<uint32_t>(slots) * sizeof(int32_t)));
    if (!visited) {
        alg_log("line:%d,func:%s,malloc fail,tsize=%d", __LINE__, __func__, slots);
        return 3;
    }
    for (int32_t k = 0; k < slots; ++k)
        visited[k] = kNotCompared;
    tempInfo* store = object->temp_info;
    // A negative component is caught before the cast, which would turn it into a huge index.
    tpl_path* list = component >= 0 ? vector_item<tpl_path>(store->components, static_cast<uint64_t>(component))
                                    : nullptr;
    // An empty store or component returns 0 and skips the tap.
    if (store->count <= 0 || !list || list->count == 0)
        goto exit;
    // Reorders the store's own list in place; each id is one byte.
    quick_sort_ctx(list->ids, list->count, 1, compare_bytes_desc, nullptr);
    records = static_cast<MatchFeatureVector*>(VX_CALLOC(list->count * static_cast<uint32_t>(sizeof(MatchFeatureVector))));
    if (!records) {
        alg_log("line:%d,func:%s,malloc fail,c_index.count=%d,", __LINE__, __func__, list->count);
        result = 3;
        goto exit;
    }
    compare_views(probe, object, list, binary, source, max_pairs, transform, visited, records, &best);
    if (best.strong)
        result = 1;
    else if (best.weak == 2)
        result = component_two_weak(best.n_best, best.s_best, best.total);
    else if (best.weak == 1)
        result = component_one_weak(&records[best.weak_position], best.n_best, best.s_best);
    // The id and ratio are written only for a match, for example 21 of 60 pairs gives 0.35. The
    // transform may already have changed even when the result is 0, as update_best writes it
    // directly.
    if (result == 1 || result == 2) {
        *matched_id = best.best_id;
        *ratio = static_cast<float>(static_cast<double>(best.n_best) / max_pairs);
    }
    if (stage_tap_on()) {
        const int32_t fused[3] = {result, best.strong ? 1 : 0, best.weak};
        stage_tap_values("component.result", fused, 3);
    }
// Shared by every path after visited is allocated; records is still null when the jump comes
// before its allocation.
exit:
    VX_FREE(records);
    VX_FREE(visited);
    return result;
}
