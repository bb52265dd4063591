// Ridge-coherence quality: the fixed-point kernel and exponential, the
// 16-bit Gaussian at the top of its range (where signed sums would
// overflow), box sums, the block map of odd sizes, the score bands of
// blank, ridged and noisy frames, and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "image/image_quality.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

// Both sizes are multiples of the 4-pixel block, so 21 x 17 blocks cover the frame with nothing
// left over. Only ImagePool is imported from ridge, so the plain names mean these values and not
// the 80 x 64 of the header.
constexpr int32_t kRows = 84;
constexpr int32_t kCols = 68;

TEST(FixedGaussian, KernelOfSizeFiveAndSigmaOne)
{
    uint32_t w[5];
    // Sigma is in 16.16 fixed point, here just under 1.0. The five expected weights add up to
    // exactly 65536, so this kernel has unit gain.
    gaussian_kernel_fixed(5, 0xFFFF, w);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 5), (std::vector<uint32_t>{3571, 16004, 26386, 16004, 3571}));
}

TEST(FixedGaussian, ZeroSigmaKeepsOnlyTheCentre)
{
    uint32_t w[3];
    gaussian_kernel_fixed(3, 0, w);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 3), (std::vector<uint32_t>{0, 65536, 0}));
}

struct ExpRow {
    const char* name;
    double x;
};
// GoogleTest finds PrintTo by the argument's type, so it has to stay in the namespace of ExpRow;
// failures then show the row name instead of raw bytes.
void PrintTo(const ExpRow& r, std::ostream* os) { *os << r.name; }

class FixedExp : public ::testing::TestWithParam<ExpRow> {};

TEST_P(FixedExp, FollowsTheExponential)
{
    const double x = GetParam().x;
    // Argument and result are both 16.16. The check is on the ratio, so 0.2 % is allowed at each
    // size of result. The largest row, 11.0, gives about 59874, which still fits: 32 bits end at
    // 65536, the exponential of about 11.09.
    const double got = static_cast<double>(fixed_exp(static_cast<uint32_t>(x * 65536.0))) / 65536.0;
    EXPECT_NEAR(got / std::exp(x), 1.0, 2e-3) << got;
}

INSTANTIATE_TEST_SUITE_P(Rows, FixedExp,
                         ::testing::Values(ExpRow{"zero", 0.0}, ExpRow{"half", 0.5}, ExpRow{"two", 2.0},
                                           ExpRow{"six", 6.0}, ExpRow{"near_the_limit", 11.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Values near 65535 make the pass sums exceed 2^31: they must come out as
// the unsigned 32-bit sums say, with no undefined behaviour.
struct GaussRow {
    const char* name;
    int32_t kernel, sigma, size;
    uint16_t value;
};
void PrintTo(const GaussRow& r, std::ostream* os) { *os << r.name; }

class FixedGaussianFilter : public ImagePool, public ::testing::WithParamInterface<GaussRow> {};

TEST_P(FixedGaussianFilter, ConstantImageKeepsTheKernelSum)
{
    const GaussRow& r = GetParam();
    uint32_t w[kMaxFixedKernel];
    uint64_t sum = 0;
    if (r.kernel == kKernelMean3) {
        // A third of 65536 rounded down is 21845, so these weights add up to 65535 and each pass
        // loses a little.
        sum = 3 * 21845;
    } else {
        gaussian_kernel_fixed(r.size, r.sigma, w);
        for (int32_t i = 0; i < r.size; ++i)
            sum += w[i];
    }
    // Models one pass per direction, each truncating after its 16-bit shift. For the mean kernel,
    // 65280 * 65535 >> 16 gives 65279, and the second pass gives 65278. With a sum of 65536 the
    // value stays 65280, and the product 4278190080 lies above 2^31 but below 2^32.
    const uint32_t once = static_cast<uint32_t>(r.value * sum) >> 16;
    const uint16_t expected = static_cast<uint16_t>(static_cast<uint32_t>(once * sum) >> 16);
    std::vector<uint16_t> image(kRows * kCols, r.value);
    // Source and destination are the same buffer, so the filter must work in place. All pixels are
    // compared, so a border that dropped the weights outside the image would show up as darker.
    ASSERT_EQ(VXGaussianFilter(image.data(), kRows, kCols, image.data(), r.kernel, r.sigma, r.size, 2), 0);
    for (uint16_t v : image)
        ASSERT_EQ(v, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FixedGaussianFilter,
    ::testing::Values(GaussRow{"mean3_top_of_range", kKernelMean3, 0, 3, 65280},
                      GaussRow{"sigma_one_top_of_range", kKernelComputed, 0xFFFF, 5, 65280},
                      GaussRow{"sigma_one_and_a_half_grey", kKernelComputed, 0x18000, 3, 200},
                      GaussRow{"size_one_copies", kKernelComputed, 0x18000, 1, 1234}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, FixedGaussianRefusesBadKernels)
{
    std::vector<uint16_t> image(16, 5);
    // Each call spoils one argument: an unknown kernel code, an even size, a last argument of 4,
    // and a null source. The fixture also checks that a refused call keeps no block.
    EXPECT_EQ(VXGaussianFilter(image.data(), 4, 4, image.data(), 3, 0x10000, 3, 2), 2);
    EXPECT_EQ(VXGaussianFilter(image.data(), 4, 4, image.data(), kKernelComputed, 0x10000, 4, 2), 2);
    EXPECT_EQ(VXGaussianFilter(image.data(), 4, 4, image.data(), kKernelComputed, 0x10000, 3, 4), 2);
    EXPECT_EQ(VXGaussianFilter(nullptr, 4, 4, image.data(), kKernelComputed, 0x10000, 3, 2), 2);
}

TEST_F(ImagePool, BoxSumsOverTheClippedWindow)
{
    const int32_t rows = 9, cols = 13;
    const std::vector<uint8_t> bytes = ridge::noise(rows, cols, 2);
    std::vector<int32_t> src(bytes.begin(), bytes.end()), dst(bytes.size());
    // 3 is the reach in rows and 2 the reach in columns, a window of 7 x 5. The loops below are
    // the slow reference: at the corner (0, 0) only 4 x 3 pixels remain. Unequal reaches and sides
    // expose swapped axes.
    ASSERT_EQ(getImageBoxFilter(src.data(), dst.data(), rows, cols, 3, 2), 0);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            int32_t sum = 0;
            for (int32_t yy = y - 3; yy <= y + 3; ++yy)
                for (int32_t xx = x - 2; xx <= x + 2; ++xx)
                    if (yy >= 0 && yy < rows && xx >= 0 && xx < cols)
                        sum += src[yy * cols + xx];
            ASSERT_EQ(dst[y * cols + x], sum);
        }
}

TEST_F(ImagePool, CoherenceMapRepeatsTheLastBlocks)
{
    const int32_t rows = 30, cols = 27; // 7 x 6 whole blocks, 2 and 3 pixels left over
    const std::vector<uint8_t> bytes = ridge::noise(rows, cols, 9);
    // MatCreate takes columns before rows, the reverse of the pattern functions; the last argument
    // is 1 for the 8-bit image and 2 for the 16-bit map.
    Mat* image = MatCreate(cols, rows, 1);
    Mat* map = MatCreate(cols, rows, 2);
    ASSERT_TRUE(image && map);
    memcpy(image->data, bytes.data(), bytes.size());
    ASSERT_EQ(getImageQualityH(image, map), 0);
    const auto* h = reinterpret_cast<const uint16_t*>(map->data);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            ASSERT_LE(h[y * cols + x], 100);
            // Whole blocks end at row 28 and column 24. A pixel past them must equal the nearest
            // one inside, so (29, 26) is compared with (27, 23); inside the blocks the pixel is
            // compared with itself.
            ASSERT_EQ(h[y * cols + x], h[(y < 28 ? y : 27) * cols + (x < 24 ? x : 23)]);
        }
    MatFree(&map);
    MatFree(&image);
    EXPECT_EQ(MatFree(&image), -1);
}

TEST_F(ImagePool, CoherenceOfParallelRidgesIsNearHundred)
{
    const std::vector<uint8_t> bytes = ridge::stripes(kRows, kCols, 45.0, 8.0);
    Mat* image = MatCreate(kCols, kRows, 1);
    Mat* map = MatCreate(kCols, kRows, 2);
    ASSERT_TRUE(image && map);
    memcpy(image->data, bytes.data(), bytes.size());
    ASSERT_EQ(getImageQualityH(image, map), 0);
    const auto* h = reinterpret_cast<const uint16_t*>(map->data);
    // Border pixels are held to the same limit as the inside.
    for (int32_t i = 0; i < kRows * kCols; ++i)
        ASSERT_GE(h[i], 95);
    MatFree(&map);
    MatFree(&image);
}

// A full-contrast checkerboard of 2 x 2 squares gives the largest block
// sums; the coherence must still come out in 0..100.
TEST_F(ImagePool, CoherenceOfFullContrastTextureStaysInRange)
{
    Mat* image = MatCreate(kCols, kRows, 1);
    Mat* map = MatCreate(kCols, kRows, 2);
    ASSERT_TRUE(image && map);
    for (int32_t y = 0; y < kRows; ++y)
        for (int32_t x = 0; x < kCols; ++x)
            image->data[y * kCols + x] = ((x / 2 + y / 2) % 2) ? 255 : 0;
    ASSERT_EQ(getImageQualityH(image, map), 0);
    const auto* h = reinterpret_cast<const uint16_t*>(map->data);
    for (int32_t i = 0; i < kRows * kCols; ++i)
        ASSERT_LE(h[i], 100);
    MatFree(&map);
    MatFree(&image);
}

struct QualityRow {
    const char* name;
    // A function rather than a vector, so the frame is built when the test runs and not while the
    // rows are being registered.
    std::function<std::vector<uint8_t>()> image;
    int32_t type;
    int32_t lo, hi;
};
void PrintTo(const QualityRow& r, std::ostream* os) { *os << r.name; }

class PreprocessQualityBands : public ImagePool, public ::testing::WithParamInterface<QualityRow> {};

TEST_P(PreprocessQualityBands, ScoresWithinTheBand)
{
    const QualityRow& r = GetParam();
    ST st;
    ASSERT_EQ(ProcessInitForQuality(&st, kRows, kCols, r.type), 0);
    const std::vector<uint8_t> image = r.image();
    // The frame goes into buffer[0] after the init, which provides the buffers, and before the
    // scoring; its size must be kRows * kCols.
    memcpy(st.buffer[0], image.data(), image.size());
    int32_t quality = -1, second = -1;
    // From here on the checks are EXPECT, so a score outside its band still reaches DestroyST and
    // doesn't show up as a leak too.
    EXPECT_EQ(PreprocessQuality(&st, &quality, &second), 0);
    EXPECT_GE(quality, r.lo);
    EXPECT_LE(quality, r.hi);
    EXPECT_EQ(second, 100);
    DestroyST(&st);
}

// The same ridges are scored as type 0 and type 3: the upper limit of 99 means that type 3 must
// stay short of full marks. White has equal limits, so its score must be exactly 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, PreprocessQualityBands,
    ::testing::Values(
        QualityRow{"all_white_scores_0", [] { return ridge::uniform(kRows, kCols, 255); }, 0, 0, 0},
        QualityRow{"parallel_ridges_score_high", [] { return ridge::stripes(kRows, kCols, 30.0, 8.0); }, 0, 95, 100},
        QualityRow{"parallel_ridges_type_3_no_bonus", [] { return ridge::stripes(kRows, kCols, 30.0, 8.0); }, 3, 85,
                   99},
        QualityRow{"noise_scores_low", [] { return ridge::noise(kRows, kCols, 4); }, 0, 0, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, QualityStateRefusedByAShortPoolHoldsNothing)
{
    // 11424 bytes are too few for the state. No DestroyST follows, so the failed init must itself
    // return whatever it took, or TearDown reports it.
    use_pool(2 * kRows * kCols);
    ST st;
    EXPECT_EQ(ProcessInitForQuality(&st, kRows, kCols, 0), -1);
    for (uint8_t* b : st.buffer)
        EXPECT_EQ(b, nullptr);
}

TEST_F(ImagePool, QualityWithoutWorkBuffersLeavesTheOutputs)
{
    // 34528 bytes: enough for the state's own buffers, too few for what PreprocessQuality takes on
    // top, so the failure comes in the second call.
    use_pool(4 * kRows * kCols + 4 * 64 + 2 * kRows * kCols);
    ST st;
    ASSERT_EQ(ProcessInitForQuality(&st, kRows, kCols, 0), 0);
    const std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 30.0, 8.0);
    memcpy(st.buffer[0], image.data(), image.size());
    // Start values that must survive the error return.
    int32_t quality = 90, second = -1;
    EXPECT_EQ(PreprocessQuality(&st, &quality, &second), 3);
    EXPECT_EQ(quality, 90);
    EXPECT_EQ(second, -1);
    // The state still owns its buffers after the failed scoring.
    DestroyST(&st);
}

} // namespace
