// The algorithm API (vx_*): initialisation with the sensor's image size and
// IC type, the tunable thresholds, version texts and the finger object's
// creation and deletion. Return codes: 0 success, 1 no memory for an object
// record (vx_create_template only), 2 bad parameter, 3 allocation failure or
// failure of an inner step.
#pragma once

#include <cstddef>
#include <cstdint>

struct fpObject;

// The parameter record of the finger-object algorithm.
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

// Algorithm version word, written in front of every serialised template.
constexpr uint32_t kAlgVersionWord = 0x04000A0Fu;
constexpr int32_t kAlgVersionNumber = 4001015;
#define VX_ALG_VERSION_TEXT "R4.0.10.15 Tb 20220104"

// Takes the settings of `param`, selects the IC type's sizes, flags and
// false-accept tables (ic_type 1 or 2; other types keep what was there) and
// sets the memory pool up over `pool`. The result of vx_memory_init: 0, -1
// (also for a null record), -2.
int32_t vx_fpalg_init(int32_t height, int32_t width, int32_t ic_type, uint8_t* pool, int32_t pool_size,
                      fp_algo_param* param);
// Fill the record from the settings / write the settings from the record:
// 0, or 2 for a null record.
int32_t vx_get_parameter(fp_algo_param* param);
int32_t vx_set_parameter(fp_algo_param* param);

// Writes the version word (when `version` is given) and returns 4001015.
int32_t vx_alg_version(int32_t* version);
// The version text and its size with the terminating zero (23): 0, or 2 when
// an output is missing.
int32_t vx_alg_version_str(const char** text, int32_t* length);

// A new, empty finger object: 0, 1 (no memory for the record), 2 (no handle)
// or 3 (no memory for its store).
int32_t vx_create_template(fpObject** out);
// Deletes the finger object and clears the handle: 0, or 3 when the handle
// holds none.
int32_t vx_delete_template(fpObject** handle);
