#include "decision_test_support.h"

namespace dtest {

float ChosenModels::probability = 0.0f;
int ChosenModels::calls = 0;
int32_t ChosenModels::last_key = -1;
int32_t ChosenModels::last_flag = -1;

namespace {
float answer(int32_t key, int32_t flag)
{
    ++ChosenModels::calls;
    ChosenModels::last_key = key;
    ChosenModels::last_flag = flag;
    return ChosenModels::probability;
}
// A flag of -1 marks a call through an entry that takes none.
float logit_ic1(const MatchFeatureVector*, int32_t key) { return answer(key, -1); }
float logit_ic2(const MatchFeatureVector*, int32_t key, int32_t flag) { return answer(key, flag); }
} // namespace

const DecisionModels ChosenModels::models = {
    .path_logit_ic1 = logit_ic1,
    .path_logit_ic2 = logit_ic2,
    .path200_mlp_ic1 = logit_ic1,
    .path200_mlp_ic2 = logit_ic2,
};

MatchFeatureVector plain_record()
{
    MatchFeatureVector v{};
    v.num1 = 40;
    v.numRe = 45;
    v.score = 0.02f;
    v.overlap = 0.95f;
    v.pnoverlp = 250;
    v.src = 280;
    v.blk = 250;
    v.en = 280;
    v.Wi = 120;
    v.Lhs = 250;
    v.rot = 3;
    v.mag = 512;
    v.phi = 100;
    v.simin = 200;
    v.simre = 200;
    v.fs = 5;
    v.ft = 5;
    return v;
}

MatchFeatureVector corner(const ShownRow& r, int32_t pnoverlp_step)
{
    MatchFeatureVector v{};
    v.num1 = r.num1;
    v.numRe = r.numRe;
    // Picks the smallest float strictly above the double bound; a bound of exactly 0.25 yields the
    // next float up.
    v.score = above(static_cast<float>(r.score));
    if (static_cast<double>(below(v.score)) > r.score)
        v.score = below(v.score); // the float nearest to the bound already lies above it
    v.pnoverlp = r.pnoverlp + pnoverlp_step;
    v.src = r.src;
    v.blk = r.blk;
    v.en = r.en;
    v.Lhs = r.Lhs;
    // A limit of 10 gives 523, a deviation of 11; a negative limit leaves the deviation at zero.
    v.mag = r.magdev < 0 ? 512 : 512 + r.magdev + 1;
    v.phi = r.phi + 1;
    v.simre = r.simre;
    const int32_t sum = r.sum + 1;
    v.fs = (sum + 1) / 2; // at most one apart
    v.ft = sum - v.fs;
    return v;
}

MatchFeatureVector path200_box1_record()
{
    MatchFeatureVector v{};
    v.numRe = 5;
    v.score = 0.34f; // the float nearest to 0.34 lies just above it
    v.overlap = 0.5f;
    v.fs = 40;
    v.ft = 45;
    v.en = 220;
    v.Lhs = 82;
    v.phi = 1650;
    v.mag = 512;
    return v;
}

} // namespace dtest
