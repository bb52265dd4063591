// The numeric library: exact cases, accuracy against the platform's exact
// functions within each approximation's known error, and result bits of the
// approximations, which stored features and decisions depend on. The bit
// patterns were computed by a separate implementation of the same steps in
// IEEE double and single precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/numeric.h"

namespace {

// Results are compared as patterns because EXPECT_EQ on two doubles would hold 0.0 and -0.0 equal.
// memcpy reads the representation without breaking the aliasing rules. The argument's type picks
// the overload, so a float result must stay float to be compared with a 32-bit pattern.
uint64_t bits(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

uint32_t bits(float x)
{
    uint32_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

// ---- Integer functions -------------------------------------------------------------

struct IntSqrtCase {
    uint32_t a;
    uint32_t root;
};

class IntSqrt : public ::testing::TestWithParam<IntSqrtCase> {};

TEST_P(IntSqrt, IsTheFloorOfTheRoot) { EXPECT_EQ(int_sqrt(GetParam().a), GetParam().root); }

// The last three rows sit at the top of the range: 65535 squared is 4294836225, so one less still
// gives 65534. The largest input gives 65535 because 65536 squared is 2^32, one more than a
// uint32_t holds.
INSTANTIATE_TEST_SUITE_P(Table, IntSqrt,
                         ::testing::Values(IntSqrtCase{0, 0}, IntSqrtCase{1, 1}, IntSqrtCase{2, 1},
                                           IntSqrtCase{15, 3}, IntSqrtCase{16, 4}, IntSqrtCase{17, 4},
                                           IntSqrtCase{65535, 255}, IntSqrtCase{65536, 256},
                                           IntSqrtCase{4294836224u, 65534}, IntSqrtCase{4294836225u, 65535},
                                           IntSqrtCase{4294967295u, 65535}));

TEST(IntSqrt, AgreesWithTheExactRootOnASweep)
{
    // The counter is 64 bits wide because a 32-bit one could never exceed 0xFFFFFFFF and the loop
    // would not end.
    for (uint64_t a = 0; a <= 0xFFFFFFFFull; a += 65521) {
        // The root is widened before it is squared: for r = 65535, (r + 1) * (r + 1) is 2^32,
        // which would wrap to 0 in 32 bits and fail the upper bound.
        uint64_t r = int_sqrt(static_cast<uint32_t>(a));
        ASSERT_LE(r * r, a);
        ASSERT_GT((r + 1) * (r + 1), a);
    }
}

TEST(IntAbs, NegatesNegativesAndKeepsTheMinimum)
{
    EXPECT_EQ(int_abs(-7), 7);
    EXPECT_EQ(int_abs(7), 7);
    EXPECT_EQ(int_abs(0), 0);
    // The minimum has no positive counterpart in 32 bits, so callers must allow for this one
    // negative result.
    EXPECT_EQ(int_abs(INT32_MIN), INT32_MIN);
}

struct FloorCase {
    // Becomes the suffix of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    double x;
    int32_t floor;
};

class MathFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(MathFloor, TruncatesAndStepsDownForNegativeFractions)
{
    // For -2.5 truncation gives -2 and the remaining fraction steps it down to -3; -2.0 leaves no
    // fraction and stays at -2. Values outside the int range and NaN have no defined cast in C++,
    // so the table fixes their results.
    EXPECT_EQ(math_floor(GetParam().x), GetParam().floor);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MathFloor,
    ::testing::Values(FloorCase{"negative_whole", -2.0, -2}, FloorCase{"negative_half", -2.5, -3},
                      FloorCase{"positive_fraction", 2.7, 2}, FloorCase{"negative_zero", -0.0, 0},
                      FloorCase{"small_negative", -0.25, -1},
                      // The fraction is tested in single precision: 1e-50 is 0 there.
                      FloorCase{"tiny_negative_fraction_is_zero_in_float", -1e-50, 0},
                      FloorCase{"saturates_high", 1e12, INT32_MAX}, FloorCase{"saturates_low", -1e12, INT32_MIN},
                      FloorCase{"nan", std::numeric_limits<double>::quiet_NaN(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The features round coordinates and bins with math_round_half_away, which
// stands for static_cast<int>(std::round(double(v))): the two must agree on
// every float they are given, halves and the floats next to them included.
// Floats where rounding to an integer can go wrong: eighths of [-4, 4] with
// both neighbours of each, halves and their neighbours up to where floats
// stop holding fractions, the last floats below the int range, signed
// zeros, and a seeded sweep of bit patterns in the int range.
std::vector<float> rounding_edge_floats()
{
    std::vector<float> values;
    for (int k = -32; k <= 32; ++k) {
        // Division by 8 is exact in binary, so every fourth k that is not a multiple of 8 lands on
        // a true half: k = 20 gives 2.5. The targets -10 and 10 lie outside the range, which makes
        // the neighbours one step below and one step above for each v.
        const float v = static_cast<float>(k) / 8.0f;
        values.insert(values.end(), {std::nextafter(v, -10.0f), v, std::nextafter(v, 10.0f)});
    }
    // Powers of three are odd, so the halves are not tied to round binary values. The last one
    // used is 3^19 = 1162261467, which still fits an int32_t; the next would pass the 3.0e9 limit.
    for (float whole = 1.0f; whole < 3.0e9f; whole *= 3.0f)
        for (float sign : {-1.0f, 1.0f}) {
            // Above 2^23 a float has no fraction bits, so adding 0.5 there only rounds to a whole
            // number; 3^14 = 4782969 is the last power that yields a real half.
            const float half = sign * (whole + 0.5f);
            // Aiming at 0 and at twice the value gives the neighbour nearer to zero and the one
            // farther away, for either sign.
            values.insert(values.end(), {std::nextafter(half, 0.0f), half, std::nextafter(half, 2.0f * half)});
        }
    // Floats just below 2^31 are 128 apart, so the largest one is 2147483520. 0.49999997f is the
    // float just below one half: adding 0.5 to it in single precision gives 1.0, so rounding by
    // adding a half and truncating would return 1 instead of 0.
    values.insert(values.end(), {std::nextafter(2147483648.0f, 0.0f), -std::nextafter(2147483648.0f, 0.0f),
                                 -2147483648.0f, 0.0f, -0.0f, 0.49999997f, -0.49999997f});
    // A fixed start makes a failing value come back on every run. The generator relies on unsigned
    // arithmetic wrapping modulo 2^32.
    uint32_t state = 12345;
    for (int k = 0; k < 200000; ++k) {
        state = state * 1664525u + 1013904223u;
        float v;
        // The mask clears two of the eight exponent bits. Infinities and NaNs need all eight set,
        // so none can appear here.
        uint32_t bits = state & 0xCFFFFFFFu; // magnitudes below 2^17, fractions of every size
        memcpy(&v, &bits, sizeof v);
        // Converting a float of magnitude above the int range to int32_t is undefined, so such
        // patterns are dropped and the list holds fewer than the 200000 drawn.
        if (std::fabs(v) < 2147483648.0f)
            values.push_back(v);
    }
    return values;
}

TEST(MathRoundHalfAway, AgreesWithTheLibraryRound)
{
    // Widening a float to double is exact, so std::round sees the same value. The cast is defined
    // only because rounding_edge_floats stays within the int32_t range; a larger value added there
    // would break this reference.
    const auto library = [](float v) { return static_cast<int32_t>(std::round(static_cast<double>(v))); };
    for (float v : rounding_edge_floats())
        ASSERT_EQ(math_round_half_away(v), library(v)) << "v = " << v;
}

TEST(MathFloorFloat, AgreesWithMathFloor)
{
    // The reference is math_floor and not the library, so values that no cast can represent may be
    // added here, unlike in the rounding test.
    std::vector<float> values = rounding_edge_floats();
    // Beyond the int range, where math_floor decides.
    values.insert(values.end(), {3.0e9f, -3.0e9f, INFINITY, -INFINITY, NAN});
    for (float v : values)
        ASSERT_EQ(math_floor_float(v), math_floor(v)) << "v = " << v;
}

// ---- Square roots ------------------------------------------------------------------

TEST(MathSqrt, RefusesNegativesAndIsNearlyExact)
{
    // No real root is negative, so -1 cannot be mistaken for a result.
    EXPECT_EQ(math_sqrt(-4), -1.0);
    EXPECT_NEAR(math_sqrt(4), 2.0, 1e-12);
    EXPECT_EQ(math_sqrtf(-4.0f), -1.0f);
    // The integer root truncates: the root of 99 is about 9.95 and gives 9.
    EXPECT_EQ(math_isqrt(99), 9);
    EXPECT_EQ(math_isqrt(100), 10);
    EXPECT_EQ(math_isqrt(-1), -1);
    // Four Newton steps from the bit-trick guess leave a few units in the last place.
    for (double x = 1e-6; x < 1e9; x *= 1.37)
        ASSERT_NEAR(math_sqrt(x), std::sqrt(x), 4e-16 * std::sqrt(x)) << x;
    // Three steps in single precision: within 4 units in the last place.
    for (float x = 1e-6f; x < 1e9f; x *= 1.37f)
        ASSERT_NEAR(math_sqrtf(x), std::sqrt(x), 4 * 1.2e-7 * std::sqrt(x)) << x;
}

// One row type serves the square root, sine, logarithm and exponential suites, each of which
// applies its own function to x.
struct DoubleBits {
    double x;
    uint64_t bits;
};

class MathSqrtBits : public ::testing::TestWithParam<DoubleBits> {};

// Equality on bits also rejects a better result. The correctly rounded root of 2 ends in BCD where
// the table has BCC, so replacing the approximation with std::sqrt fails here although it passes
// the accuracy test.
TEST_P(MathSqrtBits, MatchesTheTracedBits) { EXPECT_EQ(bits(math_sqrt(GetParam().x)), GetParam().bits); }

INSTANTIATE_TEST_SUITE_P(Table, MathSqrtBits,
                         ::testing::Values(DoubleBits{2.0, 0x3FF6A09E667F3BCCULL},
                                           DoubleBits{10.0, 0x40094C583ADA5B52ULL},
                                           DoubleBits{0.3, 0x3FE186F174F88472ULL},
                                           DoubleBits{12345.678, 0x405BC71C5EAB9ED8ULL},
                                           DoubleBits{1e-300, 0x20CA2FE76A3F9475ULL},
                                           DoubleBits{4.0, 0x4000000000000000ULL}));

struct FloatBits {
    float x;
    uint32_t bits;
};

class MathSqrtfBits : public ::testing::TestWithParam<FloatBits> {};

TEST_P(MathSqrtfBits, MatchesTheTracedBits) { EXPECT_EQ(bits(math_sqrtf(GetParam().x)), GetParam().bits); }

// sqrtf(4) is one unit above 2: the approximation, not the exact root.
INSTANTIATE_TEST_SUITE_P(Table, MathSqrtfBits,
                         ::testing::Values(FloatBits{2.0f, 0x3FB504F3u}, FloatBits{10.0f, 0x404A62C2u},
                                           FloatBits{0.3f, 0x3F0C378Cu}, FloatBits{12345.678f, 0x42DE38E4u},
                                           FloatBits{1e-5f, 0x3B4F3E36u}, FloatBits{4.0f, 0x40000001u}));

// ---- Sine --------------------------------------------------------------------------

TEST(MathSin, IsWithinTheSeriesAndTurnErrorOfTheExactSine)
{
    // The series stops at the first term below 1e-7; the turn constant differs
    // from 2 pi by 2.7e-13 per turn removed.
    for (double x = -1000; x <= 1000; x += 0.731) {
        // Counts the whole turns removed, whatever the sign of x. At x = -1000 that is 159, which
        // adds about 4.8e-11 to the 1e-7 allowed for the series.
        double turns = std::fabs(std::trunc(x / kMathSinTurn));
        ASSERT_NEAR(math_sin(x), std::sin(x), 1e-7 + turns * 3e-13) << x;
    }
    EXPECT_NEAR(math_sinf(1.0f), std::sin(1.0f), 1e-7f);
    EXPECT_NEAR(math_cosf(1.0f), std::cos(1.0f), 1e-7f);
    EXPECT_NEAR(math_cosf(0.0f), 1.0f, 1e-7f);
}

TEST(MathSin, HasNoValueWhereTheReductionCannotWork)
{
    EXPECT_TRUE(std::isnan(math_sin(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(math_sin(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(math_sin(1e300)));
    // A large finite angle is still accepted: 1e9 is about 1.6e8 turns. The limit lies somewhere
    // between this and 1e300, and the test does not fix where.
    EXPECT_FALSE(std::isnan(math_sin(1e9)));
}

class MathSinBits : public ::testing::TestWithParam<DoubleBits> {};

TEST_P(MathSinBits, MatchesTheTracedBits) { EXPECT_EQ(bits(math_sin(GetParam().x)), GetParam().bits); }

// The rows for 2 and -2, and for 10 and -10, differ only in the leading digit, which carries the
// sign bit: the function must be odd to the last bit. 10 and 100 exceed one turn and so pass
// through the reduction.
INSTANTIATE_TEST_SUITE_P(Table, MathSinBits,
                         ::testing::Values(DoubleBits{0.5, 0x3FDEAEE8744E6158ULL},
                                           DoubleBits{2.0, 0x3FED18F6EAD27773ULL},
                                           DoubleBits{-2.0, 0xBFED18F6EAD27773ULL},
                                           DoubleBits{10.0, 0xBFE1689EF5FB1DFAULL},
                                           DoubleBits{-10.0, 0x3FE1689EF5FB1DFAULL},
                                           DoubleBits{100.0, 0xBFE03425B7E8DCDBULL},
                                           DoubleBits{3.0, 0x3FC210386DB6CC78ULL}));

// ---- Logarithms ------------------------------------------------------------------------

TEST(MathLn, RefusesWhatHasNoLogarithmAndIsNearlyExact)
{
    // The logarithm of about 0.368 is also -1, so a caller has to check the argument; the return
    // value alone does not tell a refusal.
    EXPECT_EQ(math_ln(0), -1.0);
    EXPECT_EQ(math_ln(-3), -1.0);
    // Positive but still refused: the smallest accepted argument lies between this and 1.1e-7,
    // where the sweep below starts.
    EXPECT_EQ(math_ln(5e-8), -1.0);
    EXPECT_EQ(math_ln(std::numeric_limits<double>::infinity()), -1.0) << "must return, not loop";
    EXPECT_EQ(math_ln(1), 0.0);
    EXPECT_NEAR(math_log2(8), 3.0, 1e-12);
    // The 1 in the tolerance keeps it from vanishing near x = 1, where the logarithm is 0. At the
    // far end, where the logarithm is about 690, it allows 6.9e-10.
    for (double x = 1.1e-7; x < 1e300; x *= 3.7)
        ASSERT_NEAR(math_ln(x), std::log(x), 1e-12 * (1 + std::fabs(std::log(x)))) << x;
}

class MathLnBits : public ::testing::TestWithParam<DoubleBits> {};

TEST_P(MathLnBits, MatchesTheTracedBits) { EXPECT_EQ(bits(math_ln(GetParam().x)), GetParam().bits); }

INSTANTIATE_TEST_SUITE_P(Table, MathLnBits,
                         ::testing::Values(DoubleBits{2.0, 0x3FE62E42FEFA39E3ULL},
                                           DoubleBits{0.05, 0xC007F7427B73E38FULL},
                                           DoubleBits{123.456, 0x401343774F3E2363ULL},
                                           DoubleBits{1e-06, 0xC02BA18A998FFF8FULL},
                                           DoubleBits{7.5, 0x40001E85798EB966ULL}));

// ---- Exponential and powers ---------------------------------------------------------

TEST(MathExp, IsWithinTheCompoundInterestError)
{
    // (1 + x/n)^n = e^(x - x^2/2n + ...): relative error about x^2 / 2^18,
    // plus the rounding of 1 + x/n magnified 2^17 times.
    for (double x = -30; x <= 30; x += 0.37) {
        double exact = std::exp(x);
        // The tolerance scales with the result because e^x covers some 26 powers of ten over this
        // range. At x = 1 it allows about 4 parts in a million, at x = 30 about 0.35 percent; the
        // factor 1.01 leaves room for the later terms of the series.
        ASSERT_NEAR(math_exp(x), exact, exact * (x * x / 262144.0 * 1.01 + 3e-11)) << x;
    }
    EXPECT_EQ(math_exp(0), 1.0);
}

class MathExpBits : public ::testing::TestWithParam<DoubleBits> {};

TEST_P(MathExpBits, MatchesTheTracedBits) { EXPECT_EQ(bits(math_exp(GetParam().x)), GetParam().bits); }

// These rows keep the approximation's own error: for 1.0 the value is about 2.718271, while e is
// 2.718282. A more accurate exponential would fail them.
INSTANTIATE_TEST_SUITE_P(Table, MathExpBits,
                         ::testing::Values(DoubleBits{1.0, 0x4005BF051B542A60ULL},
                                           DoubleBits{-1.0, 0x3FD78B5053562621ULL},
                                           DoubleBits{-10.0, 0x3F07CB26B9D037CCULL},
                                           DoubleBits{0.5, 0x3FFA6127E80BC4A9ULL},
                                           DoubleBits{5.0, 0x40628CC4A8FA11F2ULL}));

struct PowCase {
    const char* name;
    double a;
    double b;
    double result;
};

class MathPow : public ::testing::TestWithParam<PowCase> {};

// Exact equality is what reveals the path. 3 to the power 2.00000001 is really about 9.0000001, so
// a result of exactly 9 means the exponent was taken as the integer 2. A negative base has to go
// this way too, since math_ln refuses it.
TEST_P(MathPow, TakesTheRightPath) { EXPECT_EQ(math_pow(GetParam().a, GetParam().b), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(
    Table, MathPow,
    ::testing::Values(PowCase{"integer_exponent_is_exact", 2, 10, 1024}, PowCase{"zero_base", 0, 2, 0},
                      PowCase{"zero_exponent", 5, 0, 1}, PowCase{"base_one", 1, 123.4, 1},
                      PowCase{"negative_integer_exponent", 2, -3, 0.125},
                      PowCase{"near_integer_exponent_takes_the_integer_path", 3, 2.00000001, 9},
                      PowCase{"negative_base_integer_exponent", -2, 3, -8},
                      PowCase{"zero_to_zero", 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct PowBits {
    double a;
    double b;
    uint64_t bits;
};

class MathPowBits : public ::testing::TestWithParam<PowBits> {};

TEST_P(MathPowBits, FractionalExponentsGoThroughExpAndLn)
{
    double r = math_pow(GetParam().a, GetParam().b);
    EXPECT_EQ(bits(r), GetParam().bits);
    double exact = std::pow(GetParam().a, GetParam().b);
    // This is the argument that reaches the exponential, so the error grows with its square: for
    // 10 to the 1.5 it is about 3.45, giving a relative tolerance near 4.6e-5. The constant part
    // is wider than in the math_exp test because the logarithm's error is multiplied by b.
    double t = std::log(GetParam().a) * GetParam().b;
    EXPECT_NEAR(r, exact, exact * (t * t / 262144.0 * 1.01 + 1e-10));
}

// The first row differs from math_sqrt(2.0) from the eighth hex digit on, so a power of 0.5 and a
// square root cannot be exchanged without changing stored results.
INSTANTIATE_TEST_SUITE_P(Table, MathPowBits,
                         ::testing::Values(PowBits{2.0, 0.5, 0x3FF6A09DB88CEE1BULL},
                                           PowBits{10.0, 1.5, 0x403F9F0FFB65C2E4ULL},
                                           PowBits{0.3, 2.7, 0x3FA3D65126E44FCEULL}));

TEST(MathPowi, SquaresAndMultipliesOverTheBits)
{
    // 5 is binary 101, so the product takes 3 and 3^4: 3 * 81 = 243.
    EXPECT_EQ(math_powi(3, 5), 243);
    EXPECT_EQ(math_powi(0.5, -2), 4);
    // 1e-24 is well within a double's range, so the exact 0 shows that a base this small counts as
    // zero. The next line shows that a zero exponent takes precedence over that.
    EXPECT_EQ(math_powi(1e-8, 3), 0);
    EXPECT_EQ(math_powi(1e-8, 0), 1);
    // Negating INT32_MIN overflows an int32_t, so this exponent needs its own treatment; the true
    // power is far below the smallest double.
    EXPECT_EQ(math_powi(2, INT32_MIN), 0) << "the most negative exponent";
    EXPECT_EQ(math_powf(2.0f, 10.0f), 1024.0f);
}

} // namespace
