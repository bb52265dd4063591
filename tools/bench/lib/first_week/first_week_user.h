// One user's first week through the matcher library, as the framework
// plug-in drives it, in a process of its own (the identify policy's state
// is the process's): the user's fingers enrolled one after the other
// (enroll_protocol), then every press of the plan (first_week_plan.h) on
// the library's clock, each an identification against all of the user's
// templates with the plug-in's two retries on further frames of the touch,
// a touch the gate refuses laid again (at most kWeekTouches touches, as the
// host takes a refused capture again), and every match learned as the
// plug-in's update thread learns it (the matched template learns the probe
// through the record's get_updated_template and is stored in place; the
// next press meets the updated template).
//
// The clock is the library's own, stepped by the runner (matcher_clock_*):
// it stands still but for the passes (identify_touch moves it 20 ms before
// each) and the runner's moves to each press's time, so the identify
// policy sees the plan's days and gaps whatever the machine's load: its
// weak-template day from the last enrollment, the two-hour start-up rule,
// the two-minute hold and the ten-presses-a-minute trigger all run as they
// would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "first_week_plan.h"
#include "matcher_client.h"
#include "touch_sources.h"

constexpr int kWeekTouches = 3;       // touches of one press while the gate refuses them
constexpr int kWeekEnrollOffers = 30; // enrollment offers of a finger, as the benchmark's

// The identify policy at one comparison (IdentifyImage), read from the
// library's authentication detail block (getAuthDetail) through the matcher
// record's timing callback, which the record calls after every comparison.
struct policy_reading {
    int32_t weak_template = -1; // g_td: 1 in the weak-template mode
    int32_t feature_adjust = -1;
    int32_t mode = -1;          // the policy mode this comparison applied
    int32_t press = -1, retry = -1;
};
struct policy_tap {
    int32_t (*auth_detail)(uint8_t* buffer, int32_t length) = nullptr; // null: nothing is read
    std::vector<policy_reading> readings; // since the runner last cleared them
};
// The timing callback to create the matcher record with.
timing_cb policy_tap_callback(policy_tap* tap);

// The library under the runner: its record and its clock.
struct week_library {
    matcher_vx* m = nullptr;
    uint64_t (*now_us)(void) = nullptr; // the clock the library reads (kv_clock_now_us)
    policy_tap* tap = nullptr;          // may be null: no policy readings
};

// Where the touches come from.
struct week_touches {
    // Enrolls the user's finger k (enroll_finger and its kin).
    std::function<void(matcher_vx* m, int finger, enrollment* out)> enroll;
    // A new touch of the press's finger (the sample and two further ones
    // for the plug-in's retries).
    std::function<std::vector<touch>(const week_press& press)> next_touch;
};
// The benchmark's synthetic touches under the model's seed: a user's
// finger is synthetic finger week_finger_index(user, k), its enrollment the
// benchmark's (enroll_protocol, thirty offers) and its own presses the
// benchmark's probes after them; another person's presses of it are
// touches of a stream of their own (each pressing user's), never the
// owner's.
week_touches week_synthetic_touches(const week_model& model, int user);
// The host's own touches: the simulated sensor's fingers as kivrel_biohost
// lays them for the host scripts' NAME:N under the model's seed
// (kv_bio_person_finger: the same masters, no sensor artefacts), every
// touch numbered as the user's sensor counts them; enrollment touches on
// the enrollment screen's cells, up to kWeekHostEnrollTouches as the host
// offers, presses around the centre, the retries further frames of the
// touch.
week_touches week_host_touches(const week_model& model, int user);
constexpr int kWeekHostEnrollTouches = 40;
// Further touches of the users' fingers after the week (next_touch only),
// from the benchmark's fingers or the host's as `host` says: a press of a
// user's finger is a new touch of it that none of the week's presses laid
// (a stream of touches of its own, or the host's touches numbered after
// kWeekLaterTouch, far above any week's count).
week_touches week_later_touches(const week_model& model, bool host);
constexpr uint32_t kWeekLaterTouch = 1u << 24;

struct press_outcome {
    week_press press;
    int touches = 0;        // touches laid (the last one passed the gate, unless none did)
    bool acquired = false;  // a touch passed the gate and was compared
    int templates = 0;      // the user's templates it was compared with (0: no press was made)
    int level = 0;          // 3 matched on the first pass, 2 the first retry, 1 the second, 0 no match
    int matched = -1;       // the user's finger whose template matched, -1 none
    policy_reading policy;  // at the press's first comparison
    bool learned = false;   // the matched template took the touch in (its stored record changed)
    // An impostor match on a template that had learned an impostor's touch
    // before it, and whether that touch was of this very finger.
    bool after_learned_impostor = false, same_impostor = false;
};

// An impostor's touch that a template learned.
struct learned_impostor {
    int64_t at_ms = 0;
    int day = 0;
    int finger = 0;                   // the user's finger whose template learned it
    int owner = 0, owner_finger = 0;  // whose finger touched
};

struct user_week {
    int user = 0;
    int fingers = 0;
    std::vector<int> enrolled; // per finger: 1 enrolled, 0 failed to enroll
    std::vector<press_outcome> presses;
    // Views of every finger's template ([0] after enrollment, [d + 1] at the
    // end of day d; 0 for a finger that did not enroll).
    std::vector<std::vector<int>> views;
    std::vector<learned_impostor> learned;
    // Every finger's template as the week left it (its packed record; empty
    // for a finger that did not enroll).
    std::vector<std::vector<uint8_t>> grown;
};

// Runs the plan. `day_done` (may be empty) hears every day finished.
user_week run_user_week(const week_library& library, const week_model& model, const user_plan& plan,
                        const week_touches& touches, const std::function<void(int day)>& day_done = {});
