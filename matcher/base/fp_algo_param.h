// The parameter record of the finger-object algorithm, kept in the
// algorithm state and exchanged by vx_fpalg_init, vx_get_parameter and
// vx_set_parameter.
#pragma once

#include <cstddef>
#include <cstdint>

struct fp_algo_param {
    uint8_t enrolnum;              // not used by the algorithm API
    int16_t max_sub_num;           // sub-templates per finger object
    int32_t multitemplate_size;    // packed-template limit, bytes
    uint8_t identify_threshold[4]; // verify, stage 0, stage 2, 0
    uint8_t update_threshold[4];   // update, stage 1, 0, 0
    int32_t g_td;                  // mode word of the decision stage
    uint8_t g_rety;                // retry count of the current identification
    int32_t mask_zone_shift;       // MaskZoneShiftDetect value; negative fails an identification
    int32_t g_feature_adj;         // feature adjustment of the decision stage
};
static_assert(sizeof(fp_algo_param) == 32);
static_assert(offsetof(fp_algo_param, identify_threshold) == 8);
static_assert(offsetof(fp_algo_param, g_td) == 16);
static_assert(offsetof(fp_algo_param, mask_zone_shift) == 24);
