// The accuracy benchmark's comparison of two earlier runs (--compare).
#pragma once

#include <string>

// Prints every numeric figure of the JSON files `file_a` and `file_b` side by side, by
// its path; with `picture`, also draws every run of both on one DET picture,
// PREFIX_det.png. 0 when done, 1 when a file cannot be read or the picture
// cannot be drawn or written (said on the standard error).
int compare_runs(const std::string& file_a, const std::string& file_b, bool picture, const std::string& prefix);
