// The path-200 networks: 17 standardised inputs, 10 hyperbolic-tangent
// hidden units written through the logistic function, one logistic output.
#include "decision/decision_exp.h"
#include "decision/decision_models.h"

namespace {

constexpr int32_t kPath200Key = 200;

float as_float(int64_t value) { return static_cast<float>(value); }

// The probability a key other than 200 gets, without looking at a record.
float other_key_probability() { return decision_logistic_of_exp(0.0); }

} // namespace

void path200_inputs(const MatchFeatureVector* v, float x[kPathLogitInputs])
{
    path_logit_inputs(v, x);
    x[15] = as_float(v->fs);
    x[16] = as_float(v->ft);
}

float path200_network(const Path200Network* net, const float x[kPathLogitInputs])
{
    float standardised[kPathLogitInputs];
    for (int i = 0; i < kPathLogitInputs; ++i)
        standardised[i] = (x[i] - net->mean[i]) / net->dev[i];
    float z = 0.0f;
    for (int h = 0; h < kPath200Hidden; ++h) {
        float a = 0.0f;
        for (int i = 0; i < kPathLogitInputs; ++i)
            a = a + net->hidden_weight[i * kPath200Hidden + h] * standardised[i];
        a = a + net->hidden_bias[h];
        // tanh(a) = 2 / (1 + e^(-2a)) - 1; -2a in single precision, the rest
        // in double. The design leaves the argument unclamped; the clamp of
        // decision_fast_exp changes no result (tanh is already +-1 in single
        // precision there) and keeps the conversion in range.
        const float minus_two_a = -2.0f * a;
        const float t = static_cast<float>(2.0 / (1.0 + decision_fast_exp(minus_two_a)) - 1.0);
        z = z + net->output_weight[h] * t;
    }
    z = z + net->output_bias;
    return decision_logistic_of_exp(static_cast<double>(-z));
}

float path200_mlp_ic1(const MatchFeatureVector* v, int32_t key)
{
    if (key != kPath200Key)
        return other_key_probability();
    float x[kPathLogitInputs];
    path200_inputs(v, x);
    return path200_network(&g_path200_ic1, x);
}

float path200_mlp_ic2(const MatchFeatureVector* v, int32_t key, int32_t flag)
{
    if (key != kPath200Key)
        return other_key_probability();
    float x[kPathLogitInputs];
    path200_inputs(v, x);
    return path200_network(flag ? &g_path200_ic2_a : &g_path200_ic2_b, x);
}
