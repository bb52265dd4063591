// The matcher record's default parameters for algInit, for tools that drive
// the algorithm interface themselves (the touch road, the speed benchmark).
// Only the public header's record is used.
#pragma once

#include <cstdint>
#include <cstring>

#include "matcher/DllVxMatcher.h"

// alg_select 1 (80 x 64 frames) or 2 (64 x 64), a memory pool of
// `pool_mib` MiB.
inline alg_param matcher_default_params(int32_t alg_select, int32_t pool_mib)
{
    alg_param p{};
    p.alg_select = static_cast<int8_t>(alg_select);
    p.enrolNum = 12;
    p.max_templates = 60;
    p.max_templates_size = 600000;
    const uint8_t identify[4] = {30, 90, 100, 0};
    const uint8_t update[4] = {20, 96, 0, 0};
    memcpy(p.identify_far_threshold, identify, sizeof identify);
    memcpy(p.update_far_threshold, update, sizeof update);
    p.enroll_quality_threshold = 20;
    p.enroll_coverage_threshold = 75;
    p.quality_threshold = 19;
    p.coverage_threshold = 70;
    p.g_check_samearea_OnOff = 3;
    p.g_check_samearea_start = 5;
    p.g_samearea_check_once_num = 2;
    p.g_samearea_check_num_total = 8;
    p.g_dy_fast = 62;
    p.g_water_detect_threshold = 40;
    p.g_template_num = pool_mib;
    return p;
}
