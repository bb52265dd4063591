// Match records of the library's full pair match (feature_match_80x64_ml),
// as the decision training reads them: one row per attempt that reached the
// decision, taken from the pair match's record tap ("pair.decision").
//
// Each row holds the record as the attempt's first decision step read it
// (on ic_type 1 the rematch attempt shows the first attempt's num1 and
// numRe there, as the decision sees them), the attempt (0 first, 1 the
// rematch), the path the tree chose (0 for the direct accept), the
// adopted-alternative flag, and the decision the attempt ended with and the
// step that settled it (a pair_decision_site, or the false-accept stage
// code 31..43). Pairs whose match ended before its record give no row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/stage_tap.h"
#include "features/pair_match.h"

struct full_match_row {
    int32_t pass;
    int32_t path;
    int32_t alt_adopted;
    int32_t decision; // the attempt's decision after its last step
    int32_t site;     // the step that gave it
    int32_t tree_num1; // the attempt's consensus count, as the path tree read it
    MatchFeatureVector record;
};

struct full_match_result {
    int32_t decision; // what feature_match_80x64_ml returned
    std::vector<full_match_row> rows;
};

// Runs the full pair match on the input with the record tap installed (and
// removes it again). The record and the outputs are the call's own.
void run_full_match(const pair_match_input* in, full_match_result* out);

// The columns run_full_match adds to a record file, and their values; a
// pair without a full-match row writes pass 0, path -1, decision -1, site 0.
void full_match_csv_header(FILE* f);
void full_match_csv_fields(FILE* f, const full_match_row* row);

// Prints the final decisions of the whole pair match: decisions[0] of the
// genuine pairs, decisions[1] of the impostor pairs, each by 0, 1, 2.
void report_full_match_decisions(const long decisions[2][3]);

// The rows of every pair match inside one identification (each view of the
// template that the component match tries, each pass), in the order they
// ran. An attempt begins with its coarse pairs ("pair.coarse_pairs"); its
// decision steps ("pair.decision") update its row. A rematch that follows
// the first attempt at once belongs to its pair match; every other attempt
// begins one. Pair numbers run on over identifications. The end of each
// identify pass ("identify.policy") gives the rows of that pass the mode
// word the pass ran under, the policy mode it applied (2: the feature shift
// of g_feature_adj, so the row's record is the shifted view the decision
// read) and the pass's number within the identification. Each row also
// names the candidate template it was compared with ("identify.candidate"),
// so that an identification against several templates can be split into
// the attempts of each.
struct tapped_row {
    full_match_row row;
    long pair;
    int32_t mode_word = -1;   // g_td of the identify pass; -1 until the pass ends
    int32_t policy_mode = -1; // the policy mode the pass applied; -1 until the pass ends
    int32_t identify_pass = 0; // 1 for the identification's first pass, 2 and 3 its retries; 0 until it ends
    int32_t candidate = -1;    // the template compared ("identify.candidate"), in the caller's order
};
struct identification_tap {
    long attempts = 0;     // attempts begun
    long row_attempt = -1; // the attempt of the last row
    long next_pair = 0;    // the next pair match's number
    size_t pass_from = 0;  // the first row of the identify pass under way
    int32_t passes = 0;    // identify passes ended in this identification
    int32_t candidate = -1; // the template under comparison
    std::vector<tapped_row> rows;
};
// Clears the rows for the next identification (the pair numbers run on).
void identification_tap_begin(identification_tap* tap);
// The stage observer (stage_tap_set) over an identification_tap.
void identification_tap_observe(void* context, const stage_output* stage);
