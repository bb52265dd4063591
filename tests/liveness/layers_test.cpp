// Edge cases of the layer kernels of both network families.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/processor_builds.h"
#include "liveness/cnn_layers.h"
#include "liveness/liveness_layers.h"
#include "liveness/liveness_network.h"

namespace {

// Feeds the layer kernels small inputs whose results can be worked out by hand, and checks two
// kernels against plain loops written in the test. The cnn kernels take a cnn_tensor, which here
// is a view over a vector with planes a padded stride apart, so the vector must outlive the view
// and hold channels times stride floats. The liveness kernels take bare pointers with rows and
// columns packed tightly. The choice of processor build is process-wide state, so the tests that
// switch it select the processor's own build again at the end.
cnn_tensor tensor(std::vector<float>& v, int h, int w, int c)
{
    return {v.data(), h, w, c, cnn_align16(h * w)};
}

// Comparison alone cannot tell the zeros apart, since -0.0f == 0.0f holds; the sign bit decides.
bool is_positive_zero(float v) { return v == 0.0f && !std::signbit(v); }

TEST(CnnLayers, SoftmaxUsesTheExpApproximation)
{
    struct row {
        float z0, z1, p0;
    };
    // The expected values belong to the approximation: for 1 and 0 the exact result is about
    // 0.7310586, which lies more than the four units in the last place that EXPECT_FLOAT_EQ allows
    // from 0.7310593. Swapping in the library's exp would therefore fail here.
    for (row r : {row{1.0f, 0.0f, 0.7310593f}, row{0.0f, 0.0f, 0.5f}, row{2.0f, -2.0f, 0.9820149f}}) {
        float z[2] = {r.z0, r.z1}, p[2] = {};
        cnn_softmax(z, 2, p);
        EXPECT_FLOAT_EQ(p[0], r.p0) << r.z0 << ", " << r.z1;
        EXPECT_FLOAT_EQ(p[0] + p[1], 1.0f);
    }
}

TEST(CnnLayers, HardActivationsAtTheirBends)
{
    std::vector<float> v = {-3.0f, 3.0f, 1.0f, -4.0f, 5.0f};
    // Five values still occupy a padded plane of 16 floats, so the storage has to cover the whole
    // stride.
    v.resize(16);
    cnn_hard_swish(tensor(v, 1, 5, 1));
    // The result follows x * clamp(x + 3, 0, 6) / 6. At -3 the clamp gives 0 and -3 * 0 is -0.0, a
    // sign that a shortcut returning plain zero would lose. At 1 it is 1 * 4 / 6 = 0.6666667.
    EXPECT_TRUE(v[0] == 0.0f && std::signbit(v[0])) << "-3 gives -0.0";
    EXPECT_EQ(v[1], 3.0f);
    EXPECT_FLOAT_EQ(v[2], 0.6666667f);
    EXPECT_EQ(v[3], 0.0f);
    EXPECT_EQ(v[4], 5.0f);

    std::vector<float> s = {-3.0f, 3.0f, -9.0f, 9.0f, 0.0f};
    s.resize(16);
    cnn_hard_sigmoid(tensor(s, 1, 5, 1));
    // The same clamp without the factor x: -3 and 3 sit exactly on the bends, -9 and 9 lie beyond
    // them, and 0 gives 3 / 6 = 0.5.
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 1.0f);
    EXPECT_EQ(s[2], 0.0f);
    EXPECT_EQ(s[3], 1.0f);
    EXPECT_EQ(s[4], 0.5f);
}

TEST(CnnLayers, ReluClearsNegativeZeroNanAndPlaneTails)
{
    // Filling with -1 makes the padding visible: the tensor has 3 values, yet all 16 floats of the
    // stride must come out as zero.
    std::vector<float> v(16, -1.0f);
    v[0] = -0.0f;
    v[1] = std::numeric_limits<float>::quiet_NaN();
    v[2] = 2.5f;
    cnn_relu(tensor(v, 1, 3, 1));
    EXPECT_TRUE(is_positive_zero(v[0]));
    // A NaN must turn into zero, so the operand order of a maximum matters: a form that passes the
    // NaN through would fail.
    EXPECT_TRUE(is_positive_zero(v[1]));
    EXPECT_EQ(v[2], 2.5f);
    for (int k = 3; k < 16; ++k)
        EXPECT_TRUE(is_positive_zero(v[k])) << "tail " << k;
}

TEST(CnnLayers, MaxPoolDropsTheOddRowAndColumnAndWorksInPlace)
{
    // A 5 x 7 plane has 35 values and a stride of 48.
    std::vector<float> v(48);
    for (int k = 0; k < 35; ++k)
        v[k] = static_cast<float>(k);
    v[34] = 1000.0f; // row 4, column 6: ignored
    cnn_tensor in = tensor(v, 5, 7, 1);
    // Input and output share the same storage. Output (r, c) goes to index 3r + c while its block
    // starts at 14r + 2c, so writing in order never overwrites a value that is still to be read.
    cnn_tensor out = tensor(v, 2, 3, 1);
    cnn_max_pool2x2(in, out);
    // Values equal their index, so each maximum is the bottom right of its block: the first block
    // holds 0, 1, 7, 8 and gives 8, the fourth holds 14, 15, 21, 22 and gives 22.
    const float expected[6] = {8, 10, 12, 22, 24, 26};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(v[k], expected[k]) << k;
}

TEST(CnnLayers, PoolOfOneValueAndPointwiseAsMatrixProduct)
{
    std::vector<float> x(32, 0.0f);
    x[0] = 3.0f;
    // The second channel starts one stride later, at 16, even though each plane holds a single
    // value.
    x[16] = -2.0f;
    std::vector<float> g(32, 9.0f);
    cnn_global_pool(tensor(x, 1, 1, 2), tensor(g, 1, 1, 2));
    EXPECT_EQ(g[0], 3.0f);
    EXPECT_EQ(g[16], -2.0f);

    const float w[6] = {1, 2, 3, 4, 5, 6}; // [3][2]
    const float b[3] = {0.5f, -1, 0};
    std::vector<float> y(48);
    cnn_conv1x1(tensor(x, 1, 1, 2), tensor(y, 1, 1, 3), w, b);
    // Weights are laid out output channel first: 0.5 + 1 * 3 + 2 * -2 = -0.5, then -1 + 3 * 3 + 4
    // * -2 = 0, then 0 + 5 * 3 + 6 * -2 = 3.
    EXPECT_EQ(y[0], 0.5f + 3 - 4);
    EXPECT_EQ(y[16], -1.0f + 9 - 8);
    EXPECT_EQ(y[32], 15.0f - 12);
    cnn_conv1x1(tensor(x, 1, 1, 2), tensor(y, 1, 1, 3), w, nullptr);
    EXPECT_EQ(y[0], -1.0f) << "a null bias counts as zeros";
}

// Both builds of the pointwise convolution against sums formed here in the
// defined order (the bias, then the input channels in order), bit for bit:
// output channels in a block of four and a tail, planes whose length is not
// a whole number of vectors.
TEST(CnnLayers, BothBuildsOfThePointwiseConvolutionSumInTheDefinedOrder)
{
    uint32_t state = 77;
    auto next = [&state]() {
        // Unsigned arithmetic wraps, so the sequence is the same on every run. The mantissa lies
        // in [-0.5, 0.5) and is scaled by 2^-10 to 2^9; mixed magnitudes make rounding depend on
        // the order of addition, which is what exposes a reordered sum.
        state = state * 1664525u + 1013904223u;
        return std::ldexp(static_cast<float>(state >> 8) / 16777216.0f - 0.5f, static_cast<int>(state % 20) - 10);
    };
    for (const auto& [h, w] : {std::pair{5, 9}, std::pair{8, 10}, std::pair{1, 3}}) {
        // Seven output channels make one block of four and a tail of three; 5 x 9 gives 45 values
        // in a stride of 48.
        const int ci = 6, co = 7, stride = cnn_align16(h * w);
        std::vector<float> x(static_cast<size_t>(ci * stride)), weights(ci * co), bias(co);
        // The padding behind each plane gets random values too, so it must not leak into the
        // results.
        for (float& v : x)
            v = next();
        for (float& v : weights)
            v = next();
        for (float& v : bias)
            v = next();
        std::vector<float> expected(static_cast<size_t>(co * stride));
        for (int o = 0; o < co; ++o)
            for (int p = 0; p < h * w; ++p) {
                float sum = bias[o];
                for (int i = 0; i < ci; ++i)
                    sum += weights[o * ci + i] * x[i * stride + p];
                expected[o * stride + p] = sum;
            }
        for (int32_t choice : {PROCESSOR_BUILDS_BASELINE, PROCESSOR_BUILDS_BY_PROCESSOR}) {
            ASSERT_TRUE(processor_builds_use(choice));
            std::vector<float> y(expected.size());
            cnn_conv1x1(tensor(x, h, w, ci), tensor(y, h, w, co), weights.data(), bias.data());
            // Only the first h * w floats of each plane are compared, because the padding of the
            // expected planes is never computed. memcmp also tells -0.0 from 0.0, which a float
            // comparison would not.
            for (int o = 0; o < co; ++o)
                EXPECT_EQ(memcmp(y.data() + o * stride, expected.data() + o * stride, sizeof(float) * h * w), 0)
                    << h << " x " << w << ", output channel " << o << ", "
                    << (choice == PROCESSOR_BUILDS_BASELINE ? "baseline" : "processor's") << " build";
        }
    }
    // Later tests in the same process would otherwise run with whatever build was chosen last.
    ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BY_PROCESSOR));
}

TEST(LivenessLayers, PoolingDropsOddRemainders)
{
    std::vector<float> in(5 * 9);
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = static_cast<float>(k % 7);
    // One float more than the 2 x 4 result serves as a guard; an output that rounded 5 x 9 up
    // would overwrite it.
    std::vector<float> out(2 * 4 + 1, -1.0f);
    liveness_max_pool2(in.data(), 5, 9, out.data());
    EXPECT_EQ(out[8], -1.0f) << "2 x 4 values, nothing more";
    EXPECT_EQ(out[0], std::max({in[0], in[1], in[9], in[10]}));
}

TEST(LivenessLayers, PlaneConvolutionOfOneValueAndItsFailures)
{
    const float kernel[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    float in = 2.0f, out = -1.0f;
    EXPECT_EQ(liveness_conv_plane(&in, kernel, 3, &out, 1, 1), 0);
    // With a single value, eight of the nine taps fall on the zero border, leaving 5 * 2 = 10.
    EXPECT_EQ(out, 10.0f) << "the centre weight times the value";

    out = -1.0f;
    EXPECT_EQ(liveness_conv_plane(&in, kernel, 2, &out, 1, 1), 1);
    EXPECT_EQ(out, -1.0f) << "an even kernel leaves the output alone";
    EXPECT_EQ(liveness_conv_plane(nullptr, kernel, 3, &out, 1, 1), 1);
    EXPECT_EQ(liveness_conv_plane(&in, nullptr, 3, &out, 1, 1), 1);
    EXPECT_EQ(liveness_conv_plane(&in, kernel, 3, nullptr, 1, 1), 1);

    // Rows and columns go in by pointer and must come back unchanged; the bias is added after the
    // sum, 10 + 0.5.
    int rows = 1, cols = 1;
    EXPECT_EQ(liveness_conv_layer(&in, kernel, 0.5f, 3, 1, &out, &rows, &cols), 0);
    EXPECT_EQ(out, 10.5f);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(cols, 1);
    EXPECT_EQ(liveness_conv_layer(&in, kernel, 0.5f, 4, 1, &out, &rows, &cols), 1);
    EXPECT_EQ(liveness_conv_layer(&in, nullptr, 0.5f, 3, 1, &out, &rows, &cols), 1);
}

TEST(LivenessLayers, ConvolutionIsACorrelationWithAZeroBorder)
{
    // A kernel with only its top-left weight picks the value up and left.
    const float kernel[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    const float in[6] = {1, 2, 3, 4, 5, 6}; // 2 x 3
    float out[6];
    ASSERT_EQ(liveness_conv_plane(in, kernel, 3, out, 2, 3), 0);
    // Output (r, c) takes input (r - 1, c - 1), so the first row and column see the border and (1,
    // 1) gets 1. A true convolution would flip the kernel and put 5 into the first position.
    const float expected[6] = {0, 0, 0, 0, 1, 2};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(out[k], expected[k]) << k;
}

TEST(LivenessLayers, BatchNormWithZeroVarianceScalesByGammaOverRootEpsilon)
{
    float in = 2.0f, out = 0.0f;
    // The epsilon keeps the divisor above zero: (2 - 0) / sqrt(0 + 1e-5) is about 632.5, times 1
    // plus 0.
    ASSERT_EQ(liveness_batch_norm(&in, 1, 1, &out, 0.0f, 1.0f, kLivenessEpsilon, 0.0f, 0.0f), 0);
    EXPECT_NEAR(out, 2.0 / std::sqrt(1e-5), 2.0 / std::sqrt(1e-5) * 1e-5);
    EXPECT_EQ(liveness_batch_norm(nullptr, 1, 1, &out, 0, 1, kLivenessEpsilon, 0, 1), 1);
    EXPECT_EQ(liveness_batch_norm(&in, 1, 1, nullptr, 0, 1, kLivenessEpsilon, 0, 1), 1);
}

TEST(LivenessLayers, SoftmaxOfEqualValuesAndTheScore)
{
    const float in[4] = {0.3f, 0.3f, 0.3f, 0.3f};
    float a[4], c[4];
    liveness_softmax(in, 4, a);
    liveness_softmax_std(in, 4, c);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a[k], 0.25f);
        EXPECT_EQ(c[k], 0.25f);
    }
    // The score is the probability in units of 1/65536, so 1.0 maps to 65536 and needs more than
    // 16 bits.
    EXPECT_EQ(liveness_score_of(0.5f), 32768);
    EXPECT_EQ(liveness_score_of(1.0f), 65536);
    EXPECT_EQ(liveness_score_of(0.0f), 0);
}

TEST(LivenessLayers, RectifierAndDense)
{
    const float in[3] = {-1.0f, -0.0f, 2.0f};
    float out[3];
    liveness_relu(in, out, 3);
    EXPECT_TRUE(is_positive_zero(out[0]));
    EXPECT_TRUE(is_positive_zero(out[1]));
    EXPECT_EQ(out[2], 2.0f);

    const float w[6] = {1, 2, 3, -1, -2, -3};
    const float b[2] = {10, 20};
    float y[2];
    // The rectified values 0, 0, 2 feed the dense layer, one weight row per output: 3 * 2 + 10 =
    // 16 and -3 * 2 + 20 = 14.
    liveness_dense(out, 3, w, b, 2, y);
    EXPECT_EQ(y[0], 16.0f);
    EXPECT_EQ(y[1], 14.0f);
}

// Both builds of the plane convolution against a sum formed here in the
// order the network defines (from zero, kernel row then kernel column),
// bit for bit: plane widths that fill whole blocks of either build, leave
// tails of every length, or hold fewer values than one vector; values of
// every magnitude, signed zeros among them.
TEST(LivenessLayers, BothBuildsOfThePlaneConvolutionSumInTheDefinedOrder)
{
    struct shape {
        int rows, cols, k;
    };
    uint32_t state = 2024;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        float v = std::ldexp(static_cast<float>(state >> 8) / 16777216.0f - 0.5f, static_cast<int>(state % 24) - 12);
        return state % 17 == 0 ? -0.0f : v;
    };
    ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BY_PROCESSOR));
    const bool avx = processor_build_avx();
    // Width 23 leaves a remainder with vectors of four or eight floats; in the 2 x 1 plane most
    // taps fall outside.
    for (shape sh : {shape{64, 80, 3}, shape{5, 36, 3}, shape{7, 23, 5}, shape{3, 8, 3}, shape{4, 5, 3}, shape{2, 1, 3}}) {
        std::vector<float> in(static_cast<size_t>(sh.rows * sh.cols)), kernel(static_cast<size_t>(sh.k * sh.k));
        for (float& v : in)
            v = next();
        for (float& v : kernel)
            v = next();
        std::vector<float> expected(in.size());
        const int half = sh.k / 2;
        for (int r = 0; r < sh.rows; ++r)
            for (int c = 0; c < sh.cols; ++c) {
                // Starting from +0.0 is part of the definition: +0.0 plus -0.0 is +0.0, whereas a
                // build starting from the first product could end in -0.0 and fail the byte
                // comparison.
                float sum = 0.0f;
                for (int i = 0; i < sh.k; ++i)
                    for (int j = 0; j < sh.k; ++j) {
                        const int y = r + i - half, x = c + j - half;
                        // Taps outside the plane contribute a zero product, which leaves a sum
                        // started at +0.0 unchanged for finite weights.
                        const float v = y >= 0 && y < sh.rows && x >= 0 && x < sh.cols ? in[y * sh.cols + x] : 0.0f;
                        sum += kernel[i * sh.k + j] * v;
                    }
                expected[r * sh.cols + c] = sum;
            }
        for (int32_t choice : {PROCESSOR_BUILDS_BASELINE, PROCESSOR_BUILDS_BY_PROCESSOR}) {
            ASSERT_TRUE(processor_builds_use(choice));
            std::vector<float> out(in.size(), -1.0f);
            ASSERT_EQ(liveness_conv_plane(in.data(), kernel.data(), sh.k, out.data(), sh.rows, sh.cols), 0);
            // These planes have no padding, so the whole output can be compared at once.
            EXPECT_EQ(memcmp(out.data(), expected.data(), sizeof(float) * out.size()), 0)
                << sh.rows << " x " << sh.cols << ", k " << sh.k << ", "
                << (choice == PROCESSOR_BUILDS_BASELINE ? "baseline" : (avx ? "AVX" : "baseline (no AVX here)"))
                << " build";
        }
    }
    ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BY_PROCESSOR));
}

} // namespace
