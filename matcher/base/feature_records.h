// The feature records of one fingerprint image. The stored template format
// copies byte ranges of these records, so their layouts are pinned.
#pragma once

#include <cstddef>
#include <cstdint>

struct ImgData;

constexpr int kFeatureKeypoints = 200; // `featurekpts`
constexpr int kFeatureBlocks = 88;
constexpr int kFeatureMasks = 4;
constexpr int kMaskSlotBytes = 180;

// One keypoint. Descriptor bits are most significant bit first; bytes 30..33
// and 39 are never written and are not stored.
struct feature_point {
    uint8_t sdescr_bits[16];  // 128-value main descriptor: byte = cell, bit (7 - k) = orientation bin k
    uint8_t sdescr_valid[2];  // cell i valid at byte i / 8, bit 7 - i % 8
    uint8_t udescr_bits[10];  // 80-value auxiliary descriptor: bit j at byte j / 8, bit 7 - j % 8; 1 when <= 0
    uint8_t udescr_valid[2];  // cell validity, laid out as sdescr_valid
    uint8_t unused0[4];
    int16_t orientation;      // dominant gradient direction, whole degrees 0..359
    uint8_t x;                // column in the feature image
    uint8_t y;                // row
    uint8_t ridge;            // 1 when the binary image is 255 at (x, y)
    uint8_t unused1;
};
static_assert(sizeof(feature_point) == 40);
static_assert(offsetof(feature_point, sdescr_valid) == 16);
static_assert(offsetof(feature_point, udescr_bits) == 18);
static_assert(offsetof(feature_point, udescr_valid) == 28);
static_assert(offsetof(feature_point, orientation) == 34);
static_assert(offsetof(feature_point, x) == 36);
static_assert(offsetof(feature_point, y) == 37);
static_assert(offsetof(feature_point, ridge) == 38);

// The feature set of one image; the finger object keeps one per enrolled view.
// Mask bits are least significant bit first, pixels (or blocks) row-major.
struct sub_template {
    feature_point points[kFeatureKeypoints]; // the first point_count are valid
    uint8_t blocks[kFeatureBlocks][8];       // 8 x 8 binary samples on a 7-pixel grid
    uint16_t point_count;                    // 0..200
    uint16_t block_count;                    // 0..88
    int32_t extra_length;                    // always 0
    void* extra;                             // always null
    uint8_t quality;                         // image quality score
    // Four masks in 180-byte slots, each using `mask_length` bytes: pixels of
    // the half-size image > 200, > 55, above the adaptive threshold; then the
    // 4 x 4-block foreground mask, whose unused bytes are 0xFF.
    uint8_t masks[kFeatureMasks][kMaskSlotBytes];
};
static_assert(offsetof(sub_template, blocks) == 8000);
static_assert(offsetof(sub_template, point_count) == 8704);
static_assert(offsetof(sub_template, block_count) == 8706);
static_assert(offsetof(sub_template, extra_length) == 8708);
static_assert(offsetof(sub_template, extra) == 8712);
static_assert(offsetof(sub_template, quality) == 8720);
static_assert(offsetof(sub_template, masks) == 8721);
static_assert(sizeof(sub_template) == 9448);

// The feature record handed between the algorithm entry points. It owns its
// two images; records and images are pool blocks.
struct fp_feature {
    sub_template feats;
    ImgData* binary_image;     // 255 ridge, 0 valley, 122 outside the foreground
    ImgData* source_image;     // copy of the input image
    uint8_t quality;           // equals feats.quality
    uint32_t foreground_count; // foreground pixels of the image's mask
};
static_assert(offsetof(fp_feature, binary_image) == 9448);
static_assert(offsetof(fp_feature, source_image) == 9456);
static_assert(offsetof(fp_feature, quality) == 9464);
static_assert(offsetof(fp_feature, foreground_count) == 9468);
static_assert(sizeof(fp_feature) == 9472);
