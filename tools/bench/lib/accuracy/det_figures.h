// The accuracy benchmark's DET figures: the points by the pass that
// matched, the FRR at a given FAR where the impostor attempts bound that FAR,
// and the DET picture.
#pragma once

#include <string>
#include <vector>

#include "picture.h"

// Accepting an attempt when it matched at pass level `threshold` or above
// (levels: 0 no match, then 1 the second retry .. `levels` the first pass).
struct det_point {
    int threshold;
    int false_accepts, impostor; // impostor attempts matched at the threshold or above
    int false_rejects, genuine;  // genuine attempts matched below it (or not at all)
    double far, frr;             // the two rates; 0 when there were no attempts
};

// Every threshold from 0 (accept all) to levels + 1 (accept none), from the
// attempts counted by level (genuine_at[l], impostor_at[l], l = 0..levels)
// out of `genuine` and `impostor` attempts.
std::vector<det_point> det_curve(const int* genuine_at, const int* impostor_at, int levels, int genuine, int impostor);

// The FRR at a given FAR, shown only where the impostor attempts bound that
// FAR: the lowest FRR among the points whose FAR has its exact 95 % upper
// bound at or below the target. Otherwise `why` says what is missing.
struct frr_at_far {
    bool shown = false;
    double frr = 0;
    int threshold = -1;
    double far_upper = 1; // the 95 % upper bound of FAR at that point
    std::string why;
};
frr_at_far frr_at_bounded_far(const std::vector<det_point>& det, double target);
// The fewest impostor attempts without a false accept whose 95 % upper
// bound of FAR is at or below the target.
int impostor_attempts_to_bound(double target);

// One run's points on the DET picture.
struct det_series {
    std::string label;
    std::vector<det_point> points;
    int levels = 3; // passes that can match
};

// The picture's size, and the row of its FAR axis: the plot lies above it,
// the axis title and the legend below.
constexpr int kDetPictureWidth = 720, kDetPictureHeight = 560, kDetAxisRow = 410;
constexpr int kDetPlotLeft = 92; // the column of the FRR axis
// The runs' colours in their order (a fifth run takes the first again).
constexpr rgb_colour kDetRunColours[] = {{31, 119, 180}, {230, 110, 0}, {44, 160, 44}, {214, 39, 40}};

// Writes a PNG: log-scale FAR and FRR axes with titles and tick labels, each
// run's measured points (passes 1..levels) with its own marker and a legend,
// the operating point (a match at any pass) ringed. A rate of 0 cannot lie on
// a log scale: such a point stands at that rate's 95 % upper bound as an
// open triangle pointing to lower values, never at the axis. 0, or -1 when
// the file cannot be written. `warning` tells when the text was left out
// (no font).
int write_det_picture(const char* path, const std::string& title, const std::vector<det_series>& runs,
                      std::string* warning);
