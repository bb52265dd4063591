// An independent writer of the stored template layout, field by field, so
// that tests can pin the format against the encoder and write the malformed
// records the decoder must refuse.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/finger_object_ops.h"
#include "template_fixtures.h"

namespace ftest {

struct PointRecord {
    uint8_t part1[18];
    uint8_t part2[12];
    int16_t orientation;
    uint8_t x, y, ridge;
};

struct ViewRecord {
    int32_t point_count; // written as uint16
    uint8_t quality;
    std::vector<PointRecord> points;
    int32_t block_count; // written as uint16
    Bytes blocks;
    Bytes masks; // all four, one after another
    int32_t extra_length = 0;
};

struct EdgeRecord {
    float transform[9];
    uint8_t id_a, id_b;
};

struct InfoRecord {
    int32_t count;
    uint8_t old_layout = 0;
    Bytes old_records; // written after the old-layout flag
    uint8_t part1 = 1, part2 = 1;
    std::vector<ViewRecord> views;
    int32_t component_count;
    std::vector<Bytes> components; // each written as its length byte and ids
    int32_t edge_count;
    std::vector<EdgeRecord> edges;
    int32_t height, width, reserved = 0;
    Bytes trailing;
};

// The record of a store as the encoder should write it.
InfoRecord record_of(fpObject* object);
Bytes write_info(const InfoRecord& info);
// Length word, version word, TemplateInfo.
Bytes wrap(const Bytes& info, uint32_t version);

} // namespace ftest
