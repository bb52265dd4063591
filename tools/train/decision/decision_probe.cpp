// kivrel_decision_probe EVALUATOR: evaluates the matcher's decision code on
// records read from standard input, for the Python reference of
// tools/train/decision to compare with
// (tests/decision/training/check_reference.py).
//
// Input, little-endian: a uint32 record count N, then N items of one
// MatchFeatureVector (188 bytes) and 16 int32 arguments. Output: N items of
// 40 int32 (floats as their bit patterns). What the arguments and results
// mean depends on the evaluator; tests/decision/training/check_reference.py
// documents each.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/alg_state.h"
#include "decision/far_table_check.h"
#include "decision/match_decision.h"
#include "rules/reject_rule_lists.h"
#include "tool_cli.h"

namespace {

constexpr int kArgs = 16;
constexpr int kResults = 40;

struct Item {
    MatchFeatureVector v;
    int32_t a[kArgs];
};

int32_t bits(float f)
{
    int32_t out;
    std::memcpy(&out, &f, sizeof out);
    return out;
}

float from_bits(int32_t b)
{
    float out;
    std::memcpy(&out, &b, sizeof out);
    return out;
}

// a: ic_type, key, flag, decision, pass, alt_adopted, path-200 key.
void models(Item* it, int32_t* out)
{
    g_alg.ic_type = it->a[0];
    out[0] = bits(path_logit_ic1(&it->v, it->a[1]));
    out[1] = bits(path_logit_ic2(&it->v, it->a[1], it->a[2]));
    out[2] = bits(aux_logit_model(&it->v, it->a[3], it->a[4], it->a[5]));
    out[3] = path3_logit_check(&it->v, it->a[3]);
    out[4] = logit_check_34(&it->v);
    out[5] = bits(path200_mlp_ic1(&it->v, it->a[6]));
    out[6] = bits(path200_mlp_ic2(&it->v, it->a[6], it->a[2]));
}

// a: decision, g_td.
void lists(Item* it, int32_t* out)
{
    g_alg.g_td = it->a[1];
    out[0] = reject_rule_list_b(&it->v, it->a[0]);
    out[1] = reject_rule_list_a(&it->v, it->a[0]);
    out[2] = post_reject_rule_list(&it->v, it->a[0]);
    out[3] = path200_rule_list(&it->v);
}

// a: ic_type, type, mode, decision. Results: the decision after
// check_far_tables, then IsFitFARCondition of every slot of the IC type.
void far(Item* it, int32_t* out)
{
    const int32_t ic_type = it->a[0];
    const FarTableSlot* catalog = ic_type == 1 ? g_far_tables_ic1 : g_far_tables_ic2;
    g_alg.ic_type = ic_type;
    for (int s = 0; s < kFarTableSlots; ++s)
        g_alg.far_tables[s] = catalog[s];
    int32_t d = it->a[3];
    check_far_tables(&it->v, static_cast<uint32_t>(it->a[1]), it->a[2], &d);
    out[0] = d;
    int32_t features[kMatchFarFeatures];
    match_far_features(&it->v, features);
    for (int s = 0; s < kFarTableSlots; ++s)
        out[1 + s] = catalog[s].rows ? IsFitFARCondition(&catalog[s].rows[0][0], catalog[s].count, kFarColumns,
                                                         features)
                                     : 0;
}

// a: ic_type, g_td, g_stage0_th, g_stage1_th, g_stage2_th, g_feature_adj,
// g_enroll_verify_flag, g_water_flag, watsum, g_save_rotate_enable,
// g_matched_sub_id, g_sub_tmp_total_cnt, stage, pass. The save-rotate state
// carries from one item to the next.
void dispatcher(Item* it, int32_t* out)
{
    g_alg.ic_type = it->a[0];
    g_alg.g_td = it->a[1];
    g_alg.g_stage0_th = it->a[2];
    if (!g_alg.g_rotate_lowered)
        g_alg.g_stage1_th = it->a[3];
    g_alg.g_stage2_th = it->a[4];
    g_alg.g_feature_adj = it->a[5];
    g_alg.g_enroll_verify_flag = it->a[6];
    g_alg.g_water_flag = it->a[7];
    g_alg.watsum = it->a[8];
    g_alg.g_save_rotate_enable = static_cast<uint8_t>(it->a[9]);
    g_alg.g_matched_sub_id = it->a[10];
    g_alg.g_sub_tmp_total_cnt = it->a[11];
    g_alg.g_save_rotate_succ_flag = 0;
    out[0] = reject_classifier_160x36_624(&it->v, it->a[12], it->a[13]);
    out[1] = g_alg.g_stage0_th;
    out[2] = g_alg.g_stage1_th;
    out[3] = g_alg.g_rotate_lowered;
    out[4] = g_alg.g_save_rotate_succ_flag;
    out[5] = it->v.numRe;
    out[6] = it->v.num1;
    out[7] = it->v.blk;
    out[8] = it->v.en;
    out[9] = it->v.Lhs;
    out[10] = bits(it->v.score);
}

// a: ic_type, g_stage2_th, decision, pass, alt_adopted, g_td.
void pair_checks(Item* it, int32_t* out)
{
    g_alg.ic_type = it->a[0];
    g_alg.g_stage2_th = it->a[1];
    g_alg.g_td = it->a[5];
    out[0] = second_stage_check(&it->v, it->a[2], it->a[3], it->a[4]);
    out[1] = aux_model_check(&it->v, it->a[2], it->a[3], it->a[4]);
    out[2] = check34_gate(&it->v, it->a[2]);
    out[3] = bits(second_stage_threshold(100 * it->a[2] + 10 * (it->a[3] != 0) + (it->a[4] != 0)));
}

// a: n, r, s, ov, sr (float bits), qp, qe.
void tree(Item* it, int32_t* out)
{
    out[0] = match_path_tree(it->a[0], it->a[1], from_bits(it->a[2]), from_bits(it->a[3]), from_bits(it->a[4]),
                             it->a[5], it->a[6]);
}

struct Evaluator {
    const char* name;
    void (*run)(Item*, int32_t*);
};

const Evaluator kEvaluators[] = {
    {"models", models}, {"lists", lists}, {"far", far}, {"dispatcher", dispatcher}, {"pair", pair_checks},
    {"tree", tree},
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Evaluates the matcher's decision code on records read from standard input.",
                 "kivrel_decision_probe"};
    std::vector<std::string> names;
    for (const Evaluator& candidate : kEvaluators)
        names.push_back(candidate.name);
    std::string name;
    app.add_option("EVALUATOR", name, "what to evaluate")->required()->check(CLI::IsMember(names));
    int exit_code = 0;
    if (!tool_parse(app, argc, argv, &exit_code))
        return exit_code;
    const Evaluator* e = nullptr;
    for (const Evaluator& candidate : kEvaluators)
        if (name == candidate.name)
            e = &candidate;
    uint32_t n = 0;
    if (std::fread(&n, sizeof n, 1, stdin) != 1) {
        std::fprintf(stderr, "no record count\n");
        return 1;
    }
    std::vector<Item> items(n);
    if (n && std::fread(items.data(), sizeof(Item), n, stdin) != n) {
        std::fprintf(stderr, "fewer than %u items\n", n);
        return 1;
    }
    std::vector<int32_t> results(static_cast<size_t>(n) * kResults, 0);
    for (uint32_t k = 0; k < n; ++k)
        e->run(&items[k], &results[static_cast<size_t>(k) * kResults]);
    if (n && std::fwrite(results.data(), sizeof(int32_t) * kResults, n, stdout) != n)
        return 1;
    return 0;
}
