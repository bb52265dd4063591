// The match decision: what the pair match and the component match call to
// turn a filled match record into 0 (reject), 1 (strong accept) or 2 (weak
// accept).
//
// The dispatcher reads and writes process globals of the algorithm state
// (thresholds, the save-rotate cycle) and is not re-entrant; the models and
// rule lists it calls are pure.
#pragma once

#include <cstdint>

#include "decision/decision_models.h"
#include "base/match_feature_vector.h"

// Decision paths: the id the pair match writes into the low 16 bits of the
// record's path word, and the stage level it passes with it.
enum MatchPathId : int32_t {
    MATCH_PATH_1 = 1,
    MATCH_PATH_2 = 2,
    MATCH_PATH_3 = 3,
    MATCH_PATH_4 = 4,
    MATCH_PATH_5 = 5,
    MATCH_PATH_6 = 6,
    MATCH_PATH_21 = 21,
    MATCH_PATH_22 = 22,
    MATCH_PATH_200 = 200,
};
constexpr int32_t kStageLevelPrimary = 1; // paths 1, 2, 3
constexpr int32_t kStageLevelSecond = 2;  // paths 21, 22, 4, 6, 5
constexpr int32_t kStageLevelFallback = 0; // path 200

// The models the dispatcher asks, as a record of function pointers. The
// matcher uses decision_builtin_models; a test may put a record of its own
// in place to give the dispatcher a probability it chooses (every member
// must be set).
struct DecisionModels {
    float (*path_logit_ic1)(const MatchFeatureVector* v, int32_t key);
    float (*path_logit_ic2)(const MatchFeatureVector* v, int32_t key, int32_t flag);
    float (*path200_mlp_ic1)(const MatchFeatureVector* v, int32_t key);
    float (*path200_mlp_ic2)(const MatchFeatureVector* v, int32_t key, int32_t flag);
};
extern const DecisionModels decision_builtin_models;
// Puts the models in place; null restores the built-in ones.
void decision_use_models(const DecisionModels* models);

// Decision paths of the pair match's path tree, and the direct accept.
constexpr int32_t kMatchDirectAccept = 0;
// The path the pair match's tree gives a filled attempt: n its consensus
// count, r numRe as handed back, s the dissimilarity, ov the overlap, sr the
// shared ratio, qp and qe the probe's and the enrolled side's quality.
// Returns a MatchPathId, or kMatchDirectAccept.
int32_t match_path_tree(int32_t n, int32_t r, float s, float ov, float sr, int32_t qp, int32_t qe);

// The stage level of a path (the level the pair match passes), -1 for an
// unknown id.
int32_t match_path_stage_level(int32_t path_id);

// The dispatcher: applies the feature shift of g_feature_adj to the record
// in place (on every call), then decides (match_decision_classify). pass is
// 0 on the pair match's first pass, 1 after its rematch.
int32_t reject_classifier_160x36_624(MatchFeatureVector* v, int32_t stage, int32_t pass);

// The two halves of the dispatcher, for a caller that shifts a copy of its
// record once per pair and decides every path on that copy:
// the shift of g_feature_adj (1: counts up, score down by 0.01; 2: the
// opposite; other values nothing; counts saturate at the int32 range) ...
void match_feature_shift(MatchFeatureVector* v);
// ... and everything after it: threshold upkeep, the path rule, the path
// boxes, the path-200 gates and rule list, the final lists B and A and the
// save-rotate success flag. The record is not changed. An unknown path id,
// and an ic_type other than 1 or 2, give 0. A call that gives 0 taps the
// step that rejected ("decision.rejected_by", one decision_reject_step).
int32_t match_decision_classify(const MatchFeatureVector* v, int32_t stage, int32_t pass);

// The step of match_decision_classify that turned a record down.
enum decision_reject_step : int32_t {
    DECISION_REJECT_PATH_MODEL = 1,   // the path's learned model below its weak threshold
    DECISION_REJECT_PATH_RULE = 2,    // a path's count rule, a rematch the path does not take, an unknown path
    DECISION_REJECT_PATH_BOX = 3,     // a hand-set box of paths 1, 2, 3, 22 after the model accepted
    DECISION_REJECT_PATH200_GATE = 4, // path 200 not open in this mode (or in an enrollment check)
    DECISION_REJECT_PATH200_NETWORK = 5, // the path-200 network below its threshold
    DECISION_REJECT_PATH200_RULE = 6, // a box of the path-200 rule list
    DECISION_REJECT_LIST_B = 7,
    DECISION_REJECT_LIST_A = 8,
};

// Rule list of path 200: 2, or 0 when one of its boxes holds (only in mode
// 1 of g_td with g_td >> 8 other than 1).
int32_t path200_rule_list(const MatchFeatureVector* v);
// Post-reject rule list of the pair match: 0 when the record lies in one of
// its boxes, else the decision unchanged.
int32_t post_reject_rule_list(const MatchFeatureVector* v, int32_t decision);

// The record dump at a decision point (ln names the call site); it writes
// to the algorithm's debug sink, which drops it, and changes nothing.
void dump_match_features(int32_t ln, int32_t in, int32_t out, const MatchFeatureVector* v);

// The pair match's checks after the dispatcher, with the design's thresholds:
// the second-stage model (key 100 d + 10 pass + alt_adopted; d stays when
// its probability reaches the threshold of g_stage2_th, else 0; other
// ic_type values skip the model) ...
int32_t second_stage_check(const MatchFeatureVector* v, int32_t decision, int32_t pass, int32_t alt_adopted);
// ... its threshold (single precision, capped at 0.999, raised to the key's
// floor); 0 for a key or ic_type without one ...
float second_stage_threshold(int32_t key);
// ... the auxiliary model on an unusual transform (phi > 7999 or
// |mag - 512| > 24): 0 when its probability stays below 0.99 ...
int32_t aux_model_check(const MatchFeatureVector* v, int32_t decision, int32_t pass, int32_t alt_adopted);
// ... and the 34-input check of ic_type 1: 0 when its result is 7999 or
// less, or, with g_stage2_th above 100 and mode 1 of g_td, 9899 or less.
int32_t check34_gate(const MatchFeatureVector* v, int32_t decision);
