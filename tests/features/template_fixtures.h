// Finger objects and packed templates for the template tests, the unpacker's
// fuzz harness and its seed writer: the algorithm state for an IC type, views
// filled from a seed, and stores with components and edges.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/finger_object_ops.h"

namespace ftest {

using Bytes = std::vector<uint8_t>;

// Sets the algorithm up as algInit would for `ic_type` (84 x 68 for 1,
// 68 x 68 for 2) over a pool of `pool_mib` MiB owned by this module, with a
// capacity of 60 views and a packed-template limit of 600000 bytes.
void algorithm_setup(int32_t ic_type, int32_t pool_mib = 8);

// A view as extraction leaves it: `points` keypoints (in range, masks of
// mask_length bytes, the coarse mask's unused bytes 0xFF), `blocks` blocks,
// everything else drawn from the seed.
void fill_view(sub_template* view, uint32_t seed, int points, int blocks);

// One component given by its ids, with the edges that join it.
struct StoreShape {
    std::vector<std::vector<uint8_t>> components;
    std::vector<std::pair<uint8_t, uint8_t>> edges;
};
// A star of `n` views in one component: view 0 joined to every other.
StoreShape star(int n);

// A new finger object holding `count` views from `seed` in the given shape;
// null when it cannot be made.
fpObject* make_object(int32_t count, const StoreShape& shape, uint32_t seed, int points = 40, int blocks = 80);

// The packed template of an object (length word first); empty on failure.
Bytes pack(fpObject* object);
// Unpacks `bytes` as the interface does: the result, and the object on success.
int32_t unpack(const Bytes& bytes, fpObject** out);

} // namespace ftest
