// Finger quantisation: flat images, masked pixels, sizes that are not
// multiples of the block, block directions and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/image_quality.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

std::vector<int16_t> levels(const std::vector<uint8_t>& image)
{
    std::vector<int16_t> out(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        out[i] = static_cast<int16_t>(image[i] * 4);
    return out;
}

TEST_F(ImagePool, QuantisationOfAUniformImageIsZero)
{
    const std::vector<int16_t> src(84 * 68, 512);
    std::vector<uint8_t> mask(src.size(), 255), dst(src.size(), 77);
    ASSERT_EQ(vx_fingerQuantationAndSegCC_test(src.data(), 68, 84, 1, dst.data(), mask.data()), 0);
    for (uint8_t v : dst)
        ASSERT_EQ(v, 0);
}

struct SizeRow {
    const char* name;
    int32_t rows, cols;
};
void PrintTo(const SizeRow& r, std::ostream* os) { *os << r.name; }

class QuantisationSizes : public ImagePool, public ::testing::WithParamInterface<SizeRow> {};

// Ridges are stretched over the full range in every block, the narrow last
// blocks included; masked pixels are 0.
TEST_P(QuantisationSizes, StretchesEveryBlock)
{
    const SizeRow& r = GetParam();
    const std::vector<int16_t> src = levels(ridge::stripes(r.rows, r.cols, 30.0, 7.0, 60.0, 128.0));
    std::vector<uint8_t> mask(src.size(), 255), dst(src.size(), 77);
    for (int32_t x = 0; x < r.cols; ++x)
        mask[(r.rows / 2) * r.cols + x] = 0;
    ASSERT_EQ(vx_fingerQuantationAndSegCC_test(src.data(), r.cols, r.rows, 1, dst.data(), mask.data()), 0);
    for (int32_t x = 0; x < r.cols; ++x)
        ASSERT_EQ(dst[(r.rows / 2) * r.cols + x], 0);
    // Each block of the last block row and column holds dark and bright.
    for (int32_t y0 = 0; y0 < r.rows; y0 += 16)
        for (int32_t x0 = 0; x0 < r.cols; x0 += 16) {
            if (y0 + 16 < r.rows && x0 + 16 < r.cols)
                continue;
            int32_t lo = 255, hi = 0;
            for (int32_t y = y0; y < std::min(y0 + 16, r.rows); ++y)
                for (int32_t x = x0; x < std::min(x0 + 16, r.cols); ++x)
                    if (mask[y * r.cols + x]) {
                        lo = std::min<int32_t>(lo, dst[y * r.cols + x]);
                        hi = std::max<int32_t>(hi, dst[y * r.cols + x]);
                    }
            EXPECT_LT(lo, 64) << y0 << "," << x0;
            EXPECT_GT(hi, 192) << y0 << "," << x0;
        }
}

INSTANTIATE_TEST_SUITE_P(Rows, QuantisationSizes,
                         ::testing::Values(SizeRow{"expanded_84_by_68", 84, 68}, SizeRow{"multiple_of_16", 80, 64},
                                           SizeRow{"narrow_last_block", 83, 37}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockRidgeDirection, FlatBlockPointsAlongTheColumns)
{
    const std::vector<float> zero(16 * 16, 0.0f);
    float dir[2] = {-5.0f, -5.0f};
    block_ridge_direction(zero.data(), zero.data(), 16, 16, 16, dir);
    EXPECT_EQ(dir[0], 1.0f);
    EXPECT_EQ(dir[1], 0.0f);
}

TEST(BlockRidgeDirection, RidgesRunAcrossTheGradient)
{
    // Gradient along x only: vertical ridges, direction (0, +-1).
    std::vector<float> gx(16 * 16), gy(16 * 16, 0.0f);
    for (size_t i = 0; i < gx.size(); ++i)
        gx[i] = (i % 3) ? 4.0f : -2.0f;
    float dir[2];
    block_ridge_direction(gx.data(), gy.data(), 16, 16, 16, dir);
    EXPECT_NEAR(dir[0], 0.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(dir[1]), 1.0f, 1e-3f);
}

TEST_F(ImagePool, QuantisationRefusesNullAndShortPool)
{
    std::vector<int16_t> src(84 * 68, 100);
    std::vector<uint8_t> mask(src.size(), 255), dst(src.size(), 77);
    EXPECT_EQ(vx_fingerQuantationAndSegCC_test(src.data(), 68, 84, 1, dst.data(), nullptr), 3);
    EXPECT_EQ(vx_fingerQuantationAndSegCC_test(nullptr, 68, 84, 1, dst.data(), mask.data()), 3);
    use_pool(64 * 1024);
    EXPECT_EQ(vx_fingerQuantationAndSegCC_test(src.data(), 68, 84, 1, dst.data(), mask.data()), 3);
    EXPECT_EQ(dst, std::vector<uint8_t>(src.size(), 77));
}

} // namespace
