// The fixed-point FFT: exact cases, agreement with a double-precision DFT
// within the fixed-point rounding, pinned result bits, and refused counts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/fft_int.h"

namespace {

// Bin 0 is the sum of the inputs, 8 * 37 = 296, so the transform does not divide by the count.
TEST(FftInt, ConstantSequenceGoesAllToBinZero)
{
    std::vector<int32_t> re(8, 37), im(8, 0);
    ASSERT_EQ(fft_int(re.data(), im.data(), 8), 0);
    EXPECT_EQ(re, (std::vector<int32_t>{8 * 37, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(im, std::vector<int32_t>(8, 0));
}

// With only element 0 set, each bin equals that element. The other inputs are zero and stay zero
// under rotation, so no rounding error can hide here.
TEST(FftInt, ImpulseSpreadsEvenlyAtEveryCount)
{
    for (int32_t count = 2; count <= kFftMaxCount; count *= 2) {
        std::vector<int32_t> re(static_cast<size_t>(count), 0), im(static_cast<size_t>(count), 0);
        re[0] = 200;
        // A negative value shows that the final rounding shift brings -3 back exactly and does not
        // move it towards -4.
        im[0] = -3;
        ASSERT_EQ(fft_int(re.data(), im.data(), count), 0);
        EXPECT_EQ(re, std::vector<int32_t>(static_cast<size_t>(count), 200)) << count;
        EXPECT_EQ(im, std::vector<int32_t>(static_cast<size_t>(count), -3)) << count;
    }
}

// Each of the m - 1 split-radix stages rotates by twiddles rounded to 1/128
// (off by at most sqrt(2) / 256 = 0.0056 of the value rotated) and floors two
// products; the final shift floors once more.
TEST(FftInt, AgreesWithTheDoubleDftWithinTheFixedPointRounding)
{
    // The fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 random(11);
    for (int32_t count = 2; count <= kFftMaxCount; count *= 2) {
        // A count of 2 has no rotating stage and 16 has three, so the allowance below grows with
        // the size.
        const int32_t stages = static_cast<int32_t>(std::log2(count)) - 1;
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<int32_t> re(static_cast<size_t>(count)), im(static_cast<size_t>(count));
            double magnitude = 0;
            for (int32_t n = 0; n < count; ++n) {
                // The remainder is 0 to 510 and is converted to a signed type before 255 is
                // subtracted, giving -255 to 255. Odd trials also fill the imaginary part; even
                // ones stay purely real.
                re[static_cast<size_t>(n)] = static_cast<int32_t>(random() % 511) - 255;
                im[static_cast<size_t>(n)] = trial % 2 ? static_cast<int32_t>(random() % 511) - 255 : 0;
                // The sum of absolute values bounds each intermediate result, since these are sums
                // of inputs turned by unit factors.
                magnitude += std::fabs(re[static_cast<size_t>(n)]) + std::fabs(im[static_cast<size_t>(n)]);
            }
            std::vector<double> dre(static_cast<size_t>(count), 0), dim(static_cast<size_t>(count), 0);
            // The reference is computed first, because fft_int overwrites its input with the
            // result.
            for (int32_t k = 0; k < count; ++k) {
                for (int32_t n = 0; n < count; ++n) {
                    // The negative angle fixes the direction of the transform. A swapped sign
                    // would exchange bins k and count - k.
                    double a = -2 * M_PI * n * k / count;
                    dre[static_cast<size_t>(k)] += re[static_cast<size_t>(n)] * std::cos(a) - im[static_cast<size_t>(n)] * std::sin(a);
                    dim[static_cast<size_t>(k)] += re[static_cast<size_t>(n)] * std::sin(a) + im[static_cast<size_t>(n)] * std::cos(a);
                }
            }
            ASSERT_EQ(fft_int(re.data(), im.data(), count), 0);
            // For count 8 and a magnitude of 1000 this is 2 * (5.6 + 0.5) + 1 = 13.2.
            const double tolerance = stages * (0.0056 * magnitude + count / 16.0) + 1;
            for (int32_t k = 0; k < count; ++k) {
                double error = std::hypot(re[static_cast<size_t>(k)] - dre[static_cast<size_t>(k)],
                                          im[static_cast<size_t>(k)] - dim[static_cast<size_t>(k)]);
                ASSERT_LE(error, tolerance) << "count " << count << " bin " << k;
            }
        }
    }
}

TEST(FftInt, SixteenPointResultBits)
{
    // Traced separately through the same stages in exact integer arithmetic.
    std::vector<int32_t> re = {12, -7, 100, 255, 0, 3, -128, 64, 77, 1, -1, 90, 200, -50, 5, 33};
    std::vector<int32_t> im = {3, 0, -9, 14, 27, -100, 8, 8, 0, 1, 2, 3, 4, 5, 6, -7};
    ASSERT_EQ(fft_int(re.data(), im.data(), 16), 0);
    // Bin 0 is the plain sum of the inputs, 654 and -35. The other bins carry the rounding of each
    // stage, so a change in rounding that stays within the tolerance above still fails here.
    EXPECT_EQ(re, (std::vector<int32_t>{654, 43, -200, -331, 201, -35, 136, -4, -124, 192, -65, -192, 425, -369,
                                        -317, 173}));
    EXPECT_EQ(im, (std::vector<int32_t>{-35, 36, -399, -216, 522, 364, -69, -469, 117, 396, -102, -115, -468, 14,
                                        456, 10}));
}

struct CountCase {
    const char* name;
    int32_t count;
};

class FftIntRefuses : public ::testing::TestWithParam<CountCase> {};

TEST_P(FftIntRefuses, CountsOutsideItsRangeAndLeavesTheArrays)
{
    // The arrays are longer than the largest count tried, 256, so a count accepted by mistake
    // would fail the comparison and not run past the end.
    std::vector<int32_t> re(300, 5), im(300, 6);
    EXPECT_EQ(fft_int(re.data(), im.data(), GetParam().count), 2);
    EXPECT_EQ(re, std::vector<int32_t>(300, 5));
    EXPECT_EQ(im, std::vector<int32_t>(300, 6));
}

// 0, 1 and -8 lie below the smallest count of 2; 3, 6 and 100 are not powers of two; 256 is one
// but exceeds the maximum.
INSTANTIATE_TEST_SUITE_P(Table, FftIntRefuses,
                         ::testing::Values(CountCase{"zero", 0}, CountCase{"one", 1}, CountCase{"three", 3},
                                           CountCase{"six", 6}, CountCase{"hundred", 100},
                                           CountCase{"two_fifty_six", 256}, CountCase{"negative", -8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FftInt, RefusesMissingArrays)
{
    // Four is a valid count, so the missing array is the only reason to refuse.
    int32_t v[4] = {};
    EXPECT_EQ(fft_int(nullptr, v, 4), 2);
    EXPECT_EQ(fft_int(v, nullptr, 4), 2);
}

} // namespace
