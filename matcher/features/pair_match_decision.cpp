// The pair match's decision on a filled attempt, step by step: the path
// tree, the dispatcher on the path and on path 200, the model checks after
// it, and the false-accept checks of an accepting comparison. Every step
// runs on one view of the record, shifted once by g_feature_adj, and is
// seen by the record dump and the record tap "pair.decision".
#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "decision/far_table_check.h"
#include "decision/match_decision.h"
#include "features/pair_match.h"

namespace {

constexpr int32_t kCountReduction = 4;    // paths 5 and 6 and the direct accept count 4 pairs less
constexpr int32_t kWeakAccept = 2;
constexpr int32_t kStrongAccept = 1;
constexpr uint32_t kDirectAcceptWord = 1; // path word of the direct accept

// Slots of g_path_ids, in this order of path ids.
constexpr int32_t kPathSlots[] = {MATCH_PATH_1, MATCH_PATH_2,  MATCH_PATH_3,  MATCH_PATH_4,  MATCH_PATH_5,
                                  MATCH_PATH_6, MATCH_PATH_21, MATCH_PATH_22, MATCH_PATH_200};
static_assert(sizeof kPathSlots == sizeof g_alg.g_path_ids);

void store_path_id(int32_t path)
{
    for (size_t k = 0; k < sizeof kPathSlots / sizeof kPathSlots[0]; ++k)
        if (kPathSlots[k] == path)
            g_alg.g_path_ids[k] = path;
}

int32_t mode_byte() { return g_alg.g_td & 0xFF; }

// The record dump and the record tap of one step.
void note_step(const pair_match_state* state, const pair_decision* dec, int32_t tree_num1, int32_t site,
               int32_t in, int32_t out)
{
    dump_match_features(site, in, out, &dec->view);
    if (!stage_tap_on())
        return;
    const pair_decision_tap tap = {site, state->pass, dec->path, state->alt_adopted, state->extension,
                                   in,   out,         tree_num1, dec->view};
    stage_tap_records("pair.decision", &tap, 1);
}

// The view the decision reads: the record, shifted once.
void take_view(const MatchFeatureVector* record, pair_decision* dec)
{
    dec->view = *record;
    match_feature_shift(&dec->view);
}

// One dispatcher call on a path: the path's global, the path word, the
// decision into the word.
int32_t dispatch(const pair_match_state* state, pair_decision* dec, int32_t path, int32_t tree_num1, int32_t site)
{
    const int32_t level = match_path_stage_level(path);
    store_path_id(path);
    dec->view.path_word = static_cast<uint32_t>(level) << 16 | static_cast<uint32_t>(path);
    const int32_t d = match_decision_classify(&dec->view, level, state->pass);
    dec->view.path_word = static_cast<uint32_t>(d);
    note_step(state, dec, tree_num1, site, 0, d);
    return d;
}

// The extension loop ran: the alignment was taken from another group of
// pairs, so an accept is at most weak. A reject stays a reject.
int32_t apply_extension(const pair_match_state* state, int32_t d)
{
    return state->extension && d == kStrongAccept ? kWeakAccept : d;
}

// The dispatcher part: the tree's path, path 200 when it rejects (not after
// the extension loop), or the direct accept.
int32_t first_decision(const pair_match_state* state, pair_decision* dec, int32_t tree_num1)
{
    if (dec->path == kMatchDirectAccept) {
        dec->view.path_word = kDirectAcceptWord;
        const int32_t d = apply_extension(state, kStrongAccept);
        note_step(state, dec, tree_num1, PAIR_SITE_DIRECT, kStrongAccept, d);
        return d;
    }
    int32_t d = 0;
    if (dec->path != MATCH_PATH_200) {
        d = dispatch(state, dec, dec->path, tree_num1, PAIR_SITE_PRIMARY);
        // The path-3 check only annotates the path word; the decision stays.
        if (dec->path == MATCH_PATH_3 && g_alg.ic_type == 1 && d != 0 && g_alg.g_path3_check_enable)
            dec->view.path_word = static_cast<uint32_t>(path3_logit_check(&dec->view, d));
        if (state->extension)
            return apply_extension(state, d);
    }
    if (d == 0)
        d = dispatch(state, dec, MATCH_PATH_200, tree_num1, PAIR_SITE_PATH_200);
    return d;
}

bool reduced_path(int32_t path)
{
    return path == MATCH_PATH_5 || path == MATCH_PATH_6 || path == kMatchDirectAccept;
}

int32_t sat_sub(int32_t v, int32_t k) { return v < INT32_MIN + k ? INT32_MIN : v - k; }

void far_check(const pair_match_state* state, pair_decision* dec, int32_t code, uint32_t type)
{
    g_alg.g_far_stage_code = code;
    const int32_t in = dec->decision;
    check_far_tables(&dec->view, type, mode_byte(), &dec->decision);
    note_step(state, dec, dec->view.num1, code, in, dec->decision);
}

} // namespace

int32_t pair_match_decide(const pair_match_state* state, pair_attempt* attempt, MatchFeatureVector* record,
                          pair_decision* dec)
{
    const int32_t n = attempt->num1;
    dec->path = match_path_tree(n, attempt->num_re, attempt->score, record->overlap, record->shared_ratio,
                                record->fs, record->ft);
    if (reduced_path(dec->path)) {
        record->match_count = sat_sub(n, kCountReduction);
        attempt->num_re = sat_sub(attempt->num_re, kCountReduction);
        record->rematch_count = attempt->num_re;
    }
    take_view(record, dec);
    int32_t d = first_decision(state, dec, n);

    int32_t in = d;
    d = second_stage_check(&dec->view, d, state->pass, state->alt_adopted);
    note_step(state, dec, n, PAIR_SITE_SECOND_STAGE, in, d);
    if (state->pass == 0 && state->alt_adopted && mode_byte() == 1) {
        in = d;
        d = post_reject_rule_list(&dec->view, d);
        note_step(state, dec, n, PAIR_SITE_POST_REJECT, in, d);
    }
    in = d;
    d = aux_model_check(&dec->view, d, state->pass, state->alt_adopted);
    note_step(state, dec, n, PAIR_SITE_AUX, in, d);
    // The orientation statistics the 34-input check reads are in the record
    // since it was filled.
    in = d;
    d = check34_gate(&dec->view, d);
    note_step(state, dec, n, PAIR_SITE_CHECK34, in, d);

    record->path_word = dec->view.path_word;
    dec->decision = d;
    return d;
}

int32_t pair_match_far_checks(const pair_match_state* state, MatchFeatureVector* record, pair_decision* dec)
{
    const int32_t strong = dec->decision == kStrongAccept;
    if (dec->decision <= 0)
        return dec->decision;
    if (state->pass == 0) {
        // 31: alternative adopted, strong; 32: adopted, weak; 33, 34 the same without it.
        const int32_t code = 31 + (state->alt_adopted ? 0 : 2) + (strong ? 0 : 1);
        far_check(state, dec, code, static_cast<uint32_t>(code - 31));
        return dec->decision;
    }
    const int32_t x = dec->view.num1; // as the decision saw it (ic_type 1: still pass 0's)
    if (g_alg.ic_type == 1) {
        record->num1 = state->held_num1;
        record->numRe = state->held_numRe;
        const uint32_t word = dec->view.path_word;
        take_view(record, dec);
        dec->view.path_word = word;
    }
    const bool few = x >= 5 && x <= 7;
    far_check(state, dec, 35, few ? 14u : 15u);
    if (dec->decision <= 0)
        return dec->decision;
    // 36..39 after type 14, 40..43 after type 15; types 4..11.
    const int32_t code = 36 + (few ? 0 : 4) + (state->alt_adopted ? 0 : 2) + (dec->decision == kStrongAccept ? 0 : 1);
    far_check(state, dec, code, static_cast<uint32_t>(code - 32));
    return dec->decision;
}
