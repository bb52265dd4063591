// Thresholds of the decision models, derived from g_stage2_th ("th"): a
// threshold with factor k is k x th / 100, computed in double precision and
// converted to single precision, then clamped. Clamp tests compare the
// single-precision value widened to double with the decimal constants.
#pragma once

#include <cstdint>

// g_stage2_th as the unsigned percentage the thresholds are computed from.
uint32_t decision_threshold_percent(void);
// k x th / 100 in single precision.
float scaled_threshold(double factor, uint32_t th);
// Strong threshold of a path: clamped to 0.9 .. 0.999.
float strong_threshold(double factor, uint32_t th);
// Weak threshold of a path: the replacement above the cap, else at least 0.75.
float weak_threshold(double factor, uint32_t th, double cap, float replacement);
// Path 200, ic_type 1: 0.95 x th / 100 clamped to 0.85 .. 0.9999 (above 0.999 gives 0.9999).
float path200_threshold_ic1(uint32_t th);
// Path 200, ic_type 2: 0.9 x th / 100 clamped to 0.85 .. 0.999 on pass 0, 0.9 .. 0.999 after the rematch.
float path200_threshold_ic2(uint32_t th, int32_t pass);
