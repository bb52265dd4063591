#include "press_clock.h"

#include <cmath>
#include <cstdint>

#include "matcher_client.h"

namespace {

// No rule of the identify policy looks further back than a day (the
// weak-template mode after an enrollment), so a longer gap changes nothing.
constexpr double kMaxPressGapSeconds = 86400;
constexpr double kMaxHoursAfterEnrollment = 24 * 365;

} // namespace

void press_clock_options(CLI::App& app, press_clock* clock)
{
    tool_real(app, "--hours-after-enrollment", &clock->hours_after_enrollment, 0, kMaxHoursAfterEnrollment,
              "hours the library's clock moves between enrollment and the probes");
    tool_real(app, "--press-gap-seconds", &clock->press_gap_seconds, 0, kMaxPressGapSeconds,
              "seconds the library's clock moves before every attempt, each then a press of its own (0: back to "
              "back)");
}

void press_clock_start(const press_clock& clock)
{
    matcher_clock_advance(static_cast<uint64_t>(clock.hours_after_enrollment * 3600000.0));
    matcher_clock_press_gap(static_cast<uint64_t>(std::llround(clock.press_gap_seconds * 1000.0)));
}

void press_clock_end() { matcher_clock_press_gap(0); }
