// Smoothing, derivative and morphology filters: border indices, kernels,
// fixed-point and float filters against double references, and the faults
// the filters must not have (reads outside the image, wrapped row indices,
// leaked work buffers).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/fast_approx.h"
#include "base/processor_builds.h"
#include "image/filters.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

// ---- border interpolation -------------------------------------------------------------

struct BorderRow {
    const char* name;
    int32_t index;
    int32_t length;
    // The rows fix the numbering: 0 replicates the edge pixel, 1 reflects and repeats the edge, 2
    // reflects without repeating it, 3 wraps around and 4 is a constant border.
    int32_t type;
    // -1 means that there is no source pixel, as for a constant border, an unknown type or an
    // empty row. Callers must not use it as an index.
    int32_t expected;
};

class BorderInterpolate : public ::testing::TestWithParam<BorderRow> {};

TEST_P(BorderInterpolate, MapsTheIndex)
{
    const BorderRow& r = GetParam();
    EXPECT_EQ(border_interpolate(r.index, r.length, r.type), r.expected);
}

// For length 5 and index -1 the types differ as follows: replicate and reflect give 0, reflect-101
// gives 1, wrap gives 4. The far rows need more than one period: -13 under reflect-101 has period
// 8 and becomes -13 + 16 = 3, under wrap it becomes -13 + 15 = 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, BorderInterpolate,
    ::testing::Values(BorderRow{"reflect101_before", -1, 5, 2, 1}, BorderRow{"reflect101_after", 5, 5, 2, 3},
                      BorderRow{"reflect101_two_before", -2, 5, 2, 2}, BorderRow{"reflect101_two_after", 6, 5, 2, 2},
                      BorderRow{"reflect_before", -1, 5, 1, 0}, BorderRow{"reflect_two_before", -2, 5, 1, 1},
                      BorderRow{"reflect_after", 5, 5, 1, 4}, BorderRow{"reflect_two_after", 6, 5, 1, 3},
                      BorderRow{"wrap_before", -1, 5, 3, 4}, BorderRow{"wrap_two_before", -2, 5, 3, 3},
                      BorderRow{"wrap_after", 5, 5, 3, 0}, BorderRow{"wrap_two_after", 6, 5, 3, 1},
                      BorderRow{"replicate_before", -1, 5, 0, 0}, BorderRow{"replicate_after", 7, 5, 0, 4},
                      BorderRow{"constant_outside", -1, 5, 4, -1}, BorderRow{"constant_after", 5, 5, 4, -1},
                      BorderRow{"constant_inside", 2, 5, 4, 2}, BorderRow{"inside_any_type", 3, 5, 2, 3},
                      BorderRow{"reflect_single_pixel", -3, 1, 1, 0}, BorderRow{"reflect101_single_pixel", 4, 1, 2, 0},
                      BorderRow{"reflect101_far", -13, 5, 2, 3}, BorderRow{"wrap_far", -13, 5, 3, 2},
                      BorderRow{"unknown_type", -1, 5, 7, -1}, BorderRow{"empty_row", 0, 0, 2, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The index is reduced by the reflection period before reflecting; that must
// give what reflecting again and again gives.
TEST(BorderInterpolateReduction, MatchesRepeatedReflection)
{
    for (int32_t type : {1, 2}) {
        // Moves the mirror by one so that the edge pixel is not repeated for type 2.
        const int32_t delta = type == 2 ? 1 : 0;
        // Length 1 has to stay out of this loop: with delta 1 the reflection below would swing
        // between 3 and -3 for ever. The table above covers single pixels.
        for (int32_t n = 2; n <= 6; ++n) {
            for (int32_t p = -60; p <= 66; ++p) {
                int32_t q = p;
                // Each turn mirrors at the edge that was crossed. For n = 3, type 2 and p = -5 the
                // index goes to 5, then to -1, then to 1, which matches reducing -5 by the period
                // 4 to 3 and mirroring once.
                while (q < 0 || q >= n)
                    q = q < 0 ? -q - 1 + delta : n - 1 - (q - n) - delta;
                EXPECT_EQ(border_interpolate(p, n, type), q) << "type " << type << " n " << n << " p " << p;
            }
        }
    }
    // INT32_MIN cannot be negated in 32 bits, so it has to be reduced first. The period for length
    // 7 is 2 * 6 = 12 and the remainder is -8, so both sides stand for index 4.
    EXPECT_EQ(border_interpolate(INT32_MIN, 7, 2), border_interpolate(INT32_MIN % 12 + 12, 7, 2));
}

// ---- kernels ----------------------------------------------------------------------------

TEST(GaussianKernel, FixedKernelsForSmallOddSizesWithoutSigma)
{
    // All taps are exact binary fractions and each row sums to exactly 1, so the floats can be
    // compared with == and no tolerance.
    const std::vector<std::vector<float>> expected = {
        {1.0f},
        {0.25f, 0.5f, 0.25f},
        {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f},
        {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f}};
    for (const auto& e : expected) {
        std::vector<float> k(e.size());
        gaussian_kernel(0.0f, k.data(), static_cast<int32_t>(k.size()));
        EXPECT_EQ(k, e);
        // A negative sigma counts as "not given" just like 0 and must pick the same fixed kernels.
        gaussian_kernel(-1.0f, k.data(), static_cast<int32_t>(k.size()));
        EXPECT_EQ(k, e);
    }
}

// Schraudolph's exponential is within 4 % of e^x over the range the kernels
// use, and exactly the bit construction where it is defined.
TEST(GaussianKernel, FastExponentialIsSchraudolphsWithinFourPercent)
{
    // The tolerance scales with e^t. A fixed one would accept nearly anything near t = -40, where
    // the true value is around 4e-18.
    for (double t = 0.0; t > -40.0; t -= 0.01) {
        const double e = std::exp(t);
        EXPECT_NEAR(fast_exp(t), e, 0.04 * e) << t;
    }
    // The constant fills the upper 32 bits of the double and the lower half stays 0. The result at
    // 0 is therefore pinned to this bit pattern and not to 1.0, and memcpy moves the bits without
    // breaking the aliasing rules.
    const uint64_t bits = static_cast<uint64_t>(1072632447u) << 32;
    double at_zero;
    std::memcpy(&at_zero, &bits, sizeof at_zero);
    EXPECT_EQ(fast_exp(0.0), at_zero);
    // Far below the double range the value is held at 0 instead of turning
    // into a negative number or a NaN.
    EXPECT_EQ(fast_exp(-800.0), 0.0);
    EXPECT_EQ(fast_exp(-1e300), 0.0);
}

// One Newton step after the bit trick: within 0.18 % of the square root,
// 0 for 0, and defined for every bit pattern (negative inputs give garbage
// but no signed overflow).
TEST(FastSquareRoot, WithinTheOneStepErrorOfSqrt)
{
    // Multiplying by 1.01 spreads the samples evenly over the exponents, about 4200 points across
    // 18 decades, and the relative tolerance keeps the check equally strict at both ends.
    for (float x = 1e-6f; x < 1e12f; x *= 1.01f)
        ASSERT_NEAR(fast_sqrt(x), std::sqrt(x), 0.0018 * std::sqrt(x)) << x;
    EXPECT_EQ(fast_sqrt(0.0f), 0.0f);
    // One Newton step leaves 1 short by 0.0017, inside the 0.18 % limit. Fixing the value itself
    // also catches a change of the starting constant or of the number of steps that would still
    // pass the tolerance.
    EXPECT_FLOAT_EQ(fast_inverse_sqrt(1.0f), 0.99830717f);
    (void)fast_sqrt(-4.0f);
    (void)fast_inverse_sqrt(-1e30f);
}

TEST(GaussianKernel, SigmaZeroWithNineTapsUsesSigmaOnePointSeven)
{
    float k0[9], k17[9];
    gaussian_kernel(0.0f, k0, 9);
    // Reference: the same construction with s = 1.7 exactly.
    double raw[9], sum = 0.0;
    for (int i = 0; i < 9; ++i) {
        // Each tap is rounded to float before it joins the double sum. The comparison below allows
        // only a few units in the last place, so the reference has to round at the same point. The
        // centre of nine taps is index 4.
        raw[i] = static_cast<float>(fast_exp(-0.5 / (1.7 * 1.7) * (i - 4.0) * (i - 4.0)));
        sum += raw[i];
    }
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(k0[i], static_cast<float>(raw[i] * (1.0 / sum))) << i;
    // 1.7f is not the same number as the double 1.7 used for sigma 0, so the two kernels agree
    // closely but need not be equal, hence NEAR with 1e-6.
    gaussian_kernel(1.7f, k17, 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(k0[i], k17[i], 1e-6) << i;
}

TEST(GaussianKernel, NormalisedSymmetricAndCloseToTheTrueGaussian)
{
    for (float sigma : {0.5f, 1.0f, 1.7f, 3.0f}) {
        // With a positive sigma even sizes 3 and 5 are computed from the exponential and do not
        // come from the fixed kernels.
        for (int32_t n : {3, 5, 9, 15}) {
            std::vector<float> k(static_cast<size_t>(n));
            gaussian_kernel(sigma, k.data(), n);
            double sum = 0.0, exact_sum = 0.0;
            std::vector<double> exact(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) {
                sum += k[static_cast<size_t>(i)];
                const double x = i - (n - 1) * 0.5;
                exact[static_cast<size_t>(i)] = std::exp(-x * x / (2.0 * sigma * sigma));
                exact_sum += exact[static_cast<size_t>(i)];
                // Exact equality is possible because taps i and n - 1 - i lie at distances of
                // opposite sign whose squares are identical.
                EXPECT_EQ(k[static_cast<size_t>(i)], k[static_cast<size_t>(n - 1 - i)]);
            }
            EXPECT_NEAR(sum, 1.0, 1e-6);
            // The exact kernel is divided by its own sum over n taps, not by the integral of the
            // Gaussian, since wide sigmas are cut off hard: three taps at sigma 3 are almost flat.
            // The 0.02 leaves room for the fast exponential.
            for (int32_t i = 0; i < n; ++i)
                EXPECT_NEAR(k[static_cast<size_t>(i)], exact[static_cast<size_t>(i)] / exact_sum, 0.02)
                    << "sigma " << sigma << " n " << n << " tap " << i;
        }
    }
}

struct SobelRow {
    const char* name;
    int32_t size;
    // Second difference, not first: {1, -2, 1} convolved with the binomial row of length size - 2.
    // For size 5 that is {1, 2, 1} * {1, -2, 1} = {1, 0, -2, 0, 1}. The taps sum to 0, so a
    // constant image gives no response.
    std::vector<float> derivative;
    // Binomial row of the same length, not normalised: the taps sum to 2^(size - 1), which is 4,
    // 16 and 256 for the three sizes. Callers have to scale the result themselves.
    std::vector<float> smoothing;
};

class SobelKernels : public ::testing::TestWithParam<SobelRow> {};

TEST_P(SobelKernels, BinomialRowsAndSecondDifferences)
{
    const SobelRow& r = GetParam();
    std::vector<float> d(static_cast<size_t>(r.size)), s(static_cast<size_t>(r.size));
    ASSERT_EQ(getSobelKernelsf(d.data(), s.data(), r.size), 0);
    EXPECT_EQ(d, r.derivative);
    EXPECT_EQ(s, r.smoothing);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SobelKernels,
    ::testing::Values(SobelRow{"size3", 3, {1, -2, 1}, {1, 2, 1}},
                      SobelRow{"size5", 5, {1, 0, -2, 0, 1}, {1, 4, 6, 4, 1}},
                      SobelRow{"size9", 9, {1, 4, 4, -4, -10, -4, 4, 4, 1}, {1, 8, 28, 56, 70, 56, 28, 8, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SobelKernelsRefused, SizesWithoutAnOddBinomialRow)
{
    // Longer than the largest size tried, so a size of 33 that was accepted by mistake would still
    // write inside the arrays and show up as a failed expectation.
    float d[40], s[40];
    for (int32_t size : {-1, 0, 1, 2, 4, 33})
        EXPECT_EQ(getSobelKernelsf(d, s, size), 3) << size;
    EXPECT_EQ(getSobelKernelsf(nullptr, s, 3), 3);
}

// ---- double references --------------------------------------------------------------------

// Separable convolution in double with the same kernel and border rule.
std::vector<double> reference_separable(const std::vector<double>& src, int32_t rows, int32_t cols,
                                        const std::vector<double>& kx, const std::vector<double>& ky,
                                        int32_t row_border, int32_t col_border)
{
    // Taps are centred at size / 2. row_border governs steps along x and col_border steps along y.
    // Only types 0 to 3 may be passed: the constant type yields -1, which would be used as an
    // index here.
    const int32_t px = static_cast<int32_t>(kx.size()) / 2, py = static_cast<int32_t>(ky.size()) / 2;
    std::vector<double> tmp(src.size()), out(src.size());
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            double s = 0;
            // The kernel is applied without flipping it. That equals a true convolution only
            // because every kernel used in these tests is symmetric.
            for (size_t k = 0; k < kx.size(); ++k)
                s += kx[k] * src[static_cast<size_t>(y * cols + border_interpolate(x + static_cast<int32_t>(k) - px, cols, row_border))];
            tmp[static_cast<size_t>(y * cols + x)] = s;
        }
    // The column pass reads only tmp, which the row pass has completed, so rows below y are
    // already filtered when they are needed.
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            double s = 0;
            for (size_t k = 0; k < ky.size(); ++k)
                s += ky[k] * tmp[static_cast<size_t>(border_interpolate(y + static_cast<int32_t>(k) - py, rows, col_border) * cols + x)];
            out[static_cast<size_t>(y * cols + x)] = s;
        }
    return out;
}

std::vector<double> as_double(const std::vector<uint8_t>& v) { return std::vector<double>(v.begin(), v.end()); }
std::vector<double> as_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// The reference uses the taps of gaussian_kernel itself, so the filter tests measure the
// convolution alone; how close the taps are to a true Gaussian is checked in the kernel tests.
std::vector<double> kernel_of(float sigma, int32_t n)
{
    std::vector<float> k(static_cast<size_t>(n));
    gaussian_kernel(sigma, k.data(), n);
    return std::vector<double>(k.begin(), k.end());
}

// ---- 8-bit Gaussian ------------------------------------------------------------------------

using GaussU8 = ImagePool;

// Largest difference between the fixed-point filter and the exact
// convolution with the float kernel: 255 times the summed difference between
// the products of the rounded weights (kernel x 256, halves away from zero)
// and of the float taps, plus the final rounding.
double fixed_point_bound(const std::vector<double>& k)
{
    // For sigma 0 and size 5 the taps times 256 are 16, 64, 96, 64 and 16, all whole, so the sum
    // is 0 and only the half grey level of the final rounding remains. Kernels that do not scale
    // to whole weights get a wider bound.
    double sum = 0.0;
    for (double a : k)
        for (double b : k)
            sum += std::fabs(std::floor(a * 256.0 + 0.5) * std::floor(b * 256.0 + 0.5) / 65536.0 - a * b);
    return 255.0 * sum + 0.5 + 1e-9;
}

TEST_F(GaussU8, AgreesWithTheDoubleConvolutionWithinTheWeightRounding)
{
    const auto src = ridge::noise(ridge::kRows, ridge::kCols, 7);
    struct Case {
        float sigma;
        int32_t size;
        int32_t border;
    };
    for (const Case c : {Case{0.5f, 3, 2}, Case{1.0f, 9, 0}, Case{1.0f, 5, 1}, Case{0.8f, 7, 3}, Case{0.0f, 5, 2}}) {
        std::vector<uint8_t> dst(src.size());
        ASSERT_EQ(vx_gaussFilter_u8(src.data(), ridge::kRows, ridge::kCols, dst.data(), c.sigma, c.size, c.border), 0);
        const auto k = kernel_of(c.sigma, c.size);
        const double bound = fixed_point_bound(k);
        EXPECT_LT(bound, 3.5); // a few grey levels for every kernel here
        // The caller's border type applies to the row direction only. Above and below the image
        // the 8-bit filter uses reflect-101 whatever was asked for, hence the fixed 2.
        const auto ref = reference_separable(as_double(src), ridge::kRows, ridge::kCols, k, k, c.border, 2);
        for (size_t i = 0; i < src.size(); ++i)
            ASSERT_NEAR(dst[i], ref[i], bound) << "sigma " << c.sigma << " size " << c.size << " at " << i;
    }
}

// Kernels whose weights sum to 256 pass a constant image unchanged. The
// caller's sigma 0.5 / size 3 kernel rounds to 27, 201, 27 (sum 255), so a
// constant v becomes (v * 255 * 255 + 32768) >> 16: the weights are kept as
// the fixed-point construction makes them.
TEST_F(GaussU8, ConstantImageKeepsItsValueWhenTheWeightsSumTo256)
{
    for (uint8_t v : {0, 1, 77, 128, 254, 255}) {
        const auto src = ridge::uniform(20, 30, v);
        std::vector<uint8_t> dst(src.size());
        // With sigma 0 these sizes select the fixed kernels, whose weights are whole: 64, 128, 64
        // for size 3 and 8, 28, 56, 72, 56, 28, 8 for size 7, each summing to 256.
        for (int32_t size : {3, 5, 7}) {
            ASSERT_EQ(vx_gaussFilter_u8(src.data(), 20, 30, dst.data(), 0.0f, size, 2), 0);
            EXPECT_EQ(dst, src) << "size " << size;
        }
        ASSERT_EQ(vx_gaussFilter_u8(src.data(), 20, 30, dst.data(), 1.0f, 9, 0), 0);
        EXPECT_EQ(dst, src);
        ASSERT_EQ(vx_gaussFilter_u8(src.data(), 20, 30, dst.data(), 0.5f, 3, 2), 0);
        // The loss shows in bright pixels: 255 * 65025 + 32768 = 16614143, shifted by 16 gives
        // 253, and 77 becomes 76, while 0 and 1 keep their values.
        EXPECT_EQ(dst, ridge::uniform(20, 30, static_cast<uint8_t>((v * 255 * 255 + 32768) >> 16)));
    }
}

// Rows longer than 256 pixels: the row-extension indices are not bytes, so
// the right border reads the right columns.
TEST_F(GaussU8, RowsLongerThan256Pixels)
{
    // Column 299 stored in a byte would become 43. Four rows under a nine-tap kernel also make the
    // vertical reflection turn twice: row -4 mirrors to 4, which is past the end, and then to 2.
    const int32_t rows = 4, cols = 300;
    const auto src = ridge::noise(rows, cols, 3);
    for (int32_t border = 0; border <= 3; ++border) {
        std::vector<uint8_t> dst(src.size());
        ASSERT_EQ(vx_gaussFilter_u8(src.data(), rows, cols, dst.data(), 1.0f, 9, border), 0);
        const auto k = kernel_of(1.0f, 9);
        const auto ref = reference_separable(as_double(src), rows, cols, k, k, border, 2);
        for (size_t i = 0; i < src.size(); ++i)
            ASSERT_NEAR(dst[i], ref[i], fixed_point_bound(k)) << "border " << border << " at " << i;
    }
}

TEST_F(GaussU8, InPlaceGivesTheSameImage)
{
    auto img = ridge::stripes(ridge::kRows, ridge::kCols, 30.0, 7.0);
    std::vector<uint8_t> out(img.size());
    // The separate output has to be made first, because the next call overwrites its own source.
    ASSERT_EQ(vx_gaussFilter_u8(img.data(), ridge::kRows, ridge::kCols, out.data(), 0.5f, 3, 2), 0);
    ASSERT_EQ(vx_gaussFilter_u8(img.data(), ridge::kRows, ridge::kCols, img.data(), 0.5f, 3, 2), 0);
    EXPECT_EQ(img, out);
}

struct RefusedRow {
    const char* name;
    bool null_src;
    int32_t rows;
    int32_t cols;
    int32_t size;
    int32_t border;
};

class GaussU8Refused : public ImagePool, public ::testing::WithParamInterface<RefusedRow> {};

// Refused calls return 3 and leave the destination as it was.
TEST_P(GaussU8Refused, ReturnsThreeAndKeepsTheDestination)
{
    const RefusedRow& r = GetParam();
    const auto src = ridge::noise(8, 8, 1);
    // A known fill makes even a partly written destination visible.
    std::vector<uint8_t> dst(64, 0xA5);
    EXPECT_EQ(vx_gaussFilter_u8(r.null_src ? nullptr : src.data(), r.rows, r.cols, dst.data(), 1.0f, r.size, r.border), 3);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xA5));
}

// Each row breaks one argument and keeps the rest valid, so a refusal can be traced to that
// argument. An even size is refused here, whereas the float filter replaces it.
INSTANTIATE_TEST_SUITE_P(Rows, GaussU8Refused,
                         ::testing::Values(RefusedRow{"constant_border", false, 8, 8, 3, 4},
                                           RefusedRow{"unknown_border", false, 8, 8, 3, 9},
                                           RefusedRow{"even_size", false, 8, 8, 4, 2},
                                           RefusedRow{"null_source", true, 8, 8, 3, 2},
                                           RefusedRow{"no_rows", false, 0, 8, 3, 2},
                                           RefusedRow{"negative_cols", false, 8, -1, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GaussU8, ExhaustedPoolReturnsThreeAndKeepsTheDestination)
{
    // 400 bytes are only one byte per pixel of the 20 x 20 image, too little for the work buffers
    // of this call.
    use_pool(400);
    const auto src = ridge::noise(20, 20, 1);
    std::vector<uint8_t> dst(src.size(), 7);
    EXPECT_EQ(vx_gaussFilter_u8(src.data(), 20, 20, dst.data(), 1.0f, 9, 2), 3);
    EXPECT_EQ(dst, std::vector<uint8_t>(src.size(), 7));
}

// ---- float Gaussian -------------------------------------------------------------------------

using GaussF32 = ImagePool;

TEST_F(GaussF32, AgreesWithTheDoubleConvolutionForEveryBorderType)
{
    const auto src = ridge::to_float(ridge::noise(ridge::kRows, ridge::kCols, 9));
    for (int32_t border = 0; border <= 3; ++border) {
        // Size 0 asks the filter to derive the length from sigma, so the automatic sizes go
        // through the same comparison as the explicit ones.
        for (const auto& [sigma, size] : {std::pair{1.0f, 9}, std::pair{1.0f, 3}, std::pair{0.5f, 0}, std::pair{1.6f, 0}}) {
            std::vector<float> dst(src.size());
            ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), ridge::kRows, ridge::kCols, dst.data(), sigma, size, border), 0);
            // Repeats the filter's own size rule: 0.5 * 8 + 1.5 = 5.5 gives 5 taps, and 1.6 * 8 +
            // 1.5 = 14.3 gives 14, which | 1 turns into 15.
            const int32_t n = size > 0 ? size : (static_cast<int32_t>(sigma * 8.0 + 1.5) | 1);
            const auto k = kernel_of(sigma, n);
            // Unlike the 8-bit filter, the float filter applies the border type in both
            // directions, so it is passed twice.
            const auto ref = reference_separable(as_double(src), ridge::kRows, ridge::kCols, k, k, border, border);
            for (size_t i = 0; i < src.size(); ++i)
                ASSERT_NEAR(dst[i], ref[i], 2e-4) << "border " << border << " sigma " << sigma << " at " << i;
        }
    }
}

// The two builds of the passes (base/processor_builds.h) give the same
// image bit for bit: widths that fill whole vectors of either build, leave
// tails, or hold less than one vector, every border type.
TEST_F(GaussF32, BothBuildsOfThePassesGiveTheSameImage)
{
    ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BY_PROCESSOR));
    // Without AVX both selections would run the same code and the comparison would prove nothing,
    // so the test is skipped and not passed.
    if (!processor_build_avx())
        GTEST_SKIP() << "this processor has no AVX: only the baseline build can run";
    // An AVX register holds eight floats: 80 columns fill ten, 37 leave five over, and 7 and 3 do
    // not fill one.
    for (const auto& [rows, cols] : {std::pair{64, 80}, std::pair{21, 37}, std::pair{9, 7}, std::pair{12, 3}}) {
        const auto src = ridge::to_float(ridge::noise(rows, cols, 5));
        for (int32_t border = 0; border <= 3; ++border)
            for (const auto& [sigma, size] : {std::pair{1.0f, 9}, std::pair{1.6f, 0}}) {
                std::vector<float> baseline(src.size()), extended(src.size());
                // The selection outlasts the call, so it is switched before each filter run. The
                // pair ends on the choice by processor, which is also what the test started with.
                ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BASELINE));
                ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), rows, cols, baseline.data(), sigma, size, border), 0);
                ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BY_PROCESSOR));
                ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), rows, cols, extended.data(), sigma, size, border), 0);
                // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal. A
                // different order of additions or a fused multiply-add in one build can already
                // show up here.
                EXPECT_EQ(memcmp(baseline.data(), extended.data(), sizeof(float) * src.size()), 0)
                    << rows << " x " << cols << ", border " << border << ", sigma " << sigma;
            }
    }
}

TEST_F(GaussF32, TinySigmaOrSizeOneCopies)
{
    const auto src = ridge::to_float(ridge::noise(10, 12, 4));
    // The sizes include 0 and the even 4: with so small a sigma the image is copied whatever size
    // was asked for.
    for (int32_t size : {0, 3, 9, 4}) {
        std::vector<float> dst(src.size(), -1.0f);
        ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), 10, 12, dst.data(), 0.0000005f, size, 2), 0);
        EXPECT_EQ(dst, src) << size;
    }
    std::vector<float> dst(src.size(), -1.0f);
    // Border type 4 is refused for three taps but accepted here, because a single tap does not
    // reach outside the image.
    ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), 10, 12, dst.data(), 2.0f, 1, 4), 0);
    EXPECT_EQ(dst, src);
}

// A size <= 0 or even is replaced by floor(8 sigma + 1.5) made odd: sigma 0.5
// gives 5 taps.
TEST_F(GaussF32, SizeFromSigma)
{
    const auto src = ridge::to_float(ridge::noise(16, 16, 5));
    std::vector<float> five(src.size()), zero(src.size()), even(src.size());
    ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), 16, 16, five.data(), 0.5f, 5, 2), 0);
    ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), 16, 16, zero.data(), 0.5f, 0, 2), 0);
    // An even size is not moved to a neighbouring odd one: 6 leads to 5 taps because sigma 0.5
    // does, not to 7. The kernels are then the same, so the images must match exactly.
    ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), 16, 16, even.data(), 0.5f, 6, 2), 0);
    EXPECT_EQ(zero, five);
    EXPECT_EQ(even, five);
}

TEST_F(GaussF32, ConstantImagePassesWithinRounding)
{
    const std::vector<float> src(30 * 20, 100.0f);
    std::vector<float> dst(src.size());
    ASSERT_EQ(vx_gaussFilter_f32c1(src.data(), 30, 20, dst.data(), 1.0f, 9, 2), 0);
    // The taps are rounded to float and sum to 1 only approximately, so 100 may come back slightly
    // off.
    for (float v : dst)
        EXPECT_NEAR(v, 100.0f, 1e-4f);
}

TEST_F(GaussF32, ConstantBorderAndBadArgumentsAreRefused)
{
    const auto src = ridge::to_float(ridge::noise(8, 8, 1));
    std::vector<float> dst(64, 3.0f);
    EXPECT_EQ(vx_gaussFilter_f32c1(src.data(), 8, 8, dst.data(), 1.0f, 3, 4), 3);
    EXPECT_EQ(vx_gaussFilter_f32c1(src.data(), 8, 8, dst.data(), 1.0f, 3, -1), 3);
    EXPECT_EQ(vx_gaussFilter_f32c1(nullptr, 8, 8, dst.data(), 1.0f, 3, 2), 3);
    // With size 0 the length would be 8e30, far outside int32_t, and converting such a value, or
    // the NaN below, is undefined in C++. The call must refuse before it gets there.
    EXPECT_EQ(vx_gaussFilter_f32c1(src.data(), 8, 8, dst.data(), 1e30f, 0, 2), 3);
    EXPECT_EQ(vx_gaussFilter_f32c1(src.data(), 8, 8, dst.data(), NAN, 0, 2), 3);
    EXPECT_EQ(dst, std::vector<float>(64, 3.0f));
}

// ---- Laplacian ----------------------------------------------------------------------------------

using Laplacian = ImagePool;

TEST_F(Laplacian, ConstantImageGivesZero)
{
    const std::vector<float> src(20 * 24, 173.0f);
    std::vector<float> dst(src.size(), 1.0f);
    // The zero is exact: the derivative taps sum to 0, and the products of 173 with these small
    // whole taps are all representable in float, so nothing is left over by rounding.
    for (int32_t size : {3, 9}) {
        ASSERT_EQ(vx_laplacianf(src.data(), 20, 24, dst.data(), size, 1.0f), 0);
        EXPECT_EQ(dst, std::vector<float>(src.size(), 0.0f)) << size;
    }
}

// f = x^2 + y^2: each second difference of the k-tap kernel times the sum of
// the smoothing kernel: 2 * (2 * 4) = 16 for size 3, 2 * 128 * 256 for size 9.
// Reflect-101 keeps x^2 even around column 0 and row 0, so the top-left part
// of the image is exact too.
TEST_F(Laplacian, QuadraticImageGivesItsConstantLaplacian)
{
    const int32_t rows = 24, cols = 20;
    std::vector<float> src(static_cast<size_t>(rows * cols));
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            src[static_cast<size_t>(y * cols + x)] = static_cast<float>(x * x + y * y);
    // For size 9 the derivative taps turn x^2 into 128 and the smoothing taps multiply by 256,
    // giving 32768 per axis and 65536 for both. The scale of 0.5 halves this, so the expected
    // outputs are 8 and 32768.
    for (const auto& [size, expected] : {std::pair{3, 16.0f}, std::pair{9, 65536.0f}}) {
        std::vector<float> dst(src.size());
        ASSERT_EQ(vx_laplacianf(src.data(), rows, cols, dst.data(), size, 0.5f), 0);
        // The last size / 2 rows and columns are left out because x^2 mirrored at the far edge is
        // no longer the same quadratic.
        for (int32_t y = 0; y < rows - size / 2; ++y)
            for (int32_t x = 0; x < cols - size / 2; ++x)
                ASSERT_EQ(dst[static_cast<size_t>(y * cols + x)], expected * 0.5f) << size << " " << y << "," << x;
    }
}

TEST_F(Laplacian, AgreesWithTheDoubleReferenceAndWorksInPlace)
{
    auto src = ridge::to_float(ridge::noise(ridge::kRows, ridge::kCols, 21));
    float d[9], s[9];
    ASSERT_EQ(getSobelKernelsf(d, s, 9), 0);
    const std::vector<double> kd(d, d + 9), ks(s, s + 9);
    // a takes the second difference along the rows and smooths along the columns, b does the
    // reverse; the Laplacian is their sum. Both are computed before the call, which overwrites
    // src.
    const auto a = reference_separable(as_double(src), ridge::kRows, ridge::kCols, kd, ks, 2, 2);
    const auto b = reference_separable(as_double(src), ridge::kRows, ridge::kCols, ks, kd, 2, 2);
    ASSERT_EQ(vx_laplacianf(src.data(), ridge::kRows, ridge::kCols, src.data(), 9, 1.0f), 0);
    // The nine-tap kernels are not normalised, so responses are huge and the tolerance of about
    // 167 is small against the 65536 * 255 that sets the scale.
    for (size_t i = 0; i < src.size(); ++i)
        ASSERT_NEAR(src[i], a[i] + b[i], 1e-5 * 65536 * 255) << i;
}

TEST_F(Laplacian, BadSizeIsRefused)
{
    const std::vector<float> src(16, 1.0f);
    std::vector<float> dst(16, 2.0f);
    EXPECT_EQ(vx_laplacianf(src.data(), 4, 4, dst.data(), 4, 1.0f), 3);
    EXPECT_EQ(vx_laplacianf(src.data(), 4, 4, dst.data(), 1, 1.0f), 3);
    EXPECT_EQ(dst, std::vector<float>(16, 2.0f));
}

// ---- box mean ---------------------------------------------------------------------------------------

using BoxFilter = ImagePool;

TEST_F(BoxFilter, AgreesWithTheDirectMeanIncludingWindowsLargerThanTheImage)
{
    struct Case {
        int32_t rows, cols, k;
    };
    // Windows reach past the whole image in the later cases: with 4 columns and radius 4, column
    // -4 mirrors to 4 and then to 2, and in the one-row image every row index falls back to row 0.
    for (const Case c : {Case{ridge::kRows, ridge::kCols, 9}, Case{10, 7, 3}, Case{5, 4, 9}, Case{1, 6, 5}}) {
        const auto src = ridge::to_float(ridge::noise(c.rows, c.cols, 17));
        std::vector<float> dst(src.size());
        ASSERT_EQ(vx_boxfilter_32fc1(src.data(), c.rows, c.cols, dst.data(), c.k), 0);
        // A kernel of ones gives the plain window sum, which is divided by k * k in the
        // comparison.
        const std::vector<double> ones(static_cast<size_t>(c.k), 1.0);
        const auto sum = reference_separable(as_double(src), c.rows, c.cols, ones, ones, 2, 2);
        for (size_t i = 0; i < src.size(); ++i)
            ASSERT_NEAR(dst[i], sum[i] / (c.k * c.k), 1e-4) << c.rows << "x" << c.cols << " k " << c.k << " at " << i;
    }
}

TEST_F(BoxFilter, ConstantImageAndSizeOne)
{
    const std::vector<float> src(12 * 9, 100.0f);
    std::vector<float> dst(src.size());
    ASSERT_EQ(vx_boxfilter_32fc1(src.data(), 12, 9, dst.data(), 9), 0);
    // The window sum is 81 * 100 = 8100, exact in float, and the mean is expected to come back as
    // exactly 100.
    EXPECT_EQ(dst, src);
    const auto noise = ridge::to_float(ridge::noise(12, 9, 2));
    ASSERT_EQ(vx_boxfilter_32fc1(noise.data(), 12, 9, dst.data(), 1), 0);
    EXPECT_EQ(dst, noise);
}

TEST_F(BoxFilter, EvenOrMissingWindowIsRefused)
{
    const std::vector<float> src(16, 1.0f);
    std::vector<float> dst(16, 2.0f);
    // Nothing is substituted for an unusable window size here, in contrast to the float Gaussian.
    for (int32_t k : {0, -3, 2, 4})
        EXPECT_EQ(vx_boxfilter_32fc1(src.data(), 4, 4, dst.data(), k), 3) << k;
    EXPECT_EQ(vx_boxfilter_32fc1(src.data(), 4, 4, nullptr, 3), 3);
    EXPECT_EQ(dst, std::vector<float>(16, 2.0f));
}

// ---- dilation and erosion ---------------------------------------------------------------------------

std::vector<uint8_t> reference_rank(const std::vector<uint8_t>& src, int32_t rows, int32_t cols, int32_t kh, int32_t kw,
                                    bool dilate)
{
    std::vector<uint8_t> out(src.size());
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            // Starts from the neutral value, 0 for a maximum and 255 for a minimum, so that the
            // first pixel in the window replaces or equals it.
            int32_t v = dilate ? 0 : 255;
            for (int32_t i = 0; i < kh; ++i)
                for (int32_t j = 0; j < kw; ++j) {
                    // The anchor is kh / 2, so an even window is lopsided: height 4 covers offsets
                    // -2 to 1. The window is not mirrored between dilation and erosion.
                    const int32_t sy = border_interpolate(y + i - kh / 2, rows, 2);
                    const int32_t sx = border_interpolate(x + j - kw / 2, cols, 2);
                    const int32_t p = src[static_cast<size_t>(sy * cols + sx)];
                    v = dilate ? std::max(v, p) : std::min(v, p);
                }
            out[static_cast<size_t>(y * cols + x)] = static_cast<uint8_t>(v);
        }
    return out;
}

using Morphology = ImagePool;

TEST_F(Morphology, FullRectangleForEveryWindowShape)
{
    struct Case {
        int32_t rows, cols, kh, kw;
    };
    // All zeros on purpose: an element read as a mask would select no pixel at all. 64 bytes hold
    // the largest window used, 7 x 7.
    const uint8_t element[64] = {};
    // Besides the usual square the cases cover single-row, single-column and even windows, rows
    // longer than 256 pixels, and a 2 x 3 image under a 7 x 7 window, where indices reflect
    // several times.
    for (const Case c : {Case{ridge::kRows, ridge::kCols, 5, 5}, Case{9, 11, 3, 1}, Case{9, 11, 1, 4},
                         Case{9, 11, 4, 2}, Case{3, 300, 5, 5}, Case{2, 3, 7, 7}}) {
        const auto src = ridge::noise(c.rows, c.cols, 31);
        std::vector<uint8_t> dst(src.size());
        ASSERT_EQ(vx_dilate_u8(src.data(), c.rows, c.cols, dst.data(), element, c.kh, c.kw), 0);
        EXPECT_EQ(dst, reference_rank(src, c.rows, c.cols, c.kh, c.kw, true)) << c.rows << "x" << c.cols;
        ASSERT_EQ(vx_erode_u8(src.data(), c.rows, c.cols, dst.data(), element, c.kh, c.kw), 0);
        EXPECT_EQ(dst, reference_rank(src, c.rows, c.cols, c.kh, c.kw, false)) << c.rows << "x" << c.cols;
    }
}

// The element's contents are not consulted: a cross still dilates a single
// bright pixel into the full square.
TEST_F(Morphology, CrossElementStillTakesTheWholeRectangle)
{
    uint8_t cross[9];
    make_struct_element(cross, 3, 3, STRUCT_CROSS);
    auto img = ridge::uniform(7, 7, 0);
    img[3 * 7 + 3] = 200;
    // Runs in place. If the cross were honoured, the corners such as (2, 2) would stay 0; the
    // check expects 200 there as well.
    ASSERT_EQ(vx_dilate_u8(img.data(), 7, 7, img.data(), cross, 3, 3), 0);
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 7; ++x)
            EXPECT_EQ(img[static_cast<size_t>(y * 7 + x)], (y >= 2 && y <= 4 && x >= 2 && x <= 4) ? 200 : 0);
}

TEST_F(Morphology, MissingElementOrSizeIsRefused)
{
    const auto src = ridge::noise(5, 5, 1);
    std::vector<uint8_t> dst(25, 9);
    // The element pointer must not be null even though the contents are ignored, so the calls that
    // test other arguments pass a real array.
    const uint8_t element[25] = {};
    EXPECT_EQ(vx_dilate_u8(src.data(), 5, 5, dst.data(), nullptr, 3, 3), 3);
    EXPECT_EQ(vx_erode_u8(src.data(), 5, 5, dst.data(), element, 0, 3), 3);
    EXPECT_EQ(vx_erode_u8(src.data(), 5, -5, dst.data(), element, 3, 3), 3);
    EXPECT_EQ(dst, std::vector<uint8_t>(25, 9));
}

struct ElementRow {
    const char* name;
    int32_t rows;
    int32_t cols;
    int32_t shape;
    const char* expected; // rows of '0' / '1'
};

class StructElement : public ::testing::TestWithParam<ElementRow> {};

TEST_P(StructElement, Shape)
{
    const ElementRow& r = GetParam();
    // 0xEE marks bytes that were not written and is printed as '.', which separates a refused
    // element from one filled with zeros.
    std::vector<uint8_t> e(static_cast<size_t>(r.rows * r.cols), 0xEE);
    make_struct_element(e.data(), r.rows, r.cols, r.shape);
    std::string got;
    for (uint8_t v : e)
        got += v == 0xEE ? '.' : static_cast<char>('0' + v);
    EXPECT_EQ(got, r.expected);
}

// The ellipse rows fit a half-width of c * sqrt(1 - dy^2 / r^2) rounded to the nearest whole
// number: in the 7 x 7 case two rows off centre give 3 * sqrt(5 / 9) = 2.24, so 2 pixels on each
// side. A single-row element is refused here although the filters accept windows one pixel high.
INSTANTIATE_TEST_SUITE_P(
    Rows, StructElement,
    ::testing::Values(ElementRow{"rect", 2, 3, 0, "111111"},
                      ElementRow{"cross", 3, 5, 1, "00100" "11111" "00100"},
                      ElementRow{"ellipse5", 5, 5, 2, "00100" "11111" "11111" "11111" "00100"},
                      ElementRow{"ellipse7", 7, 7, 2,
                                 "0001000" "0111110" "1111111" "1111111" "1111111" "0111110" "0001000"},
                      ElementRow{"ellipse_wide", 3, 7, 2, "0001000" "1111111" "0001000"},
                      ElementRow{"too_small", 1, 4, 0, "...."},
                      ElementRow{"unknown_shape", 2, 2, 5, "...."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
