// The match decision dispatcher, reject_classifier_160x36_624: the feature
// shift, threshold upkeep, the rule of the record's decision path (a learned
// model against thresholds derived from g_stage2_th, or a count rule), the
// hand-set boxes of some paths, the gates and rule list of the fallback path
// 200, the final lists B and A and the save-rotate cycle.
#include <climits>
#include <cstdint>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "decision/decision_thresholds.h"
#include "decision/match_decision.h"
#include "rules/reject_rule_lists.h"

namespace {

constexpr int32_t kNoDirectAccept = INT32_MAX;

const DecisionModels* g_models = &decision_builtin_models;
constexpr float kUpdateThresholdCoef = 0.9f; // only named in a debug text

// Threshold pair of a learned path rule, for one pass: strong and weak
// factors of th / 100, and the cap of the weak threshold with the value
// that replaces a weak threshold above it.
struct PathThresholds {
    double strong;
    double weak;
    double weak_cap;
    float weak_replacement;
};

// The rule of a model path for one ic_type. Index 0 of the per-pass arrays
// is pass 0, index 1 every other pass.
struct ModelPathRule {
    int32_t path;
    int32_t direct_above[2]; // numRe above this accepts without the model
    bool rematch_rejects;    // on pass != 0 the model is not asked: 0
    PathThresholds thresholds[2];
};

constexpr PathThresholds T(double strong, double weak, double cap, float replacement)
{
    return {strong, weak, cap, replacement};
}

constexpr ModelPathRule kIc1Rules[] = {
    {MATCH_PATH_1, {28, 28}, false, {T(0.95, 0.9, 0.999, 0.999f), T(0.95, 0.9, 0.999, 0.999f)}},
    {MATCH_PATH_2, {31, 31}, false, {T(0.95, 0.9, 0.98, 0.999f), T(0.95, 0.9, 0.98, 0.999f)}},
    {MATCH_PATH_3, {37, 37}, false, {T(0.95, 0.9, 0.98, 0.999f), T(0.95, 0.9, 0.98, 0.999f)}},
    {MATCH_PATH_21, {kNoDirectAccept, kNoDirectAccept}, false,
     {T(0.97, 0.9, 0.98, 0.995f), T(0.97, 0.9, 0.98, 0.995f)}},
    {MATCH_PATH_22, {kNoDirectAccept, kNoDirectAccept}, false,
     {T(0.97, 0.9, 0.98, 0.999f), T(0.97, 0.9, 0.98, 0.999f)}},
    {MATCH_PATH_4, {kNoDirectAccept, kNoDirectAccept}, false,
     {T(0.95, 0.9, 0.999, 0.999f), T(0.95, 0.9, 0.999, 0.999f)}},
};

constexpr ModelPathRule kIc2Rules[] = {
    {MATCH_PATH_1, {27, 27}, true, {T(0.95, 0.9, 0.999, 0.999f), T(0.95, 0.9, 0.999, 0.999f)}},
    {MATCH_PATH_2, {24, 34}, false, {T(0.97, 0.9, 0.999, 0.999f), T(0.97, 0.9, 0.999, 0.999f)}},
    {MATCH_PATH_3, {31, 37}, false, {T(0.97, 0.9, 0.999, 0.999f), T(0.97, 0.9, 0.999, 0.999f)}},
    {MATCH_PATH_21, {kNoDirectAccept, kNoDirectAccept}, false,
     {T(0.96, 0.9, 0.999, 0.999f), T(0.96, 0.9, 0.999, 0.999f)}},
    {MATCH_PATH_22, {kNoDirectAccept, kNoDirectAccept}, false,
     {T(0.98, 0.95, 0.999, 0.999f), T(0.96, 0.9, 0.999, 0.999f)}},
    {MATCH_PATH_4, {kNoDirectAccept, kNoDirectAccept}, true,
     {T(0.95, 0.75, 0.999, 0.999f), T(0.95, 0.75, 0.999, 0.999f)}},
};

const ModelPathRule* find_rule(const ModelPathRule* rules, int count, int32_t path)
{
    for (int k = 0; k < count; ++k)
        if (rules[k].path == path)
            return &rules[k];
    return nullptr;
}

bool is_primary_path(int32_t path) { return path == MATCH_PATH_1 || path == MATCH_PATH_2 || path == MATCH_PATH_3; }

// The outcome of a path rule: the decision, and whether a model gave it
// (only then do the path boxes apply).
struct PathOutcome {
    int32_t d;
    bool by_model;
};

float path_model_probability(int32_t ic_type, const MatchFeatureVector* v, int32_t path, int32_t pass)
{
    return ic_type == 1 ? g_models->path_logit_ic1(v, path) : g_models->path_logit_ic2(v, path, pass);
}

// Stage-1 paths: strong is the stage level, weak one above; stage-2 paths:
// strong one below the stage level, weak the stage level.
PathOutcome model_path(const ModelPathRule* rule, int32_t ic_type, const MatchFeatureVector* v, int32_t stage,
                       int32_t pass)
{
    const int which = pass == 0 ? 0 : 1;
    if (v->numRe > rule->direct_above[which])
        return {stage, false};
    if (which == 1 && rule->rematch_rejects)
        return {0, false};
    const uint32_t th = decision_threshold_percent();
    const PathThresholds* t = &rule->thresholds[which];
    const float strong = strong_threshold(t->strong, th);
    const float weak = weak_threshold(t->weak, th, t->weak_cap, t->weak_replacement);
    const float p = path_model_probability(ic_type, v, rule->path, pass);
    const bool primary = is_primary_path(rule->path);
    if (p > strong) {
        alg_log("line:%d,update score2=%d,th=%d,g_update_threshold_coef=%d", __LINE__,
                static_cast<int32_t>(p * 10000.0f), static_cast<int32_t>(kUpdateThresholdCoef * 100.0f),
                static_cast<int32_t>(kUpdateThresholdCoef * 10000.0f));
        return {primary ? stage : stage - 1, true};
    }
    if (p > weak)
        return {primary ? stage + 1 : stage, true};
    return {0, true};
}

// Path 6: on ic_type 1 a count rule, on ic_type 2 model key 6 against one
// threshold on the first pass only.
PathOutcome path6(int32_t ic_type, const MatchFeatureVector* v, int32_t stage, int32_t pass)
{
    const uint32_t th = decision_threshold_percent();
    if (ic_type == 1) {
        const int32_t limit = th <= 100 ? 20 : 24;
        return {v->numRe > limit || v->src > 235 ? stage : 0, false};
    }
    const float t = weak_threshold(0.75, th, 0.999, 0.999f);
    const float p = g_models->path_logit_ic2(v, MATCH_PATH_6, pass);
    return {pass == 0 && p > t ? stage : 0, true};
}

// Path 5: a count rule on either ic_type.
PathOutcome path5(int32_t ic_type, const MatchFeatureVector* v, int32_t stage, int32_t pass)
{
    if (ic_type == 1) {
        const int32_t limit = decision_threshold_percent() <= 100 ? 220 : 232;
        return {v->numRe > 25 || v->src > limit ? stage : 0, false};
    }
    return {v->numRe > 26 && pass == 0 ? stage : 0, false};
}

PathOutcome path_rule(const MatchFeatureVector* v, int32_t path, int32_t stage, int32_t pass)
{
    const int32_t ic_type = g_alg.ic_type;
    if (ic_type != 1 && ic_type != 2)
        return {0, false};
    if (path == MATCH_PATH_6)
        return path6(ic_type, v, stage, pass);
    if (path == MATCH_PATH_5)
        return path5(ic_type, v, stage, pass);
    const ModelPathRule* rule = ic_type == 1 ? find_rule(kIc1Rules, 6, path) : find_rule(kIc2Rules, 6, path);
    // An unknown path id rejects: no rule vouches for the record.
    return rule ? model_path(rule, ic_type, v, stage, pass) : PathOutcome{0, false};
}

int64_t mag_deviation(const MatchFeatureVector* v)
{
    const int64_t d = static_cast<int64_t>(v->mag) - 512;
    return d < 0 ? -d : d;
}

// The hand-set boxes of paths 1, 2, 3 and 22 (mode 1 of g_td, after a model
// accept). h is g_td >> 8. Score and overlap are compared as doubles, except
// path 2's overlap test, which is single precision (0.75 is exact in both).
bool path_box_rejects(const MatchFeatureVector* v, int32_t path, int32_t h)
{
    const double s = v->score, ov = v->overlap;
    const int64_t sum = static_cast<int64_t>(v->fs) + v->ft;
    const int64_t dev = mag_deviation(v);
    switch (path) {
    case MATCH_PATH_1:
        return h != 1 && v->numRe <= 22 && s >= 0.18 && ov >= 0.4 && v->src <= 202 && v->blk <= 200 &&
               v->en <= 219 && v->Lhs <= 120 && v->phi > 4999 && sum > 184 && v->fs >= 90 && v->ft >= 90;
    case MATCH_PATH_2:
        return h == 2 && v->numRe <= 13 && v->overlap >= 0.75f && sum > 189 && v->phi > 2899 && v->src <= 208 &&
               v->Lhs <= 148;
    case MATCH_PATH_3:
        return h != 1 &&
               ((v->numRe <= 20 && s > 0.15 && ov >= 0.21 && v->Lhs <= 144 && v->blk <= 209 && v->en <= 212 &&
                 v->src <= 213 && v->phi > 7999 && sum > 174 && (v->mag < 481 || v->mag > 539)) ||
                (v->numRe <= 21 && s >= 0.14 && ov >= 0.21 && v->src <= 200 && v->blk <= 211 && v->en <= 214 &&
                 v->Lhs <= 144 && v->phi > 7999 && dev > 49 && sum > 174) ||
                (v->numRe <= 24 && s >= 0.19 && ov >= 0.4 && v->Lhs <= 98 && v->blk <= 207 && dev > 29 &&
                 sum > 119));
    case MATCH_PATH_22:
        return h != 1 && v->numRe <= 18 && s >= 0.17 && ov >= 0.28 && sum > 139 && v->src <= 206 &&
               v->blk <= 212 && v->Lhs <= 117 && dev > 14;
    default:
        return false;
    }
}

void log_path200_gate(void)
{
    alg_log("line:%d,func:%s,return 0 tm=%d,waterflag=%d,watersum=%d,watercnt=%d,", __LINE__,
            "reject_classifier_160x36_624", g_alg.g_td, g_alg.g_water_flag, g_alg.watsum, g_alg.watercnt);
}

// Lowers g_stage1_th to 75 for a steeply rotated pair early in a small
// finger (ic_type 1 only); restored at the start of the next decision.
void save_rotate_lower(const MatchFeatureVector* v)
{
    if (!g_alg.g_save_rotate_enable)
        return;
    if (g_alg.g_matched_sub_id <= 24 && g_alg.g_sub_tmp_total_cnt <= 39 && v->rot > 75) {
        g_alg.g_saved_stage1_th = g_alg.g_stage1_th;
        g_alg.g_stage1_th = 75;
        g_alg.g_rotate_lowered = 1;
        alg_log("line:%d,func:%s, save rotate: g_matched_sub_id=%d,g_sub_tmp_total_cnt=%d,nRot=%d", __LINE__,
                "reject_classifier_160x36_624", g_alg.g_matched_sub_id, g_alg.g_sub_tmp_total_cnt, v->rot);
    }
    alg_log("line:%d,func:%s, save rotate: g_matched_sub_id=%d,g_sub_tmp_total_cnt=%d,nRot=%d,s1_th=%d", __LINE__,
            "reject_classifier_160x36_624", g_alg.g_matched_sub_id, g_alg.g_sub_tmp_total_cnt, v->rot,
            g_alg.g_stage1_th);
}

// Path 200: 0 or 2. *final_stage tells whether the final lists and the
// save-rotate success may still run (not after an early return); *why the
// step that rejects.
int32_t path200(const MatchFeatureVector* v, int32_t pass, bool* final_stage, int32_t* why)
{
    *final_stage = false;
    *why = DECISION_REJECT_PATH200_GATE;
    if (g_alg.g_enroll_verify_flag == 1) {
        alg_log("line:%d,func:%s,enroll no path200 g_enroll_verify_flag=%d", __LINE__,
                "reject_classifier_160x36_624", g_alg.g_enroll_verify_flag);
        return 0;
    }
    save_rotate_lower(v);
    const int32_t mode = g_alg.g_td;
    if ((mode & 0xFF) == 1 &&
        !((g_alg.g_water_flag != 0 && g_alg.watsum >= g_alg.watercnt) || g_alg.g_rotate_lowered == 1)) {
        log_path200_gate();
        return 0;
    }
    if ((mode >> 8) == 2 && !(g_alg.g_save_rotate_enable && g_alg.g_rotate_lowered == 1)) {
        log_path200_gate();
        return 0;
    }
    *final_stage = true;
    float p, t;
    if (g_alg.ic_type == 1) {
        p = g_models->path200_mlp_ic1(v, MATCH_PATH_200);
        t = path200_threshold_ic1(decision_threshold_percent());
        alg_log("line:%d,path200 score=%d,s1th=%d", __LINE__, static_cast<int32_t>(p * 10000.0f),
                g_alg.g_stage1_th * 100);
    } else if (g_alg.ic_type == 2) {
        p = g_models->path200_mlp_ic2(v, MATCH_PATH_200, pass);
        t = path200_threshold_ic2(decision_threshold_percent(), pass);
    } else {
        return 0;
    }
    *why = p > t ? DECISION_REJECT_PATH200_RULE : DECISION_REJECT_PATH200_NETWORK;
    return p > t ? path200_rule_list(v) : 0;
}

// g_stage0_th to 90..92 and g_stage1_th to 75..100 (unsigned compares,
// written back), then the end of a save-rotate lowering.
void threshold_upkeep(void)
{
    const uint32_t s0 = static_cast<uint32_t>(g_alg.g_stage0_th);
    if (s0 <= 89)
        g_alg.g_stage0_th = 90;
    else if (s0 > 92)
        g_alg.g_stage0_th = 92;
    const uint32_t s1 = static_cast<uint32_t>(g_alg.g_stage1_th);
    if (s1 <= 74)
        g_alg.g_stage1_th = 75;
    else if (s1 > 100)
        g_alg.g_stage1_th = 100;
    if (g_alg.g_save_rotate_enable && g_alg.g_rotate_lowered == 1) {
        g_alg.g_rotate_lowered = 0;
        g_alg.g_stage1_th = g_alg.g_saved_stage1_th;
    }
}

// Lists B and A, in modes 1 and 2 of g_td, for a non-zero decision. They
// can only turn it into 0 (*why: the list that did).
int32_t final_lists(const MatchFeatureVector* v, int32_t d, int32_t* why)
{
    const int32_t low = g_alg.g_td & 0xFF;
    if (d == 0 || (low != 1 && low != 2))
        return d;
    const int32_t r = reject_rule_list_b(v, d);
    *why = DECISION_REJECT_LIST_B;
    if (r == 0)
        return 0;
    dump_match_features(200004, 0, r, v);
    *why = DECISION_REJECT_LIST_A;
    d = reject_rule_list_a(v, r);
    if (d != 0)
        dump_match_features(200014, 0, d, v);
    return d;
}

int32_t add_saturated(int32_t a, int32_t b)
{
    const int64_t sum = static_cast<int64_t>(a) + b;
    return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum);
}

} // namespace

const DecisionModels decision_builtin_models = {
    .path_logit_ic1 = path_logit_ic1,
    .path_logit_ic2 = path_logit_ic2,
    .path200_mlp_ic1 = path200_mlp_ic1,
    .path200_mlp_ic2 = path200_mlp_ic2,
};

void decision_use_models(const DecisionModels* models) { g_models = models ? models : &decision_builtin_models; }

int32_t match_path_stage_level(int32_t path_id)
{
    switch (path_id) {
    case MATCH_PATH_1:
    case MATCH_PATH_2:
    case MATCH_PATH_3:
        return kStageLevelPrimary;
    case MATCH_PATH_21:
    case MATCH_PATH_22:
    case MATCH_PATH_4:
    case MATCH_PATH_6:
    case MATCH_PATH_5:
        return kStageLevelSecond;
    case MATCH_PATH_200:
        return kStageLevelFallback;
    default:
        return -1;
    }
}

void match_feature_shift(MatchFeatureVector* v)
{
    int32_t sign;
    if (g_alg.g_feature_adj == 1)
        sign = 1;
    else if (g_alg.g_feature_adj == 2)
        sign = -1;
    else
        return;
    v->numRe = add_saturated(v->numRe, sign);
    v->num1 = add_saturated(v->num1, sign);
    v->blk = add_saturated(v->blk, 2 * sign);
    v->en = add_saturated(v->en, 2 * sign);
    v->Lhs = add_saturated(v->Lhs, sign);
    v->score = static_cast<float>(static_cast<double>(v->score) - 0.01 * sign);
}

int32_t match_decision_classify(const MatchFeatureVector* v, int32_t stage, int32_t pass)
{
    threshold_upkeep();
    const int32_t path = static_cast<int32_t>(v->path_word & 0xFFFFu);
    int32_t d, why;
    if (path == MATCH_PATH_200) {
        bool final_stage;
        d = path200(v, pass, &final_stage, &why);
        if (!final_stage) {
            if (d == 0)
                stage_tap_values("decision.rejected_by", &why, 1);
            return d;
        }
    } else {
        const PathOutcome outcome = path_rule(v, path, stage, pass);
        d = outcome.d;
        why = outcome.by_model ? DECISION_REJECT_PATH_MODEL : DECISION_REJECT_PATH_RULE;
        if (d != 0 && outcome.by_model && (g_alg.g_td & 0xFF) == 1 && path_box_rejects(v, path, g_alg.g_td >> 8)) {
            d = 0;
            why = DECISION_REJECT_PATH_BOX;
        }
    }
    d = final_lists(v, d, &why);
    if (d == 0)
        stage_tap_values("decision.rejected_by", &why, 1);
    if (g_alg.g_save_rotate_enable && g_alg.g_rotate_lowered == 1 && d != 0) {
        g_alg.g_save_rotate_succ_flag = 1;
        alg_log("line:%d,func:%s, save rotate succ: g_matched_sub_id=%d,g_sub_tmp_total_cnt=%d,\nnRot=%d,s1=%d,"
                "score2=%d,g_save_rotate_succ_flag=%d",
                __LINE__, "reject_classifier_160x36_624", g_alg.g_matched_sub_id, g_alg.g_sub_tmp_total_cnt, v->rot,
                g_alg.g_stage1_th, d, g_alg.g_save_rotate_succ_flag);
    }
    return d;
}

int32_t reject_classifier_160x36_624(MatchFeatureVector* v, int32_t stage, int32_t pass)
{
    match_feature_shift(v);
    return match_decision_classify(v, stage, pass);
}
