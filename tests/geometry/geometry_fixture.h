// Helpers of the match geometry suites: the algorithm set up for the 84 x 68
// expanded frame of ic_type 1 over a pool the case owns, and builders for
// feature points and feature sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/feature_records.h"
#include "base/finger_object.h"
#include "matcher_test_support.h"

namespace geotest {

constexpr int32_t kFrameHeight = 84; // expanded frame of ic_type 1
constexpr int32_t kFrameWidth = 68;

class GeometryTest : public mtest::MatcherState {
protected:
    void SetUp() override;
    void TearDown() override;
    // Sets the pool up again over `size` bytes (for allocation failures).
    void shrink_pool(int32_t size);
    // Sets the algorithm up again for another expanded frame and IC type.
    void init_algorithm(int32_t height, int32_t width, int32_t ic_type);

private:
    std::vector<uint64_t> buffer_;
};

// A point with descriptors all valid and all zero.
feature_point point_at(int32_t x, int32_t y, int16_t orientation = 0, uint8_t ridge = 0);

// A feature set of the given points, all masks and blocks zero.
sub_template feature_set(const std::vector<feature_point>& points);

// An 8-bit image record over a buffer the caller keeps.
ImgData image_over(std::vector<uint8_t>& pixels, int32_t height, int32_t width);

// Row-major 3 x 3 transforms.
std::vector<float> rigid(float degrees, float tx, float ty);
std::vector<float> affine(float a, float b, float c, float d, float e, float f);

} // namespace geotest
