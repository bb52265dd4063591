/*
 * Builds row-major 8-bit test frames that depend only on their arguments, and gives each test a
 * memory pool that must be empty again at the end. SetUp prepares the base state and then the
 * pool; TearDown checks the pool before the base state goes. A test that wants a smaller pool
 * calls use_pool before it takes any block.
 */
#include "ridge_patterns.h"

#include <cmath>

#include "vx_memory/vx_memory.h"

namespace ridge {

std::vector<uint8_t> stripes(int32_t rows, int32_t cols, double direction_deg, double period, double amplitude,
                             double mean, double phase)
{
    const double a = direction_deg * M_PI / 180.0;
    // Unit normal to the ridge direction (cos a, sin a).
    const double nx = -std::sin(a);
    const double ny = std::cos(a);
    std::vector<uint8_t> out(static_cast<size_t>(rows) * cols);
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < cols; ++x) {
            // Distance along the normal: at 0 degrees d equals y, so the ridges run along the
            // rows.
            const double d = x * nx + y * ny;
            const double v = mean + amplitude * std::sin(2.0 * M_PI * d / period + phase);
            // Clamping comes before the narrowing cast, which would wrap 300 to 44.
            out[static_cast<size_t>(y) * cols + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
        }
    }
    return out;
}

std::vector<uint8_t> uniform(int32_t rows, int32_t cols, uint8_t value)
{
    return std::vector<uint8_t>(static_cast<size_t>(rows) * cols, value);
}

std::vector<uint8_t> noise(int32_t rows, int32_t cols, uint32_t seed, uint8_t lo, uint8_t hi)
{
    std::vector<uint8_t> out(static_cast<size_t>(rows) * cols);
    uint32_t state = seed;
    for (auto& v : out) {
        state = state * 1664525u + 1013904223u;
        // The + 1 makes hi reachable and keeps the divisor nonzero when lo equals hi.
        v = static_cast<uint8_t>(lo + (state >> 16) % (static_cast<uint32_t>(hi - lo) + 1));
    }
    return out;
}

std::vector<float> to_float(const std::vector<uint8_t>& image) { return std::vector<float>(image.begin(), image.end()); }

void ImagePool::SetUp()
{
    mtest::MatcherState::SetUp();
    use_pool(8 << 20);
}

void ImagePool::TearDown()
{
    EXPECT_EQ(vx_memory_in_use(), 0) << "work buffers left in the pool";
    EXPECT_TRUE(mtest::pool_consistent());
    mtest::MatcherState::TearDown();
}

void ImagePool::use_pool(int32_t bytes)
{
    // 64-bit words keep the pool's start aligned for them; the 2 extra cover the division's
    // remainder.
    buffer_.assign(static_cast<size_t>(bytes) / 8 + 2, 0);
    ASSERT_EQ(vx_memory_init(reinterpret_cast<uint8_t*>(buffer_.data()), bytes), 0);
}

} // namespace ridge
