// The store's graph of views: shortest paths, path transforms, the
// transform check, and adding and removing a view.
#include <climits>
#include <cstring>

#include "base/alg_log.h"
#include "base/numeric.h"
#include "base/result_codes.h"
#include "engine/finger_graph.h"
#include "engine/finger_object_ops.h"
#include "features/match_geometry.h"
#include "features/sub_template_graph.h"
#include "vx_memory/vx_memory.h"

namespace {

// These limits are in 1/512 units: 99 is about 0.19 and 1000 about 1.95. With the spread of 300
// around 512, a mean column length from 213 to 811 passes, a scale of roughly 0.42 to 1.58.
constexpr int32_t kTransformFloor = 99;  // |512 x term| at or below it counts as a collapsed term
constexpr int32_t kTransformCeil = 1000; // |512 x term| above it: too large a scale
constexpr int32_t kUnitMagnitude = 512;
constexpr int32_t kMagnitudeSpread = 300;

// `max` is the highest view id, not the number of views, so a side has max + 1 entries: max 49
// gives 50 x 50 x 4 = 10000 bytes.
uint32_t matrix_bytes(int32_t max)
{
    const uint32_t n = static_cast<uint32_t>(max + 1);
    return n * n * static_cast<uint32_t>(sizeof(int32_t));
}

// |512 v| truncated; saturated, so a huge or broken term fails the check.
int32_t abs_term(float v)
{
    // -0.7 gives -358.4, truncated to -358 and returned as 358. INT32_MIN has no positive
    // counterpart, so it is mapped to INT32_MAX, which exceeds kTransformCeil.
    const int32_t t = math_trunc_i32(static_cast<double>(v * 512.0f));
    return t == INT32_MIN ? INT32_MAX : int_abs(t);
}

// A component without view `id`, the ids above it one lower.
tpl_path path_without(const tpl_path* path, int32_t id)
{
    // The order of the remaining ids is kept: {2, 5, 7} without 5 becomes {2, 6}. The count is 0
    // when the component held only `id`.
    tpl_path out{};
    for (int k = 0; k < path->count; ++k) {
        const int32_t v = path->ids[k];
        if (v != id)
            out.ids[out.count++] = static_cast<uint8_t>(v > id ? v - 1 : v);
    }
    return out;
}

// New components for the store without view `id`: 0 or 3.
int32_t components_without(vector* components, int32_t id, vector** out)
{
    *out = vector_create(__LINE__, __func__, sizeof(tpl_path), vector_size(components) ? vector_size(components) : 1);
    // On failure *out may hold a partly built list, which the caller releases.
    if (!*out)
        return kAlgNoMemory;
    for (uint64_t c = 0; c < vector_size(components); ++c) {
        const tpl_path kept = path_without(vector_item<tpl_path>(components, c), id);
        // A component left empty is dropped, so later components move down one index.
        if (kept.count && vector_push_back(__LINE__, __func__, *out, &kept) != 0)
            return kAlgNoMemory;
    }
    return 0;
}

// Edges of view `id` re-targeted to `replacement` (transforms walked over
// the old edges), duplicates and loops dropped, ids above `id` one lower.
int32_t edges_without(vector* edges, int32_t id, int32_t replacement, const graph_matrices* g, vector** out)
{
    // Exactly one edge is pushed per old edge, so until the erasing starts `n` is also the size of
    // *out and index k means the same edge in both lists and in `marked`.
    const uint64_t n = vector_size(edges);
    *out = vector_create(__LINE__, __func__, sizeof(tpl_edge), n ? n : 1);
    uint8_t* marked = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(n ? n : 1)));
    int32_t ret = 3;
    if (!*out || !marked)
        goto exit;
    for (uint64_t k = 0; k < n; ++k) {
        // A copy is changed, because graph_path_transform still walks the old edges with their old
        // ids.
        tpl_edge e = *vector_item<tpl_edge>(edges, k);
        if (e.id_a == id || e.id_b == id) {
            const int32_t other = e.id_a == id ? e.id_b : e.id_a;
            // The new edge always starts at the replacement, whichever end `id` was on, to match
            // the direction of the transform computed next. Deleting 2 in favour of 4 turns edge
            // (2, 7) or (7, 2) into (4, 7).
            e.id_a = static_cast<uint8_t>(replacement);
            e.id_b = static_cast<uint8_t>(other);
            // A looping edge is dropped below; it needs no transform.
            if (other != replacement && graph_path_transform(g, edges, replacement, other, e.transform) != 0)
                goto exit;
        }
        if (vector_push_back(__LINE__, __func__, *out, &e) != 0)
            goto exit;
    }
    // Every edge starts marked; of equal edges (same ids, same order) the
    // last still marked one is kept, so two leave one and three leave two.
    memset(marked, 1, n);
    for (uint64_t i = 0; i < n; ++i) {
        const tpl_edge* e = vector_item<tpl_edge>(*out, i);
        // A mark means "erase". Loops are skipped with their mark on and so disappear; an edge
        // without an equal finds itself as `keep` and loses its mark.
        if (!marked[i] || e->id_a == e->id_b)
            continue;
        uint64_t keep = i;
        for (uint64_t j = i + 1; j < n; ++j) {
            const tpl_edge* f = vector_item<tpl_edge>(*out, j);
            if (marked[j] && f->id_a == e->id_a && f->id_b == e->id_b)
                keep = j;
        }
        marked[keep] = 0;
    }
    // Going backwards keeps the indices still to be visited valid while later items are erased.
    for (uint64_t k = n; k-- > 0;)
        if (marked[k] && vector_erase(__LINE__, __func__, *out, k) != 0)
            goto exit;
    // Renumbering waits until here because the path lookups and the comparison of equal edges use
    // the old ids. In the example above, (4, 7) becomes (3, 6).
    for (uint64_t k = 0; k < vector_size(*out); ++k) {
        tpl_edge* e = vector_item<tpl_edge>(*out, k);
        if (e->id_a >= id)
            --e->id_a;
        if (e->id_b >= id)
            --e->id_b;
    }
    ret = 0;
exit:
    if (ret != 0)
        alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
    VX_FREE(marked);
    return ret;
}

// The edge {record's transform, new view, matched view}.
int32_t push_edge(int32_t line, const char* function, vector* edges, const match_record* rec, uint8_t id)
{
    // The new view is always id_a and the matched one id_b, which fixes the direction in which the
    // record's transform is to be read.
    tpl_edge edge{};
    memcpy(edge.transform, rec->transform, sizeof edge.transform);
    edge.id_a = id;
    edge.id_b = static_cast<uint8_t>(rec->matched_id);
    return vector_push_back(line, function, edges, &edge);
}

} // namespace

// Both matrices are obtained or neither. They are only zeroed here, and a zero distance is not
// kNoPath, so createUndirectGraph must fill them before graph_path_transform uses them.
int32_t graph_matrices_create(graph_matrices* g, int32_t max)
{
    g->max = max;
    g->next = static_cast<int32_t*>(VX_CALLOC(matrix_bytes(max)));
    g->distance = static_cast<int32_t*>(VX_CALLOC(matrix_bytes(max)));
    if (g->next && g->distance)
        return 0;
    graph_matrices_release(g);
    return kAlgNoMemory;
}

void graph_matrices_release(graph_matrices* g)
{
    VX_FREE(g->next);
    VX_FREE(g->distance);
    g->next = nullptr;
    g->distance = nullptr;
}

// All-pairs shortest paths (Floyd-Warshall) with every edge counting 1. Edges 0-1 and 1-2 give
// distance 2 between 0 and 2 with `next` 1, the view in between; `next` is -1 for a direct edge.
// Where no path exists, `next` is not written, so `distance` has to be consulted first.
int32_t createUndirectGraph(vector* edges, int32_t* next, int32_t* distance, int32_t max)
{
    const int64_t n = max + 1;
    // All ids are checked before anything is written, so codes 2 and 3 leave the caller's matrices
    // as they were.
    for (uint64_t k = 0; k < vector_size(edges); ++k) {
        const tpl_edge* e = vector_item<tpl_edge>(edges, k);
        if (e->id_a > max || e->id_b > max)
            return 2;
    }
    auto* work = static_cast<int32_t*>(VX_MALLOC(matrix_bytes(max)));
    if (!work) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return kAlgNoMemory;
    }
    for (int64_t k = 0; k < n * n; ++k)
        work[k] = kNoPath;
    for (uint64_t k = 0; k < vector_size(edges); ++k) {
        const tpl_edge* e = vector_item<tpl_edge>(edges, k);
        // An edge is stored once with a direction but can be walked both ways, so both entries are
        // set. Repeated edges change nothing.
        work[e->id_a * n + e->id_b] = work[e->id_b * n + e->id_a] = 1;
        next[e->id_a * n + e->id_b] = next[e->id_b * n + e->id_a] = -1;
    }
    memcpy(distance, work, matrix_bytes(max));
    VX_FREE(work);
    // The intermediate view must be the outermost loop: after round k the distances are the
    // shortest ones using only views 0 to k in between.
    for (int64_t k = 0; k < n; ++k)
        for (int64_t i = 0; i < n; ++i) {
            const int32_t ik = distance[i * n + k];
            if (ik == kNoPath)
                continue;
            for (int64_t j = 0; j < n; ++j) {
                const int32_t kj = distance[k * n + j];
                // The strict comparison keeps the path found first among equally long ones.
                // Excluding i == j leaves the diagonal without round trips, which is why
                // graph_path_transform treats from == to separately.
                if (kj != kNoPath && ik + kj < distance[i * n + j] && i != j) {
                    distance[i * n + j] = ik + kj;
                    next[i * n + j] = static_cast<int32_t>(k);
                }
            }
        }
    return 0;
}

// Expands the route between two views from the matrices, then lets sub_template_graph_update turn
// it and the edges into nine terms. `edges` must be the list the matrices were built from. Code 2
// means an id out of range or no path, 3 a failed step; `out` is then untouched.
int32_t graph_path_transform(const graph_matrices* g, vector* edges, int32_t from, int32_t to, float* out)
{
    static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (from < 0 || to < 0 || from > g->max || to > g->max)
        return 2;
    if (from == to) {
        memcpy(out, kIdentity, sizeof kIdentity);
        return 0;
    }
    // Views of two components have no path: walking the next matrix between
    // them would follow undefined entries.
    if (g->distance[static_cast<int64_t>(from) * (g->max + 1) + to] == kNoPath)
        return 2;
    // A shortest path visits no view twice, so max + 1 entries hold the longest one.
    vector* path = vector_create(__LINE__, __func__, sizeof(int32_t), static_cast<uint64_t>(g->max + 1));
    int32_t ret = 3;
    if (path && vector_push_back(__LINE__, __func__, path, &from) == 0 &&
        traveUndirectGraph(from, to, g->next, g->max, path) == 0) {
        sub_template_graph_update(path, edges, out, 9);
        ret = 0;
    } else {
        alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
    }
    vector_free(__LINE__, __func__, path);
    return ret;
}

bool transform_check(const float* q)
{
    // Only the 2 x 2 part, terms 0, 1, 3 and 4, is judged; the others are not looked at.
    const int32_t a00 = abs_term(q[0]), a01 = abs_term(q[1]), a10 = abs_term(q[3]), a11 = abs_term(q[4]);
    const auto small = [](int32_t v) { return v <= kTransformFloor; };
    // A row or column with both terms small means a collapsed axis. Small terms on one diagonal
    // are normal: the identity gives 512, 0, 0, 512 and passes.
    if ((small(a00) && small(a01)) || (small(a10) && small(a11)) || (small(a00) && small(a10)) ||
        (small(a11) && small(a01)) || a00 > kTransformCeil || a01 > kTransformCeil || a10 > kTransformCeil ||
        a11 > kTransformCeil) {
        alg_log("line:%d,func:%s,fatal1 n0=%d,n1=%d,n2=%d,n3=%d", __LINE__, __func__, a00, a01, a10, a11);
        return false;
    }
    // Averages the lengths of the two columns. The ceiling test above has to come first: with
    // terms up to 1000 the sums of squares stay within 2000000. A 45 degree rotation has four
    // terms of 362 and gives 511, which passes; a scale of 0.4 gives 204, which is 308 off and
    // fails.
    const int32_t mag = (math_isqrt(a00 * a00 + a10 * a10) + math_isqrt(a01 * a01 + a11 * a11)) >> 1;
    if (int_abs(mag - kUnitMagnitude) >= kMagnitudeSpread) {
        alg_log("trap nA=%d,nB=%d,nC=%d,nD=%d,,nmag3=%d,", a00, a01, a10, a11, mag);
        return false;
    }
    return true;
}

int32_t addInfoToTemp(int32_t line, const char* function, const sub_template* probe, int32_t new_id,
                      vector* records, tempInfo* store)
{
    // View ids double as indices into sub_templates, as deleteInfoTemp relies on, so new_id has to
    // be the store's count at the call, with a free slot there.
    const uint8_t id = static_cast<uint8_t>(new_id);
    store->sub_templates[store->count] = *probe;
    // The stored copy must not share the probe's `extra` block, so it starts without one.
    store->sub_templates[store->count].extra = nullptr;
    store->sub_templates[store->count].extra_length = 0;
    // Counted in early; every failure path below has to take it back.
    ++store->count;
    const uint64_t n = vector_size(records);
    // A view that matched nothing forms a component of its own and gets no edge.
    if (n == 0) {
        tpl_path alone{};
        alone.ids[0] = id;
        alone.count = 1;
        if (vector_push_back(line, function, store->components, &alone) != 0) {
            alg_log("line:%d,func:%s, ret error", __LINE__, __func__);
            --store->count;
            return 3;
        }
        return 0;
    }
    // The first record decides which component, K, receives the new view and absorbs the others.
    const match_record* first = vector_item<match_record>(records, 0);
    const uint64_t components = vector_size(store->components);
    if (first->component < 0 || static_cast<uint64_t>(first->component) >= components) {
        --store->count;
        return 3;
    }
    // One mark per component: 0 untouched, 1 for K, 2 for merged into K and due to be erased.
    uint8_t* marks = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(components)));
    tpl_path* k_path = vector_item<tpl_path>(store->components, static_cast<uint64_t>(first->component));
    // What a failure puts back, so that the store never holds a view outside
    // every component.
    const tpl_path k_before = *k_path;
    const uint64_t edges_before = vector_size(store->edges);
    int32_t ret = 3;
    if (!marks) {
        alg_log("line:%d,func:%s,malloc fail,ft->cc=%d", __LINE__, __func__, static_cast<int32_t>(components));
        goto exit;
    }
    marks[first->component] = 1; // K itself is never merged into itself
    if (tpl_path_append(k_path, id) != 0 || push_edge(line, function, store->edges, first, id) != 0)
        goto exit;
    // The other records from the last to the second: their components join K.
    for (uint64_t r = n; r-- > 1;) {
        const match_record* rec = vector_item<match_record>(records, r);
        // A component is merged once, however many records name it. With records in components 3,
        // 1, 3, 1, K is 3, component 1 is merged at the last record, and the others add only their
        // edges.
        if (rec->component >= 0 && static_cast<uint64_t>(rec->component) < components && !marks[rec->component]) {
            if (tpl_path_merge(k_path, vector_item<tpl_path>(store->components, static_cast<uint64_t>(rec->component))) != 0)
                goto exit;
            marks[rec->component] = 2;
        }
        if (push_edge(line, function, store->edges, rec, id) != 0)
            goto exit;
    }
    // Erasing waits until nothing can fail, so that the rollback still finds every component. It
    // moves K down when a lower one goes, from 3 to 2 in that example, so component indices in the
    // records are outdated afterwards.
    for (uint64_t c = components; c-- > 0;)
        if (marks[c] == 2)
            vector_erase(line, function, store->components, c); // cannot fail: c < size
    ret = 0;
exit:
    if (ret != 0) {
        alg_log("line:%d,func:%s, ret error", __LINE__, __func__);
        *k_path = k_before;
        // Edges were only appended, so cutting the list back to its old length removes exactly
        // those of this call.
        store->edges->used = edges_before;
        --store->count;
    }
    VX_FREE(marks);
    return ret;
}

// Removes a view while `replacement` inherits its edges. `g` must describe the store's current
// edges; after success the ids have shifted, so it has to be rebuilt before the next removal. A
// neighbour that the replacement cannot reach makes the call fail with 3.
int32_t deleteInfoTemp(int32_t id, int32_t replacement, const graph_matrices* g, tempInfo* store, int32_t max)
{
    if (id < 0 || id >= store->count || replacement < 0 || replacement >= store->count || id == replacement ||
        max != g->max)
        return 2;
    // Both new lists are built aside and swapped in only when complete, so a failure leaves the
    // store unchanged.
    vector* components = nullptr;
    vector* edges = nullptr;
    if (components_without(store->components, id, &components) != 0 ||
        edges_without(store->edges, id, replacement, g, &edges) != 0) {
        alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
        vector_free(__LINE__, __func__, components);
        vector_free(__LINE__, __func__, edges);
        return 3;
    }
    // Closes the gap so that index and id agree again: with 5 views and id 2, the two views at 3
    // and 4 move to 2 and 3. For the last view zero bytes are moved.
    memmove(&store->sub_templates[id], &store->sub_templates[id + 1],
            sizeof(sub_template) * static_cast<size_t>(store->count - 1 - id));
    --store->count;
    // After the shift the old last slot still duplicates its neighbour, `extra` pointer included;
    // clearing it leaves one holder.
    memset(&store->sub_templates[store->count], 0, sizeof(sub_template));
    vector_free(__LINE__, __func__, store->components);
    vector_free(__LINE__, __func__, store->edges);
    store->components = components;
    store->edges = edges;
    return 0;
}
