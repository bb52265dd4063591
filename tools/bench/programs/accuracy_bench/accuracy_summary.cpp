// The accuracy benchmark's funnel and summary (accuracy_summary.h).
#include "accuracy_summary.h"

#include <cstdio>
#include <map>

#include "bench_stats.h"

// Negative endings are tested first because they are not attempt_ending values and must not reach
// the cast at the end. Decision and matched endings get a finer label than their plain name, and
// funnel_rows builds its decision labels with the same prefix.
std::string ending_label(const attempt_record& a)
{
    if (a.ending < 0)
        return "not acquired";
    if (a.ending == ENDING_DECISION)
        return "decision: " + decision_label(a.best);
    // Levels count down while passes count up: level 3 gives 3 + 1 - 3 = pass 1, level 1 gives
    // pass 3.
    if (a.ending == ENDING_MATCHED)
        return std::string("matched at pass ") + std::to_string(kLevels + 1 - a.level);
    return attempt_ending_name(static_cast<attempt_ending>(a.ending));
}

// Rows appear in the order they are first asked for: plain endings, genuine decisions, the
// impostor decision total, then matches. Rows with zero counts are kept here; print_funnel leaves
// them out.
std::vector<funnel_row> funnel_rows(const run_figures& r)
{
    std::vector<funnel_row> rows;
    // Finds the row with this label or appends an empty one. The reference points into the vector,
    // so a later call that appends can invalidate it; use it before asking for another row.
    auto row = [&](const std::string& label) -> funnel_row& {
        for (funnel_row& x : rows)
            if (x.label == label)
                return x;
        rows.push_back({label, 0, 0});
        return rows.back();
    };
    for (int e = 0; e < ENDING_KINDS; ++e) {
        // These two endings are split by label further down, so a plain row here would count them
        // twice.
        if (e == ENDING_DECISION || e == ENDING_MATCHED)
            continue;
        funnel_row& x = row(attempt_ending_name(static_cast<attempt_ending>(e)));
        x.genuine = r.genuine_endings[e];
        x.impostor = r.impostor_endings[e];
    }
    // Counted in a map first, so the decision rows come out sorted by label, not in attempt order.
    std::map<std::string, int> decisions;
    for (const attempt_record& a : r.attempts)
        if (a.genuine && a.ending == ENDING_DECISION)
            ++decisions[decision_label(a.best)];
    for (const auto& [label, n] : decisions)
        row("decision: " + label).genuine = n;
    // Impostor decisions are known only as one total, since a record is kept for an impostor
    // attempt only when it matched. They get a row of their own instead of a share in the labelled
    // ones.
    row("decision, impostor attempts (all steps)").impostor = r.impostor_endings[ENDING_DECISION];
    // The conditional evaluates only one branch, so each matched record looks up one row and adds
    // to one column. Genuine and impostor matches at the same pass share a row.
    for (const attempt_record& a : r.attempts)
        if (a.ending == ENDING_MATCHED)
            ++(a.genuine ? row(ending_label(a)).genuine : row(ending_label(a)).impostor);
    return rows;
}

namespace {

// A rate with its exact 95 % bounds.
void print_summary_rate(const char* name, int k, int n)
{
    // Prints k of n as a percentage: 3 of 200 gives 1.500 %. With n = 0 the rate is shown as 0
    // instead of dividing by zero.
    double lo = 0, hi = 1;
    clopper_pearson(k, n, &lo, &hi);
    printf("  %-38s %6d / %-6d %8.3f %%   %7.3f - %7.3f %%\n", name, k, n, n ? 100.0 * k / n : 0.0, 100.0 * lo,
           100.0 * hi);
}

// An operation that was never timed gets no row, so the mean and percentile are not taken of an
// empty list.
void print_summary_times(const char* name, const std::vector<double>& ms)
{
    if (!ms.empty())
        printf("  %-38s %8zu %12.2f %12.2f\n", name, ms.size(), mean(ms), percentile(ms, 0.95));
}

// How the run moved the library's clock, for the summary's header: nothing
// when it did not.
std::string clock_settings(const attempt_modes& modes)
{
    // Starts empty so that `out` is empty when no delay was set. The buffer is copied into `out`
    // before the second snprintf reuses it; 24 h and 5 s give ", 24 h after enrollment, attempts 5
    // s apart".
    char text[96] = "";
    if (modes.clock.hours_after_enrollment > 0)
        snprintf(text, sizeof text, ", %g h after enrollment", modes.clock.hours_after_enrollment);
    std::string out = text;
    if (modes.clock.press_gap_seconds > 0) {
        snprintf(text, sizeof text, ", attempts %g s apart", modes.clock.press_gap_seconds);
        out += text;
    }
    return out;
}

} // namespace

// Index 0 of the per-level counts means no match. It is therefore the false rejects directly,
// while false accepts are the remainder: 500 impostor attempts with 498 at level 0 give 2.
void print_summary(const run_figures& r, const attempt_modes& modes)
{
    printf("\n[%s] summary: %d fingers, %d probes%s\n", r.label.c_str(), r.fingers, r.probes,
           clock_settings(modes).c_str());
    printf("  %-38s %15s %10s   %19s\n", "rate", "count / of", "rate", "95 % bounds");
    print_summary_rate("failure to enroll (FTE)", r.fingers - r.enrolled, r.fingers);
    print_summary_rate("failure to acquire (FTA)", r.probes_refused, r.probes);
    print_summary_rate("false reject (FR), genuine attempts", r.genuine_at[0], r.genuine);
    print_summary_rate("false accept (FA), impostor attempts", r.impostor - r.impostor_at[0], r.impostor);
    printf("  %-38s %8s %12s %12s\n", "time per operation", "count", "mean ms", "p95 ms");
    print_summary_times("enroll, per sample", r.enroll_ms);
    print_summary_times("identify, 1 template, per attempt", r.identify_ms);
    print_summary_times("identify, gallery, per attempt", r.identify_gallery_ms);
    print_summary_times("impostor sweep", r.identify_sweep_ms);
}

void print_funnel(const run_figures& r)
{
    if (!r.accounted) {
        printf("[%s] no account of where attempts ended: the library has no observer export\n", r.label.c_str());
        return;
    }
    // Summed from the endings rather than taken from r.impostor, because the endings cover only
    // attempts made against one template at a time, not those settled by a sweep.
    int impostor_single = 0;
    for (int e = 0; e < ENDING_KINDS; ++e)
        impostor_single += r.impostor_endings[e];
    printf("\n[%s] where attempts ended: %d probes, %d refused by the gate (", r.label.c_str(), r.probes,
           r.probes_refused);
    // Starts at 1, so refusal kind 0 is not listed; `first` keeps the comma off the first kind
    // printed.
    for (int c = 1, first = 1; c < REFUSAL_KINDS; ++c)
        if (r.probe_refusals[c]) {
            printf("%s%s %d", first ? "" : ", ", refusal_name(static_cast<refusal>(c)), r.probe_refusals[c]);
            first = 0;
        }
    printf(")\n");
    printf("  %-78s %9s %7s %9s\n", "ending", "genuine", "share", "impostor");
    for (const funnel_row& x : funnel_rows(r)) {
        if (x.genuine == 0 && x.impostor == 0)
            continue;
        printf("  %-78s %9d %6.1f%% %9d\n", x.label.c_str(), x.genuine,
               r.genuine ? 100.0 * x.genuine / r.genuine : 0.0, x.impostor);
    }
    printf("  %-78s %9d %7s %9d\n", "attempts (impostor: one template at a time)", r.genuine, "", impostor_single);
    // The averages run over enrolled fingers only, counted here, so fingers without a template do
    // not pull them down. With none enrolled the line is left out, which also avoids dividing by
    // zero.
    int enrolled_views = 0, components = 0, alone = 0, fingers = 0;
    for (const run_figures::finger_enrollment& fe : r.finger_figures)
        if (fe.enrolled) {
            ++fingers;
            enrolled_views += fe.graph.views;
            components += fe.graph.components;
            alone += fe.graph.singletons;
        }
    if (fingers)
        printf("  templates: %d enrolled, %.1f views, %.1f components and %.1f views alone on average\n", fingers,
               static_cast<double>(enrolled_views) / fingers, static_cast<double>(components) / fingers,
               static_cast<double>(alone) / fingers);
}
