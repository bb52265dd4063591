// The plan of a user's first week, as kivrel_first_week follows it: who the
// users are, which fingers they enroll, and when they press on the
// library's clock, genuine unlocks and impostor attempts alike. The plan is
// the model and nothing else: it depends on the model's numbers and seed
// only, so the week through the matcher library and the week through the
// whole stack (the host scripts) press alike.
//
// The model (times on the library's clock from midnight before day 0):
// - Each user enrolls 2 or 3 fingers (one draw per user), one after the
//   other from 08:00 of day 0, kEnrollmentGapMs apart.
// - Waking hours are 07:00 to 23:00. On every day the user unlocks the
//   machine `unlocks_per_day` times at seeded random times of the waking
//   hours (on day 0 from the end of the enrollments), each unlock a press of
//   one of the user's enrolled fingers, each finger as likely.
// - Interleaved with them, `impostors_per_day` impostor attempts a day at
//   seeded random times of the same hours: each a press of another user's
//   finger (the user and the finger each drawn evenly) on this user's
//   machine.
// - Two presses are at least kMinPressGapMs apart (a later one moves on),
//   so every press is a press of its own for the identify policy, and ten
//   presses in a minute do not happen unless the rates ask for them.
// What a press does with its touch (the gate, the plug-in's retries, the
// update) is the runner's (first_week_user.h); a genuine press of a finger
// that did not enroll is not made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kWakeMs = 7 * kHourMs;        // waking hours start
constexpr int64_t kSleepMs = 23 * kHourMs;      // and end
constexpr int64_t kEnrollAtMs = 8 * kHourMs;    // day 0: the first enrollment
constexpr int64_t kEnrollmentGapMs = 120000;    // between two fingers' enrollments
constexpr int64_t kMinPressGapMs = 10000;       // between two presses
constexpr int kMaxFingersPerUser = 3;

struct week_model {
    int users = 20;
    int days = 7;
    uint64_t seed = 1;
    int unlocks_per_day = 20;
    int impostors_per_day = 10; // impostor attempts on each user's machine a day
};

// One press of the plan.
struct week_press {
    int64_t at_ms = 0; // on the library's clock, from midnight before day 0
    int day = 0;
    bool genuine = false;
    int owner = 0;  // the user whose finger touches
    int finger = 0; // that finger's number with its owner (0 .. fingers - 1)
};

struct user_plan {
    int user = 0;
    int fingers = 0;                   // fingers enrolled (2 or 3)
    std::vector<int64_t> enroll_at_ms; // when each finger's enrollment starts
    std::vector<week_press> presses;   // in time order
};

// How many fingers `user` enrolls (2 or 3).
int week_fingers_of(const week_model& model, int user);
// The synthetic finger (its index under the model's seed) of a user's finger.
inline int week_finger_index(int user, int finger) { return user * kMaxFingersPerUser + finger; }
// The host's name of a user's finger, NAME:N ("u03:2" is user 3's second
// finger, enrolled under sub-factor 2).
std::string week_finger_name(int user, int finger);

// The plan of one user (model.users must be at least 2 when the model has
// impostor attempts).
user_plan week_plan(const week_model& model, int user);

// The day of a time on the plan's clock.
inline int week_day_of(int64_t at_ms) { return static_cast<int>(at_ms / kDayMs); }

// The plan as a script of kivrel_biohost (wait steps between the steps, one
// identify step per press, a comment naming each press's day and kind, which
// first_week_host.py reads back).
std::string week_host_script(const week_model& model, const user_plan& plan);
