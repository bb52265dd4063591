// The accuracy benchmark's JSON: every figure of a run and the peak memory
// of the benchmark's processes.
#pragma once

#include <vector>

#include "accuracy_run.h"
#include "json_file.h"

// Every figure of run `r`, and with the observed library the account of
// where its attempts ended.
json_document json_run(const run_figures& r);

// Peak resident memory (KiB) of every process of the benchmark. The
// benchmark's own peak (getrusage RUSAGE_SELF); the window cutter's, which
// runs alone before the attempts; and per run the workers' (wait4 of each),
// which run side by side while the benchmark waits. The whole is the
// benchmark's peak plus the larger of the cutter and the busiest run's
// workers: an upper bound, since forked workers count the pages they still
// share with the benchmark in their own peaks too.
void json_peak_memory(const std::vector<run_figures>& runs, long window_cutter_kib, json_document& out);
