// DllVxMatcher: the exported C interface of the fingerprint matcher library.
//
// The library keeps process-global algorithm state and is not re-entrant:
// callers serialise every call. Integers are fixed-width; records are plain
// structs whose layouts are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

#define DLLVXMATCHER_API extern "C" __attribute__((visibility("default")))

// Records the algorithm interface passes around; their layouts belong to the
// parts of the library that own them.
struct vx_image;        // one image slot of the matcher record
struct enrol_handle;    // an open enrollment
struct fpObject;        // a finger object: the algorithm's template of one finger

// A packed template, as the engine adapter stores it (encrypted) in the
// template database: a length word N, then N bytes: the algorithm version
// word and the serialised finger object. Both words are little-endian and the
// record may sit at any address: read and write it byte by byte.
struct packed_template {
    uint8_t length[4];  // N = bytes that follow this word
    uint8_t version[4]; // algorithm version word, 0x04000A0F when written (bytes 0F 0A 00 04)
    // N - 4 bytes of the serialised finger object follow.
};
static_assert(sizeof(packed_template) == 8);
constexpr uint32_t kPackedTemplateHeaderBytes = 8;

// A touch that the gate passed but that left no keypoints (an empty finger
// mask): the "no features" result of EnrolAddImage and of IdentifyImage.
constexpr int32_t kEnrolNoFeatures = -6;
constexpr int32_t kIdentifyNoFeatures = -3;

// The algorithm interface: eleven operations in this order, filled by
// getIalgorithm. The library keeps one process-global algorithm state and
// takes no locks: the caller serialises every call of a slot (and of every
// export of this header), and calls the slots only between a successful
// algInit and algDeInit. A slot marked "null in this build" is not part of
// the library yet and must be tested before it is called; the other slots
// are always filled (a test pins which).
// Finger objects (fpObject) live in the algorithm's memory pool: the caller
// owns those it receives and gives each back with TemplateDelete before
// algDeInit, which frees the pool and with it every object still held.
struct Ialgorithm {
    // Opens an enrollment. Returns a handle the caller owns until
    // EnrolFinish, or null when no handle can be allocated. Always filled.
    enrol_handle* (*EnrolStart)(void);
    // Adds the image imageQualityJudge judged last (call it right after the
    // judge); writes coverage and quality. Progress in percent, 0 for a
    // repeat of an enrolled area, or a negative reason: -1 failure, -2 / -3 /
    // -4 quality / coverage / both low, -5 skin model, kEnrolNoFeatures.
    // Always filled.
    int32_t (*EnrolAddImage)(enrol_handle* handle, vx_image* image, int32_t* coverage, int32_t* quality);
    // The enrollment's finger object, which stays the handle's (valid until
    // EnrolFinish): 0, or -1 before the first sample. Always filled.
    int32_t (*EnrolGetTemplate)(enrol_handle* handle, fpObject** out);
    // Ends the enrollment and frees the handle (with its finger object when
    // fewer than enrolNum samples were registered): 0. Always filled.
    int32_t (*EnrolFinish)(enrol_handle* handle);
    // Compares the image imageQualityJudge judged last with `count` finger
    // objects, which stay the caller's (at most g_template_num of them).
    // flags bit 0 = matched, bits 8 and up = update pending; 0, -1 (refused
    // arguments or a failed step), -2 (skin model) or kIdentifyNoFeatures.
    // Always filled.
    int32_t (*IdentifyImage)(vx_image* image, fpObject** templates, int32_t count, int32_t* flags,
                             int32_t* matched_index, int32_t* coverage, int32_t* quality);
    // Lets the finger object matched by the last IdentifyImage learn the
    // probe; *updated tells whether it was updated: 0 (-1 without `updated`).
    // Without a pending update of that very object nothing changes and
    // *updated is 0. Always filled.
    int32_t (*UpdateTemplate)(fpObject** entry, int32_t count, uint8_t* updated);
    // Bytes a packed template of the object needs (length word included);
    // 0 without an object or for one whose pool algDeInit tore down (it is
    // not read), 4 for a store that cannot be sized (TemplatePack then
    // refuses it). Always filled.
    int32_t (*TemplateGetPackedSize)(fpObject* templ);
    // Writes the packed template into the caller's buffer `out`, which must
    // hold TemplateGetPackedSize bytes: 0, -1 (no object or buffer, an object
    // of a torn-down pool, or the size reaches max_templates_size) or 2 (the
    // object cannot be stored). Always filled.
    int32_t (*TemplatePack)(fpObject* templ, packed_template* out);
    // Makes a finger object from the `size` bytes at `in`, which stay the
    // caller's: 0, and *out receives an object the caller owns (give it back
    // with TemplateDelete); -1 (no input or an unknown version); 2 (a length
    // that does not fit `size`, or data that is malformed or truncated); 1 or
    // 3 when the pool cannot hold the object (1: not even its record; 3 also
    // for a sub-template capacity outside 1..255). 1 and 3 say nothing against
    // the data: the same bytes may unpack once the pool has room. On failure
    // *out is left as it was. Always filled.
    int32_t (*TemplateUnPack)(packed_template* in, int32_t size, fpObject** out);
    // Deletes a finger object made by the algorithm, with everything it
    // holds. Null is ignored, and so is an object whose pool algDeInit tore
    // down: it went with its pool and is not touched. Always filled.
    void (*TemplateDelete)(fpObject* templ);
    // Judges an 8-bit image of rows x columns (stride = columns), which stays
    // the caller's, and writes its quality and coverage: 0 good, 1 to 4
    // reasons, negative failure. The two resolutions are not read. Leaves the
    // expanded image, its mask, the quality and the coverage in the algorithm
    // state for the EnrolAddImage or IdentifyImage that follows. Always filled.
    int32_t (*imageQualityJudge)(uint8_t* image, int32_t rows, int32_t columns, int32_t resolution_x,
                                 int32_t resolution_y, int32_t* quality, int32_t* coverage);
};
static_assert(sizeof(Ialgorithm) == 11 * sizeof(void*));

// The parameter record of algInit. Fields marked "not read" are replaced by
// fixed values inside the algorithm.
struct alg_param {
    int8_t alg_select;                    // sensor geometry 1..4
    int8_t enrolNum;                      // samples per enrollment
    int16_t max_templates;                // sub-templates per finger object
    int32_t max_templates_size;           // largest packed template, bytes
    uint8_t identify_far_threshold[4];    // verify, stage 0, stage 2, (not read)
    uint8_t update_far_threshold[4];      // update, stage 1, (not read), (not read)
    uint8_t enroll_quality_low;           // not read
    uint8_t enroll_quality_threshold;     // high enroll quality threshold
    uint8_t enroll_coverage_low;          // not read
    uint8_t enroll_coverage_threshold;    // high enroll coverage threshold
    uint16_t quality_threshold;           // a quality at or below it fails the judge
    uint16_t coverage_threshold;          // a coverage at or below it fails the judge
    uint32_t reserved0;
    uint16_t g_check_samearea_OnOff;      // bit 0: same-area check; >> 2: update disable
    uint8_t reserved1[2];
    uint16_t g_samearea_dist;             // not read (43 is used)
    uint16_t g_check_samearea_start;      // first sample (from 1) subject to the check
    uint16_t g_samearea_check_once_num;   // consecutive same-area refusals allowed
    uint16_t g_samearea_check_num_total;  // same-area refusals allowed per enrollment
    int32_t g_dy_fast;                    // identify-policy flag word
    uint32_t reserved2;
    uint32_t reserved3;
    int32_t g_shake_coe;                  // not read
    int32_t g_noise_coe;                  // not read
    int32_t g_gray_prec;                  // not read
    int32_t g_water_detect_threshold;     // percent of saturated pixels that refuses an image
    uint32_t reserved4;
    int32_t successive_reject_limit;      // not read
    int32_t total_reject_limit;           // not read
    uint32_t g_samearea_check_mask;       // bit n: sample n+1 is subject to the check
    int32_t g_template_num;               // memory pool in MiB and index_register length; 0 means 6
};
static_assert(sizeof(alg_param) == 88);
static_assert(offsetof(alg_param, identify_far_threshold) == 8);
static_assert(offsetof(alg_param, quality_threshold) == 20);
static_assert(offsetof(alg_param, g_check_samearea_OnOff) == 28);
static_assert(offsetof(alg_param, g_dy_fast) == 40);
static_assert(offsetof(alg_param, g_water_detect_threshold) == 64);
static_assert(offsetof(alg_param, g_template_num) == 84);

// Fills all eleven operation slots (null for those not in this build);
// ignores a null table.
DLLVXMATCHER_API void getIalgorithm(Ialgorithm* table);
// 4001015.
DLLVXMATCHER_API int32_t getIalgorithmVersion(void);
// "R4.0.10.15 Tb 20220104"; *length receives 23 (with the terminating zero).
DLLVXMATCHER_API const char* getIalgorithmVersionStr(int32_t* length);
// 2000027.
DLLVXMATCHER_API int32_t getIalgorithmInterfaceVersion(void);
// "I2.00.0027-2022010610" in a static buffer; *length receives 22.
DLLVXMATCHER_API char* getIalgorithmInterfaceVersionStr(int32_t* length);
// Takes over the parameters and creates the algorithm state: 0 or -1. A
// refused call leaves the previous configuration and buffers in force.
DLLVXMATCHER_API int32_t algInit(alg_param* param);
// Frees the algorithm state.
DLLVXMATCHER_API void algDeInit(void);
// Copies the detail blocks selected by the first byte of the buffer (0
// identification: 172 bytes, 1 enrollment: 164, other: 128) after clearing
// the buffer. Bytes written, or -1.
DLLVXMATCHER_API int32_t getAuthDetail(uint8_t* buffer, int32_t length);

// ---- Frame clean-up --------------------------------------------------------
// Images are 8-bit grey, row-major, stride = width, worked on in place.

// Denoises `image` (w x h) in place when its block-noise measure reaches
// both thresholds. Returns the measure of the first pass (unscaled), or -1
// for a null image, w <= 0, h <= 0 or no memory (image untouched).
DLLVXMATCHER_API int AntiNoise(uint8_t* image, int w, int h, int th1, int th2);

// Fuses n (2..8) frames of w x h, stored one after the other, into `out`.
// The frames are denoised in place. Returns 0 fused into `out`, 1 no fusion
// needed, 2 frames to be handled one by one (1 and 2 copy frame 0 to `out`),
// or -1 for bad arguments or no memory (frames untouched).
DLLVXMATCHER_API int Multi_Frame_Average(uint8_t* out, uint8_t* frames, int n, int w, int h);

// The fusion of `Multi_Frame_Average` with the caller's denoise thresholds
// and without the first-frame decision. 0, or -1 as above.
DLLVXMATCHER_API int MultiAntiNoise(uint8_t* out, uint8_t* frames, int n, int w, int h, int th1, int th2);

// Removes the column artefacts of 64-wide images in place. 0, -2 when w is
// not 64 or h < 64 (image untouched), -1 for a null image or no memory.
DLLVXMATCHER_API int RemoveLine(uint8_t* image, int w, int h);
