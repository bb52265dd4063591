/*
 * Turns the two command-line figures, hours and seconds, into milliseconds on the matcher's clock:
 * one jump before the probes, and a gap that lasts until the end call.
 */
#include "press_clock.h"

#include <cmath>
#include <cstdint>

#include "matcher_client.h"

void press_clock_options(CLI::App& app, press_clock* clock)
{
    tool_press_clock(app, &clock->hours_after_enrollment, &clock->press_gap_seconds);
}

void press_clock_start(const press_clock& clock)
{
    matcher_clock_advance(static_cast<uint64_t>(clock.hours_after_enrollment * 3600000.0));
    matcher_clock_press_gap(static_cast<uint64_t>(std::llround(clock.press_gap_seconds * 1000.0)));
}

void press_clock_end() { matcher_clock_press_gap(0); }
