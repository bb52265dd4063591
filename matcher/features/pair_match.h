// The pair match's attempt: one probe feature set against one enrolled
// sub-template, from keypoint pairs to a filled match record, as a straight
// list of stages (pair_match_attempt.cpp):
//
//   coarse pairing -> triple consensus -> least-squares refit -> block
//   dissimilarity -> alternative refit -> [extension loop] -> rematch count
//   -> binary similarity -> match record (with the overlap orientation
//   statistics)
//
// The full pair match runs the attempt once (pass 0) and, when the decision
// rejected a promising pair, once more from a rematch guided by the first
// transform (pass 1); between and after the attempts it takes the decision.
// The attempt itself takes no decision: its record is what the decision
// stage and its training see.
//
// Each stage's output goes to the stage taps (base/stage_tap.h) as
// "pair.<stage>": the coarse pairs and candidates, the consensus inliers and
// transform, the refitted transform and its block dissimilarity, the kept
// transform and dissimilarity with the adoption flag, the extension loop's
// transform and count when it ran, the rematch count, the binary
// similarity and the record; tests/matcher/golden/stage_hashes.txt pins them.
//
// Transforms are float[9] as in match_geometry.h (probe -> enrolled).
// Results of the functions: 0, 2 for a bad argument, 3 when a work buffer
// cannot be had or a step fails; every buffer is released on every path.
#pragma once

#include <cstdint>

#include "base/feature_records.h"
#include "base/finger_object.h"
#include "base/match_feature_vector.h"
#include "features/coarse_pairing.h"
#include "features/match_geometry.h"
#include "features/transform_refinement.h"

constexpr int32_t kRefitCapacity = 200; // pairs the lookup refit can find: one per probe point

// What one comparison reads: the two feature sets, and the probe's binary
// ridge image (frame size, pixels for the block dissimilarity) and grey
// source image (pixels for the binary similarity, frame for the orientation
// statistics), both of the expanded frame.
struct pair_match_input {
    const sub_template* probe;
    const sub_template* enrolled;
    const ImgData* binary;
    const ImgData* source;
    int32_t max_pairs; // coarse pairs to select, 0..60 (the component match passes 60)
};

// Work storage of one comparison. The tables, lists and refit storage are
// pool blocks taken by pair_match_setup and released by pair_match_release;
// the pair list, point copies and flags live in the record itself.
struct pair_match_work {
    best_partner* probe_table;    // one per probe point, every field kNoCost at set-up
    best_partner* enrolled_table; // one per enrolled point
    match_candidate* candidates;  // kCandidateCapacity
    class_lists* lists;
    pair_cost* grid;              // pair_cost_grid_size(class_counts) entries, costs -1 at set-up
    refit_pair* refit;            // kRefitCapacity
    feature_point* refit_points;  // 2 x kRefitCapacity: probe points, then enrolled points
    int32_t class_counts[4];      // probe class 0, probe class 1, enrolled class 0, enrolled class 1
    int32_t ncand;                // candidates of the current attempt
    match_pair pairs[kMaxMatchPairs];
    feature_point pair_points[2 * kMaxMatchPairs]; // slot k: probe point of pair k; kMaxMatchPairs + k: enrolled
    int32_t pair_flags[kMaxMatchPairs];            // 1 for the consensus inliers
    int32_t candidate_flags[kCandidateCapacity];   // 1 for candidates that are inliers
};

// How an attempt ended.
enum pair_attempt_end {
    PAIR_ATTEMPT_FILLED = 0,      // the record is filled
    PAIR_ATTEMPT_FEW_INLIERS = 1, // the consensus kept 4 pairs or fewer
    PAIR_ATTEMPT_DISSIMILAR = 2,  // block dissimilarity above 0.4
    PAIR_ATTEMPT_NO_GAIN = 3,     // pass 1 did not improve on pass 0
};

// What the attempts of one comparison carry from one to the next.
struct pair_match_state {
    int32_t pass;        // 0 first attempt, 1 after the rematch
    int32_t alt_adopted; // 1 once the alternative refit replaced the transform; never cleared
    int32_t extension;   // 0, or 2 after the extension loop ran to its end
    int32_t first_num1;  // consensus inliers of pass 0
    float first_score;   // dissimilarity of pass 0 (after the alternative)
    int32_t first_record_num1;  // num1 and numRe written to the record by pass 0
    int32_t first_record_numRe;
    int32_t held_num1;   // pass 1 on ic_type 1: the current values, held back from the
    int32_t held_numRe;  // record until the false-accept checks
};

// The outcome of one attempt. num1, num_re, score, overlap and
// shared_ratio are the path tree's inputs.
struct pair_attempt {
    pair_attempt_end end;
    int32_t coarse_pairs;  // pairs the coarse pairing selected
    int32_t num1;          // consensus inliers of this attempt
    int32_t num_re;        // the count handed back: num1, the extension's count, then the rematch count
    float score;           // block dissimilarity of the kept transform; 0.5 until measured
    float overlap;         // share of the probe frame the transform keeps inside it
    float transform[9];    // the kept transform
};

// The input of a comparison is usable: both feature sets, both images with
// pixels and of one size, max_pairs within the pair list.
bool pair_match_input_valid(const pair_match_input* in);

// Takes the work storage for P and E: 0, or 3 (nothing kept) when the pool
// cannot give it.
int32_t pair_match_setup(const sub_template* probe, const sub_template* enrolled, pair_match_work* work);
void pair_match_release(pair_match_work* work);
// Clears the pair list and its point copies and resets both best-partner
// tables before the rematch attempt; the cost grid keeps the first pairing's
// costs, which the rematch reuses.
void pair_match_prepare_rematch(const pair_match_input* in, pair_match_work* work);

// One attempt, pass state->pass. `transform` holds pass 0's transform on
// entry to pass 1 (the rematch is guided by it) and the kept transform on
// return. The record is written only when the attempt ends FILLED (the
// caller zero-fills it before the first attempt). Returns 0 whatever the
// end, 2 for a bad argument or work storage that pair_match_setup did not
// fill (nothing written), 3 for a failed step.
int32_t pair_match_attempt(const pair_match_input* in, pair_match_work* work, pair_match_state* state,
                           pair_attempt* out, MatchFeatureVector* record);

// The first attempt on its own, with its own work storage: what the
// benchmarks and the decision training measure. Zeroes the record and the
// state first; the state receives pass 0's flags (alt_adopted, extension).
// A side without points ends at few inliers. 0, 2 or 3 as
// pair_match_attempt.
int32_t pair_match_first_attempt(const pair_match_input* in, pair_attempt* out, pair_match_state* state,
                                 MatchFeatureVector* record);

// ---- The attempt's stages, each in its own file -----------------------------

// The consensus over the n coarse pairs (pair_consensus.cpp): copies the
// paired points into their slots, runs the fixed-point triple consensus
// (at least 3 inliers, orientations modulo a half turn), sets the pair
// flags of its inliers and the flag of the first candidate that equals each
// inlier pair; the transform receives the consensus transform / 256.
// Returns the inlier count num1.
int32_t pair_consensus(const pair_match_input* in, pair_match_work* work, int32_t n, float* transform);

// The first candidate from index `from` on whose indices equal the pair's; -1 when none.
int32_t find_pair_candidate(const pair_match_work* work, const match_pair* pair, int32_t from);
// Sets the candidate flag of the first candidate (in list order) whose
// indices equal those of each flagged pair slot.
void flag_inlier_candidates(pair_match_work* work);

// The alternative refit (alternative_refit.cpp): the lookup refit of T, refitted
// by least squares over all its pairs, replaces T when it is plausible
// (phi <= 7999, |mag - 512| <= 24) and scores better (ic_type 1: below s1;
// ic_type 2: below s1 + 0.1). *score receives the kept transform's
// dissimilarity, *adopted 1 when the alternative was taken. 0 or 3.
int32_t alternative_refit(const pair_match_input* in, pair_match_work* work, float* transform, float s1,
                          float* score, int32_t* adopted);

// The extension loop (extension_loop.cpp): while the alignment looks fake,
// looks for another among the candidates the current one does not explain.
// *num_re carries the inlier count in and the last alternative's out; *ran
// is 1 when the loop ran (the extension flag). 0 or 3.
int32_t extension_loop(const pair_match_input* in, pair_match_work* work, float* transform, int32_t* num_re,
                       int32_t* ran);

// The match record of an attempt (match_record_fill.cpp): binary
// similarity, transform parameters, overlap, counts and the overlap
// orientation statistics. 0, or 3 when the binary similarity fails (the
// record is then left as it was).
struct pair_counts {
    int32_t num1;
    int32_t num_re;
    int32_t shared; // inlier pairs whose selection removed a competing candidate
    float score;
};
int32_t fill_match_record(const pair_match_input* in, const float* transform, const pair_counts* counts,
                          MatchFeatureVector* record);

// Share of the h x w frame that the transform keeps inside it.
float frame_overlap(const ImgData* frame, const float* transform);

// ---- The full pair match and its decision -----------------------------------

// The full pair match (feature_match.cpp): the first attempt, its decision,
// the rematch attempt when the decision rejected a promising pair, and the
// false-accept checks of the accepting attempt. Returns 0 (no match), 1
// (strong) or 2 (weak). *num_re receives the attempt's count (after the
// reductions of paths 5 and 6 and the direct accept), `transform` (t >= 9
// floats, 9 written) the attempt's transform, *score 0.5 and then the
// dissimilarity once a record is filled. The caller zero-fills the record;
// it is written only by attempts that fill it, so a comparison that ends
// before has it as it was. Missing or unusable arguments, an empty side and
// every failure give 0. The third and the eleventh argument are not read.
int32_t feature_match_80x64_ml(sub_template* probe, sub_template* enrolled, fpObject* unused, ImgData* binary,
                               int32_t max_pairs, int32_t* num_re, float* transform, int32_t t, float* score,
                               ImgData* source, int32_t unused1, MatchFeatureVector* record);

// The decision of a filled attempt, what the false-accept checks go on with.
struct pair_decision {
    // The record as every decision step reads it: the caller's record,
    // shifted once by g_feature_adj. The caller's record stays unshifted.
    MatchFeatureVector view;
    int32_t path;     // the tree's path (MatchPathId), or kMatchDirectAccept
    int32_t decision; // 0, 1 or 2
};

// The decision of a filled attempt (pair_match_decision.cpp): the path
// tree, the reductions by 4 of paths 5 and 6 and the direct accept (the
// record's match_count and rematch_count, and attempt->num_re), the
// dispatcher on the path and path 200 when it rejects, the extension flag
// (it may demote a strong accept to weak, never raise a reject), the
// second-stage model, the post-reject list (pass 0 with the alternative
// adopted, mode 1), the auxiliary model and the 34-input check. The
// record's path word receives the last dispatcher word. Returns the decision.
int32_t pair_match_decide(const pair_match_state* state, pair_attempt* attempt, MatchFeatureVector* record,
                          pair_decision* out);

// The false-accept checks of an accepting attempt (pair_match_decision.cpp):
// pass 0 one table type by the adopted alternative and the decision; pass 1
// first type 14 or 15 (by num1 as the decision saw it), then one of 4..11.
// On ic_type 1, pass 1 writes its held-back num1 and numRe into the record
// first. Returns the decision left by the last check.
int32_t pair_match_far_checks(const pair_match_state* state, MatchFeatureVector* record, pair_decision* decision);

// Where a decision step ran, as the record tap "pair.decision" and the record
// dump name it: the steps of one attempt, then the false-accept checks by
// their stage code (31..43).
enum pair_decision_site : int32_t {
    PAIR_SITE_PRIMARY = 1,      // the dispatcher on the tree's path
    PAIR_SITE_PATH_200 = 2,     // the dispatcher on path 200
    PAIR_SITE_DIRECT = 3,       // the direct accept (no dispatcher)
    PAIR_SITE_SECOND_STAGE = 4, // second-stage model
    PAIR_SITE_POST_REJECT = 5,  // post-reject rule list
    PAIR_SITE_AUX = 6,          // auxiliary model
    PAIR_SITE_CHECK34 = 7,      // 34-input check
};

// What the record tap "pair.decision" hands over at every decision step of
// the pair match: where, the attempt, the decision before and after the
// step, and the record as the step read it. Tools write these records for
// the decision training.
struct pair_decision_tap {
    int32_t site;        // pair_decision_site, or the false-accept stage code
    int32_t pass;        // 0 first attempt, 1 rematch
    int32_t path;        // the tree's path, kMatchDirectAccept for the direct accept
    int32_t alt_adopted;
    int32_t extension;   // 0 or 2
    int32_t decision_in;
    int32_t decision_out;
    int32_t tree_num1;   // the attempt's own consensus count (the tree's n)
    MatchFeatureVector record;
};
static_assert(sizeof(pair_decision_tap) == 8 * sizeof(int32_t) + sizeof(MatchFeatureVector),
              "a tapped record holds no padding");

// ---- The component match ----------------------------------------------------

// Matches the probe against the views of one component of the object's
// store (component_match.cpp): newest id first, stopping at the first
// strong match or the second weak one; a strong match stands, two weak ones
// become strong when their counts and scores are high enough, a single weak
// one is judged again from its record. Each comparison goes through the
// object's feature_match_80x64_ml slot. Returns 0, 1, 2, or 3 (a missing
// argument, an object without store or pair-match slot, max_pairs outside
// 1..60, or no memory for the work records). On 1 and 2 *matched_id and
// *ratio (best count / max_pairs) are written; `transform` receives the
// transform of the comparison that last became the best. The component's
// id list is left sorted, larger id first.
int32_t connect_match_ml(sub_template* probe, fpObject* object, int32_t component, ImgData* binary,
                         int32_t max_pairs, int32_t* matched_id, float* ratio, float* transform, int32_t unused0,
                         void* unused1, ImgData* source, void* unused2, float* unused3, void* passed_on);

// The fusion rules of the component match, on their own for tests: two
// weak matches (best count m, best score b, total count t) -> 1 or 2 ...
int32_t component_two_weak(int32_t m, float b, int32_t t);
// ... and a single weak match judged again from its record R with the
// best count m and best score b -> 0, 1 or 2.
int32_t component_one_weak(const MatchFeatureVector* r, int32_t m, float b);
