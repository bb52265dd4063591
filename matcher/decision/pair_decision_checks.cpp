// The model checks the pair match applies after the dispatcher: the
// second-stage model by decision, pass and adopted alternative, the
// auxiliary model on an unusual transform and the 34-input check.
#include <cstdint>

#include "base/alg_state.h"
#include "decision/decision_thresholds.h"
#include "decision/match_decision.h"

namespace {

struct SecondStageRule {
    int32_t key;
    double factor;
    double floor;
};

// ic_type 2; on ic_type 1 every key has factor 0.9 and floor 0.75.
constexpr SecondStageRule kIc2SecondStage[] = {
    {100, 0.95, 0.9}, {200, 0.9, 0.8}, {101, 0.98, 0.9},  {201, 0.96, 0.9},
    {110, 0.6, 0.55}, {210, 0.7, 0.6}, {111, 0.85, 0.75}, {211, 0.85, 0.75},
};
constexpr SecondStageRule kIc1SecondStage = {0, 0.9, 0.75};

bool is_second_stage_key(int32_t key)
{
    for (const SecondStageRule& r : kIc2SecondStage)
        if (r.key == key)
            return true;
    return false;
}

const SecondStageRule* second_stage_rule(int32_t key)
{
    if (!is_second_stage_key(key))
        return nullptr;
    if (g_alg.ic_type == 1)
        return &kIc1SecondStage;
    if (g_alg.ic_type == 2)
        for (const SecondStageRule& r : kIc2SecondStage)
            if (r.key == key)
                return &r;
    return nullptr;
}

} // namespace

float second_stage_threshold(int32_t key)
{
    const SecondStageRule* rule = second_stage_rule(key);
    if (!rule)
        return 0.0f;
    const float t = scaled_threshold(rule->factor, decision_threshold_percent());
    if (static_cast<double>(t) > 0.999)
        return 0.999f;
    if (static_cast<double>(t) < rule->floor)
        return static_cast<float>(rule->floor);
    return t;
}

int32_t second_stage_check(const MatchFeatureVector* v, int32_t decision, int32_t pass, int32_t alt_adopted)
{
    if (decision == 0)
        return 0;
    if (g_alg.ic_type != 1 && g_alg.ic_type != 2)
        return decision; // no second-stage model
    const int32_t key = 100 * decision + 10 * (pass != 0) + (alt_adopted != 0);
    if (!second_stage_rule(key))
        return 0; // a decision other than 1 or 2 has no model to vouch for it
    const float p = g_alg.ic_type == 1 ? path_logit_ic1(v, key) : path_logit_ic2(v, key, pass);
    return p >= second_stage_threshold(key) ? decision : 0;
}

int32_t aux_model_check(const MatchFeatureVector* v, int32_t decision, int32_t pass, int32_t alt_adopted)
{
    const int64_t dev = static_cast<int64_t>(v->mag) - 512;
    if (decision <= 0 || !(v->phi > 7999 || dev > 24 || dev < -24))
        return decision;
    const float p = aux_logit_model(v, decision, pass, alt_adopted);
    return static_cast<double>(p) < 0.99 ? 0 : decision;
}

int32_t check34_gate(const MatchFeatureVector* v, int32_t decision)
{
    if (g_alg.ic_type != 1 || decision <= 0)
        return decision;
    const int32_t q = logit_check_34(v);
    if (q <= 7999)
        return 0;
    if (static_cast<uint32_t>(g_alg.g_stage2_th) > 100 && q <= 9899 && (g_alg.g_td & 0xFF) == 1)
        return 0;
    return decision;
}
