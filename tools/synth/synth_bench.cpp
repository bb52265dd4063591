// Speed of the finger source on one core: master generation and impression
// rendering (drawing the parameters, rendering every frame), mean and 95th
// percentile over many seeds.
//
//   kivrel_synth_bench [--masters 50] [--impressions 2000] [--frames 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fingers/fingers.h"
#include "tool_cli.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double milliseconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Needs at least one value, for the division and for back(); the lower limit of 1 on both counts
// ensures it. With 50 values the median is index 25, the upper of the middle two, and p95 is index
// 50 * 95 / 100 = 47.
void report(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    printf("%-12s n=%zu  mean %.3f ms  median %.3f ms  p95 %.3f ms  max %.3f ms\n", what, ms.size(),
           sum / ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
}

} // namespace

int main(int argc, char** argv)
{
    int masters = 50, impressions = 2000, frames = 3;
    CLI::App app{"Speed of the finger source on one core: master generation and impression rendering.",
                 "kivrel_synth_bench"};
    tool_number(app, "--masters", &masters, 1, 100000, "masters to generate");
    tool_number(app, "--impressions", &impressions, 1, 1000000, "impressions to draw and render");
    // The range alone would admit 2 and 4; the membership check leaves 1, 3 and 5.
    tool_number(app, "--frames", &frames, 1, 5, "frames per impression")->check(CLI::IsMember({1, 3, 5}));
    int exit_code = 0;
    if (!tool_parse(app, argc, argv, &exit_code))
        return exit_code;
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    auto out = std::make_unique<impression_frames>();
    // Runs before any timing starts, so the one-time cost does not fall on the first measured
    // master. Measured seeds begin at 1.
    generate_master(0, master.get(), work.get()); // builds the filter tables once

    std::vector<double> master_ms;
    for (int i = 1; i <= masters; ++i) {
        auto start = clock_type::now();
        generate_master(static_cast<uint64_t>(i), master.get(), work.get());
        master_ms.push_back(milliseconds_since(start));
    }
    std::vector<double> impression_ms;
    // Artefacts are switched on here, so their cost is part of the impression figures.
    impression_options options = {frames, true, false, 0, 0};
    // All impressions come from the last master of the loop above, so their times vary with the
    // touch and not with the finger.
    for (int i = 0; i < impressions; ++i) {
        impression_params params;
        // Only the drawing and rendering calls lie between the two clock readings; storing the
        // result comes after.
        auto start = clock_type::now();
        draw_impression(master.get(), static_cast<uint64_t>(i), &options, &params);
        render_impression(master.get(), &params, out.get());
        impression_ms.push_back(milliseconds_since(start));
    }
    report("master", master_ms);
    char label[32];
    snprintf(label, sizeof label, "impression/%d", frames);
    report(label, impression_ms);
    return 0;
}
