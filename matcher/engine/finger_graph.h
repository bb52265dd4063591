// The finger object's store as a graph of views: the shortest-path matrices
// of its edges, the transform between two views of one component, the check
// every composed transform passes before it is used, and the two store
// operations that add a view (joining the components it matched) and remove
// one (handing its edges to another view).
#pragma once

#include <cstdint>

#include "base/finger_object.h"

// One component that a probe matched: the transform of the probe into the
// matched view (as the component match returns it), the component's index
// and the matched view.
struct match_record {
    float transform[9];
    int32_t component;
    int32_t matched_id;
};
static_assert(sizeof(match_record) == 44);

// Hop count of a pair of views without a path (also on the diagonal).
constexpr int32_t kNoPath = 100;

// The two shortest-path matrices of a store of capacity `max`: (max + 1)^2
// int32 each, row-major [from][to], pool blocks.
struct graph_matrices {
    int32_t* next;     // -1: joined by an edge; else the view the shortest path runs through
    int32_t* distance; // hops; kNoPath without a path
    int32_t max;
};

// Takes both matrices zeroed: 0, or 3 (nothing held).
int32_t graph_matrices_create(graph_matrices* g, int32_t max);
void graph_matrices_release(graph_matrices* g);

// Fills the matrices from the edges (Floyd-Warshall over hop counts): 0; 2
// for an edge whose id lies beyond max (nothing computed); 3 without memory
// for the work matrix.
int32_t createUndirectGraph(vector* edges, int32_t* next, int32_t* distance, int32_t max);

// The transform from view `from` into view `to`, composed along the
// shortest path: 0; 2 when the two views have no path (the matrices say so:
// nothing is walked); 3 when the walk fails (a vector cannot grow, or the
// next matrix does not lead from one to the other). A view to itself is the
// identity.
int32_t graph_path_transform(const graph_matrices* g, vector* edges, int32_t from, int32_t to, float* out);

// True when a composed transform has no collapsed axis and a scale of
// roughly 0.42 to 1.58 (the linear part in 1/512 units, truncated).
bool transform_check(const float* q);

// Stores `probe` as view `new_id` (the store's count) and joins it to the
// views of the match records: no record makes it a component of its own;
// otherwise it joins the first record's component, the components of the
// other records are merged into that one, and one edge per record joins it
// to the matched view. 0, or 3 when a vector cannot grow or a merged
// component would outgrow its record (the store is then as it was).
int32_t addInfoToTemp(int32_t line, const char* function, const sub_template* probe, int32_t new_id,
                      vector* records, tempInfo* store);

// Removes view `id`: the views above it move down by one, its edges go to
// `replacement` with the transforms of the paths from the replacement to
// their other ends (walked over `g`, built before the call), duplicate and
// looping edges are dropped. The view and the replacement must lie in one
// component. 0, or 3 when a vector cannot be made or grow (the store is then
// unchanged).
int32_t deleteInfoTemp(int32_t id, int32_t replacement, const graph_matrices* g, tempInfo* store, int32_t max);
