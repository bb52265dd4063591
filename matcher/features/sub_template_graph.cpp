// Sub-template graph geometry: rigid edge transforms, their composition
// along a walked path, and the views whose frames overlap a given view.
#include <cstring>

#include "base/alg_log.h"
#include "base/finger_object.h"
#include "base/numeric.h"
#include "base/fast_approx.h"
#include "features/match_geometry.h"
#include "features/sub_template_graph.h"

namespace {

// Places the views of a graph relative to one another and collects those whose frames meet. For
// each other view of the component, the next matrix is unrolled into a list of ids, the edges
// between neighbours in that list are multiplied into one transform, and the frame corners carried
// through it are compared with the start frame. Transforms are cut to steps of 1/256 after every
// product, so the result depends on the path walked as well as on its ends.
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct Corner {
    int32_t x, y;
};

// The edge joining a and b, and whether it is stored as (b, a).
const tpl_edge* find_edge(vector* edges, int32_t a, int32_t b, bool* reversed)
{
    // A linear scan in which the first edge joining the two views wins, whichever way round it is
    // stored. *reversed is written only on a hit.
    uint64_t n = vector_size(edges);
    for (uint64_t k = 0; k < n; ++k) {
        const tpl_edge* e = vector_item<tpl_edge>(edges, k);
        if (e->id_a == a && e->id_b == b) {
            *reversed = false;
            return e;
        }
        if (e->id_a == b && e->id_b == a) {
            *reversed = true;
            return e;
        }
    }
    return nullptr;
}

void map_frame(const float* m, int32_t width, int32_t height, Corner out[4])
{
    // The corners go round the frame in order, which outside() relies on: it joins each to the
    // next and expects the interior on the positive side.
    const float x[4] = {0.0f, static_cast<float>(width - 1), static_cast<float>(width - 1), 0.0f};
    const float y[4] = {0.0f, 0.0f, static_cast<float>(height - 1), static_cast<float>(height - 1)};
    for (int k = 0; k < 4; ++k) {
        out[k].x = math_trunc_i32(m[0] * x[k] + m[1] * y[k] + m[2]);
        out[k].y = math_trunc_i32(m[3] * x[k] + m[4] * y[k] + m[5]);
    }
}

// Outside the quad when on the outer side of (or on) any of its edges.
bool outside(const Corner& p, const Corner q[4])
{
    for (int k = 0; k < 4; ++k) {
        const Corner& a = q[k];
        const Corner& b = q[(k + 1) & 3];
        // For the edge from (0, 0) to (100, 0), the point (50, 20) gives 20 * 100 - 50 * 0 = 2000
        // and is inside; (50, 0) gives 0 and counts as outside.
        float cross = (static_cast<float>(p.y) - static_cast<float>(a.y)) * (static_cast<float>(b.x) - static_cast<float>(a.x)) -
                      (static_cast<float>(p.x) - static_cast<float>(a.x)) * (static_cast<float>(b.y) - static_cast<float>(a.y));
        if (cross < 1e-6f)
            return true;
    }
    return false;
}

bool frames_overlap(const Corner a[4], const Corner b[4])
{
    // Summed in 64 bits, since four 32-bit coordinates could overflow.
    int64_t sx = static_cast<int64_t>(a[0].x) + a[1].x + a[2].x + a[3].x;
    int64_t sy = static_cast<int64_t>(a[0].y) + a[1].y + a[2].y + a[3].y;
    Corner centre{static_cast<int32_t>(sx / 4), static_cast<int32_t>(sy / 4)};
    // The centre test is what finds two identical frames: their corners lie on each other's edges
    // and so count as outside in the loop below.
    if (!outside(centre, b))
        return true;
    for (int k = 0; k < 4; ++k)
        if (!outside(a[k], b) || !outside(b[k], a))
            return true;
    return false;
}

// The upper bound is inclusive, matching the next matrix with its capacity + 1 entries per row.
bool id_valid(int32_t id, int32_t capacity) { return id >= 0 && id <= capacity; }

} // namespace

void rigidify_transform(float* t)
{
    int32_t q[9];
    for (int k = 0; k < 9; ++k)
        q[k] = math_trunc_i32(static_cast<double>(t[k] * 256.0f));
    // Averaging the two diagonal entries, and the two off-diagonal ones with opposite signs, keeps
    // the rotation part and drops skew and unequal scale.
    int64_t c = (static_cast<int64_t>(q[0]) + q[4]) >> 1;
    int64_t s = (static_cast<int64_t>(q[3]) - q[1]) >> 1;
    float e = static_cast<float>(c * c + s * s);
    int64_t g = math_trunc_i32(static_cast<double>(fast_sqrt(e)));
    // No direction can be read from a zero length, so the rotation becomes the identity, which
    // also avoids a division by zero.
    if (g == 0) {
        q[0] = q[4] = 256;
        q[1] = q[3] = 0;
    } else {
        // Dividing by the length g removes the scale, and g >> 1 rounds a positive quotient to
        // nearest: c = 512 with g = 512 gives (131072 + 256) / 512 = 256, a cosine of 1. The
        // variable sine holds the negated sine, as entry 1 needs it; entry 3 gets the opposite.
        int64_t cosine = (c * 256 + (g >> 1)) / g;
        int64_t sine = ((g >> 1) - s * 256) / g;
        q[0] = q[4] = static_cast<int32_t>(cosine);
        q[1] = static_cast<int32_t>(sine);
        q[3] = -q[1];
    }
    for (int k = 0; k < 9; ++k)
        t[k] = static_cast<float>(q[k] / 256.0);
}

void sub_template_graph_update(vector* path, vector* edges, float* out, int32_t n)
{
    float acc[9];
    memcpy(acc, kIdentity, sizeof acc);
    memcpy(out, kIdentity, sizeof(float) * static_cast<size_t>(n < 0 ? 0 : (n > 9 ? 9 : n)));
    uint64_t steps = vector_size(path);
    // Written as k + 1 < steps because steps - 1 would wrap for an empty path. With fewer than two
    // ids the loop does not run and out stays the identity.
    for (uint64_t k = 0; k + 1 < steps; ++k) {
        int32_t a = *vector_item<int32_t>(path, k);
        int32_t b = *vector_item<int32_t>(path, k + 1);
        bool reversed = false;
        const tpl_edge* edge = find_edge(edges, a, b, &reversed);
        if (!edge)
            continue;
        float e[9] = {edge->transform[0], edge->transform[1], edge->transform[2], edge->transform[3],
                      edge->transform[4], edge->transform[5], 0.0f, 0.0f, 1.0f};
        // Made rigid before a possible inversion, so that the inverse is taken of a rotation and
        // translation and not of the raw stored fit.
        rigidify_transform(e);
        if (reversed) {
            float inverse[9];
            mat3_inverse(e, inverse);
            memcpy(e, inverse, sizeof e);
        }
        // The new edge goes on the left, so it acts after the steps gathered in acc. The product
        // needs a separate target, as mat3_multiply reads its inputs while writing.
        mat3_multiply(e, acc, out);
        rigidify_transform(out);
        memcpy(acc, out, sizeof acc);
    }
}

// Unrolls the intermediate views with an explicit stack of pending targets instead of recursion.
// On failure path may already hold part of the walk, so the caller must discard it.
int32_t traveUndirectGraph(int32_t from, int32_t to, const int32_t* next, int32_t capacity, vector* path)
{
    int32_t stride = capacity + 1;
    if (!id_valid(from, capacity) || !id_valid(to, capacity))
        return 3;
    if (from == to)
        return 0;
    auto step = [&](int32_t a, int32_t b) { return next[static_cast<int64_t>(a) * stride + b]; };
    if (step(from, to) == -1)
        return vector_push_back(__LINE__, __func__, path, &to) == 0 ? 0 : 3;

    vector* stack = vector_create32(__LINE__, __func__, sizeof(int32_t));
    if (!stack) {
        alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
        return 3;
    }
    // Every move pushes or pops a pending target; a sound matrix needs far
    // fewer moves than this, a corrupted one could cycle for ever.
    int64_t moves_left = 4 * static_cast<int64_t>(stride) * stride;
    // Starts as failure, so that each early jump to exit reports 3; only the final append changes
    // it.
    int32_t ret = 3;
    int32_t a = from;
    int32_t t = step(a, to);
    if (vector_push_back(__LINE__, __func__, stack, &to) != 0)
        goto exit;
    for (;;) {
        // Descends to the nearest view joined to a by an edge. Say 0 to 3 goes via 2, and 0 to 2
        // via 1: the stack becomes 3, 2 and t ends at 1. The outer loop then appends 1, pops and
        // appends 2, pops 3, finds the stack empty and appends 3 as the last id.
        while (id_valid(t, capacity) && step(a, t) != -1 && t != a) {
            if (--moves_left < 0 || vector_push_back(__LINE__, __func__, stack, &t) != 0)
                goto exit;
            t = step(a, t);
        }
        if (!id_valid(t, capacity) || --moves_left < 0)
            goto exit;
        if (vector_empty(stack)) {
            ret = vector_push_back(__LINE__, __func__, path, &t) == 0 ? 0 : 3;
            goto exit;
        }
        // A target equal to the current view adds no step, so it is not appended twice.
        if (t != a) {
            if (vector_push_back(__LINE__, __func__, path, &t) != 0)
                goto exit;
            a = t;
        }
        vector_pop_back(stack, &t);
    }
exit:
    if (ret != 0)
        alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
    vector_free(__LINE__, __func__, stack);
    return ret;
}

void search_overlay_id(int32_t start, const float* g, int32_t n, int32_t capacity, int32_t width, int32_t height,
                       const int32_t* next, const tpl_path* component, vector* edges, vector* out)
{
    vector* path = vector_create(__LINE__, __func__, sizeof(int32_t), component->count);
    if (!path) {
        alg_log("line:%d,func:%s, ret err", __LINE__, __func__);
        return;
    }
    Corner start_frame[4];
    map_frame(g, width, height, start_frame);
    for (int32_t k = 0; k < component->count; ++k) {
        int32_t c = component->ids[k];
        if (c == start)
            continue;
        vector_clear(path);
        // The start id has to come first: the walk appends only the views after it, and the
        // transform is built from consecutive pairs.
        if (vector_push_back(__LINE__, __func__, path, &start) != 0 ||
            traveUndirectGraph(start, c, next, capacity, path) != 0) {
            alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
            break;
        }
        float k_transform[9];
        sub_template_graph_update(path, edges, k_transform, n);
        Corner other_frame[4];
        map_frame(k_transform, width, height, other_frame);
        if (!frames_overlap(start_frame, other_frame))
            continue;
        if (vector_push_back(__LINE__, __func__, out, &c) != 0) {
            alg_log("line:%d,func:%s, ret err", __LINE__, __func__);
            break;
        }
    }
    vector_free(__LINE__, __func__, path);
}
