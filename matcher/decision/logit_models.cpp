// The logistic models of the match decision: the standardised per-path sets,
// the auxiliary model, the raw check of path 3 and the 34-input check.
#include <cstdlib>

#include "base/alg_state.h"
#include "decision/decision_exp.h"
#include "decision/decision_models.h"

namespace {

// Raw weights of the path-3 check, in input order (|fs + ft| last); the
// bias is added after the first product.
constexpr float kPath3Weights[kPathLogitInputs] = {
    0.2309855f,   0.1992637f,     -25.378485f,    -3.5447335f,   0.0739482f,    0.016353536f,
    0.17997764f,  0.043648187f,   -0.17103626f,   0.05700396f,   -0.055232827f, -3.3183165e-05f,
    -0.038325243f, 0.09677768f,   0.057109646f,   -0.044881076f, -0.07043577f};
constexpr float kPath3Bias = -42.204655f;

// Weights of the 34-input check; w0 is the bias (input 0 is 1).
constexpr int kCheck34Inputs = 34;
constexpr float kCheck34Weights[kCheck34Inputs] = {
    10.241845f,    0.23695378f,  0.15440108f,  -33.145672f,  -13.301541f,   -0.080957495f, 0.088366412f,
    0.21957520f,   0.073130675f, -0.12243573f, 0.017878996f, 0.075856328f,  0.00014967154f, 0.0048549608f,
    -0.15487313f,  0.13932854f,  -0.50186139f, -0.49245426f, 1.0461141f,    0.75626558f,   -0.51769638f,
    -3.1180301f,   -2.3113501f,  3.5844688f,   0.17080168f,  0.74517226f,   1.2408470f,    0.11784427f,
    0.13640592f,   0.0038323877f, -0.010334416f, -0.0078872163f, 0.0022677351f, -0.30105618f};

float as_float(int64_t value) { return static_cast<float>(value); }

// Linear search in which the first matching key wins. An unknown key gives null, which
// set_probability turns into probability 0.
const PathLogitSet* find_set(const PathLogitSet* sets, int count, int32_t key)
{
    for (int k = 0; k < count; ++k)
        if (sets[k].key == key)
            return &sets[k];
    return nullptr;
}

float set_probability(const PathLogitSet* set, const MatchFeatureVector* v)
{
    if (!set)
        return 0.0f;
    float x[kPathLogitInputs];
    path_logit_inputs(v, x);
    return standardised_logit(set->mean, set->dev, set->weight, set->bias, x, kPathLogitInputs);
}

} // namespace

void path_logit_inputs(const MatchFeatureVector* v, float x[kPathLogitInputs])
{
    x[0] = as_float(v->num1);
    x[1] = as_float(v->numRe);
    x[2] = v->score;
    x[3] = v->overlap;
    x[4] = as_float(v->pnoverlp);
    x[5] = as_float(v->src);
    x[6] = as_float(v->blk);
    x[7] = as_float(v->en);
    x[8] = as_float(v->Wi);
    x[9] = as_float(v->Lhs);
    x[10] = as_float(v->rot);
    x[11] = as_float(v->phi);
    // Widening to 64 bits before the subtraction avoids integer overflow. The input measures
    // distance from 512 in either direction: mag 500 and mag 524 both give 12.
    x[12] = as_float(std::llabs(static_cast<int64_t>(v->mag) - 512));
    x[13] = as_float(v->simin);
    x[14] = as_float(v->simre);
    x[15] = as_float(std::llabs(static_cast<int64_t>(v->fs) - v->ft));
    // The sum keeps its sign here, unlike in path3_logit_probability, which overwrites this input
    // with its absolute value.
    x[16] = as_float(static_cast<int64_t>(v->fs) + v->ft);
}

// Standardises each input, sums the weighted results and passes the negated sum to the approximate
// logistic. Because the exponential is approximate, z = 0 gives about 0.507 rather than exactly
// 0.5.
float standardised_logit(const float* mean, const float* dev, const float* weight, float bias, const float* x,
                         int n)
{
    float z = 0.0f;
    for (int i = 0; i < n; ++i) {
        // Every dev entry must be non-zero. A zero would divide to infinity or NaN, and a NaN sum
        // ends as a probability of about 0.
        const float standardised = (x[i] - mean[i]) / dev[i];
        z = z + weight[i] * standardised;
    }
    z = z + bias;
    // Argument 36 below z = -36, -36 above z = 36, else -z (the clamp of
    // decision_fast_exp).
    return decision_logistic_of_exp(static_cast<double>(-z));
}

float path_logit_ic1(const MatchFeatureVector* v, int32_t key)
{
    return set_probability(find_set(g_path_logit_ic1_sets, kPathLogitIc1Sets, key), v);
}

float path_logit_ic2(const MatchFeatureVector* v, int32_t key, int32_t flag)
{
    // The pair-match sets are searched first because they apply whatever the flag. Only when the
    // key is not among them does the flag choose between the rematch and path sets: key 4 finds a
    // set with flag 0 but none with flag 1, which gives 0.
    const PathLogitSet* set = find_set(g_path_logit_ic2_pair_sets, kPathLogitIc2PairSets, key);
    if (!set)
        set = flag ? find_set(g_path_logit_ic2_rematch_sets, kPathLogitIc2RematchSets, key)
                   : find_set(g_path_logit_ic2_path_sets, kPathLogitIc2PathSets, key);
    return set_probability(set, v);
}

float aux_logit_model(const MatchFeatureVector* v, int32_t decision, int32_t pass, int32_t alt_adopted)
{
    // Guards the index below: only ic_type 1 and 2 map to the two entries of g_aux_logit_sets.
    if (g_alg.ic_type != 1 && g_alg.ic_type != 2)
        return 0.0f;
    const AuxLogitSet* set = &g_aux_logit_sets[g_alg.ic_type - 1];
    float x[kAuxLogitInputs];
    path_logit_inputs(v, x);
    // path_logit_inputs fills only indexes 0 to 16. The three caller values must occupy 17 to 19
    // in this order to meet their own mean, dev and weight.
    x[17] = as_float(decision);
    x[18] = as_float(pass);
    x[19] = as_float(alt_adopted);
    return standardised_logit(set->mean, set->dev, set->weight, set->bias, x, kAuxLogitInputs);
}

float path3_logit_probability(const MatchFeatureVector* v)
{
    float x[kPathLogitInputs];
    path_logit_inputs(v, x);
    // Replaces the signed sum from path_logit_inputs, since this model was given weights for the
    // magnitude: fs -3 and ft -5 give 8, not -8. It must come after that call, which would
    // otherwise overwrite it.
    x[16] = as_float(std::llabs(static_cast<int64_t>(v->fs) + v->ft));
    // Float addition depends on order, so moving the bias to the end could change the last bits of
    // z and tip a probability lying close to the 0.9 limit.
    float z = x[0] * kPath3Weights[0] + kPath3Bias;
    for (int i = 1; i < kPathLogitInputs; ++i)
        z = z + x[i] * kPath3Weights[i];
    // The design leaves z unclamped here; decision_fast_exp clamps it, which
    // changes no probability and keeps the conversion in range.
    return decision_logistic_of_exp(static_cast<double>(-z));
}

int32_t path3_logit_check(const MatchFeatureVector* v, int32_t decision)
{
    // The comparison is made in double. The float nearest to 0.9 is slightly below it, about
    // 0.89999998, so a probability of exactly that value gives 0.
    return static_cast<double>(path3_logit_probability(v)) >= 0.9 ? decision : 0;
}

int32_t logit_check_34(const MatchFeatureVector* v)
{
    // Position ties each value to its entry in kCheck34Weights, so the two lists must change
    // together. The inputs are raw, not standardised, and mag, fs and ft enter directly instead of
    // as the differences and sum that path_logit_inputs forms.
    const float x[kCheck34Inputs] = {
        1.0f,
        as_float(v->num1),
        as_float(v->numRe),
        v->score,
        v->overlap,
        as_float(v->pnoverlp),
        as_float(v->src),
        as_float(v->blk),
        as_float(v->en),
        as_float(v->Wi),
        as_float(v->Lhs),
        as_float(v->rot),
        as_float(v->phi),
        as_float(v->mag),
        as_float(v->simin),
        as_float(v->simre),
        as_float(v->fs),
        as_float(v->ft),
        v->ori_sd_probe,
        v->ori_sd_enrolled,
        v->ori_sd_diff,
        v->ori_entropy_probe,
        v->ori_entropy_enrolled,
        v->ori_entropy_diff,
        v->class_ratio_probe,
        v->class_ratio_enrolled,
        v->class_ratio_diff,
        as_float(v->ridge_probe),
        as_float(v->ridge_enrolled),
        as_float(v->ridge_diff),
        as_float(v->valley_probe),
        as_float(v->valley_enrolled),
        as_float(v->valley_diff),
        as_float(v->ori_fold_sd),
    };
    float z = 0.0f;
    for (int i = 0; i < kCheck34Inputs; ++i)
        z = z + kCheck34Weights[i] * x[i];
    // Beyond +-36 the design uses the high words of fastexp(+-36): the clamp
    // of decision_fast_exp.
    const double e = decision_fast_exp(static_cast<double>(-z));
    // Stays in double, without the conversion to float that decision_logistic_of_exp makes, so
    // rounding to single precision cannot lift a value over an integer step before truncation. For
    // z = 0 the quotient is about 5073.5 and the result 5073.
    const double q = 10000.0 / (1.0 + e);
    return static_cast<int32_t>(q); // 0 .. 10000, truncated
}
