// Synthetic frames for the image-conditioning tests: sinusoidal ridge
// patterns, uniform and noise frames, and a pool fixture that checks every
// case returns all of its work buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "matcher_test_support.h"

namespace ridge {

constexpr int32_t kRows = 80; // sensor frame
constexpr int32_t kCols = 64;

// Ridges running in `direction_deg` (the orientation-code convention: degrees
// from the column axis toward the row axis, rows downward), grey level
// mean + amplitude * sin(2 pi d / period + phase) with d the distance across
// the ridges.
std::vector<uint8_t> stripes(int32_t rows, int32_t cols, double direction_deg, double period, double amplitude = 90.0,
                             double mean = 128.0, double phase = 0.0);
std::vector<uint8_t> uniform(int32_t rows, int32_t cols, uint8_t value);
// Independent grey levels in [lo, hi] (lo <= hi) from a fixed seed.
std::vector<uint8_t> noise(int32_t rows, int32_t cols, uint32_t seed, uint8_t lo = 0, uint8_t hi = 255);
std::vector<float> to_float(const std::vector<uint8_t>& image);

// A fresh algorithm state with a pool over a buffer of its own. Every case
// must give back every block it took, and leave the pool consistent.
class ImagePool : public mtest::MatcherState {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts a fresh pool of `bytes` (so a case can make allocation fail).
    void use_pool(int32_t bytes);

private:
    std::vector<uint64_t> buffer_;
};

} // namespace ridge
