// The algorithm API (vx_*): initialisation with the sensor's image size and
// IC type, the tunable thresholds, version texts and the finger object's
// creation and deletion. Return codes (base/result_codes.h): 0 success,
// kAlgNoRecordMemory (1) no memory for an object record (vx_create_template
// only), kAlgBadParameter (2) bad parameter, kAlgNoMemory (3) allocation
// failure or failure of an inner step; 3 also for a missing or dead object
// where a function says so.
#pragma once

#include <cstdint>

#include "base/fp_algo_param.h"

struct fpObject;
struct fp_feature;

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
// Deletes the finger object and clears the handle: 0, 3 when the handle
// holds none, or 2, with nothing touched, when the object is not one of the
// pool set up now (its pool was torn down by algDeInit).
int32_t vx_delete_template(fpObject** handle);

// Bytes vx_write_template writes: the serialised store plus the 4-byte
// version word. 0, or 2 for a missing argument or a store too large to size.
int32_t vx_template_size(fpObject* object, uint32_t* size);
// The version word 0x04000A0F (little-endian) and the serialised store into a
// buffer of buffer_size bytes: 0, 2 (bad argument, buffer too short or a store
// that cannot be stored) or the encoder's code.
int32_t vx_write_template(fpObject* object, uint8_t* buffer, int32_t buffer_size);
// Fills the object's store from a version word and serialised store of
// exactly `size` bytes (the version is checked by the unpacker, not here):
// 0, 2 or the decoder's code.
int32_t vx_load_template(fpObject* object, uint8_t* buffer, int32_t size);

// Features of an 8-bit image of height x width with its finger mask (0 or 1
// per pixel) into *feature, which is allocated when null and reused
// otherwise: 0; 2 for a missing or empty argument; 3 when memory runs out
// (the record is then released and *feature null).
int32_t vx_extract_feature(const uint8_t* image, int32_t height, int32_t width, fp_feature** feature,
                           uint8_t* finger_mask);
// Releases the record and its images and clears the handle: 0.
int32_t vx_delete_feature(fp_feature** feature);

// Registers an enrollment sample into the finger object (_fingerRegister
// with the same-area share `ratio` and `flag`, above 1 taken as 0). 0 after
// registration, whatever its outcome; *result receives 100 (same area) or
// 101 (scattered) and is left alone otherwise. 3 for a missing or dead
// object or feature, or a feature without points; 2 for a ratio outside
// (0.000001, 1].
int32_t vx_finger_register(fp_feature* feature, fpObject* object, int32_t* result, float ratio, uint32_t flag);
// Identifies the feature against the finger object. enroll_verify_flag 1:
// during enrollment (nothing learned); 2: releases a pending update and
// returns 0 with score 0; otherwise an ordinary identification, retry_cnt
// its attempt. 0 with score and learn written; 3 for a missing or dead
// object or feature, or a feature without points; the object's failure code.
int32_t vx_finger_authorize(int32_t enroll_verify_flag, int32_t retry_cnt, int32_t press_count, fp_feature* feature,
                            fpObject* object, int32_t* auth_score, int32_t* learn);
// Lets the finger object learn the feature of the learning identification
// just made on it: 0 with score and updated written; 2 for a missing or dead
// object or feature, a feature without points, or no such identification
// (nothing changes); 3 when the update ran out of memory (updated 0, the
// object's template exactly as it was).
int32_t vx_finger_authorize_update(int32_t enroll_verify_flag, int32_t mode, int32_t press_count, fp_feature* feature,
                                   fpObject* object, int32_t* score, int32_t* updated);
