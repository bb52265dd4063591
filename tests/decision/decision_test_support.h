// Helpers of the decision suites: a fresh algorithm state per case with the
// built-in models, models that answer a probability the case chooses, and
// the float neighbours of a decimal constant.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "base/alg_state.h"
#include "decision/match_decision.h"
#include "shown_list_rows.h"

namespace dtest {

class DecisionState : public ::testing::Test {
protected:
    void SetUp() override
    {
        alg_state_reset();
        decision_use_models(nullptr);
    }
    void TearDown() override
    {
        decision_use_models(nullptr);
        alg_state_reset();
    }
};

// Models that answer `probability` for every key and count their calls.
struct ChosenModels {
    static float probability;
    static int calls;
    static int32_t last_key;
    static int32_t last_flag;
    static const DecisionModels models;
    static void reset(float p)
    {
        probability = p;
        calls = 0;
        last_key = last_flag = -1;
    }
};

// The float nearest to a decimal constant, and the floats next to it.
inline float nearest(double decimal) { return static_cast<float>(decimal); }
inline float above(float f) { return std::nextafter(f, INFINITY); }
inline float below(float f) { return std::nextafter(f, -INFINITY); }

// A record that lies in no box of any list: high counts, a clean score.
MatchFeatureVector plain_record();

// The corner of a shown list row: every bound just met (pnoverlp moved by
// `pnoverlp_step`).
MatchFeatureVector corner(const ShownRow& r, int32_t pnoverlp_step);

// A record in box 1 of the path-200 rule list, every bound just met.
MatchFeatureVector path200_box1_record();

} // namespace dtest
