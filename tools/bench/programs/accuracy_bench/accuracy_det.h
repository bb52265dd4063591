// The accuracy benchmark's DET points and picture of its runs.
#pragma once

#include <string>
#include <vector>

#include "accuracy_run.h"
#include "det_figures.h"

// The run's DET points: one per pass threshold (det_figures.h).
std::vector<det_point> det_curve(const run_figures& r);

// Each run's points (the pass thresholds) on log-scale axes, the operating
// point ringed (det_figures.h); a picture that cannot be written is said on
// the standard error.
void write_det_png(const std::string& path, const std::string& source, const std::vector<run_figures>& runs);
