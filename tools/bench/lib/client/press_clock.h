// How the tools that run the benchmark's protocol move the library's clock
// between enrollment and the attempts, as a user's days and presses move it
// (kivrel_accuracy_bench, kivrel_system_records: the same options, the same
// checks, the same meaning).
//
// --hours-after-enrollment H moves the clock H hours on between enrollment
// and the probes: the identify policy holds its weak-template mode (mode
// word 1) for a day after an enrollment. It also holds it through a burst
// of presses (ten within a minute), and attempts run back to back come as
// one. --press-gap-seconds S spaces the attempts as a user's presses are:
// the clock moves S seconds more before the first pass of every attempt
// (its retry passes stay a pass apart), so each attempt is a press of its
// own. From S = 6.647 on no ten presses fall within a minute, and with H
// above 24 the attempts meet the everyday mode (mode word 0). 0/0, the
// defaults: the attempts come right after enrollment, back to back.
#pragma once

#include "tool_cli.h"

struct press_clock {
    double hours_after_enrollment = 0; // the clock moves this far between enrollment and the probes
    double press_gap_seconds = 0;      // and this far more before the first pass of every attempt
};

// Adds --hours-after-enrollment and --press-gap-seconds to `app`.
void press_clock_options(CLI::App& app, press_clock* clock);

// After the enrollments, before the first probe: moves the clock on by the
// hours after enrollment and spaces every identification that follows by
// the press gap (matcher_clock_advance, matcher_clock_press_gap; nothing
// while the clock runs on its own).
void press_clock_start(const press_clock& clock);

// The identifications run back to back again.
void press_clock_end();
