// The consistency rules of a template store (see the header).
#include <cmath>

#include "engine/template_store_check.h"

#include "base/alg_state.h"

namespace {

// The feature step keeps every point this far from each border of its frame.
constexpr int32_t kPointMargin = 3;

// Follows parents up to the id that is its own parent, pointing each visited id at its grandparent
// to shorten later walks. With 1 -> 2 -> 3, a search from 1 leaves 1 pointing at 3. The walk ends
// because graph_check_edge links only roots, so no cycle forms. The id must be below the check's
// count.
uint8_t find_root(store_graph_check* check, uint8_t id)
{
    while (check->parent[id] != id) {
        check->parent[id] = check->parent[check->parent[id]];
        id = check->parent[id];
    }
    return id;
}

} // namespace

// The frame must equal the configured one, so a template stored under another expanded size is
// refused.
bool store_frame_valid(int32_t height, int32_t width)
{
    return height > 0 && width > 0 && height == g_alg.expanded_height && width == g_alg.expanded_width;
}

// Both upper bounds are inclusive: kOrientationNone itself is accepted, and ridge is 0 or 1.
bool point_fields_valid(int16_t orientation, uint8_t ridge)
{
    return orientation >= 0 && orientation <= kOrientationNone && ridge <= 1;
}

// For a width of 100, x may be 3 to 96. A frame narrower or lower than 7 has no valid position.
bool point_position_valid(uint8_t x, uint8_t y, int32_t height, int32_t width)
{
    // In 64 bits: the frame may come from stored bytes.
    return x >= kPointMargin && int64_t{x} <= int64_t{width} - 1 - kPointMargin && y >= kPointMargin &&
           int64_t{y} <= int64_t{height} - 1 - kPointMargin;
}

bool sub_template_storable(const sub_template* view, int32_t height, int32_t width)
{
    // The counts are tested first, which keeps the loop below inside the points array.
    if (view->point_count > kFeatureKeypoints || view->block_count > kFeatureBlocks || view->extra_length != 0)
        return false;
    for (int i = 0; i < view->point_count; ++i) {
        const feature_point& p = view->points[i];
        if (!point_fields_valid(p.orientation, p.ridge) || !point_position_valid(p.x, p.y, height, width))
            return false;
    }
    return true;
}

// Starts a check that must go on in this order: all components, then all edges, then
// graph_check_end. Each view begins in no component (-1) and as its own root. The limit on count
// keeps every accepted id inside the arrays.
bool graph_check_begin(store_graph_check* check, int32_t count)
{
    if (count < 0 || count > kMaxSubTemplateCapacity + 1)
        return false;
    check->count = count;
    check->components = 0;
    for (int i = 0; i <= kMaxSubTemplateCapacity; ++i) {
        check->component_of[i] = -1;
        check->parent[i] = static_cast<uint8_t>(i);
    }
    return true;
}

bool graph_check_component(store_graph_check* check, const uint8_t* ids, int32_t n)
{
    if (n < 1 || n > kPathCapacity || check->components >= check->count)
        return false;
    // Ids are marked as they are read, so a repeat within one list fails just like a view claimed
    // by two components: {2, 2} stops at the second 2. A failure leaves marks behind, so the check
    // cannot be continued after it.
    for (int32_t k = 0; k < n; ++k) {
        if (ids[k] >= check->count || check->component_of[ids[k]] >= 0)
            return false;
        check->component_of[ids[k]] = static_cast<int16_t>(check->components);
    }
    ++check->components;
    return true;
}

bool graph_check_edge(store_graph_check* check, uint8_t id_a, uint8_t id_b, const float* transform)
{
    // A loop joins no two views: the writer never makes one, and removing
    // its view would hand it on as an edge to another view.
    if (id_a >= check->count || id_b >= check->count || id_a == id_b)
        return false;
    // The test for -1 is needed because two views without a component would otherwise compare
    // equal.
    if (check->component_of[id_a] < 0 || check->component_of[id_a] != check->component_of[id_b])
        return false;
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(transform[k]))
            return false;
    // Joins the two groups. A repeated edge, or one closing a ring, finds the same root twice and
    // changes nothing.
    check->parent[find_root(check, id_a)] = find_root(check, id_b);
    return true;
}

// Requires every view to be in a component and every component to be held together by its edges.
// For {0, 1, 2} with only edge 0-1 the roots are 1, 1 and 2, so view 2 fails. A component of one
// view needs no edge.
bool graph_check_end(store_graph_check* check)
{
    // The root of each component's first member, by component index.
    uint8_t component_root[kMaxSubTemplateCapacity + 1];
    bool seen[kMaxSubTemplateCapacity + 1] = {};
    for (int32_t id = 0; id < check->count; ++id) {
        int16_t c = check->component_of[id];
        if (c < 0)
            return false;
        uint8_t root = find_root(check, static_cast<uint8_t>(id));
        if (!seen[c]) {
            seen[c] = true;
            component_root[c] = root;
        } else if (component_root[c] != root) {
            return false;
        }
    }
    return true;
}

// Applies the same helpers as the decoder, so a rule changed in one of them holds for writing and
// reading alike. An empty store passes here if its pointer and frame are valid; encodeTemplateInfo
// refuses it separately.
bool template_store_consistent(tempInfo* store)
{
    store_graph_check check;
    if (!store || !store->sub_templates || !graph_check_begin(&check, store->count) ||
        !store_frame_valid(store->expanded_height, store->expanded_width))
        return false;
    for (int32_t id = 0; id < store->count; ++id)
        if (!sub_template_storable(&store->sub_templates[id], store->expanded_height, store->expanded_width))
            return false;
    for (uint64_t c = 0; c < vector_size(store->components); ++c) {
        const tpl_path* path = vector_item<tpl_path>(store->components, c);
        if (!graph_check_component(&check, path->ids, path->count))
            return false;
    }
    for (uint64_t e = 0; e < vector_size(store->edges); ++e) {
        const tpl_edge* edge = vector_item<tpl_edge>(store->edges, e);
        if (!graph_check_edge(&check, edge->id_a, edge->id_b, edge->transform))
            return false;
    }
    return graph_check_end(&check);
}
