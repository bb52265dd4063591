// The accuracy benchmark's JSON (accuracy_json.h).
#include "accuracy_json.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <string>

#include "accuracy_det.h"
#include "accuracy_summary.h"
#include "bench_stats.h"
#include "det_figures.h"

namespace {

// The FRR at a few FARs, each only where the impostor attempts bound it
// (det_figures.h); where they do not, FIGURE is null and FIGURE_missing
// says why.
void json_frr_at_far(const std::vector<det_point>& det, json_document& out)
{
    // Targets and names are parallel arrays: entry i of one belongs to entry i of the other, e.g.
    // 1.0 / 50000 = 2e-5.
    const double targets[4] = {0.01, 0.001, 0.0001, 1.0 / 50000};
    const char* names[4] = {"frr_at_far_1e-2", "frr_at_far_1e-3", "frr_at_far_1e-4", "frr_at_far_2e-5"};
    for (int i = 0; i < 4; ++i) {
        const frr_at_far v = frr_at_bounded_far(det, targets[i]);
        if (v.shown) {
            out[names[i]] = v.frr;
        } else {
            // An explicit null keeps the key present, and numeric_leaves in the comparison lists
            // null leaves beside numbers; the reason is a string, which it passes over.
            out[names[i]] = nullptr;
            out[std::string(names[i]) + "_missing"] = v.why;
        }
    }
}

json_document json_times(const std::vector<double>& ms)
{
    // The count goes with the mean and p95 so that a reader can see how many samples they rest on.
    return {{"count", ms.size()}, {"mean", mean(ms)}, {"p95", percentile(ms, 0.95)}};
}

json_document json_refusals(const int* counts)
{
    json_document out = json_document::object();
    // Starts at 1, so entry 0 is not written although enroll_all counts every step under its
    // reason. Zero counts are written too, which gives every run the same keys. The array must
    // hold REFUSAL_KINDS entries.
    for (int k = 1; k < REFUSAL_KINDS; ++k)
        out[refusal_name(static_cast<refusal>(k))] = counts[k];
    return out;
}

// Every registration of finger g's enrollment: the offer's plan number and
// cell (row -9: unknown), its result, and per component matched, the views it held, its result and how
// far the furthest pair match got; synthetic fingers also give the true
// overlap of the sample with each of the component's views.
json_document json_registrations(const run_figures& r, size_t g)
{
    const run_figures::finger_enrollment& fe = r.finger_figures[g];
    // Null when no cells were kept for this finger; enroll_all keeps them only when
    // list_registrations is set.
    const std::vector<std::vector<uint32_t>>* cells = g < r.offer_cells.size() ? &r.offer_cells[g] : nullptr;
    json_document list = json_document::array();
    for (size_t k = 0; k < fe.registrations.size(); ++k) {
        const registration_record& reg = fe.registrations[k];
        // Index k holds for registered_offer, registered_plan and registered_cell alike:
        // enroll_all refills the offers with -1 when their number differs from the registrations,
        // then adds one plan and one cell per offer.
        const int offer = fe.registered_offer[k];
        json_document components = json_document::array();
        for (size_t c = 0; c < reg.component_result.size(); ++c) {
            const pair_chance& best = reg.component_best[c];
            // Parallel lists: overlaps[i] belongs to the view number in views[i], so both get
            // exactly one entry per view of the component.
            json_document views = json_document::array(),
                                   overlaps = json_document::array();
            for (size_t v = 0; v < reg.component_of_view.size(); ++v) {
                if (reg.component_of_view[v] != static_cast<int32_t>(c))
                    continue;
                views.push_back(v);
                // View v is looked up as registration v, the same numbering as the "view" field
                // below; a view past the end of the list counts as an unknown offer.
                const int other = v < fe.registered_offer.size() ? fe.registered_offer[v] : -1;
                // -1 means unknown, which keeps it apart from a true overlap of 0. It stays when
                // there are no cells, when either offer is unknown or out of range, or when this
                // sample's own cell list is empty.
                double overlap = -1;
                if (cells && offer >= 0 && other >= 0 && static_cast<size_t>(offer) < cells->size() &&
                    static_cast<size_t>(other) < cells->size() && !(*cells)[static_cast<size_t>(offer)].empty())
                    overlap = true_overlap((*cells)[static_cast<size_t>(offer)],
                                           {&(*cells)[static_cast<size_t>(other)]});
                overlaps.push_back(overlap);
            }
            components.push_back({{"result", reg.component_result[c]},
                                  {"reach", best.reach},
                                  {"step", chance_step_name(static_cast<chance_step>(best.step))},
                                  {"path", best.path},
                                  {"decision", best.decision},
                                  {"views", views},
                                  {"true_overlap", overlaps}});
        }
        list.push_back({{"view", k},
                        {"plan", fe.registered_plan[k]},
                        {"column", fe.registered_cell[k].first},
                        {"row", fe.registered_cell[k].second},
                        {"result", reg.result},
                        {"joined", reg.joined},
                        {"components", components}});
    }
    return list;
}

// The account of where attempts ended: the funnel, the genuine rejects by
// policy state, every attempt's record and per finger its enrollment.
void json_account(const run_figures& r, json_document& out)
{
    // Only single_attempt fills impostor_endings, so a sweep chunk rejected as a whole is missing
    // from this sum though it is in r.impostor. With 100 templates rejected in chunks and 32 tried
    // one at a time, r.impostor is 132 and this is 32.
    int impostor_single = 0;
    for (int e = 0; e < ENDING_KINDS; ++e)
        impostor_single += r.impostor_endings[e];
    json_document rows = json_document::array();
    for (const funnel_row& x : funnel_rows(r))
        rows.push_back({{"ending", x.label}, {"genuine", x.genuine}, {"impostor", x.impostor}});
    out["funnel"] = {{"genuine_attempts", r.genuine},
                     {"impostor_attempts_one_template_at_a_time", impostor_single},
                     {"rows", rows}};
    // Genuine rejects by the policy state of the pass that held their best chance.
    std::map<std::pair<int, int>, int> by_policy;
    // A refused probe is also recorded as genuine, with ending -1, so the ending test keeps it
    // out; level 0 means that no pass matched.
    for (const attempt_record& a : r.attempts)
        if (a.genuine && a.ending >= 0 && a.level == 0)
            ++by_policy[{a.mode_word, a.policy_mode}];
    // The map is ordered by mode_word, then policy_mode, so the rows come out in the same order
    // whatever the order of the attempts.
    json_document policy = json_document::array();
    for (const auto& [key, n] : by_policy)
        policy.push_back({{"mode_word", key.first}, {"policy_mode", key.second}, {"count", n}});
    out["false_rejects_by_policy"] = policy;
    json_document attempts = json_document::array();
    // The records hold genuine attempts and impostor matches only; rejected impostors show up just
    // in the funnel's counts. run_protocol has already sorted them, genuine ones first.
    for (const attempt_record& a : r.attempts) {
        if (a.ending < 0)
            continue;
        attempts.push_back({{"finger", a.finger},
                            {"probe", a.probe},
                            {"enrolled_finger", a.enrolled},
                            {"genuine", a.genuine},
                            {"matched_at_pass_level", a.level},
                            {"passes", a.passes},
                            {"ending", ending_label(a)},
                            {"path", a.best.path},
                            {"path_step", chance_step_name(static_cast<chance_step>(a.best.path_step))},
                            {"step", chance_step_name(static_cast<chance_step>(a.best.step))},
                            {"far_stage", a.best.far_code},
                            {"pair_decision", a.best.decision},
                            {"rematch", a.best.rematch},
                            {"dissimilarity", a.best.dissimilarity},
                            {"best_pass", a.best_pass},
                            {"mode_word", a.mode_word},
                            {"policy_mode", a.policy_mode},
                            {"pair_matches", a.pairs}});
    }
    out["attempts"] = attempts;
    json_document fingers = json_document::array();
    for (size_t g = 0; g < r.finger_figures.size(); ++g) {
        const run_figures::finger_enrollment& fe = r.finger_figures[g];
        int attempted = 0, rejects = 0, refused = 0;
        for (const attempt_record& a : r.attempts)
            if (a.genuine && a.finger == static_cast<int32_t>(g)) {
                // Each comparison adds 0 or 1. Refused and attempted together make up the finger's
                // genuine records, and rejects are part of attempted: records with endings -1, 2
                // (level 0) and 0 (level 1) give 1 refused, 2 attempted, 1 reject.
                refused += a.ending < 0;
                attempted += a.ending >= 0;
                rejects += a.ending >= 0 && a.level == 0;
            }
        // The refusal that stopped an enrollment most often is its cause.
        int cause = 0;
        // Entry 0 is only the starting value, so the first nonzero count replaces it even when
        // entry 0 is larger; after that only a strictly larger count wins, and a tie keeps the
        // lower number. Counts 5, 0, 2, 2, 3 go from cause 0 to 2 and end at 4.
        for (int c = 1; c < REFUSAL_KINDS; ++c)
            if (fe.refusals[c] > fe.refusals[cause] || (cause == 0 && fe.refusals[c] > 0))
                cause = c;
        // Counts the registrations that joined something, not the sum of their joined values.
        int joined = 0;
        for (const registration_record& reg : fe.registrations)
            joined += reg.joined > 0;
        json_document finger = {
            {"finger", g},
            {"name", g < r.finger_names.size() ? r.finger_names[g] : ""},
            {"enrolled", fe.enrolled},
            {"offers", fe.offers},
            {"failure_to_enroll_cause", fe.enrolled ? "" : refusal_name(static_cast<refusal>(cause))},
            {"refusals", json_refusals(fe.refusals)},
            {"views", fe.graph.views},
            {"components", fe.graph.components},
            {"views_alone", fe.graph.singletons},
            {"largest_component", fe.graph.largest},
            {"registrations", fe.registrations.size()},
            {"registrations_joined", joined},
            {"probes_refused", refused},
            {"genuine_attempts", attempted},
            {"false_rejects", rejects}};
        // Left out unless asked for, as it grows with registrations times components times views.
        if (r.list_registrations)
            finger["registration_list"] = json_registrations(r, g);
        fingers.push_back(finger);
    }
    out["fingers"] = fingers;
}

} // namespace

json_document json_run(const run_figures& r)
{
    const std::vector<det_point> det = det_curve(r);
    // Index 0 counts the attempts that matched at no level, so it is the rejects on the genuine
    // side and must be subtracted on the impostor side: 1000 attempts with 998 at index 0 are 2
    // false accepts.
    const int genuine_rejects = r.genuine_at[0], impostor_accepts = r.impostor - r.impostor_at[0];
    json_document out;
    out["fingers"] = r.fingers;
    out["enrollment_offers"] = r.offers;
    out["failure_to_enroll"] = json_rate(r.fingers - r.enrolled, r.fingers);
    out["enrollment_refusals"] = json_refusals(r.enroll_refusals);
    // Taken over probes, not attempts: a refused probe ends before any template is tried and so
    // never enters the false reject rate.
    out["failure_to_acquire"] = json_rate(r.probes_refused, r.probes);
    out["probe_refusals"] = json_refusals(r.probe_refusals);
    out["false_reject"] = json_rate(genuine_rejects, r.genuine);
    out["false_accept"] = json_rate(impostor_accepts, r.impostor);
    // Level 3 alone counts as a first-pass match, so a match at another level is a reject here.
    // With 200 genuine attempts, 180 at level 3 and 6 at level 0, this gives 20 of 200 against 6
    // of 200 overall.
    out["false_reject_first_pass"] = json_rate(r.genuine - r.genuine_at[3], r.genuine);
    out["false_accept_first_pass"] = json_rate(r.impostor_at[3], r.impostor);
    json_document accepts = json_document::array();
    for (const run_figures::false_accept& a : r.false_accepts)
        accepts.push_back({{"finger", a.finger},
                           {"probe", a.probe},
                           {"enrolled_finger", a.enrolled_finger},
                           {"matched_at_pass_level", a.level}});
    out["false_accept_attempts"] = accepts;
    // A gallery attempt with a decision is either right or wrong, so the remainder had none: 50
    // attempts, 45 right and 1 wrong leave 4.
    out["gallery"] = {{"size", r.gallery_size},
                      {"attempts", r.gallery},
                      {"right", r.gallery_right},
                      {"wrong", r.gallery_wrong},
                      {"no_match", r.gallery - r.gallery_right - r.gallery_wrong}};
    if (r.ground_truth) {
        json_document bins = json_document::array();
        // Bin b starts at its lower edge: single_attempt uses overlap * 4 cut to an integer and
        // capped at 3, so 0.25 falls in "25-50" and a full overlap of 1 in "75-100".
        for (int b = 0; b < 4; ++b) {
            double lo = 0, hi = 1;
            clopper_pearson(r.overlap_rejects[b], r.overlap_attempts[b], &lo, &hi);
            bins.push_back({{"overlap_percent", std::to_string(25 * b) + "-" + std::to_string(25 * (b + 1))},
                            {"count", r.overlap_rejects[b]},
                            {"of", r.overlap_attempts[b]},
                            {"ci95_low", lo},
                            {"ci95_high", hi}});
        }
        out["false_reject_by_true_overlap"] = bins;
    }
    json_document points = json_document::array();
    // det_series_of reads these three fields back by name, together with the "of" counts of
    // false_reject and false_accept, so renaming one here leaves the comparison without points to
    // draw.
    for (const det_point& p : det)
        points.push_back({{"matched_at_pass_level", p.threshold}, {"far", p.far}, {"frr", p.frr}});
    out["det"] = points;
    json_frr_at_far(det, out);
    out["enroll_ms_per_sample"] = json_times(r.enroll_ms);
    out["identify_ms_per_attempt_1_template"] = json_times(r.identify_ms);
    // Holds one time per pass where the figure above holds one per attempt, so the two counts
    // differ as soon as an attempt takes several passes.
    out["identify_ms_per_pass_1_template"] = json_times(r.identify_pass_ms);
    out["identify_ms_per_attempt_gallery"] = json_times(r.identify_gallery_ms);
    out["identify_ms_per_pass_gallery"] = json_times(r.identify_gallery_pass_ms);
    // Counts chunks, not templates; those neither matched nor failed were rejected whole. Their
    // times stay apart, since one sweep covers several templates.
    out["impostor_sweeps"] = {{"count", r.sweeps}, {"matched", r.sweeps_matched}, {"failed", r.sweeps_failed}};
    out["identify_ms_per_impostor_sweep"] = json_times(r.identify_sweep_ms);
    if (r.accounted)
        json_account(r, out);
    return out;
}

void json_peak_memory(const std::vector<run_figures>& runs, long window_cutter_kib, json_document& out)
{
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    // The cutter and the workers do not run at the same time, so the larger one counts, not their
    // sum. With the benchmark at 200000, the cutter at 300000 and runs at 500000 and 400000, the
    // total is 700000.
    long children = window_cutter_kib;
    json_document workers = json_document::object();
    for (const run_figures& r : runs) {
        children = std::max(children, r.workers_peak_kib);
        // Keyed by label, so runs need distinct labels to each keep an entry.
        workers[r.label] = {{"sum_kib", r.workers_peak_kib}, {"largest_kib", r.largest_worker_kib}};
    }
    out["peak_memory_kib"] = self.ru_maxrss + children;
    out["peak_memory"] = {
        {"benchmark_kib", self.ru_maxrss},
        {"window_cutter_kib", window_cutter_kib},
        {"workers", workers},
        {"how", "benchmark (getrusage of itself) + the larger of the window cutter (getrusage of the children "
                "after it ended) and the sum over a run's workers (wait4 of each); an upper bound, as forked "
                "workers also count the pages they share with the benchmark"}};
}
