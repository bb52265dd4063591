// Where the accuracy benchmark's attempts ended (the funnel) and the run's
// headline figures, as the terminal shows them; the JSON gives the same
// funnel (accuracy_json.h).
#pragma once

#include <string>
#include <vector>

#include "accuracy_run.h"

// One row of the funnel: an ending, or a decision ending by its label.
struct funnel_row {
    std::string label;
    int genuine = 0, impostor = 0;
};

// The label of the ending of attempt `a`.
std::string ending_label(const attempt_record& a);

// The funnel: endings in their order, the decision's endings by label
// (genuine attempts from their records; impostor attempts, made one
// template at a time, by ending only, and their false accepts by the path
// that accepted them).
std::vector<funnel_row> funnel_rows(const run_figures& r);

// The run's headline figures as a short table on the terminal: the rates
// with their exact 95 % bounds and the times per operation (the JSON holds
// the same and more).
void print_summary(const run_figures& r, const attempt_modes& modes);

// The funnel on the terminal, and how the enrolled views connect.
void print_funnel(const run_figures& r);
