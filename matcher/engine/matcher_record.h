// The matcher record's operations (the slots of matcher_vx) and the helpers
// they share: event texts, the image slots and their pixel buffers.
#pragma once

#include <cstdint>

#include "matcher/DllVxMatcher.h"

// The image gate: a quality below 20 or a coverage of 70 or less is refused.
constexpr int32_t kGateQuality = 20;
constexpr int32_t kGateCoverage = 70;
// Reject detail of a poor-quality sample.
constexpr int32_t kRejectPoorQuality = 7;
// Samples per enrollment the record reports, whatever enrolNum holds.
constexpr uint8_t kRecordEnrollSamples = 12;
// Purpose of an identification sample.
constexpr uint8_t kPurposeIdentify = 2;

// Writes one event (type 4, information) through the record's event-log
// function, or, without one, the trace line saying so under `tag`.
void record_event(const matcher_vx* m, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Frees the pixel buffers of the five slots and clears them.
void free_image_buffers(matcher_vx* m);
// Fills slot `s` from the sample's geometry and copies frame `frame` into a
// buffer of its own: 0, or -1 for a zero size or no memory (slot empty).
int32_t alloc_vx_image(matcher_vx* m, int s, const SampleImage* sample, int frame);

// The operations behind the record's slots. Slot `x` of matcher_vx is filled
// with locked_x (matcher_record.cpp), which takes the algorithm lock and
// calls run_x here; no function bears a slot's own name. Each traces under
// its slot's name (TRACE_AS), the tag its trace lines carry.
int32_t run_accept_sample_data(matcher_vx* m, uint8_t impression_type, SampleImage* sample, uint32_t purpose,
                               int32_t* reject_detail);
int32_t run_start_enrollment(matcher_vx* m);
int32_t run_enroll_run(matcher_vx* m, int32_t* reject_detail, uint8_t* coverage);
int32_t run_commit_enrollment(matcher_vx* m, void* context, commit_store_cb store);
int32_t run_finish_enrollment(matcher_vx* m);
int32_t run_query_enrollment_status(matcher_vx* m, uint8_t* done, int32_t* remaining, int32_t* progress,
                                    uint8_t* samples);
int32_t run_identify(matcher_vx* m, uint16_t count, uint8_t retry, void* storage, stor_cb* callbacks,
                     int32_t* matched_index, int32_t* decision);
int32_t run_get_updated_template(matcher_vx* m, void* unused, packed_template** packed, int32_t* size);
void run_post_identify(matcher_vx* m);
// Deletes the candidates of the last identification and frees their array.
void free_last_candidates(matcher_vx* m, int32_t count);
