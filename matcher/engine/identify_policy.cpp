// The identify policy controller (see the header).
#include <cstring>

#include "engine/alg_interface.h"
#include "engine/identify_policy.h"

namespace {

constexpr int64_t kBurstMs = 60000;          // ten presses within a minute
constexpr int64_t kAfterEnrollMs = 86400000; // a day after an enrollment
constexpr int64_t kStartUpMs = 7200000;      // the first two hours of the clock
constexpr int64_t kHoldMs = 120000;          // the mode lasts two minutes after a trigger
constexpr int32_t kPressRing = 10;
constexpr int32_t kWindow = 4;
constexpr int32_t kForceHoldOff = 40;
constexpr int32_t kFailurePresses = 30;
constexpr int32_t kLowCoveragePresses = 10;
constexpr int32_t kLowCoverage = 80;

// The state lives in g_alg, so the rings, counters and flags below carry over from one
// identification to the next.
identify_policy_state& st() { return g_alg.policy; }

// Counts the non-zero entries among the slots filled so far. `used` may be a running press counter
// far beyond N; it is capped at the ring's size.
template <int N> int32_t ones(const int32_t (&ring)[N], int32_t used)
{
    int32_t n = 0;
    for (int k = 0; k < (used < N ? used : N); ++k)
        n += ring[k] != 0;
    return n;
}

// Puts a press outcome into a ring at its counter and counts the press.
template <int N> void ring_put(int32_t (&ring)[N], int32_t* counter, int32_t value)
{
    ring[*counter % N] = value;
    ++*counter;
}

// Collects the attempts of one press and reports them at the first attempt of the next, so the
// result lags by a press. Values 0, 0, 1 at retries 0, 1, 2 give 1 at the following retry 0, which
// also empties the window; a retry gets 0.
int32_t window_decision(int32_t (&window)[kWindow], int32_t value, int32_t retry)
{
    int32_t result = 0;
    if (retry == 0) {
        for (int32_t& slot : window) {
            result |= slot != 0;
            slot = 0;
        }
    }
    // Must follow the clearing above, or the new press's first value would be lost. Retry 4 wraps
    // round and overwrites slot 0.
    window[(retry < 0 ? -retry : retry) % kWindow] = value;
    return result;
}

// Decides at a first attempt and holds the answer through that press's retries. At least 15
// presses must be in, 11 of them successes, while wtm is 1.
int32_t rr_mode(int32_t a, int32_t retry, int32_t wtm)
{
    identify_policy_state& s = st();
    if (retry == 0) {
        s.rr_flag = 0;
        ring_put(s.rr_ring, &s.rr_counter, a);
        if (s.rr_counter >= 15 && wtm == 1 && ones(s.rr_ring, 15) >= 11)
            s.rr_flag = 1;
    }
    return s.rr_flag;
}

int32_t feat_adj_m(int32_t a, int32_t retry, int32_t wtm)
{
    identify_policy_state& s = st();
    if (retry != 0)
        return 0;
    ring_put(s.fa_ring, &s.fa_counter, a);
    return wtm == 0 && ones(s.fa_ring, s.fa_counter) > 0;
}

// Value changes along the ring, from an assumed 0 before its first entry.
int32_t ring_changes(const int32_t (&ring)[40])
{
    // A ring that starts with a non-zero entry already counts one change: 1, 1, 0, 1 followed by
    // zeros gives 4.
    int32_t changes = 0, previous = 0;
    for (int32_t v : ring) {
        changes += (v != 0) != (previous != 0);
        previous = v;
    }
    return changes;
}

// Moves between 0, 1 and 2 at first attempts; retries just read the state. State 1 needs at most 5
// successes in 50 presses. State 2 needs at least 20 failures in 40 and more than 6 changes, and
// is tested later, so it wins when both hold.
int32_t ar_mode(int32_t a, int32_t retry, int32_t wtm)
{
    identify_policy_state& s = st();
    if (retry != 0)
        return s.ar;
    ring_put(s.ar_ring50, &s.ar_counter50, a);
    if (s.ar_counter50 >= 50 && wtm == 1 && 50 - ones(s.ar_ring50, 50) >= 45)
        s.ar = 1;
    ring_put(s.ar_ring40, &s.ar_counter40, a);
    if (s.ar_counter40 >= 40 && wtm == 1 && 40 - ones(s.ar_ring40, 40) >= 20 && ring_changes(s.ar_ring40) > 6)
        s.ar = 2;
    ring_put(s.ar_ring20, &s.ar_counter20, a);
    bool ends = false;
    if (s.ar_counter20 >= 20) {
        const int32_t successes = ones(s.ar_ring20, 20);
        ends = (s.ar == 1 && successes >= 11) || (s.ar == 2 && successes >= 14);
    }
    // Emptying both entry rings on leaving a state means at least 40 further presses before one
    // can be entered again. The 20-press ring keeps its history.
    if ((ends || wtm == 0) && s.ar != 0) {
        memset(s.ar_ring50, 0, sizeof s.ar_ring50);
        memset(s.ar_ring40, 0, sizeof s.ar_ring40);
        s.ar_counter50 = 0;
        s.ar_counter40 = 0;
        s.ar = 0;
    }
    return s.ar;
}

// Raises the flag for a weak match while ar is on, then blocks another trigger until the 40th
// later first attempt. That attempt disarms before the test below, so it may trigger again itself.
int32_t force_f(int32_t retry, int32_t wtm, int32_t ar, int32_t score)
{
    identify_policy_state& s = st();
    if (retry == 0) {
        s.force_flag = 0;
        if (s.force_armed && ++s.force_holdoff >= kForceHoldOff)
            s.force_armed = 0;
    }
    // Integer division makes the score range 1 to 74: 74 gives 44, while 75 gives 45 and fails the
    // test.
    if (wtm == 1 && ar != 0 && score > 0 && score * 60 / 100 < 45 && !s.force_armed) {
        s.force_flag = 1;
        s.force_armed = 1;
        s.force_holdoff = 0;
    }
    return s.force_flag;
}

// A press counter that grows while `bad` holds at first attempts and is
// reset otherwise; the component is on from `limit` presses.
int32_t streak(int32_t* counter, bool bad, int32_t retry, int32_t limit)
{
    if (retry == 0) {
        if (!bad) {
            *counter = 0;
            return 0;
        }
        ++*counter;
    }
    // Retries neither extend nor reset the run. With a limit of 10, the tenth bad press in a row
    // turns it on and one good press turns it off.
    return *counter >= limit;
}

int32_t aft_enr_m(int32_t a, int32_t retry, int32_t wtm)
{
    identify_policy_state& s = st();
    if (retry == 0) {
        s.ae_flag = 0;
        ring_put(s.ae_ring, &s.ae_counter, a);
        if (s.ae_counter >= 15 && wtm == 1 && ones(s.ae_ring, 15) <= 1)
            s.ae_flag = 1;
    }
    return s.ae_flag;
}

} // namespace

int32_t cl_press_decision(int32_t matched, int32_t retry) { return window_decision(st().matched_window, matched, retry); }

int32_t cl_press_learn(int32_t learn, int32_t retry) { return window_decision(st().learn_window, learn, retry); }

// Has to run before cl_mode for the same attempt, because cl_mode reads the wtm left here. Retries
// reuse the press time of their first attempt.
int32_t cl_w_t_mode(const cl_input* input)
{
    identify_policy_state& s = st();
    if (input->retry == 0) {
        ++s.press_counter;
        s.press_time = alg_now_ms();
        s.press_ring[s.press_counter % kPressRing] = s.press_time;
    }
    const int64_t newest = s.press_ring[s.press_counter % kPressRing];
    // The slot after the newest is the oldest of the ten: at press 10 the newest is in slot 0 and
    // press 1 in slot 1.
    const int64_t oldest = s.press_ring[(s.press_counter + 1) % kPressRing];
    const auto enrolled = static_cast<int64_t>(input->enroll_finished_ms);
    const bool burst = s.press_counter >= kPressRing && newest - oldest <= kBurstMs;
    const bool after_enroll = enrolled != 0 && s.press_time - enrolled < kAfterEnrollMs;
    const bool start_up = enrolled == 0 && s.press_time < kStartUpMs;
    if (burst || after_enroll || start_up) {
        s.wtm = 1;
        s.wtm_trigger = s.press_time;
    } else {
        // Only the three conditions above renew the trigger, so the hold runs out by itself:
        // 119999 ms after it wtm is still 1, at 120000 ms it is 0.
        s.wtm = s.wtm_trigger != 0 && s.press_time - s.wtm_trigger < kHoldMs;
    }
    return s.wtm;
}

// Runs each controller enabled in the flags before choosing, so their histories advance even when
// a stronger one decides. The returns below are in order of priority.
int32_t cl_mode(const cl_input* input)
{
    identify_policy_state& s = st();
    const int32_t retry = input->retry;
    const int32_t flags = input->flags;
    const int32_t a = cl_press_decision(input->matched, retry);
    // Called only to keep the learn window in step; its result plays no part in the mode.
    cl_press_learn(input->learn, retry);
    const int32_t wtm = s.wtm;
    const int32_t rr = (flags & CL_RR) ? rr_mode(a, retry, wtm) : 0;
    const int32_t fa = (flags & CL_FEATURE_ADJUST) ? feat_adj_m(a, retry, wtm) : 0;
    const int32_t ar = (flags & CL_AR) ? ar_mode(a, retry, wtm) : 0;
    const int32_t force = (flags & CL_FORCED_FAILURE) ? force_f(retry, wtm, ar, input->score) : 0;
    const int32_t failing =
        (flags & CL_CONTINUOUS_FAILURE) ? streak(&s.fail_counter, wtm == 1 && a == 0, retry, kFailurePresses) : 0;
    const int32_t low_coverage = (flags & CL_LOW_COVERAGE)
                                     ? streak(&s.low_coverage_counter, wtm == 1 && input->coverage < kLowCoverage,
                                              retry, kLowCoveragePresses)
                                     : 0;
    const int32_t after_enroll = (flags & CL_AFTER_ENROLLMENT) ? aft_enr_m(a, retry, wtm) : 0;
    if (force)
        return CL_MODE_FORCED_FAILURE;
    if (ar == 1 || ar == 2 || failing || low_coverage || after_enroll)
        return CL_MODE_STAGE2_110;
    if (fa)
        return CL_MODE_FEATURE_ADJUST;
    if (rr)
        return CL_MODE_STAGE2_99;
    return CL_MODE_BASE;
}

// Drops the outcome history, so the ring-based modes must gather their full number of presses
// again. The press times and the wtm trigger stay, and cl_w_t_mode carries on undisturbed.
void cl_clear_data(void)
{
    identify_policy_state& s = st();
    memset(s.matched_window, 0, sizeof s.matched_window);
    memset(s.learn_window, 0, sizeof s.learn_window);
    s.rr_counter = 0;
    memset(s.rr_ring, 0, sizeof s.rr_ring);
    s.ar_counter50 = s.ar_counter40 = s.ar_counter20 = 0;
    memset(s.ar_ring50, 0, sizeof s.ar_ring50);
    memset(s.ar_ring40, 0, sizeof s.ar_ring40);
    memset(s.ar_ring20, 0, sizeof s.ar_ring20);
    s.ar = 0;
    s.fa_counter = 0;
    memset(s.fa_ring, 0, sizeof s.fa_ring);
    s.ae_counter = 0;
    memset(s.ae_ring, 0, sizeof s.ae_ring);
    s.fail_counter = 0;
}
