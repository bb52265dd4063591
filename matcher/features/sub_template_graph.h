// Geometry of the finger object's sub-template graph: views joined by edges
// that hold the transform found when one was matched against the other. A
// path's transform is the composition of its edges' transforms, each made
// rigid (unit scale, rotation plus translation) at every step.
#pragma once

#include <cstdint>

#include "base/vector.h"

struct tpl_path;

// Turns T's linear part into the rotation whose cosine and sine are the
// averaged diagonal and anti-diagonal, normalised; the translation is
// truncated to 1/256 pixel. In place.
void rigidify_transform(float* transform);

// The transform from the path's first view into its last (`out`, nine
// floats): the edges' transforms composed in the direction of travel (an
// edge travelled from id_b to id_a by its inverse); a pair of the path
// without an edge is skipped. n is the number of identity values written
// first (callers pass 9).
void sub_template_graph_update(vector* path, vector* edges, float* out, int32_t n);

// Appends to `out` the ids of the component's views whose frame overlaps the
// start view's frame (placed by G), walking to each over the next matrix
// (row stride capacity + 1). Ends early, keeping the ids found, when a
// vector cannot grow.
void search_overlay_id(int32_t start, const float* g, int32_t n, int32_t capacity, int32_t width, int32_t height,
                       const int32_t* next, const tpl_path* component, vector* edges, vector* out);

// The shortest path from `from` to `to` over the next matrix of the graph
// (-1: joined by an edge; otherwise the intermediate view), appended to
// `path`, which already holds `from`. 0, or 3 when a vector cannot grow or
// the matrix does not describe a path (an id out of range, or a walk longer
// than the graph).
int32_t traveUndirectGraph(int32_t from, int32_t to, const int32_t* next, int32_t capacity, vector* path);
