// Where an attempt's best chance ended: the accuracy benchmark's account of
// every identification, heard through the stage taps (base/stage_tap.h) of
// the matcher library built with the observer export (DllVxMatcherObserved,
// the shipped library's objects plus kivrel_stage_observer_set).
//
// An identification compares the probe with the views of every component of
// every template; each view is one pair match of one or two attempts (the
// first and the rematch). Each attempt ends somewhere: before the decision
// (fewer than 5 consensus points, a dissimilarity above the early-exit
// bound, a rematch that gained nothing), at a step of the decision (the
// path's logistic set or count rule or box, the path-200 gate, network or
// rule list, list B, list A, the second-stage set, the post-reject list, the
// auxiliary set, the 34-input check, a false-accept table), or accepted by
// the pair match (the component's fusion may still refuse it). An attempt
// of the benchmark (a probe against a template, with the plug-in's
// retries) keeps the chance that got furthest over all its pair matches and
// passes, and, when it matched, the chance that accepted it. The identify
// policy around each pass (mode word, policy mode, a comparison the policy
// refused) is kept with it.
//
// During an enrollment the account keeps the registration graph of the
// template as the last registration left it: for every view, the component
// of the store that holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "matcher_client.h"

struct stage_output;

// How far one pair-match attempt got, in order.
enum chance_reach : int32_t {
    REACH_NONE = 0,        // no pair match ran (the policy refused the comparison, no features, a failure)
    REACH_FEW_POINTS = 1,  // fewer than 5 consensus points
    REACH_NO_GAIN = 2,     // a rematch that did not improve on the first attempt
    REACH_DISSIMILAR = 3,  // dissimilarity above the early-exit bound (0.4)
    REACH_DECISION = 4,    // a step of the decision rejected it
    REACH_ACCEPTED = 5,    // the pair match accepted it
};

// The decision step that rejected a pair, in the order the decision runs
// them (the dispatcher's steps, then the pair match's checks after it).
enum chance_step : int32_t {
    STEP_NONE = 0,
    STEP_PATH_RULE = 1,       // a path's count rule (paths 5, 6), a rematch the path does not take, an unknown path
    STEP_PATH_MODEL = 2,      // the path's logistic set below its weak threshold
    STEP_PATH_BOX = 3,        // a hand-set box of paths 1, 2, 3, 22
    STEP_PATH200_GATE = 4,    // path 200 closed in this mode word
    STEP_PATH200_NETWORK = 5, // the path-200 network below its threshold
    STEP_PATH200_RULE = 6,    // a box of the path-200 rule list
    STEP_LIST_B = 7,
    STEP_LIST_A = 8,
    STEP_SECOND_STAGE = 9,  // the second-stage logistic set
    STEP_POST_REJECT = 10,  // the post-reject rule list
    STEP_AUX = 11,          // the auxiliary set
    STEP_CHECK34 = 12,      // the 34-input check
    STEP_FAR_TABLE = 13,    // a false-accept table (far_code: its stage code 31..43)
    STEP_KINDS
};
const char* chance_step_name(chance_step step);

// One pair-match attempt as the account saw it.
struct pair_chance {
    int32_t reach = REACH_NONE;
    int32_t path = -1;            // the tree's path (0 the direct accept); -1 before the decision
    int32_t path_step = STEP_NONE; // the step that rejected the tree's path (its dispatcher)
    int32_t step = STEP_NONE;      // the step that ended it (REACH_DECISION)
    int32_t path200_tried = 0;     // the tree's path rejected and path 200 was asked
    int32_t far_code = 0;          // the false-accept stage code of STEP_FAR_TABLE or of the last check passed
    int32_t decision = 0;          // 1 strong, 2 weak (REACH_ACCEPTED)
    int32_t rematch = 0;           // the rematch attempt
    float dissimilarity = -1;      // the kept transform's, when measured
};
// True when `a` got further than `b`.
bool chance_further(const pair_chance& a, const pair_chance& b);

// How a benchmark attempt (a probe against one template or a sweep of them)
// ended.
enum attempt_ending : int32_t {
    ENDING_NO_COMPARISON = 0, // no pair match ran in any pass
    ENDING_POLICY = 1,        // the identify policy refused every comparison (outside-detect shift)
    ENDING_FEW_POINTS = 2,
    ENDING_NO_GAIN = 3,
    ENDING_DISSIMILAR = 4,
    ENDING_DECISION = 5,      // the best chance's step says which
    ENDING_COMPONENT = 6,     // a pair match accepted, the component's fusion did not
    ENDING_MATCHED = 7,
    ENDING_KINDS
};
const char* attempt_ending_name(attempt_ending ending);

// The account of one benchmark attempt: plain data, written by worker
// processes back to the parent byte for byte.
struct attempt_record {
    int32_t finger = -1, probe = -1, enrolled = -1; // enrolled -1: a sweep
    int32_t genuine = 0;
    int32_t level = 0;   // 3 matched on the first pass, 2 the first retry, 1 the second, 0 none
    int32_t passes = 0;
    int32_t ending = ENDING_NO_COMPARISON;
    pair_chance best;     // the furthest chance; when matched, the chance that accepted
    int32_t best_pass = -1;    // the identify pass that held it (0 first)
    int32_t mode_word = -1;    // g_td of that pass (its low byte 1: the weak-template mode)
    int32_t policy_mode = -1;  // the policy mode that pass applied
    int32_t pairs = 0;         // pair-match attempts over all passes
    int32_t retries_refused = 0; // retry samples the gate refused
};

// The registration graph of an enrolled template.
struct template_graph {
    int32_t views = 0;       // views in the store
    int32_t components = 0;  // connected components
    int32_t singletons = 0;  // views that register to no other
    int32_t largest = 0;     // views of the largest component
};
// The graph from a "register.views" tap's per-view components.
template_graph graph_of_views(const std::vector<int32_t>& component_of_view);

// One registration of an enrollment sample: the store's components before
// it (for every view, the component that holds it), how far the sample got
// against each component it was matched with (the furthest pair match of
// the component's views) and the component match's result (1 strong, 2
// weak, 0 none; only 1 joins the sample to the component), then the
// registration's result (100 on an area already enrolled, 101 scattered,
// 102 the first view, 1 stored) and how many components it joined.
struct registration_record {
    std::vector<int32_t> component_of_view;
    std::vector<pair_chance> component_best;
    std::vector<int32_t> component_result;
    int32_t result = 0, joined = 0;
};

// The observer's state; one per process.
struct attempt_account {
    bool attached = false;
    // Per identify pass, in order.
    struct pass_state {
        pair_chance best, accepted;
        bool any_accepted = false;
        int32_t pairs = 0;
        int32_t mode_word = -1, policy_mode = -1, compared = 1, status = 0, matched = 0;
    };
    std::vector<pass_state> passes; // closed passes
    pass_state open;                // the pass being heard
    pair_chance current;            // the pair-match attempt being heard
    bool in_attempt = false;
    int32_t pending_reject = 0; // decision.rejected_by before its pair.decision
    // Enrollment: the last registration's views, and every registration.
    std::vector<int32_t> views;
    bool enrolling = false;
    pair_chance component_best; // the furthest pair match of the component being matched
    int32_t component_pairs = 0;
    registration_record pending; // the registration being heard
    std::vector<registration_record> registrations;
};

// The stage observer over an attempt_account (what attach installs).
void attempt_account_observe(void* context, const stage_output* stage);

// Installs the account as the loaded library's stage observer; false when
// the library has no observer export (the shipped library).
bool attempt_account_attach(const matcher_library& library, attempt_account* account);
// Removes it.
void attempt_account_detach(const matcher_library& library, attempt_account* account);

// Marks the start of a benchmark attempt (forgets the passes before; each
// identify pass ends with the library's "identify.policy" tap) or of an
// enrollment (forgets the views and registrations; they are kept until the
// next attempt or enrollment).
void account_begin_attempt(attempt_account* account);
void account_begin_enrollment(attempt_account* account);

// The record of the attempt heard since account_begin_attempt, given its
// outcome.
attempt_record account_attempt(attempt_account* account, const identification& id);

// The label of a decision ending for the funnel: the step, and for a pair
// whose tree path was rejected before path 200 was asked, both steps.
std::string decision_label(const pair_chance& chance);
