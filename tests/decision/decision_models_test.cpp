// The fast exponential of the decision models and the models themselves:
// exponential values and clamps, the given coefficient sets, the keys each
// model answers, the inputs it forms and the double-precision check of
// path 3.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "decision/decision_exp.h"
#include "decision/decision_models.h"
#include "decision_test_support.h"

namespace {

using dtest::DecisionState;

constexpr uint32_t high_word(double d) { return static_cast<uint32_t>(std::bit_cast<uint64_t>(d) >> 32); }
constexpr uint32_t low_word(double d) { return static_cast<uint32_t>(std::bit_cast<uint64_t>(d)); }

// Evaluated by the compiler: the exponential keeps no state outside its
// call (a function that wrote a global scratch value could not be
// evaluated here), and the clamp words are those of +-36.
static_assert(high_word(decision_fast_exp(36.0)) == 1127092361u);
static_assert(high_word(decision_fast_exp(-36.0)) == 1018172532u);
static_assert(high_word(decision_fast_exp(1e300)) == 1127092361u);
static_assert(high_word(decision_fast_exp(-1e300)) == 1018172532u);
static_assert(low_word(decision_fast_exp(1.0)) == 0u);
static_assert(decision_logistic_of_exp(0.0) == 0.5073547f);

struct ExpRow {
    const char* what;
    double y;
    uint32_t high;
};

TEST(DecisionFastExp, HighWordsAndClamps)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const ExpRow rows[] = {
        {"0: the constant alone", 0.0, 1072632447u},
        {"1: truncated 1074145222.395", 1.0, 1074145222u},
        {"-1: truncated 1071119671.604", -1.0, 1071119671u},
        {"36, the upper clamp", 36.0, 1127092361u},
        {"-36, the lower clamp", -36.0, 1018172532u},
        {"40 clamps to 36", 40.0, 1127092361u},
        {"-40 clamps to -36", -40.0, 1018172532u},
        {"710 would overflow the conversion", 710.0, 1127092361u},
        {"-710 would make a negative word", -710.0, 1018172532u},
        {"+infinity", inf, 1127092361u},
        {"-infinity", -inf, 1018172532u},
        {"NaN counts as +36", nan, 1127092361u},
    };
    for (const ExpRow& r : rows) {
        const double e = decision_fast_exp(r.y);
        EXPECT_EQ(high_word(e), r.high) << r.what;
        EXPECT_EQ(low_word(e), 0u) << r.what;
    }
    EXPECT_NEAR(decision_fast_exp(0.0), 0.97100782, 1e-8);
    EXPECT_NEAR(decision_fast_exp(36.0), 4.23e15, 0.01e15);
}

// z enters as the bias of a one-input set with weight 0.
float probability_of(float z)
{
    const float zero = 0.0f, one = 1.0f;
    return standardised_logit(&zero, &one, &zero, z, &zero, 1);
}

TEST(DecisionFastExp, ProbabilitiesAtTheClamp)
{
    EXPECT_NEAR(probability_of(-40.0f), 2.36e-16, 0.01e-16) << "z = -40 uses fastexp(36)";
    EXPECT_EQ(probability_of(-40.0f), probability_of(-36.0f));
    EXPECT_EQ(probability_of(40.0f), 1.0f) << "z = 40 uses fastexp(-36)";
    EXPECT_EQ(probability_of(-1e30f), probability_of(-36.0f)) << "no overflow far below the clamp";
    EXPECT_EQ(probability_of(std::numeric_limits<float>::quiet_NaN()), probability_of(-36.0f))
        << "a NaN sum is never a likely match";
}

// The biases the design gives for every set; each set, fed its own means,
// gives z = bias.
struct BiasRow {
    const PathLogitSet* sets;
    int count;
    int32_t key;
    float bias;
};

TEST(DecisionModels, EverySetHasTheGivenBias)
{
    const BiasRow rows[] = {
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 1, 5.6887846f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 2, 9.397114f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 3, 8.613461f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 4, -0.71251035f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 21, -3.7670896f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 22, -6.276075f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 100, 11.773357f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 101, 12.073943f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 110, 2.735392f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 111, 4.2962403f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 200, 3.3371184f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 201, 5.053905f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 210, 2.2985373f},
        {g_path_logit_ic1_sets, kPathLogitIc1Sets, 211, 2.6477911f},
        {g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, 1, 4.106031f},
        {g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, 2, 7.2841163f},
        {g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, 3, 8.274143f},
        {g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, 4, -2.0647857f},
        {g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, 6, 0.12017024f},
        {g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, 21, -3.5688393f},
        {g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, 22, -3.8125823f},
        {g_path_logit_ic2_rematch_sets, kPathLogitIc2RematchSets, 2, -2.0949314f},
        {g_path_logit_ic2_rematch_sets, kPathLogitIc2RematchSets, 3, -2.397401f},
        {g_path_logit_ic2_rematch_sets, kPathLogitIc2RematchSets, 6, -1.6349074f},
        {g_path_logit_ic2_rematch_sets, kPathLogitIc2RematchSets, 21, -2.7800999f},
        {g_path_logit_ic2_rematch_sets, kPathLogitIc2RematchSets, 22, -3.7743433f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 100, 5.3970838f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 101, 12.77863f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 110, 0.58872926f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 111, 1.9824084f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 200, 2.7663531f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 201, 3.9319015f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 210, 1.5792866f},
        {g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, 211, 2.3519487f},
    };
    for (const BiasRow& r : rows) {
        const PathLogitSet* set = nullptr;
        for (int k = 0; k < r.count; ++k)
            if (r.sets[k].key == r.key)
                set = &r.sets[k];
        ASSERT_NE(set, nullptr) << "key " << r.key;
        EXPECT_EQ(set->bias, r.bias) << "key " << r.key;
        const float p = standardised_logit(set->mean, set->dev, set->weight, set->bias, set->mean, kPathLogitInputs);
        EXPECT_EQ(p, decision_logistic_of_exp(-static_cast<double>(r.bias))) << "key " << r.key;
        for (int i = 0; i < kPathLogitInputs; ++i)
            EXPECT_GT(set->dev[i], 0.0f) << "key " << r.key << " input " << i;
    }
    EXPECT_EQ(g_aux_logit_sets[0].bias, 5.094121f);
    EXPECT_EQ(g_aux_logit_sets[1].bias, 4.675071f);
}

TEST(DecisionModels, KeyThreeSetAtItsMeans)
{
    const PathLogitSet* set = nullptr;
    for (const PathLogitSet& s : g_path_logit_ic1_sets)
        if (s.key == 3)
            set = &s;
    ASSERT_NE(set, nullptr);
    // spot values of the set as the design gives it
    EXPECT_EQ(set->mean[0], 18.348696f);
    EXPECT_EQ(set->dev[11], 2468.052f);
    EXPECT_EQ(set->weight[16], -1.6591753f);
    EXPECT_EQ(set->mean[16], 169.04605f);
    const float p = standardised_logit(set->mean, set->dev, set->weight, set->bias, set->mean, kPathLogitInputs);
    EXPECT_NEAR(p, 0.999815, 0.000001) << "the exact logistic would give 0.999818";
}

TEST_F(DecisionState, KeysWithoutASetGiveZero)
{
    MatchFeatureVector v = dtest::plain_record();
    EXPECT_EQ(path_logit_ic2(&v, 4, 1), 0.0f) << "key 4 has no rematch set";
    EXPECT_EQ(path_logit_ic2(&v, 1, 1), 0.0f) << "key 1 has no rematch set";
    EXPECT_EQ(path_logit_ic2(&v, 5, 0), 0.0f);
    EXPECT_EQ(path_logit_ic1(&v, 6), 0.0f) << "path 6 has no ic_type 1 model";
    EXPECT_EQ(path_logit_ic1(&v, 7), 0.0f);
    EXPECT_EQ(path_logit_ic2(&v, 100, 0), path_logit_ic2(&v, 100, 1)) << "pair-match keys ignore the flag";
    EXPECT_EQ(path_logit_ic2(&v, 211, 0), path_logit_ic2(&v, 211, 7));
    g_alg.ic_type = 3;
    EXPECT_EQ(aux_logit_model(&v, 1, 0, 0), 0.0f) << "no auxiliary set for ic_type 3";
}

TEST(DecisionModels, InputsFromTheRecord)
{
    MatchFeatureVector v{};
    v.num1 = 9;
    v.mag = 500;
    v.fs = 80;
    v.ft = 100;
    v.score = 0.25f;
    float x[kPathLogitInputs];
    path_logit_inputs(&v, x);
    EXPECT_EQ(x[0], 9.0f);
    EXPECT_EQ(x[2], 0.25f);
    EXPECT_EQ(x[12], 12.0f) << "|mag - 512|";
    EXPECT_EQ(x[15], 20.0f) << "|fs - ft|";
    EXPECT_EQ(x[16], 180.0f) << "fs + ft";
    path200_inputs(&v, x);
    EXPECT_EQ(x[15], 80.0f) << "the network takes fs raw";
    EXPECT_EQ(x[16], 100.0f) << "and ft raw";
}

TEST_F(DecisionState, AuxiliaryModelTakesDecisionPassAndAlternative)
{
    MatchFeatureVector v = dtest::plain_record();
    g_alg.ic_type = 1;
    const AuxLogitSet* s = &g_aux_logit_sets[0];
    float x[kAuxLogitInputs];
    path_logit_inputs(&v, x);
    x[17] = 2.0f;
    x[18] = 1.0f;
    x[19] = 1.0f;
    EXPECT_EQ(aux_logit_model(&v, 2, 1, 1), standardised_logit(s->mean, s->dev, s->weight, s->bias, x, 20));
    g_alg.ic_type = 2;
    s = &g_aux_logit_sets[1];
    EXPECT_EQ(aux_logit_model(&v, 2, 1, 1), standardised_logit(s->mean, s->dev, s->weight, s->bias, x, 20));
}

TEST(DecisionModels, Path200NetworkOfIcTypeOne)
{
    MatchFeatureVector v = dtest::plain_record();
    EXPECT_EQ(path200_mlp_ic1(&v, 199), 0.5073547f) << "a key other than 200";
    EXPECT_EQ(path200_mlp_ic2(&v, 0, 1), 0.5073547f);
    // The given parameters of the ic_type 1 network.
    EXPECT_EQ(g_path200_ic1.mean[0], 5.6340103f);
    EXPECT_EQ(g_path200_ic1.dev[16], 8.258888f);
    EXPECT_EQ(g_path200_ic1.hidden_bias[2], -6.382436f);
    EXPECT_EQ(g_path200_ic1.output_weight[9], 0.8595778f);
    EXPECT_EQ(g_path200_ic1.output_bias, 3.1681416f);
    const float first_row[10] = {-0.06200996f, -0.2959924f,  0.023912985f, 0.16326885f,  -0.11057112f,
                                 0.16318256f,  0.16297798f,  -0.077368386f, -0.15085173f, 0.112138405f};
    for (int h = 0; h < 10; ++h)
        EXPECT_EQ(g_path200_ic1.hidden_weight[h], first_row[h]) << "W[0][" << h << "]";
    // At the means every hidden unit sees its bias alone: the output follows
    // from the hidden biases, the output weights and the output bias.
    float z = 0.0f;
    for (int h = 0; h < 10; ++h) {
        const float a = g_path200_ic1.hidden_bias[h];
        const float t = static_cast<float>(2.0 / (1.0 + decision_fast_exp(-2.0f * a)) - 1.0);
        z = z + g_path200_ic1.output_weight[h] * t;
    }
    z = z + g_path200_ic1.output_bias;
    EXPECT_EQ(path200_network(&g_path200_ic1, g_path200_ic1.mean), decision_logistic_of_exp(-static_cast<double>(z)));
}

TEST(DecisionModels, Path200NetworksOfIcTypeTwo)
{
    EXPECT_EQ(g_path200_ic2_a.output_bias, 1.1561773f);
    EXPECT_EQ(g_path200_ic2_b.output_bias, 2.4175813f);
    EXPECT_EQ(g_path200_ic2_a.mean[0], 8.793179f);
    EXPECT_EQ(g_path200_ic2_b.mean[0], 5.8435326f);
    EXPECT_EQ(g_path200_ic2_a.hidden_bias[0], -1.0449008f);
    EXPECT_EQ(g_path200_ic2_b.hidden_bias[0], -7.144434f);
    MatchFeatureVector v = dtest::plain_record();
    EXPECT_NE(path200_mlp_ic2(&v, 200, 0), path200_mlp_ic2(&v, 200, 1)) << "set B on pass 0, set A after the rematch";
    EXPECT_EQ(path200_mlp_ic2(&v, 200, 1), path200_mlp_ic2(&v, 200, 2)) << "any non-zero flag takes set A";
}

// A record whose path-3 probability falls from about 0.907 to about 0.854
// as its score rises from 0 to 0.02: num1 183 cancels the bias early, so
// the sum stays small and fine-grained; simin 23, mag 512, the rest zero.
MatchFeatureVector path3_record(float score)
{
    MatchFeatureVector v{};
    v.num1 = 183;
    v.simin = 23;
    v.mag = 512;
    v.score = score;
    return v;
}

// The double-precision comparison of the path-3 check: a probability equal
// to the float nearest to 0.9 (0.89999998) lies below 0.9.
TEST(DecisionModels, Path3CheckComparesInDouble)
{
    // The probability falls with the score; find the score where it drops
    // from the float above 0.9 to the float nearest to 0.9.
    float lo = 0.0f, hi = 0.02f;
    MatchFeatureVector v = path3_record(lo);
    ASSERT_GT(path3_logit_probability(&v), 0.9f);
    v = path3_record(hi);
    ASSERT_LT(path3_logit_probability(&v), 0.9f);
    for (int k = 0; k < 200 && dtest::above(lo) < hi; ++k) {
        const float mid = lo + (hi - lo) / 2.0f;
        v = path3_record(mid);
        (path3_logit_probability(&v) > 0.9f ? lo : hi) = mid;
    }
    // Around that score, find records whose probability is exactly the
    // float nearest to 0.9 and exactly the float above it.
    float at = -1.0f, over = -1.0f;
    float score = lo;
    for (int k = 0; k < 2000; ++k)
        score = dtest::below(score);
    for (int k = 0; k < 4000 && (at < 0.0f || over < 0.0f); ++k, score = dtest::above(score)) {
        v = path3_record(score);
        const float p = path3_logit_probability(&v);
        if (p == 0.9f && at < 0.0f)
            at = score;
        if (p == dtest::above(0.9f) && over < 0.0f)
            over = score;
    }
    ASSERT_GE(at, 0.0f) << "a record with probability 0.89999998";
    ASSERT_GE(over, 0.0f) << "a record with probability 0.90000004";
    const MatchFeatureVector first_below = path3_record(at), last_above = path3_record(over);
    EXPECT_EQ(path3_logit_check(&first_below, 2), 0) << "0.89999998 < 0.9 in double";
    EXPECT_EQ(path3_logit_check(&last_above, 2), 2) << "the next float keeps the decision";
    EXPECT_EQ(path3_logit_check(&last_above, 0), 0) << "a decision of 0 stays 0";
}

// Far outside the ranges the pair match produces, the path-3 argument would
// leave the conversion's range (the design leaves it unclamped): the check
// must still see a probability of about 0, not 1.
TEST(DecisionModels, Path3CheckOfAnOutOfRangeRecordRejects)
{
    MatchFeatureVector v{};
    v.score = 1e6f; // z about -2.5e7
    EXPECT_LT(path3_logit_probability(&v), 1e-15f);
    EXPECT_EQ(path3_logit_check(&v, 1), 0);
    v = MatchFeatureVector{};
    v.phi = 2000000000; // z about -66000
    EXPECT_EQ(path3_logit_check(&v, 2), 0);
}

TEST(DecisionModels, Path200NetworkOfAnOutOfRangeRecord)
{
    MatchFeatureVector v = dtest::plain_record();
    v.phi = 2000000000; // hidden pre-activations far beyond +-354
    const float p = path200_mlp_ic1(&v, 200);
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    EXPECT_FALSE(std::isnan(p));
}

TEST(DecisionModels, Check34ClampsItsArgument)
{
    MatchFeatureVector v{};
    v.score = 1e6f; // z far below -36: q = 10000 / (1 + fastexp(36)) = 0
    EXPECT_EQ(logit_check_34(&v), 0);
    v = MatchFeatureVector{};
    v.num1 = 1000000; // z far above 36: 10000 / (1 + fastexp(-36)) = 9999.999..., truncated
    EXPECT_EQ(logit_check_34(&v), 9999);
    v = MatchFeatureVector{};
    v.score = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(logit_check_34(&v), 0) << "a NaN record is not accepted";
}

} // namespace
