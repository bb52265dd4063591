/*
 * Turns the pair match's stage taps into rows, for a single pair match or for a whole
 * identification. Both observers open a row at an attempt's first decision tap and afterwards
 * update only its decision and site, so the row keeps the record as first read. The identification
 * observer also counts attempts to group rows into pair matches, and fills in the pass values once
 * the pass has ended.
 */
#include "full_match_records.h"

#include <algorithm>
#include <cstring>

#include "base/stage_tap.h"

namespace {

void collect(void* context, const stage_output* stage)
{
    // The size must match exactly, because the payload is copied whole into the struct.
    if (strcmp(stage->name, "pair.decision") != 0 || stage->bytes != sizeof(pair_decision_tap))
        return;
    pair_decision_tap tap;
    memcpy(&tap, stage->data, sizeof tap);
    auto* rows = static_cast<std::vector<full_match_row>*>(context);
    // Within one pair match the pass number alone separates attempts: taps with passes 0, 0, 1
    // give two rows, the first holding the second tap's decision.
    if (rows->empty() || rows->back().pass != tap.pass)
        rows->push_back({tap.pass, tap.path, tap.alt_adopted, 0, 0, tap.tree_num1, tap.record});
    rows->back().decision = tap.decision_out;
    rows->back().site = tap.site;
}

} // namespace

void run_full_match(const pair_match_input* in, full_match_result* out)
{
    out->rows.clear();
    int32_t num_re = 0;
    float transform[9] = {};
    float score = 0;
    MatchFeatureVector record{};
    stage_tap_set(collect, &out->rows);
    out->decision = feature_match_80x64_ml(const_cast<sub_template*>(in->probe), const_cast<sub_template*>(in->enrolled),
                                           nullptr, const_cast<ImgData*>(in->binary), in->max_pairs, &num_re,
                                           transform, 9, &score, const_cast<ImgData*>(in->source), 0, &record);
    // The observer's context points into the caller's result, so it must not stay installed after
    // the call. An observer set earlier is not restored.
    stage_tap_set(nullptr, nullptr);
}

void full_match_csv_header(FILE* f) { fprintf(f, "pass,path_id,decision,site,"); }

void full_match_csv_fields(FILE* f, const full_match_row* row)
{
    // Both lines end in a comma because the record's columns follow on the same line.
    if (row)
        fprintf(f, "%d,%d,%d,%d,", row->pass, row->path, row->decision, row->site);
    else
        fprintf(f, "0,-1,-1,0,");
}

void report_full_match_decisions(const long decisions[2][3])
{
    for (int g = 0; g < 2; ++g) {
        const long* d = decisions[g];
        const long n = d[0] + d[1] + d[2];
        // With 10 rejected, 60 strong and 30 weak the accepted share is 90.0 %; without pairs it
        // prints 0.0 instead of dividing by zero.
        printf("full pair match, %s pairs: %ld; reject %ld, strong %ld, weak %ld (accepted %.1f %%)\n",
               g ? "impostor" : "genuine", n, d[0], d[1], d[2], n ? 100.0 * (d[1] + d[2]) / n : 0.0);
    }
}

void identification_tap_begin(identification_tap* tap)
{
    // The attempt count and next pair number are left alone; row_attempt at -1 ties no earlier
    // attempt to the new rows.
    tap->rows.clear();
    tap->row_attempt = -1;
    tap->pass_from = 0;
    tap->passes = 0;
    tap->candidate = -1;
}

void identification_tap_observe(void* context, const stage_output* stage)
{
    auto* t = static_cast<identification_tap*>(context);
    if (strcmp(stage->name, "pair.coarse_pairs") == 0) {
        // Counted even if the attempt never reaches a decision, which leaves a gap that the
        // rematch test below relies on.
        ++t->attempts;
        return;
    }
    if (strcmp(stage->name, "identify.candidate") == 0 && stage->bytes >= sizeof(int32_t)) {
        memcpy(&t->candidate, stage->data, sizeof t->candidate);
        return;
    }
    if (strcmp(stage->name, "identify.policy") == 0 && stage->bytes >= sizeof(int32_t)) {
        // The pass is over: its mode word (the first value) and the policy
        // mode it applied (the second) are those of every row it wrote.
        int32_t values[2] = {0, -1};
        // A payload of one word leaves the policy mode at -1.
        memcpy(values, stage->data, std::min<size_t>(sizeof values, stage->bytes));
        ++t->passes;
        for (size_t k = t->pass_from; k < t->rows.size(); ++k) {
            t->rows[k].mode_word = values[0];
            t->rows[k].policy_mode = values[1];
            t->rows[k].identify_pass = t->passes;
        }
        // The next pass starts behind these rows, so its values cannot overwrite theirs. A pass
        // without rows still counts.
        t->pass_from = t->rows.size();
        return;
    }
    if (strcmp(stage->name, "pair.decision") != 0 || stage->bytes != sizeof(pair_decision_tap))
        return;
    pair_decision_tap tap;
    memcpy(&tap, stage->data, sizeof tap);
    if (t->rows.empty() || t->row_attempt != t->attempts || t->rows.back().row.pass != tap.pass) {
        // A rematch right after a first attempt that has a row continues its
        // pair match; any other attempt begins one.
        const bool rematch = tap.pass != 0 && !t->rows.empty() && t->rows.back().row.pass == 0 &&
                             t->row_attempt == t->attempts - 1;
        // Attempt 1 with pass 0 and attempt 2 with pass 1 share a pair. If attempt 2 gave no row,
        // a pass 1 row from attempt 3 starts a new pair, since 1 is not 3 - 1.
        const long pair = rematch ? t->rows.back().pair : t->next_pair++;
        t->rows.push_back({{tap.pass, tap.path, tap.alt_adopted, 0, 0, tap.tree_num1, tap.record}, pair});
        t->rows.back().candidate = t->candidate;
        t->row_attempt = t->attempts;
    }
    t->rows.back().row.decision = tap.decision_out;
    t->rows.back().row.site = tap.site;
}
