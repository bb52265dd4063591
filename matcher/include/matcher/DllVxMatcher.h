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
struct enrol_handle;    // an open enrollment
struct fpObject;        // a finger object: the algorithm's template of one finger

// One of the matcher record's five image slots. The record owns `pixels`
// (width x height bytes from the process heap, or null).
struct vx_image {
    int16_t width;  // columns
    int16_t height; // rows
    int16_t dpi;    // the sample's horizontal resolution
    int16_t bits;   // 8
    uint8_t* pixels;
    int32_t mode;   // 1 while handed to EnrolAddImage, 0 while handed to IdentifyImage
};
static_assert(sizeof(vx_image) == 24);
static_assert(offsetof(vx_image, pixels) == 8);
static_assert(offsetof(vx_image, mode) == 16);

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
    // probe; *updated tells whether it was updated: 0 (-1 without `updated`),
    // or 3 when the update ran out of memory (*updated 0; the object holds
    // its template as it was). Without a pending update of that very object
    // nothing changes and *updated is 0. Always filled.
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

// ---- The matcher record ----------------------------------------------------
// What the framework plug-in's engine adapter drives: one record per process,
// made by new_matcher_vx and destroyed by its release_matcher slot. No call
// is re-entrant; the caller serialises every call on the record.

// A sample from the sensor: `number_of_buffers` frames (1, 3 or 5) of
// width x height 8-bit pixels back to back at `frames`, `data_size` bytes in
// all. The matcher overwrites frame 0 with the image it gated and writes the
// gate's quality and coverage back.
struct SampleImage {
    uint16_t width;                 // columns
    uint16_t height;                // rows
    uint16_t vertical_resolution;   // dpi
    uint16_t horizontal_resolution; // dpi
    uint8_t* frames;
    uint32_t data_size;
    uint8_t number_of_buffers;
    uint32_t capture_time; // milliseconds, reported in the event texts
    int32_t quality;       // out
    int32_t coverage;      // out, percent
};
static_assert(sizeof(SampleImage) == 40);
static_assert(offsetof(SampleImage, frames) == 8);
static_assert(offsetof(SampleImage, data_size) == 16);
static_assert(offsetof(SampleImage, number_of_buffers) == 20);
static_assert(offsetof(SampleImage, capture_time) == 24);
static_assert(offsetof(SampleImage, coverage) == 32);

// Status codes of the record's operations.
constexpr int32_t ST_BAD_CAPTURE = static_cast<int32_t>(0xFFFFA000);
constexpr int32_t ST_MORE_DATA = static_cast<int32_t>(0xFFFFA003);
constexpr int32_t ST_NO_RESULTS = static_cast<int32_t>(0xFFFFA004);
constexpr int32_t ST_SPOOF = static_cast<int32_t>(0xFFFFA006);
// The other outcomes the operations name with a value of their own.
constexpr int32_t kRecordEnrollmentOpen = -3; // start_enrollment: the process holds an open enrollment
constexpr int32_t kRecordNoTemplate = -3;     // commit_enrollment: no enrolled template to commit
constexpr int32_t kRecordNoMemory = -4;       // start_enrollment, commit_enrollment, get_updated_template
constexpr int32_t kRecordNotUpdated = -6;     // get_updated_template: the matched template learned nothing
constexpr int32_t kRecordSameArea = -7;       // enroll_run: the sample repeats an area already enrolled

// Optional timing callback: called after each EnrolAddImage ("enroll") and
// each IdentifyImage ("identify(MATCH:[%d])" or "identify(NOT MATCH)") with
// the milliseconds the call took, only when `report` is set.
struct timing_cb {
    void* context;
    void (*report)(void* context, const char* label, double milliseconds);
};
static_assert(sizeof(timing_cb) == 16);

// Event-log function: printf-style, with the event type (always 4,
// information) first.
typedef int (*event_log_cb)(int type, const char* format, ...);

// Stores one packed template: 0 when stored, anything else is a failure
// that commit_enrollment returns. The buffer is the matcher's and lives only
// for the call.
typedef int (*commit_store_cb)(void* context, packed_template* packed, uint32_t size);

// The storage cursor of an identification. get_cur_rec fetches the record at
// the cursor for the caller's `index` (0 and the data, which stays the
// caller's and valid until the next storage call); next_rec moves the cursor
// and returns 0 while there is a further record.
struct stor_cb {
    int (*get_cur_rec)(void* context, uint8_t index, packed_template** data, uint64_t* size);
    int (*next_rec)(void* context);
};

// The record: thirteen operations in this order, then the state they keep.
struct matcher_vx {
    // The interface version text, "I2.00.0027-2022010610".
    const char* (*get_version)(void);
    // Takes a sample, fuses or chooses its frames and gates the image for the
    // next enroll_run or identify: 0, ST_BAD_CAPTURE (detail 7) or ST_SPOOF
    // (detail = spoof score | 0xA00000). Purpose 2 is identification.
    int32_t (*accept_sample_data)(matcher_vx* m, uint8_t impression_type, SampleImage* sample, uint32_t purpose,
                                  int32_t* reject_detail);
    // Opens an enrollment: 0, -3 when one is open (the process holds one at a
    // time, whichever record opened it), -4 without memory.
    int32_t (*start_enrollment)(matcher_vx* m);
    // Adds the accepted image: 0 complete, ST_MORE_DATA, ST_BAD_CAPTURE
    // (detail 7), -1 refused (detail 7), -7 an area already enrolled (detail:
    // the position hint 4, 1, 3 or 2).
    int32_t (*enroll_run)(matcher_vx* m, int32_t* reject_detail, uint8_t* coverage);
    // Packs the enrolled template and hands it to `store`: the pack status,
    // the store's failure, -3 without a template, -4 without memory.
    int32_t (*commit_enrollment)(matcher_vx* m, void* context, commit_store_cb store);
    // Closes the enrollment (an incomplete one is discarded): 0.
    int32_t (*finish_enrollment)(matcher_vx* m);
    // Samples taken, remaining of 12, done flag and progress percent: 0.
    int32_t (*query_enrollment_status)(matcher_vx* m, uint8_t* done, int32_t* remaining, int32_t* progress,
                                       uint8_t* samples);
    // 12.
    uint8_t (*get_enroll_sample_count)(void);
    // Identifies the accepted image against `count` stored records (at most
    // param.g_template_num, 100): the comparison's status, a failed fetch's
    // or unpack's status, or -2 for bad arguments. *decision 1 with
    // *matched_index the caller's index on a match. The accepted sample stays
    // until post_identify or the next accept_sample_data, so more records
    // are identified by further calls, one batch each; the candidates of the
    // last call are the ones get_updated_template and post_identify see.
    int32_t (*identify)(matcher_vx* m, uint16_t count, uint8_t retry, void* storage, stor_cb* callbacks,
                        int32_t* matched_index, int32_t* decision);
    // The matched template after it learned the probe, packed; the buffer is
    // the matcher's until post_identify. The pack status, -6 not updated, -4
    // no memory (for the buffer, or the update itself ran out of it: the
    // template then stays as it was), ST_NO_RESULTS nothing to pack.
    int32_t (*get_updated_template)(matcher_vx* m, void* unused, packed_template** packed, int32_t* size);
    // Frees what identification left.
    void (*post_identify)(matcher_vx* m);
    // Closes an open enrollment.
    void (*abort_enrollment)(matcher_vx* m);
    // Destroys the record and ends the algorithm state; null is allowed.
    void (*release_matcher)(matcher_vx* m);

    Ialgorithm algorithm;
    alg_param param;
    uint8_t alg_ready;
    enrol_handle* enrollment;
    uint8_t samples_accepted;
    uint8_t progress;
    fpObject** candidates;
    uint8_t candidate_count;
    uint8_t matched_index;
    uint8_t* updated_packed;
    vx_image images[5];
    int32_t coverage;
    int32_t quality;
    uint8_t purpose;
    int32_t sensor_type;
    timing_cb timing;
    uint32_t capture_time;
    int32_t sample_counter;
    event_log_cb event_log;
    uint8_t dup_count;
    uint8_t hint_index;
    uint8_t poa;
    uint8_t fused;
};
static_assert(offsetof(matcher_vx, algorithm) == 13 * sizeof(void*));
static_assert(offsetof(matcher_vx, param) == 24 * sizeof(void*));
static_assert(offsetof(matcher_vx, images) == 328);
static_assert(sizeof(matcher_vx) == 504);

// Makes the record with the default parameters and initialises the
// algorithm; null when there is no memory or algInit fails. `timing` is
// copied; `event_log` points to a variable holding the event-log function.
DLLVXMATCHER_API matcher_vx* new_matcher_vx(uint8_t sensor_type, const timing_cb* timing, event_log_cb* event_log);
