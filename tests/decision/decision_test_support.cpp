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

} // namespace dtest
