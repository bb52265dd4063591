// The learned models of the match decision: per-path logistic models over
// the match record (path_logit_ic1, path_logit_ic2, aux_logit_model), the
// raw logistic check of path 3, the 34-input logistic check of the pair
// match and the path-200 networks. Every model is a pure function of the
// record and its constant coefficients: it allocates nothing, writes no
// global and may run on any thread.
//
// Coefficients that the design gives are used as given; the others come
// from tools/train/decision (decision/generated/), never by hand.
#pragma once

#include <cstdint>

#include "base/match_feature_vector.h"

constexpr int kPathLogitInputs = 17;
constexpr int kAuxLogitInputs = 20;
constexpr int kPath200Hidden = 10;

// A standardised logistic set: x = (value - mean) / dev per input, then
// z = sum of weight x in input order, plus bias.
struct PathLogitSet {
    int32_t key;
    float mean[kPathLogitInputs];
    float dev[kPathLogitInputs];
    float weight[kPathLogitInputs];
    float bias;
};

struct AuxLogitSet {
    float mean[kAuxLogitInputs];
    float dev[kAuxLogitInputs];
    float weight[kAuxLogitInputs];
    float bias;
};

// 17 standardised inputs, 10 tanh hidden units, one logistic output.
// hidden_weight[i * 10 + h] is the weight from input i to hidden unit h.
struct Path200Network {
    float mean[kPathLogitInputs];
    float dev[kPathLogitInputs];
    float hidden_weight[kPathLogitInputs * kPath200Hidden];
    float hidden_bias[kPath200Hidden];
    float output_weight[kPath200Hidden];
    float output_bias;
};

// The sets (decision/generated/decision_model_params.cpp).
constexpr int kPathLogitIc1Sets = 14;      // keys 1 2 3 4 21 22 100 101 110 111 200 201 210 211
constexpr int kPathLogitIc2PathSets = 7;   // flag 0: keys 1 2 3 4 6 21 22
constexpr int kPathLogitIc2RematchSets = 5; // flag != 0: keys 2 3 6 21 22
constexpr int kPathLogitIc2PairSets = 8;   // any flag: keys 100 101 110 111 200 201 210 211
extern const PathLogitSet g_path_logit_ic1_sets[kPathLogitIc1Sets];
extern const PathLogitSet g_path_logit_ic2_path_sets[kPathLogitIc2PathSets];
extern const PathLogitSet g_path_logit_ic2_rematch_sets[kPathLogitIc2RematchSets];
extern const PathLogitSet g_path_logit_ic2_pair_sets[kPathLogitIc2PairSets];
extern const AuxLogitSet g_aux_logit_sets[2]; // ic_type 1, ic_type 2
extern const Path200Network g_path200_ic1;
extern const Path200Network g_path200_ic2_a; // pass 1 (flag != 0)
extern const Path200Network g_path200_ic2_b; // pass 0

// The 17 inputs of the logistic models: num1, numRe, score, overlap,
// pnoverlp, src, blk, en, Wi, Lhs, rot, phi, |mag - 512|, simin, simre,
// |fs - ft|, fs + ft (integers converted to float).
void path_logit_inputs(const MatchFeatureVector* v, float x[kPathLogitInputs]);
// The 17 inputs of the path-200 networks: as above, but fs and ft raw in
// place of |fs - ft| and fs + ft.
void path200_inputs(const MatchFeatureVector* v, float x[kPathLogitInputs]);

// Probability of a standardised set for inputs x (n of them).
float standardised_logit(const float* mean, const float* dev, const float* weight, float bias, const float* x,
                         int n);
// Probability of a network for the 17 inputs x.
float path200_network(const Path200Network* net, const float x[kPathLogitInputs]);

// ic_type 1 models by key (decision paths and pair-match keys); 0 for a key
// without a set.
float path_logit_ic1(const MatchFeatureVector* v, int32_t key);
// ic_type 2 models: flag 0 the decision-path sets, flag != 0 the rematch
// sets (none for keys 1 and 4), the pair-match keys whatever the flag; 0
// for a key without a set.
float path_logit_ic2(const MatchFeatureVector* v, int32_t key, int32_t flag);
// The 20-input model of the current ic_type (0 for another ic_type): the 17
// inputs, then the decision, the pass and alt_adopted.
float aux_logit_model(const MatchFeatureVector* v, int32_t decision, int32_t pass, int32_t alt_adopted);
// The raw check of path 3: its probability, and the decision when that
// probability (widened to double) is at least 0.9, else 0.
float path3_logit_probability(const MatchFeatureVector* v);
int32_t path3_logit_check(const MatchFeatureVector* v, int32_t decision);
// The pair match's 34-input check (ic_type 1): 10000 / (1 + e^-z), truncated.
int32_t logit_check_34(const MatchFeatureVector* v);

// The path-200 networks; a key other than 200 gives 1 / (1 + fastexp(0)).
float path200_mlp_ic1(const MatchFeatureVector* v, int32_t key);
float path200_mlp_ic2(const MatchFeatureVector* v, int32_t key, int32_t flag);
