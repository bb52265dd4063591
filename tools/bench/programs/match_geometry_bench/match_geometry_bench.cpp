// Match geometry on synthetic pairs with known transforms.
//
// Genuine pairs (a probe against enrolled views of its own finger, placed
// so that the true overlap spans 0..100 %): how often the alignment
// recovers the true transform (every frame corner within 2 pixels of where
// the ground truth puts it), by true overlap. Impostor pairs (a probe
// against other fingers): how many stop at few inliers. Beside every
// genuine rate stands its chance level: the same probe against another
// finger's enrolled view, measured against the transform to its own
// finger's first enrolled view. Every pair's match record goes to a CSV
// file, the input of the decision training.
//
//   kivrel_match_geometry_bench [--no-distortion] [--landmarks] [--full-match] [--fingers 30] [--enrolled 3]
//       [--probes 8] [--impostor-fingers 4] [--seed 1] [--csv match_geometry_pairs.csv]
//
// Every touch (three frames) goes the identification path's way to its
// features (identification_front_end.h): fusion or frame choice, line
// removal, the quality gate, which refuses some touches as it would refuse
// the user, wet detection, preprocessing and extraction on the judge's
// expanded image and finger mask. The pair match is the library's first
// attempt (pair_match_first_attempt). With --landmarks the keypoints are
// replaced by the stand-ins of synthetic_features.h, which takes the
// keypoint detector out of the figures. --no-distortion renders impressions
// without elastic distortion, so the ground truth is affine and a 2-pixel
// corner error is reachable. --full-match also runs the whole pair match
// (feature_match_80x64_ml) with its decision on every pair, reports its
// decisions, and writes a CSV line per attempt that reached the decision,
// with its pass, path, decision and deciding step (full_match_records.h);
// pairs that ended before keep the first attempt's line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/alg_api.h"
#include "fingers/fingers.h"
#include "full_match_records.h"
#include "match_record_csv.h"
#include "features/pair_match.h"
#include "synthetic_features.h"
#include "tool_cli.h"

namespace {

constexpr int32_t kPoolMib = 64;
constexpr double kRecoveredCornerError = 2.0; // pixels
constexpr double kEnrollJitterPx = 6.0;
constexpr double kProbeSpreadX = 45.0; // probe centres within +- this of the finger centre
constexpr double kProbeSpreadY = 55.0;
constexpr int kOverlapBins = 4;

struct options {
    int fingers = 30, enrolled = 3, probes = 8, impostor_fingers = 4;
    uint64_t seed = 1;
    bool distortion = true;
    bool landmarks = false;
    bool full_match = false;
    std::string csv = "match_geometry_pairs.csv";
};

// One view as the pair match reads it: its feature set and its two images.
struct view_features {
    const sub_template* feats;
    const ImgData* binary; // binary ridge image (255 ridge, 0 valley, 122 outside)
    const ImgData* source; // the grey image the features came from
};

// One touch of the benchmark with its features: the extracted record, or
// with --landmarks its images with stand-in keypoints.
struct pair_view {
    int32_t finger = 0, impression = 0;
    const impression_params* params = nullptr;
    view_features view{};
    std::unique_ptr<synthetic_view> extracted;
    std::unique_ptr<sub_template> stand_in;
    ~pair_view()
    {
        if (extracted)
            release_view(extracted.get());
    }
};

struct finger_views {
    std::vector<std::unique_ptr<pair_view>> enrolled, probes;
};

// Touches and where the front end ended them.
struct touch_counts {
    int touches = 0, fused = 0;
    int outcome[4] = {}; // by touch_outcome
};

struct pair_outcome {
    const pair_view* probe;
    const pair_view* enrolled;
    bool genuine;
    // Against the enrolled view of a genuine pair; for an impostor pair,
    // against the first enrolled view of the probe's own finger (its chance
    // level: would the transform found on another finger have done?).
    bool judged;         // false for an impostor pair whose own finger has no enrolled view
    double overlap;      // true share of the probe window inside that enrolled window
    double corner_error; // pixels, largest of the four corners; inf when unknown
    double ideal_error;  // the same for the best affine fit of the ground truth over the overlap
    double ideal_distance; // largest corner distance between the transform and that best fit
    int32_t status;        // of the library's first attempt: 0, or 3 when a step failed
    pair_attempt result;
    pair_match_state state;
    MatchFeatureVector record;
    full_match_result full; // --full-match: the whole pair match
};

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Match geometry on synthetic pairs with known transforms; every pair's match record to CSV.",
                 "kivrel_match_geometry_bench"};
    bool no_distortion = false;
    app.add_flag("--no-distortion", no_distortion, "render impressions without elastic distortion");
    app.add_flag("--landmarks", o->landmarks, "stand-in keypoints from the ground-truth landmarks");
    app.add_flag("--full-match", o->full_match, "also run the whole pair match with its decision");
    tool_number(app, "--fingers", &o->fingers, 2, 100000, "synthetic fingers");
    tool_number(app, "--enrolled", &o->enrolled, 1, 100, "enrolled views per finger");
    tool_number(app, "--probes", &o->probes, 1, 10000, "probes per finger");
    tool_number(app, "--impostor-fingers", &o->impostor_fingers, 0, 99999,
                "other fingers each probe meets (fewer than --fingers)");
    tool_seed(app, &o->seed);
    tool_output(app, "--csv", &o->csv, "the match records to write");
    if (!tool_parse(app, argc, argv, exit_code))
        return false;
    o->distortion = !no_distortion;
    return tool_check(app, o->impostor_fingers < o->fingers, "--impostor-fingers must be fewer than --fingers",
                      exit_code);
}

void contact_centre(const finger_master* m, double* x, double* y)
{
    double sx = 0, sy = 0, n = 0;
    for (int r = 0; r < kMasterHeight; ++r)
        for (int c = 0; c < kMasterWidth; ++c)
            if (m->contact[r * kMasterWidth + c] >= 200) {
                sx += c;
                sy += r;
                n += 1;
            }
    *x = n ? sx / n : kMasterWidth / 2.0;
    *y = n ? sy / n : kMasterHeight / 2.0;
}

// One touch centred at (x, y) on the master, with its features; null when
// the front end gives none.
std::unique_ptr<pair_view> make_view(const options& o, const finger_master* master, const finger_landmarks* landmarks,
                                     uint64_t seed, double x, double y, int finger, int impression,
                                     touch_counts* counts)
{
    impression_params params;
    impression_options opt = {kTouchFrames, false, true, x, y};
    if (!draw_impression(master, seed, &opt, &params))
        return nullptr;
    if (!o.distortion)
        for (int k = 0; k < kDistortionTerms; ++k)
            params.distortion_x[k] = params.distortion_y[k] = 0.0;
    auto view = std::make_unique<pair_view>();
    view->finger = finger;
    view->impression = impression;
    view->extracted = std::make_unique<synthetic_view>();
    synthetic_view* v = view->extracted.get();
    v->params = params;
    const bool extracted = make_view_from_params(master, v);
    ++counts->touches;
    ++counts->outcome[v->outcome];
    counts->fused += v->fusion == 0;
    if (!extracted)
        return nullptr;
    view->params = &v->params;
    view->view = {&v->feature->feats, v->feature->binary_image, v->feature->source_image};
    if (o.landmarks) {
        view->stand_in = std::make_unique<sub_template>(v->feature->feats);
        keypoint_noise noise = default_keypoint_noise();
        place_synthetic_keypoints(landmarks, &noise, derive_seed(seed, 1), v, view->stand_in.get());
        view->view.feats = view->stand_in.get();
    }
    return view;
}

finger_views make_finger(const options& o, int finger, master_workspace* work, touch_counts* enrolled_counts,
                         touch_counts* probe_counts)
{
    finger_views out;
    uint64_t seed = derive_seed(o.seed, static_cast<uint64_t>(finger));
    auto master = std::make_unique<finger_master>();
    generate_master(seed, master.get(), work);
    auto landmarks = std::make_unique<finger_landmarks>();
    make_landmarks(master.get(), derive_seed(seed, 1000), landmarks.get());
    double cx, cy;
    contact_centre(master.get(), &cx, &cy);
    finger_random rng;
    random_seed(&rng, derive_seed(seed, 2000));
    for (int k = 0; k < o.enrolled + o.probes; ++k) {
        bool enrolled = k < o.enrolled;
        double dx = enrolled ? random_range(&rng, -kEnrollJitterPx, kEnrollJitterPx)
                             : random_range(&rng, -kProbeSpreadX, kProbeSpreadX);
        double dy = enrolled ? random_range(&rng, -kEnrollJitterPx, kEnrollJitterPx)
                             : random_range(&rng, -kProbeSpreadY, kProbeSpreadY);
        auto view = make_view(o, master.get(), landmarks.get(), derive_seed(seed, 3000 + k), cx + dx, cy + dy, finger, k,
                              enrolled ? enrolled_counts : probe_counts);
        if (view)
            (enrolled ? out.enrolled : out.probes).push_back(std::move(view));
    }
    return out;
}

// Share of the probe window whose finger points lie inside the enrolled window.
double true_overlap(const impression_params* probe, const impression_params* enrolled)
{
    int inside = 0, all = 0;
    for (int y = 0; y < kWindowHeight; y += 2)
        for (int x = 0; x < kWindowWidth; x += 2) {
            double bx, by;
            ++all;
            if (impression_to_impression(probe, enrolled, x, y, &bx, &by) && bx >= 0 && bx < kWindowWidth && by >= 0 &&
                by < kWindowHeight)
                ++inside;
        }
    return static_cast<double>(inside) / all;
}

// Largest distance between where two transforms put the probe window's
// corners (expanded-frame coordinates).
double corner_distance(const float* a, const float* b)
{
    const double cx[4] = {0, kWindowWidth - 1.0, 0, kWindowWidth - 1.0};
    const double cy[4] = {0, 0, kWindowHeight - 1.0, kWindowHeight - 1.0};
    double worst = 0;
    for (int k = 0; k < 4; ++k) {
        double px = cx[k] + kExpandBorder, py = cy[k] + kExpandBorder;
        worst = std::max(worst, std::hypot((a[0] - b[0]) * px + (a[1] - b[1]) * py + (a[2] - b[2]),
                                           (a[3] - b[3]) * px + (a[4] - b[4]) * py + (a[5] - b[5])));
    }
    return worst;
}

// Largest distance between where T and the ground truth put the probe
// window's corners (expanded-frame coordinates).
double corner_error(const float* t, const impression_params* probe, const impression_params* enrolled)
{
    const double cx[4] = {0, kWindowWidth - 1.0, 0, kWindowWidth - 1.0};
    const double cy[4] = {0, 0, kWindowHeight - 1.0, kWindowHeight - 1.0};
    double worst = 0;
    for (int k = 0; k < 4; ++k) {
        double gx, gy;
        if (!impression_to_impression(probe, enrolled, cx[k], cy[k], &gx, &gy))
            return INFINITY;
        double px = cx[k] + kExpandBorder, py = cy[k] + kExpandBorder;
        double tx = t[0] * px + t[1] * py + t[2] - kExpandBorder;
        double ty = t[3] * px + t[4] * py + t[5] - kExpandBorder;
        worst = std::max(worst, std::hypot(tx - gx, ty - gy));
    }
    return worst;
}

// Solves the 3 x 3 normal system a x = b by elimination; false when singular.
bool solve3(double a[3][3], double b[3], double x[3])
{
    for (int i = 0; i < 3; ++i) {
        int p = i;
        for (int j = i + 1; j < 3; ++j)
            if (std::fabs(a[j][i]) > std::fabs(a[p][i]))
                p = j;
        std::swap(a[i], a[p]);
        std::swap(b[i], b[p]);
        if (std::fabs(a[i][i]) < 1e-12)
            return false;
        for (int j = 0; j < 3; ++j) {
            if (j == i)
                continue;
            double f = a[j][i] / a[i][i];
            for (int c = 0; c < 3; ++c)
                a[j][c] -= f * a[i][c];
            b[j] -= f * b[i];
        }
    }
    for (int i = 0; i < 3; ++i)
        x[i] = b[i] / a[i][i];
    return true;
}

// The least-squares affine map of the ground truth over the probe pixels
// that lie in the enrolled window (expanded coordinates). The elastic
// distortion of the impressions is not affine: no transform can do better
// than this one, so its corner error is the floor of the pair.
bool ideal_affine(const impression_params* probe, const impression_params* enrolled, float* t)
{
    double s[3][3] = {}, rx[3] = {}, ry[3] = {};
    int n = 0;
    for (int y = 0; y < kWindowHeight; y += 2)
        for (int x = 0; x < kWindowWidth; x += 2) {
            double bx, by;
            if (!impression_to_impression(probe, enrolled, x, y, &bx, &by) || bx < 0 || bx >= kWindowWidth || by < 0 ||
                by >= kWindowHeight)
                continue;
            const double v[3] = {x + 1.0 * kExpandBorder, y + 1.0 * kExpandBorder, 1.0};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j)
                    s[i][j] += v[i] * v[j];
                rx[i] += v[i] * (bx + kExpandBorder);
                ry[i] += v[i] * (by + kExpandBorder);
            }
            ++n;
        }
    double sx[3][3], sy[3][3], ax[3], ay[3];
    memcpy(sx, s, sizeof s);
    memcpy(sy, s, sizeof s);
    if (n < 20 || !solve3(sx, rx, ax) || !solve3(sy, ry, ay))
        return false;
    const float out[9] = {static_cast<float>(ax[0]), static_cast<float>(ax[1]), static_cast<float>(ax[2]),
                          static_cast<float>(ay[0]), static_cast<float>(ay[1]), static_cast<float>(ay[2]), 0, 0, 1};
    memcpy(t, out, sizeof out);
    return true;
}

// The probe against the enrolled view; the transform is judged against the
// ground truth of the probe and `truth` (the enrolled view itself for a
// genuine pair, the probe's own finger's first enrolled view for an
// impostor pair; none: not judged).
pair_outcome run_pair(const pair_view* probe, const pair_view* enrolled, bool genuine, const pair_view* truth,
                      bool full_match)
{
    pair_outcome o{probe, enrolled, genuine, truth != nullptr, 0, INFINITY, INFINITY, INFINITY, 0, {}, {}, {}, {}};
    const pair_match_input in = {probe->view.feats, enrolled->view.feats, probe->view.binary, probe->view.source,
                                 kMaxMatchPairs};
    o.status = pair_match_first_attempt(&in, &o.result, &o.state, &o.record);
    o.full.decision = 0;
    if (full_match)
        run_full_match(&in, &o.full);
    if (!truth)
        return o;
    o.overlap = true_overlap(probe->params, truth->params);
    if (o.result.num1 > 4)
        o.corner_error = corner_error(o.result.transform, probe->params, truth->params);
    float ideal[9];
    if (ideal_affine(probe->params, truth->params, ideal)) {
        o.ideal_error = corner_error(ideal, probe->params, truth->params);
        if (o.result.num1 > 4)
            o.ideal_distance = corner_distance(o.result.transform, ideal);
    }
    return o;
}

bool filled(const pair_outcome& p) { return p.status == 0 && p.result.end == PAIR_ATTEMPT_FILLED; }

const char* end_name(const pair_outcome& p)
{
    if (p.status != 0)
        return "failed";
    switch (p.result.end) {
    case PAIR_ATTEMPT_FILLED:
        return "filled";
    case PAIR_ATTEMPT_FEW_INLIERS:
        return "few_inliers";
    case PAIR_ATTEMPT_DISSIMILAR:
        return "dissimilar";
    case PAIR_ATTEMPT_NO_GAIN:
        return "no_gain";
    }
    return "unknown";
}

bool recovered(const pair_outcome& p) { return p.result.num1 > 4 && p.corner_error <= kRecoveredCornerError; }
bool recoverable(const pair_outcome& p) { return p.ideal_error <= kRecoveredCornerError; }
bool agrees_with_ideal(const pair_outcome& p) { return p.result.num1 > 4 && p.ideal_distance <= kRecoveredCornerError; }

double csv_error(double e) { return std::isinf(e) ? -1.0 : e; }

void write_csv(const std::string& path, const std::vector<pair_outcome>& pairs)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    fprintf(f, "probe_finger,probe_impression,enrolled_finger,enrolled_impression,genuine,true_overlap,corner_error,"
               "ideal_corner_error,ideal_distance,recovered,stop,coarse_pairs,alt_adopted,");
    full_match_csv_header(f);
    match_record_csv_header(f);
    fputc('\n', f);
    for (const pair_outcome& p : pairs) {
        // The ground-truth columns describe genuine pairs only.
        const double none = INFINITY;
        auto line = [&](const char* stop, int32_t alt_adopted, const full_match_row* row,
                        const MatchFeatureVector* record) {
            fprintf(f, "%d,%d,%d,%d,%d,%.4f,%.3f,%.3f,%.3f,%d,%s,%d,%d,", p.probe->finger, p.probe->impression,
                    p.enrolled->finger, p.enrolled->impression, p.genuine ? 1 : 0, p.genuine ? p.overlap : 0.0,
                    csv_error(p.genuine ? p.corner_error : none), csv_error(p.genuine ? p.ideal_error : none),
                    csv_error(p.genuine ? p.ideal_distance : none), p.genuine && recovered(p) ? 1 : 0, stop,
                    p.result.coarse_pairs, alt_adopted);
            full_match_csv_fields(f, row);
            match_record_csv_fields(f, record);
            fputc('\n', f);
        };
        if (p.full.rows.empty())
            line(end_name(p), p.state.alt_adopted, nullptr, &p.record);
        for (const full_match_row& row : p.full.rows)
            line("filled", row.alt_adopted, &row, &row.record);
    }
    fclose(f);
}

struct bin_counts {
    int pairs = 0, consensus = 0, recovered = 0, filled = 0, recoverable = 0, agrees = 0;
    std::vector<double> errors, floors;
    double pct(int v) const { return pairs ? 100.0 * v / pairs : 0.0; }
};

// Genuine pairs, or impostor pairs (their chance level), by true overlap.
void count_bins(const std::vector<pair_outcome>& pairs, bool genuine, bin_counts* bins)
{
    for (const pair_outcome& p : pairs) {
        if (p.genuine != genuine || !p.judged)
            continue;
        bin_counts& b = bins[std::min(kOverlapBins - 1, static_cast<int>(p.overlap * kOverlapBins))];
        ++b.pairs;
        b.consensus += p.result.num1 > 4;
        b.recovered += recovered(p);
        b.filled += recovered(p) && filled(p);
        b.recoverable += recoverable(p);
        b.agrees += agrees_with_ideal(p);
        if (p.result.num1 > 4)
            b.errors.push_back(p.corner_error);
        b.floors.push_back(p.ideal_error);
    }
}

void report_genuine(const std::vector<pair_outcome>& pairs)
{
    bin_counts bins[kOverlapBins], chance[kOverlapBins];
    count_bins(pairs, true, bins);
    count_bins(pairs, false, chance);
    // "-" for a bin without pairs (no median to give).
    auto median = [](std::vector<double>& v) {
        char text[32] = "        -   ";
        std::sort(v.begin(), v.end());
        if (!v.empty())
            snprintf(text, sizeof text, "%9.2f px", v[v.size() / 2]);
        return std::string(text);
    };
    printf("genuine pairs by true overlap\n"
           "  consensus: 5 or more inliers; recovered: every frame corner within %.0f px of the ground truth\n"
           "  (+record: and the record filled); floor: corner error of the best affine fit of the ground truth\n"
           "  (elastic distortion is not affine); near floor: every corner within %.0f px of that best fit\n"
           "  chance (in brackets): the same probes against another finger's enrolled view, measured against\n"
           "  the ground truth of their own finger's first enrolled view\n",
           kRecoveredCornerError, kRecoveredCornerError);
    printf("  overlap   pairs   consensus (chance)  recovered (chance)  +record  near floor  floor<=2px  median error"
           "  median floor\n");
    for (int k = 0; k < kOverlapBins; ++k) {
        bin_counts& b = bins[k];
        const bin_counts& c = chance[k];
        printf("  %3d-%3d%%  %5d  %8.1f%% (%5.1f%%)  %7.1f%% (%5.1f%%)  %6.1f%%  %9.1f%%  %9.1f%%  %s  %s\n",
               100 * k / kOverlapBins, 100 * (k + 1) / kOverlapBins, b.pairs, b.pct(b.consensus), c.pct(c.consensus),
               b.pct(b.recovered), c.pct(c.recovered), b.pct(b.filled), b.pct(b.agrees), b.pct(b.recoverable),
               median(b.errors).c_str(), median(b.floors).c_str());
    }
}

void report_touches(const char* name, const touch_counts& c)
{
    auto pct = [&](int v) { return c.touches ? 100.0 * v / c.touches : 0.0; };
    printf("  %s touches %d: features %d (%.1f%%), fused %d (%.1f%%); refused: no frame passed the judge %d, "
           "gate %d (%.1f%%); failed %d\n",
           name, c.touches, c.outcome[TOUCH_FEATURES], pct(c.outcome[TOUCH_FEATURES]), c.fused, pct(c.fused),
           c.outcome[TOUCH_NO_FRAME], c.outcome[TOUCH_BAD_CAPTURE], pct(c.outcome[TOUCH_BAD_CAPTURE] + c.outcome[TOUCH_NO_FRAME]),
           c.outcome[TOUCH_FAILED]);
}

void report_impostors(const std::vector<pair_outcome>& pairs)
{
    int n = 0, few = 0, filled = 0;
    int bins[4] = {}; // num1 0-4, 5-7, 8-12, 13+
    for (const pair_outcome& p : pairs) {
        if (p.genuine)
            continue;
        ++n;
        few += p.status == 0 && p.result.end == PAIR_ATTEMPT_FEW_INLIERS;
        filled += p.status == 0 && p.result.end == PAIR_ATTEMPT_FILLED;
        int k = p.result.num1;
        ++bins[k <= 4 ? 0 : (k <= 7 ? 1 : (k <= 12 ? 2 : 3))];
    }
    auto pct = [&](int v) { return n ? 100.0 * v / n : 0.0; };
    printf("impostor pairs: %d\n", n);
    printf("  stop at few inliers (<= 4): %d (%.2f%%)\n", few, pct(few));
    printf("  consensus inliers 5-7: %d (%.2f%%), 8-12: %d (%.2f%%), 13+: %d (%.2f%%)\n", bins[1], pct(bins[1]), bins[2],
           pct(bins[2]), bins[3], pct(bins[3]));
    printf("  record filled (dissimilarity <= 0.4): %d (%.2f%%)\n", filled, pct(filled));
}

// Final decisions of the whole pair match, genuine and impostor pairs.
void report_decisions(const std::vector<pair_outcome>& pairs)
{
    long d[2][3] = {};
    for (const pair_outcome& p : pairs)
        d[p.genuine ? 0 : 1][p.full.decision] += 1;
    report_full_match_decisions(d);
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    synthetic_views_setup(kPoolMib);
    printf("features: %s\n", o.landmarks ? "identification front end, stand-in keypoints from ground-truth landmarks"
                                          : "identification front end and the matcher's extraction");
    auto work = std::make_unique<master_workspace>();
    std::vector<finger_views> fingers;
    touch_counts enrolled_touches, probe_touches;
    for (int f = 0; f < o.fingers; ++f) {
        tool_progress("match_geometry_bench: fingers rendered and extracted", f, o.fingers);
        fingers.push_back(make_finger(o, f, work.get(), &enrolled_touches, &probe_touches));
    }
    tool_progress("match_geometry_bench: fingers rendered and extracted", o.fingers, o.fingers);

    std::vector<pair_outcome> pairs;
    auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < o.fingers; ++f) {
        tool_progress("match_geometry_bench: fingers' pairs matched", f, o.fingers);
        for (const auto& probe : fingers[f].probes) {
            for (const auto& enrolled : fingers[f].enrolled)
                pairs.push_back(run_pair(probe.get(), enrolled.get(), true, enrolled.get(), o.full_match));
            const pair_view* own = fingers[f].enrolled.empty() ? nullptr : fingers[f].enrolled[0].get();
            for (int k = 1; k <= o.impostor_fingers; ++k) {
                const finger_views& other = fingers[(f + k) % o.fingers];
                if (!other.enrolled.empty())
                    pairs.push_back(run_pair(probe.get(), other.enrolled[0].get(), false, own, o.full_match));
            }
        }
    }
    tool_progress("match_geometry_bench: fingers' pairs matched", o.fingers, o.fingers);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    printf("fingers %d, enrolled views %d, probes %d, seed %llu, elastic distortion %s\n", o.fingers, o.enrolled,
           o.probes, static_cast<unsigned long long>(o.seed), o.distortion ? "on" : "off");
    report_touches("enrolled", enrolled_touches);
    report_touches("probe", probe_touches);
    report_genuine(pairs);
    report_impostors(pairs);
    if (o.full_match)
        report_decisions(pairs);
    printf("time per pair (alignment and ground truth): %.3f ms\n", pairs.empty() ? 0.0 : ms / pairs.size());
    write_csv(o.csv, pairs);
    printf("match records: %s (%zu pairs)\n", o.csv.c_str(), pairs.size());
    return 0;
}
