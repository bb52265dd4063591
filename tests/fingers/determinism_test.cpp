// Same seed, same bytes (also pinned, so that another machine or library
// version that changes a pixel is caught); different seeds, different
// fingers; the building blocks behind that promise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "det_math.h"
#include "fingers_fixture.h"
#include "master_stages.h"

namespace {

using fingertest::fnv1a;

// Chains the four planes through one running hash, each call starting from the previous result, so
// the order of the planes is part of the pinned value.
uint64_t master_hash(const finger_master& m)
{
    uint64_t h = fnv1a(m.ridges, kMasterArea);
    h = fnv1a(m.contact, kMasterArea, h);
    h = fnv1a(m.orientation, kMasterArea, h);
    return fnv1a(m.period, kMasterArea, h);
}

// Normalised correlation of two ridge fields over the pixels both touch.
double ridge_correlation(const finger_master& a, const finger_master& b)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (int i = 0; i < kMasterArea; ++i) {
        // Only pixels with full contact (255) in both masters count, so the blank surroundings
        // cannot pass for a shared pattern.
        if (a.contact[i] < 255 || b.contact[i] < 255)
            continue;
        double x = a.ridges[i], y = b.ridges[i];
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
        n += 1;
    }
    // Covariance as the mean of products minus the product of means, divided below by both
    // standard deviations. The fields must overlap somewhere and neither may be constant there, or
    // a divisor becomes zero.
    double cov = sab / n - sa / n * sb / n;
    return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

TEST(FingerDeterminism, SameSeedGivesTheSameMasterAndImpressionBytes)
{
    // Generated directly, because fingertest::master would hand back its cached object and the
    // comparison would prove nothing.
    auto again = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    generate_master(77, again.get(), work.get());
    const finger_master& first = fingertest::master(77);
    // Compares every byte of the struct, so fields besides the four planes, such as the seed, must
    // agree too.
    EXPECT_EQ(memcmp(again.get(), &first, sizeof first), 0);

    fingertest::touch a = fingertest::press(first, 5, 5, true);
    fingertest::touch b = fingertest::press(*again, 5, 5, true);
    EXPECT_EQ(memcmp(&a.params, &b.params, sizeof a.params), 0);
    EXPECT_EQ(memcmp(&a.frames, &b.frames, sizeof a.frames), 0);
}

// The bytes every machine and compiler must produce for these seeds (checked
// with GCC and Clang, -O0 to -O3). A deliberate change of the generator
// changes them: print the new values and pin them again.
TEST(FingerDeterminism, OutputIsPinnedAcrossMachines)
{
    const finger_master& m = fingertest::master(20240601);
    fingertest::touch t = fingertest::press(m, 99, 3, true);
    // sizeof takes in the whole pixel array, so slots past the three requested frames are hashed
    // as well.
    uint64_t impression = fnv1a(&t.frames.pixels[0][0], sizeof t.frames.pixels);
    EXPECT_EQ(master_hash(m), 0xf6f5ee20b1d39424ull) << std::hex << master_hash(m);
    EXPECT_EQ(impression, 0xb73ac5cf2596fa71ull) << std::hex << impression;
}

TEST(FingerDeterminism, DifferentSeedsGiveDifferentFingers)
{
    const uint64_t seeds[] = {1, 2, 3, 4, 5, 6};
    for (size_t i = 0; i < std::size(seeds); ++i)
        for (size_t j = i + 1; j < std::size(seeds); ++j) {
            const finger_master& a = fingertest::master(seeds[i]);
            const finger_master& b = fingertest::master(seeds[j]);
            EXPECT_NE(memcmp(a.ridges, b.ridges, kMasterArea), 0);
            // Differing bytes alone would pass for a single changed pixel; this bound demands
            // unrelated ridge patterns, and fabs rejects an inverted copy too.
            EXPECT_LT(std::fabs(ridge_correlation(a, b)), 0.2) << seeds[i] << " vs " << seeds[j];
        }
}

TEST(FingerDeterminism, ImpressionsOfOneFingerDifferBySeed)
{
    const finger_master& m = fingertest::master(1);
    fingertest::touch a = fingertest::press(m, 1);
    fingertest::touch b = fingertest::press(m, 2);
    EXPECT_NE(memcmp(a.frames.pixels[0], b.frames.pixels[0], kWindowArea), 0);
    // The window must also land elsewhere, so a change of noise alone would not pass.
    EXPECT_NE(a.params.centre_x, b.params.centre_x);
}

TEST(FingerRandom, StreamsAreReproducibleAndUniform)
{
    finger_random a, b;
    random_seed(&a, 42);
    random_seed(&b, 42);
    // Advances both streams in step; the statistics below continue with a from its 101st draw.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(random_next(&a), random_next(&b));

    constexpr int kDraws = 200000;
    double sum = 0, sum2 = 0, g_sum = 0, g_sum2 = 0;
    for (int i = 0; i < kDraws; ++i) {
        double u = random_uniform(&a);
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
        sum2 += u * u;
        double g = random_gaussian(&a);
        g_sum += g;
        g_sum2 += g * g;
    }
    EXPECT_NEAR(sum / kDraws, 0.5, 0.005);
    // Subtracts the ideal squared mean, 0.25, from the mean square; what remains should be 1/12,
    // the variance of a uniform value between 0 and 1.
    EXPECT_NEAR(sum2 / kDraws - 0.25, 1.0 / 12, 0.002);
    EXPECT_NEAR(g_sum / kDraws, 0.0, 0.01);
    EXPECT_NEAR(g_sum2 / kDraws, 1.0, 0.02);
    EXPECT_NE(derive_seed(7, 0), derive_seed(7, 1));
    EXPECT_NE(derive_seed(7, 0), derive_seed(8, 0));
}

TEST(FingerMath, ElementaryFunctionsMatchTheLibrary)
{
    // The range spans more than three full turns each way, so sine and cosine are tested well
    // outside one period.
    for (double x = -20.0; x <= 20.0; x += 0.01234) {
        ASSERT_NEAR(det_sin(x), std::sin(x), 1e-13) << x;
        ASSERT_NEAR(det_cos(x), std::cos(x), 1e-13) << x;
        // The tolerance scales with the result, which runs from about 2e-9 to 5e8 here; one
        // absolute bound could not suit both ends.
        ASSERT_NEAR(det_exp(x), std::exp(x), std::exp(x) * 1e-13) << x;
        ASSERT_NEAR(det_atan2(x, 1.7), std::atan2(x, 1.7), 1e-13) << x;
        ASSERT_NEAR(det_atan2(-1.3, x), std::atan2(-1.3, x), 1e-13) << x;
    }
    // Multiplying the step gives every decade about seven samples, where a fixed step would crowd
    // them at the large end.
    for (double x = 1e-6; x < 1e6; x *= 1.37)
        ASSERT_NEAR(det_log(x), std::log(x), 1e-13) << x;
    EXPECT_EQ(det_atan2(0.0, 0.0), 0.0);
    EXPECT_NEAR(det_pow(2.0, 0.5), std::sqrt(2.0), 1e-14);
}

TEST(FingerPatterns, ClassesComeWithTheirUsualFrequencies)
{
    finger_random r;
    random_seed(&r, 3);
    int counts[5] = {};
    constexpr int kDraws = 100000;
    for (int i = 0; i < kDraws; ++i)
        ++counts[choose_pattern(&r)];
    // Per thousand: arch 37, tented arch 29, left loop 338, right loop 317, whorl 279.
    EXPECT_NEAR(counts[FINGER_ARCH] * 1000.0 / kDraws, 37, 3);
    EXPECT_NEAR(counts[FINGER_TENTED_ARCH] * 1000.0 / kDraws, 29, 3);
    // With 100000 draws a share of 338 per thousand has a standard deviation of about 1.5, so a
    // tolerance of 6 is four deviations.
    EXPECT_NEAR(counts[FINGER_LEFT_LOOP] * 1000.0 / kDraws, 338, 6);
    EXPECT_NEAR(counts[FINGER_RIGHT_LOOP] * 1000.0 / kDraws, 317, 6);
    EXPECT_NEAR(counts[FINGER_WHORL] * 1000.0 / kDraws, 279, 6);
}

} // namespace
