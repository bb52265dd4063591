// The rules every template store obeys, checked before a store is written
// and when one is read back from stored bytes, so that a store the writer
// accepts can always be read, and nothing the reader accepts can take the
// matcher out of its arrays:
//  - at most 200 points and 88 blocks per view, no extra block;
//  - every point's orientation is 0..360 (360: none) and its ridge class 0
//    or 1 (the matcher indexes tables by both);
//  - the store's frame (its expanded height and width) is the frame the
//    algorithm is configured for: the matcher compares every view in that
//    frame, so a view of another one would place its points outside it;
//  - every point lies at least 3 pixels inside the store's frame, where the
//    feature step puts them all;
//  - every view id 0 .. count - 1 lies in exactly one component, components
//    hold 1 to 81 ids;
//  - every edge joins two different views of one component, with a finite
//    transform;
//  - the edges connect every component.
#pragma once

#include <cstdint>

#include "base/finger_object.h"

constexpr int16_t kOrientationNone = 360;

// The store's frame: exactly the configured expanded height and width.
bool store_frame_valid(int32_t height, int32_t width);
// A point's stored fields that the matcher uses as indices.
bool point_fields_valid(int16_t orientation, uint8_t ridge);
// A point's position in a frame of height x width: 3 <= x <= width - 4,
// 3 <= y <= height - 4 (for any height and width: no side can overflow).
bool point_position_valid(uint8_t x, uint8_t y, int32_t height, int32_t width);
// Counts, extra block and points of one view of a frame of height x width.
bool sub_template_storable(const sub_template* view, int32_t height, int32_t width);

// The component and edge rules, fed one component and one edge at a time
// (the reader checks while it parses, the writer over the store's vectors).
struct store_graph_check {
    int32_t count;      // views, ids 0 .. count - 1
    int32_t components; // components seen so far
    int16_t component_of[kMaxSubTemplateCapacity + 1]; // -1 until placed
    uint8_t parent[kMaxSubTemplateCapacity + 1];       // union-find over the edges
};

// False for a count outside 0..255.
bool graph_check_begin(store_graph_check* check, int32_t count);
// One component of n ids: 1..81 ids, each below count and in no earlier component.
bool graph_check_component(store_graph_check* check, const uint8_t* ids, int32_t n);
// One edge, after all components: two different ends in one component,
// transform finite.
bool graph_check_edge(store_graph_check* check, uint8_t id_a, uint8_t id_b, const float* transform);
// After all edges: every id placed, every component connected.
bool graph_check_end(store_graph_check* check);

// The whole store: count within 1..capacity + 1 is the caller's business;
// this checks every view and the graph. True when it may be written.
bool template_store_consistent(tempInfo* store);
