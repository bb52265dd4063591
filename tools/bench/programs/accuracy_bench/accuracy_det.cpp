// The accuracy benchmark's DET points and picture (accuracy_det.h).
#include "accuracy_det.h"

#include <cstdio>

// Turns a run's match counts by pass level into DET points; the picture draws one series per run
// from them and reports a failure only on the standard error.
std::vector<det_point> det_curve(const run_figures& r)
{
    // The argument list selects the overload of det_figures.h, so this does not recurse.
    return ::det_curve(r.genuine_at, r.impostor_at, kLevels, r.genuine, r.impostor);
}

void write_det_png(const std::string& path, const std::string& source, const std::vector<run_figures>& runs)
{
    std::vector<det_series> series;
    for (const run_figures& r : runs)
        series.push_back({r.label, det_curve(r), kLevels});
    std::string warning;
    if (write_det_picture(path.c_str(), "DET: " + source, series, &warning) != 0)
        fprintf(stderr, "accuracy_bench: cannot write %s\n", path.c_str());
    else if (!warning.empty())
        fprintf(stderr, "accuracy_bench: %s: %s\n", path.c_str(), warning.c_str());
}
