// Thresholds of the decision models from g_stage2_th.
#include "decision/decision_thresholds.h"

#include "base/alg_state.h"

// Turns the percentage g_stage2_th into single-precision acceptance thresholds. The clamping
// functions take it as th, scale it through scaled_threshold, then apply their own limits.
uint32_t decision_threshold_percent(void) { return static_cast<uint32_t>(g_alg.g_stage2_th); }

float scaled_threshold(double factor, uint32_t th)
{
    return static_cast<float>(factor * static_cast<double>(th) / 100.0);
}

float strong_threshold(double factor, uint32_t th)
{
    const float t = scaled_threshold(factor, th);
    if (static_cast<double>(t) > 0.999)
        return 0.999f;
    // With factor 0.95, th 90 scales to 0.855 and is raised to 0.9, while th 110 scales to 1.045
    // and is capped above.
    if (static_cast<double>(t) < 0.9)
        return 0.9f;
    return t;
}

float weak_threshold(double factor, uint32_t th, double cap, float replacement)
{
    const float t = scaled_threshold(factor, th);
    if (static_cast<double>(t) > cap)
        return replacement;
    // The floor applies only to the scaled value; the replacement is returned exactly as the
    // caller gave it.
    return t < 0.75f ? 0.75f : t;
}

float path200_threshold_ic1(uint32_t th)
{
    const float t = scaled_threshold(0.95, th);
    if (static_cast<double>(t) > 0.999)
        return 0.9999f;
    if (static_cast<double>(t) < 0.85)
        return 0.85f;
    return t;
}

float path200_threshold_ic2(uint32_t th, int32_t pass)
{
    const float t = scaled_threshold(0.9, th);
    const double floor = pass == 0 ? 0.85 : 0.9;
    if (static_cast<double>(t) > 0.999)
        return 0.999f;
    if (static_cast<double>(t) < floor)
        return static_cast<float>(floor);
    return t;
}
