// The matcher library as the framework plug-in drives it, for the tools: the
// library loaded by path and `new_matcher_vx` resolved by name, samples
// handed in through the record's `accept_sample_data`, enrollment through
// `enroll_run` and `commit_enrollment`, identification through `identify`
// over an in-memory template store with the retries the plug-in makes.
// Nothing but the library's exported interface is used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "matcher/DllVxMatcher.h"

constexpr int kTouchWidth = 64;  // columns of a sensor frame
constexpr int kTouchHeight = 80; // rows
constexpr int kTouchArea = kTouchWidth * kTouchHeight;

using new_matcher_fn = matcher_vx* (*)(uint8_t sensor_type, const timing_cb* timing, event_log_cb* event_log);

struct matcher_library {
    void* handle = nullptr;
    new_matcher_fn create = nullptr;
};
// dlopen of `path` and the export by name; false with a message on failure.
bool matcher_library_open(const char* path, matcher_library* out, std::string* error);
void matcher_library_close(matcher_library* library);

// Puts the machine's clock, as the loaded library reads it (the platform
// layer it brought in), under the tool's control: the clock stands still and
// moves `pass_ms` before every identify pass. The library counts presses on
// that clock (identifications closer than its press gap are one press, and
// its identify policy reacts to that history), so a tool that runs attempts
// back to back gets the same press history, and the same figures, whatever
// else loads the machine. False with a message when the library's platform
// layer has no such clock.
bool matcher_clock_manual(const matcher_library& library, unsigned pass_ms, std::string* error);
// The same for a matcher linked into the tool: the clock functions of the
// platform layer it links.
void matcher_clock_manual_linked(void (*use_manual)(int32_t), void (*advance)(uint64_t), unsigned pass_ms);
// Moves that clock on by `ms` (the time between two touches, say); nothing
// while the clock runs on its own.
void matcher_clock_advance(uint64_t ms);
// Spaces the identifications as a user's presses are: the clock moves
// `press_ms` more before the first pass of every identify_touch (its retry
// passes stay `pass_ms` apart). Each identification is then a press of its
// own once the gap is above the library's press gap, and the identify
// policy sees presses that far apart. 0 (the default, and again after
// matcher_library_close): the identifications run back to back.
void matcher_clock_press_gap(uint64_t press_ms);

// One sample: `frames` frames (1, 3 or 5) of kTouchHeight x kTouchWidth.
struct touch {
    std::vector<uint8_t> pixels;
    int frames = 0;
};

// Why a sample or an enrollment step was refused.
enum refusal {
    REFUSED_NONE = 0,
    REFUSED_NO_FINGER,      // the gate found no finger (coverage 0)
    REFUSED_LOW_QUALITY,    // quality below the gate's
    REFUSED_LOW_COVERAGE,   // coverage at or below the gate's
    REFUSED_QUALITY_JUDGE,  // the judge refused figures that pass the gate (saturation, darkness)
    REFUSED_SPOOF,          // the liveness score
    REFUSED_BY_ALGORITHM,   // enroll_run -1: the algorithm refused the sample
    REFUSED_SAME_AREA,      // enroll_run -7: an area already enrolled
    REFUSED_OTHER,
    REFUSAL_KINDS
};
const char* refusal_name(refusal why);

struct sample_outcome {
    int32_t status = 0;
    int32_t detail = 0;
    int32_t quality = 0, coverage = 0;
    refusal why = REFUSED_NONE;
};
// accept_sample_data on a copy of the touch.
sample_outcome accept_touch(matcher_vx* m, const touch& t, uint32_t purpose);

struct enroll_step {
    int32_t status;
    refusal why;
    int32_t progress;
    double ms; // accept_sample_data and enroll_run
};
struct enrollment {
    bool enrolled = false;
    int32_t commit_status = 0;
    std::vector<enroll_step> steps;
    std::vector<uint8_t> packed; // the committed packed template
};
// Offers touches (next(k, &touch) gives offer k; false when there is none)
// until the enrollment completes or `max_offers` were offered, then commits
// through an in-memory store. `on_step` (may be empty) hears every step.
void enroll_finger(matcher_vx* m, const std::function<bool(int, touch*)>& next, int max_offers, enrollment* out,
                   const std::function<void(const enroll_step&)>& on_step = {});

// The same over a list of touches, offered in order.
void enroll_touches(matcher_vx* m, const std::vector<touch>& offers, int max_offers, enrollment* out,
                    const std::function<void(const enroll_step&)>& on_step = {});

// Packed templates in the order the storage cursor walks them.
struct template_store {
    std::vector<std::vector<uint8_t>> records;
};

struct identification {
    bool acquired = false;  // the first sample passed the gate
    refusal why = REFUSED_NONE; // of the first sample, when not acquired
    int32_t status = 0;     // of the last identify
    int32_t decision = 0;
    int32_t index = -1;     // the matched record
    int passes = 0;         // identify calls (1 to 3)
    int level = 0;          // 3 matched on the first pass, 2 on the first retry, 1 on the second, 0 none
    double ms = 0;          // the whole attempt: every accept_sample_data and identify
    std::vector<double> identify_ms; // each identify call
};
// One identification as the plug-in makes it: the first sample (purpose 2),
// then, when a three-frame sample found no match, up to two retries on the
// further samples (purpose 0, retry numbers 1 and 2). With `update`, a
// match lets the matched template learn and stores it in place, as the
// plug-in's update thread does; post_identify ends every attempt.
identification identify_touch(matcher_vx* m, template_store* store, const std::vector<touch>& samples,
                              bool update = false);
