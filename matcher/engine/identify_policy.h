// The identify policy: watches identification over many finger presses and
// steers the finger-object algorithm. It switches a weak-template mode (after
// an enrollment, at start-up, during bursts of presses) and derives the
// policy mode of the next identification: 1 raises the stage-2 threshold to
// 99, 2 turns feature adjustment on, 5 and 6 raise it to 110, and 6 cancels
// the template update of the identification that produced it.
//
// A press is one placement of the finger; its first attempt has retry 0.
// Most components update their history at the first attempt of a press and
// repeat their answer on the others. All state is in g_alg.policy.
#pragma once

#include <cstdint>

#include "base/alg_state.h"

// Component enable bits of cl_input.flags (g_dy_fast).
enum : int32_t {
    CL_RR = 1 << 0,
    CL_FEATURE_ADJUST = 1 << 1,
    CL_AR = 1 << 2,
    CL_CONTINUOUS_FAILURE = 1 << 3,
    CL_LOW_COVERAGE = 1 << 4,
    CL_FORCED_FAILURE = 1 << 5,
    CL_AFTER_ENROLLMENT = 1 << 7,
};

// Policy modes.
enum : int32_t {
    CL_MODE_BASE = 0,
    CL_MODE_STAGE2_99 = 1,
    CL_MODE_FEATURE_ADJUST = 2,
    CL_MODE_STAGE2_110 = 5,
    CL_MODE_FORCED_FAILURE = 6,
};

// The weak-template flag (0 or 1) for this attempt, read on the clock
// (alg_now_ms) at the first attempt of a press.
int32_t cl_w_t_mode(const cl_input* input);
// The policy mode after this attempt's outcome.
int32_t cl_mode(const cl_input* input);
// Clears the components' history (not the weak-template state, the rr and
// after-enrollment flags, the forced-failure state or the low-coverage count).
void cl_clear_data(void);
// At retry 0: 1 when any attempt of the previous press had a non-zero value
// (and the window is cleared); 0 at other retries. Then the value is kept
// for this attempt.
int32_t cl_press_decision(int32_t matched, int32_t retry);
int32_t cl_press_learn(int32_t learn, int32_t retry);
