// The enrollment and identification operations of the algorithm interface
// (slots of Ialgorithm) and the quality judge of an enrollment sample. They
// work on the image the last imageQualityJudge left in the algorithm state;
// the vx_image handed in is the matcher record's slot and is not read here.
#pragma once

#include <cstdint>

#include "base/finger_object.h"
#include "matcher/DllVxMatcher.h"

// An open enrollment, from the general-purpose heap.
struct enrol_handle {
    int16_t limit;    // max_templates; not read
    int16_t accepted; // samples registered so far
    fpObject* finger; // the finger object the enrollment fills, or null when it could not be made
};

// Verdicts of ImageQualityJudge.
enum : int32_t {
    ENROL_JUDGE_GOOD = 0,
    ENROL_JUDGE_LOW_QUALITY = 1,
    ENROL_JUDGE_LOW_COVERAGE = 2,
    ENROL_JUDGE_LOW_BOTH = 3,
    ENROL_JUDGE_SKIN = 4,
};

// The same-area share of registration: g_samearea_dist percent.
float enrol_same_area_ratio(void);

enrol_handle* EnrolStart(void);
int32_t EnrolAddImage(enrol_handle* handle, vx_image* image, int32_t* coverage, int32_t* quality);
// The enrollment's own judge of the outputs `out` (coverage, quality): with
// a skin threshold `st` and an image it first runs the skin model of
// alg_select. `skin_switch` is not read.
int32_t ImageQualityJudge(const uint8_t* image, int32_t rows, int32_t columns, const int32_t* out,
                          int32_t quality_threshold, int32_t coverage_threshold, int32_t skin_switch, int32_t st);
int32_t VornexEnrolGetTemplate(enrol_handle* handle, fpObject** out);
int32_t EnrolFinish(enrol_handle* handle);

int32_t VornexIdentifyImage(vx_image* image, fpObject** templates, int32_t count, int32_t* flags,
                            int32_t* matched_index, int32_t* coverage, int32_t* quality);
int32_t VornexUpdateTemplate(fpObject** entry, int32_t count, uint8_t* updated);

// The probe of the current sample: the judge's expanded image conditioned
// and its features extracted into g_alg.probe_feature. 0; 3 when a step
// fails (no probe is then held).
int32_t interface_extract_probe(void);
