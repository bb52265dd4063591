// Match records of window pairs, synthetic and real, measured the same way:
// how the matcher sees two touches of one finger and two touches of two
// fingers (docs/synthetic-vs-real-pairs.md).
//
//   kivrel_pair_records synthetic --csv FILE [--fingers 40] [--pairs 12] [--impostors 3] [--seed 1]
//                                 [--windows DIR] [--rotations FILE] [--placement reach|protocol]
//                                 [--ablate noise,grain,appearance,distortion,skin,pressure] [--full-match]
//   kivrel_pair_records list --in LIST --csv FILE [--full-match]
//   (both: [--ic-type 1|2])
//   kivrel_pair_records reference --out FILE [--touches 4000] [--seed 1]
//
// synthetic: per finger, pairs of touches placed so that the true overlap
//   spans 0..100 % (the enrolled touch near the finger's centre, the probe
//   anywhere up to a window away from it). Fingers come in groups of
//   impostors + 1 on one sensor unit, as one device enrolls and verifies
//   them; impostor pairs set each probe against the enrolled touches of the
//   group's other fingers. --placement protocol places both touches of a
//   pair as the protocol places real windows (tools/train/decision/
//   real_windows.py): each centre drawn on its own around the finger's
//   centre (deviation 24 pixels across, 30 down), moved towards the centre
//   until at least 90 % of the window touches; the overlap is then what it
//   happens to be, as between two real windows cut that way. --windows also
//   writes every window as PGM with a LIST of the pairs (the best affine fit
//   of the ground truth as the pair's map), the input of `list`.
//   --rotations turns each probe to its enrolled touch's rotation plus a
//   value drawn from the file (degrees, one per line: the relative
//   rotations of the real pairs, so that both sides meet the same
//   geometry). --ablate
//   takes parts of the simulated appearance out (the probe of "appearance"
//   is pressed, shaded and blurred as its enrolled touch), to show what
//   each costs.
// list: pairs of 80 x 64 PGM windows, one per line:
//   probe enrolled decoy set db probe_finger probe_impression enrolled_finger
//   enrolled_impression genuine overlap rotation a0 a1 a2 a3 a4 a5
//   where a maps a probe pixel (x, y) to a0 x + a1 y + a2, a3 x + a4 y + a5
//   in the enrolled window (its estimate for real pairs), decoy is a window
//   of another finger ("-" for none) and rotation is in degrees.
// reference: the pooled grey-level histogram of the simulated sensor's
//   full-contact frames, the target of the grey-level mapping of windows
//   cut from other sensors' images.
//
// Every pair gives one CSV line: identity, overlap and rotation, keypoint
// repeatability (probe keypoints whose true place lies on the enrolled
// window's foreground; how many have an enrolled keypoint within 2 pixels;
// the same against the decoy's keypoints, the chance level), how the
// alignment ended and the match record. The pair match is the library's
// first attempt; with --full-match it is the whole pair match
// (feature_match_80x64_ml) with its decision, and every attempt that
// reached the decision gives a line of its own with its pass, path,
// decision and deciding step (full_match_records.h), the record as the
// decision read it; a pair that ended before gives the first attempt's line.
// The columns pair (the pair's running number) and final_decision (what the
// whole pair match returned, -1 without --full-match) join a pair's lines.
//
// --ic-type 2 runs the matcher as a 64 x 64 sensor (vx_fpalg_init at ic_type
// 2, expanded 68 x 68, with its own decision sets and tables) on the middle
// 64 rows of every 80 x 64 window: synthetic touches are rendered as before
// and cut, listed windows are cut the same way (a listed 64 x 64 window is
// taken as it is). Listed maps and the ground truth stay in 80 x 64 window
// pixels; the overlap and the repeatability count only the cut windows.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/alg_api.h"
#include "fingers/fingers.h"
#include "image/image_extend.h"
#include "full_match_records.h"
#include "image_files.h"
#include "match_record_csv.h"
#include "features/pair_match.h"
#include "synthetic_views.h"
#include "tool_cli.h"

namespace {

constexpr int32_t kPoolMib = 256;
constexpr double kMatchRadius = 2.0; // pixels
constexpr int kMargin = 3;           // keypoints are found this far inside the expanded frame
constexpr double kEnrollSpreadX = 24.0; // enrolled centres within +- this of the finger's centre
constexpr double kEnrollSpreadY = 30.0;
constexpr double kProbeReachX = 56.0; // probe centres within +- this of the enrolled centre (window axes)
constexpr double kProbeReachY = 70.0;
constexpr double kProtocolSigmaX = 24.0; // --placement protocol: centres around the finger's centre
constexpr double kProtocolSigmaY = 30.0;
constexpr double kValidShare = 0.9;      // a window is valid where this share of it touches
constexpr double kValidStep = 4.0;       // pixels towards the finger's centre per try
constexpr int kValidTries = 40;
constexpr uint64_t kSensorUnitKey = 0x756E6974ull; // sensor units of the finger groups

// What --ablate takes out of the pairs: a measure of what each part of the
// simulated appearance costs the matcher.
struct ablation {
    bool noise = false;      // no frame noise
    bool grain = false;      // no sensor grain
    bool appearance = false; // the probe pressed, shaded and blurred as its enrolled touch
    bool distortion = false; // no elastic distortion
    bool skin = false;       // the probe's skin condition as its enrolled touch's
    bool pressure = false;   // the probe pressed as hard as its enrolled touch
};

bool parse_ablation(const std::string& list, ablation* a)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (item == "noise")
            a->noise = true;
        else if (item == "grain")
            a->grain = true;
        else if (item == "appearance")
            a->appearance = true;
        else if (item == "distortion")
            a->distortion = true;
        else if (item == "skin")
            a->skin = true;
        else if (item == "pressure")
            a->pressure = true;
        else if (!item.empty())
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

// The pair match of the lines: the first attempt, or (--full-match) the
// whole pair match with its decision.
bool g_full_match = false;
// Running number of the pair in the record file: the rows of one pair (one
// per attempt that reached the decision) share it.
long g_pair_index = 0;
// Final decisions of the whole pair match: genuine and impostor pairs, 0, 1, 2.
long g_decisions[2][3] = {};

// The window the matcher is given: the whole 80 x 64 frame under ic_type 1;
// under ic_type 2 the frame's middle 64 x 64 rows (the columns are the same).
struct window_geometry {
    int32_t ic_type;
    int rows, cols; // of the window
    int top;        // its first row in the 80 x 64 frame
};
constexpr window_geometry kFrameWindow = {1, kWindowHeight, kWindowWidth, 0};
constexpr window_geometry kSquareWindow = {2, 64, kWindowWidth, (kWindowHeight - 64) / 2};
window_geometry g_window = kFrameWindow;

int expanded_rows() { return g_window.rows + 2 * kExpandBorder; }
int expanded_cols() { return g_window.cols + 2 * kExpandBorder; }

struct options {
    std::string mode, csv, in, out, windows, rotations_file;
    ablation ablate;
    std::vector<double> rotations; // degrees, relative rotations to draw from (empty: the simulator's own)
    int fingers = 40, pairs = 12, impostors = 3, touches = 4000, ic_type = 1;
    uint64_t seed = 1;
    bool protocol_placement = false; // both touches around the finger's centre (real_windows.py's cut)
};

// The options both record modes take.
void add_record_options(CLI::App* mode, options* o)
{
    tool_output(*mode, "--csv", &o->csv, "the match records to write (CSV)")->required();
    tool_number(*mode, "--ic-type", &o->ic_type, 1, 2, "sensor window: 1 the 80 x 64 frame, 2 its middle 64 x 64")
        ->check(CLI::IsMember({1, 2}));
    mode->add_flag("--full-match", g_full_match, "the whole pair match with its decision, not only the first attempt");
}

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Match records of synthetic and real window pairs, measured the same way.", "kivrel_pair_records"};
    app.require_subcommand(1);
    CLI::App* synthetic = app.add_subcommand("synthetic", "pairs of synthetic touches whose overlap spans 0..100 %");
    add_record_options(synthetic, o);
    tool_number(*synthetic, "--fingers", &o->fingers, 2, 100000, "fingers");
    tool_number(*synthetic, "--pairs", &o->pairs, 1, 10000, "genuine pairs per finger");
    tool_number(*synthetic, "--impostors", &o->impostors, 0, 99999,
                "other fingers of a group an impostor pair meets (fewer than --fingers)");
    tool_seed(*synthetic, &o->seed);
    tool_output_folder(*synthetic, "--windows", &o->windows, "also write every window as PGM and a LIST of the pairs");
    synthetic->add_option("--rotations", o->rotations_file, "relative rotations to draw from (degrees, one per line)")
        ->check(CLI::ExistingFile);
    synthetic
        ->add_option_function<std::string>(
            "--placement", [o](const std::string& v) { o->protocol_placement = v == "protocol"; },
            "reach: the probe up to a window from its enrolled touch (overlap 0..100 %); protocol: both "
            "around the finger's centre, as real_windows.py cuts real windows")
        ->check(CLI::IsMember({"reach", "protocol"}));
    synthetic
        ->add_option_function<std::string>(
            "--ablate", [o](const std::string& list) { parse_ablation(list, &o->ablate); },
            "parts of the simulated appearance taken out: noise,grain,appearance,distortion,skin,pressure")
        ->check(CLI::Validator(
            [](std::string& list) {
                ablation a;
                return parse_ablation(list, &a) ? std::string() : "Value \"" + list + "\" names an unknown part";
            },
            "LIST"));
    CLI::App* list = app.add_subcommand("list", "pairs of PGM windows listed in a file");
    list->add_option("--in", o->in, "the LIST of pairs")->required()->check(CLI::ExistingFile);
    add_record_options(list, o);
    CLI::App* reference = app.add_subcommand("reference", "the simulated sensor's pooled grey-level histogram");
    tool_output(*reference, "--out", &o->out, "the histogram to write")->required();
    tool_number(*reference, "--touches", &o->touches, 1, 10000000, "touches pooled");
    tool_seed(*reference, &o->seed);
    if (!tool_parse(app, argc, argv, exit_code))
        return false;
    o->mode = app.get_subcommands().front()->get_name();
    return tool_check(app, o->mode != "synthetic" || o->impostors < o->fingers,
                      "--impostors must be fewer than --fingers", exit_code);
}

// ---------------------------------------------------------------------------
// Views of windows
// ---------------------------------------------------------------------------

// The mask grown with the image: border pixels copy their nearest window pixel.
void extend_mask(const uint8_t* window_mask, uint8_t* out)
{
    for (int r = 0; r < expanded_rows(); ++r)
        for (int c = 0; c < expanded_cols(); ++c) {
            int fr = std::clamp(r - kExpandBorder, 0, g_window.rows - 1);
            int fc = std::clamp(c - kExpandBorder, 0, g_window.cols - 1);
            out[r * expanded_cols() + c] = window_mask[fr * g_window.cols + fc] ? 1 : 0;
        }
}

// What the matcher makes of the window of one 80 x 64 frame, as the
// benchmarks build it from a rendered frame: foreground mask, expanded
// image, features.
struct window_view {
    synthetic_view view{};
    bool ok = false;
    std::string name;
    ~window_view()
    {
        if (view.feature)
            release_view(&view);
    }
};

bool build_window_view(const uint8_t* frame, window_view* w)
{
    synthetic_view* v = &w->view;
    v->feature = nullptr;
    // The window's rows are whole frame rows: it starts g_window.top rows down.
    const uint8_t* window = frame + g_window.top * kWindowWidth;
    const int rows = g_window.rows, cols = g_window.cols;
    std::vector<uint8_t> mask(static_cast<size_t>(rows * cols));
    std::vector<uint32_t> sums(static_cast<size_t>((cols + 1) * (rows + 1)));
    foreground_map map = {cols, rows, mask.data(), sums.data(), 0, 0, 0};
    find_foreground(window, cols, rows, &map);
    extend_mask(mask.data(), v->mask);
    memcpy(v->expanded, window, static_cast<size_t>(rows * cols));
    if (img_extend_ex(v->expanded, rows, cols, v->expanded) != 0)
        return false;
    w->ok = vx_extract_feature(v->expanded, expanded_rows(), expanded_cols(), &v->feature, v->mask) == 0;
    return w->ok;
}

// The library's first pair-match attempt on two windows, as the geometry
// benchmark runs it.
int32_t attempt_pair(const window_view& probe, const window_view& enrolled, pair_attempt* out,
                     pair_match_state* state, MatchFeatureVector* record)
{
    const pair_match_input in = {&probe.view.feature->feats, &enrolled.view.feature->feats,
                                 probe.view.feature->binary_image, probe.view.feature->source_image, kMaxMatchPairs};
    return pair_match_first_attempt(&in, out, state, record);
}

const char* attempt_end_name(int32_t status, pair_attempt_end end)
{
    if (status != 0)
        return "failed";
    switch (end) {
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

// ---------------------------------------------------------------------------
// Keypoint repeatability
// ---------------------------------------------------------------------------

// Where a probe frame pixel lies in the enrolled frame; false when unknown.
struct pair_map {
    bool (*apply)(const void* context, double x, double y, double* ex, double* ey);
    const void* context;
};

bool map_by_truth(const void* context, double x, double y, double* ex, double* ey)
{
    const impression_params* const* p = static_cast<const impression_params* const*>(context);
    return impression_to_impression(p[0], p[1], x, y, ex, ey);
}

bool map_by_affine(const void* context, double x, double y, double* ex, double* ey)
{
    const double* a = static_cast<const double*>(context);
    *ex = a[0] * x + a[1] * y + a[2];
    *ey = a[3] * x + a[4] * y + a[5];
    return true;
}

struct repeatability {
    int in_overlap = 0, repeated = 0;     // against the enrolled view
    int chance_in = 0, chance_repeated = 0; // against the decoy
};

bool has_point_near(const sub_template& s, double x, double y)
{
    for (int j = 0; j < s.point_count; ++j)
        if (std::hypot(s.points[j].x - x, s.points[j].y - y) <= kMatchRadius)
            return true;
    return false;
}

bool on_foreground(const synthetic_view& v, double x, double y)
{
    int xi = static_cast<int>(std::lround(x)), yi = static_cast<int>(std::lround(y));
    return xi >= kMargin && xi <= expanded_cols() - 1 - kMargin && yi >= kMargin &&
           yi <= expanded_rows() - 1 - kMargin && v.mask[yi * expanded_cols() + xi];
}

repeatability measure_repeatability(const window_view& probe, const window_view& enrolled, const window_view* decoy,
                                    const pair_map& map)
{
    repeatability r;
    const sub_template& sp = probe.view.feature->feats;
    for (int i = 0; i < sp.point_count; ++i) {
        // Maps take and give 80 x 64 frame pixels.
        double fx, fy;
        if (!map.apply(map.context, sp.points[i].x - kExpandBorder, sp.points[i].y - kExpandBorder + g_window.top,
                       &fx, &fy))
            continue;
        const double x = fx + kExpandBorder, y = fy - g_window.top + kExpandBorder;
        if (on_foreground(enrolled.view, x, y)) {
            ++r.in_overlap;
            r.repeated += has_point_near(enrolled.view.feature->feats, x, y);
        }
        if (decoy && on_foreground(decoy->view, x, y)) {
            ++r.chance_in;
            r.chance_repeated += has_point_near(decoy->view.feature->feats, x, y);
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Pair lines
// ---------------------------------------------------------------------------

struct pair_label {
    std::string set = "synthetic", db = "-";
    int probe_finger = 0, probe_impression = 0, enrolled_finger = 0, enrolled_impression = 0;
    bool genuine = false;
    double overlap = 0, rotation = 0;
};

void write_header(FILE* f)
{
    fprintf(f, "set,db,probe_finger,probe_impression,enrolled_finger,enrolled_impression,genuine,true_overlap,"
               "rotation,probe_points,enrolled_points,in_overlap,repeated,chance_in,chance_repeated,stop,"
               "coarse_pairs,consensus,alt_adopted,pair,final_decision,");
    full_match_csv_header(f);
    match_record_csv_header(f);
    fputc('\n', f);
}

void write_line(FILE* f, const pair_label& l, const window_view& probe, const window_view& enrolled,
                const repeatability& r, const char* stop, int32_t coarse_pairs, int32_t consensus, int32_t alt_adopted,
                int32_t final_decision, const full_match_row* row, const MatchFeatureVector* record)
{
    fprintf(f, "%s,%s,%d,%d,%d,%d,%d,%.4f,%.2f,%d,%d,%d,%d,%d,%d,%s,%d,%d,%d,%ld,%d,", l.set.c_str(), l.db.c_str(),
            l.probe_finger, l.probe_impression, l.enrolled_finger, l.enrolled_impression, l.genuine ? 1 : 0, l.overlap,
            l.rotation, probe.view.feature->feats.point_count, enrolled.view.feature->feats.point_count, r.in_overlap,
            r.repeated, r.chance_in, r.chance_repeated, stop, coarse_pairs, consensus, alt_adopted, g_pair_index,
            final_decision);
    full_match_csv_fields(f, row);
    match_record_csv_fields(f, record);
    fputc('\n', f);
}

void write_pair(FILE* f, const pair_label& l, const window_view& probe, const window_view& enrolled,
                const repeatability& r)
{
    pair_attempt a{};
    pair_match_state state{};
    MatchFeatureVector record{};
    const int32_t status = attempt_pair(probe, enrolled, &a, &state, &record);
    full_match_result full;
    full.decision = -1; // no full match: no final decision
    if (g_full_match) {
        const pair_match_input in = {&probe.view.feature->feats, &enrolled.view.feature->feats,
                                     probe.view.feature->binary_image, probe.view.feature->source_image,
                                     kMaxMatchPairs};
        run_full_match(&in, &full);
        g_decisions[l.genuine ? 0 : 1][full.decision] += 1;
    }
    if (full.rows.empty()) {
        write_line(f, l, probe, enrolled, r, attempt_end_name(status, a.end), a.coarse_pairs, a.num1, state.alt_adopted,
                   full.decision, nullptr, &record);
    } else {
        // The coarse pair count is the first attempt's; the consensus count each attempt's own.
        for (const full_match_row& row : full.rows)
            write_line(f, l, probe, enrolled, r, "filled", a.coarse_pairs, row.tree_num1, row.alt_adopted,
                       full.decision, &row, &row.record);
    }
    ++g_pair_index;
}

void report_decisions()
{
    if (!g_full_match)
        return;
    report_full_match_decisions(g_decisions);
}

FILE* open_csv(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        fprintf(stderr, "kivrel_pair_records: cannot write %s\n", path.c_str());
    else
        write_header(f);
    return f;
}

// ---------------------------------------------------------------------------
// Synthetic pairs
// ---------------------------------------------------------------------------

struct synthetic_touch {
    impression_params params;
    std::unique_ptr<impression_frames> frames = std::make_unique<impression_frames>();
    window_view view;
    int finger = 0, index = 0;
};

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

void apply_ablation(const ablation& a, const impression_params* like, impression_params* p)
{
    if (a.noise)
        p->noise = 0;
    if (a.grain)
        p->grain = 0;
    if (a.distortion)
        for (int k = 0; k < kDistortionTerms; ++k)
            p->distortion_x[k] = p->distortion_y[k] = 0;
    if (a.skin && like) {
        p->ridge_grey += (like->skin == SKIN_DRY) * 25.0 - (p->skin == SKIN_DRY) * 25.0;
        p->skin = like->skin;
    }
    if (a.pressure && like) {
        p->pressure = like->pressure;
        p->contact_shrink = like->contact_shrink;
    }
    if (a.appearance && like) {
        p->pressure = like->pressure;
        p->skin = like->skin;
        p->contact_shrink = like->contact_shrink;
        p->ridge_grey = like->ridge_grey;
        p->valley_grey = like->valley_grey;
        p->blur = like->blur;
        p->grain = like->grain;
        p->noise = like->noise;
    }
}

// Share of the touch's window where the finger touches.
double touching_share(const finger_master* m, const impression_params* p)
{
    uint8_t touching[kWindowArea];
    impression_contact(m, p, touching);
    int n = 0;
    for (int k = 0; k < kWindowArea; ++k)
        n += touching[k] != 0;
    return static_cast<double>(n) / kWindowArea;
}

// `relative`: when not NaN, the probe is turned to its enrolled touch's
// rotation plus this many degrees. `valid_towards` (the finger's centre,
// master pixels, or null): the window moves towards it until it is valid,
// as the protocol moves a real window to the nearest valid corner.
bool make_touch(const finger_master* m, uint64_t seed, uint64_t sensor, double x, double y,
                const double* valid_towards, const ablation& ablate, const impression_params* like, double relative,
                synthetic_touch* t)
{
    impression_options opt = {1, false, true, x, y};
    for (int tries = 0;; ++tries) {
        if (!draw_impression_on_sensor(m, seed, sensor, &opt, &t->params))
            return false;
        if (like && !std::isnan(relative))
            turn_impression(&t->params, like->rotation + relative * M_PI / 180.0);
        if (!valid_towards || tries == kValidTries || touching_share(m, &t->params) >= kValidShare)
            break;
        const double dx = valid_towards[0] - opt.at_x, dy = valid_towards[1] - opt.at_y;
        const double d = std::hypot(dx, dy);
        const double step = d <= kValidStep ? 1.0 : kValidStep / d;
        opt.at_x += step * dx;
        opt.at_y += step * dy;
    }
    apply_ablation(ablate, like, &t->params);
    render_impression(m, &t->params, t->frames.get());
    return build_window_view(t->frames->pixels[0], &t->view);
}

// Share of the probe window whose finger points lie inside the enrolled
// window (the windows the matcher is given).
double true_overlap(const impression_params* probe, const impression_params* enrolled)
{
    int inside = 0, all = 0;
    const int top = g_window.top, bottom = g_window.top + g_window.rows;
    for (int y = top; y < bottom; y += 2)
        for (int x = 0; x < g_window.cols; x += 2) {
            double bx, by;
            ++all;
            inside += impression_to_impression(probe, enrolled, x, y, &bx, &by) && bx >= 0 && bx < g_window.cols &&
                      by >= top && by < bottom;
        }
    return static_cast<double>(inside) / all;
}

// The least-squares affine map of the ground truth over the probe pixels
// that land in the enrolled window (all probe pixels when none do), by
// normal equations over (x, y, 1).
void fit_truth_affine(const impression_params* probe, const impression_params* enrolled, double* a)
{
    for (int pass = 0; pass < 2; ++pass) {
        double s[3][3] = {}, rx[3] = {}, ry[3] = {};
        int n = 0;
        for (int y = 0; y < kWindowHeight; y += 2)
            for (int x = 0; x < kWindowWidth; x += 2) {
                double bx, by;
                if (!impression_to_impression(probe, enrolled, x, y, &bx, &by))
                    continue;
                if (pass == 0 && (bx < 0 || bx >= kWindowWidth || by < 0 || by >= kWindowHeight))
                    continue;
                const double v[3] = {static_cast<double>(x), static_cast<double>(y), 1.0};
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j)
                        s[i][j] += v[i] * v[j];
                    rx[i] += v[i] * bx;
                    ry[i] += v[i] * by;
                }
                ++n;
            }
        if (n < 30)
            continue;
        // Cramer's rule on the 3 x 3 normal system.
        auto det3 = [](const double m[3][3]) {
            return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                   m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        };
        double d = det3(s);
        if (std::fabs(d) < 1e-9)
            continue;
        for (int axis = 0; axis < 2; ++axis) {
            const double* r = axis ? ry : rx;
            for (int c = 0; c < 3; ++c) {
                double m[3][3];
                memcpy(m, s, sizeof m);
                for (int i = 0; i < 3; ++i)
                    m[i][c] = r[i];
                a[axis * 3 + c] = det3(m) / d;
            }
        }
        return;
    }
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    memcpy(a, identity, sizeof identity);
}

double rotation_degrees(const impression_params* probe, const impression_params* enrolled)
{
    double d = (probe->rotation - enrolled->rotation) * 180.0 / M_PI;
    return d > 180 ? d - 360 : (d < -180 ? d + 360 : d);
}

std::string window_file(const options& o, const synthetic_touch& t, const char* role)
{
    char name[64];
    snprintf(name, sizeof name, "/s%03d_%02d_%s.pgm", t.finger, t.index, role);
    return o.windows + name;
}

void write_list_line(FILE* list, const options& o, const synthetic_touch& probe, const synthetic_touch& enrolled,
                     const synthetic_touch* decoy, const pair_label& l)
{
    double a[6] = {};
    if (l.genuine)
        fit_truth_affine(&probe.params, &enrolled.params, a);
    std::string decoy_name = decoy ? window_file(o, *decoy, "e") : "-";
    fprintf(list, "%s %s %s synthetic - %d %d %d %d %d %.4f %.2f %.6f %.6f %.4f %.6f %.6f %.4f\n",
            window_file(o, probe, "p").c_str(), window_file(o, enrolled, "e").c_str(), decoy_name.c_str(),
            l.probe_finger, l.probe_impression, l.enrolled_finger, l.enrolled_impression, l.genuine ? 1 : 0,
            l.overlap, l.rotation, a[0], a[1], a[2], a[3], a[4], a[5]);
}

struct finger_touches {
    std::vector<std::unique_ptr<synthetic_touch>> enrolled, probes;
};

finger_touches make_finger_touches(const options& o, int finger, uint64_t sensor, master_workspace* work)
{
    finger_touches out;
    const uint64_t seed = derive_seed(o.seed, static_cast<uint64_t>(finger));
    auto master = std::make_unique<finger_master>();
    generate_master(seed, master.get(), work);
    double cx, cy;
    contact_centre(master.get(), &cx, &cy);
    finger_random rng;
    random_seed(&rng, derive_seed(seed, 2000));
    const double centre[2] = {cx, cy};
    for (int k = 0; k < o.pairs; ++k) {
        double ex, ey, ox, oy; // enrolled centre; probe: offset from it (reach) or its own centre (protocol)
        if (o.protocol_placement) {
            ex = cx + kProtocolSigmaX * random_gaussian(&rng); // one draw per statement: a fixed order
            ey = cy + kProtocolSigmaY * random_gaussian(&rng);
            ox = cx + kProtocolSigmaX * random_gaussian(&rng);
            oy = cy + kProtocolSigmaY * random_gaussian(&rng);
        } else {
            ex = cx + random_range(&rng, -kEnrollSpreadX, kEnrollSpreadX);
            ey = cy + random_range(&rng, -kEnrollSpreadY, kEnrollSpreadY);
            ox = random_range(&rng, -kProbeReachX, kProbeReachX);
            oy = random_range(&rng, -kProbeReachY, kProbeReachY);
        }
        const double* valid_towards = o.protocol_placement ? centre : nullptr;
        double relative = NAN;
        if (!o.rotations.empty()) // drawn in its own statement: a fixed order of draws
            relative = o.rotations[random_next(&rng) % o.rotations.size()];
        auto enrolled = std::make_unique<synthetic_touch>();
        auto probe = std::make_unique<synthetic_touch>();
        enrolled->finger = probe->finger = finger;
        enrolled->index = probe->index = k;
        if (!make_touch(master.get(), derive_seed(seed, 3000 + 2 * k), sensor, ex, ey, valid_towards, o.ablate,
                        nullptr, NAN, enrolled.get()))
            continue;
        double px = ox, py = oy;
        if (!o.protocol_placement)
            impression_to_master(&enrolled->params, (kWindowWidth - 1) / 2.0 + ox, (kWindowHeight - 1) / 2.0 + oy, &px,
                                 &py);
        if (!make_touch(master.get(), derive_seed(seed, 3001 + 2 * k), sensor, px, py, valid_towards, o.ablate,
                        &enrolled->params, relative, probe.get()))
            continue;
        out.enrolled.push_back(std::move(enrolled));
        out.probes.push_back(std::move(probe));
    }
    return out;
}

void write_windows(const options& o, const finger_touches& t)
{
    for (size_t k = 0; k < t.probes.size(); ++k) {
        write_pgm_image(window_file(o, *t.probes[k], "p").c_str(), t.probes[k]->frames->pixels[0], kWindowHeight,
                        kWindowWidth);
        write_pgm_image(window_file(o, *t.enrolled[k], "e").c_str(), t.enrolled[k]->frames->pixels[0], kWindowHeight,
                        kWindowWidth);
    }
}

// The pairs of one group of fingers on one sensor unit: each probe against
// its own enrolled touch, and against the enrolled touches of the group's
// other fingers (the first of them also its decoy).
void pair_group(const options& o, const std::vector<finger_touches>& group, FILE* csv, FILE* list, long* genuine,
                long* impostor)
{
    for (size_t g = 0; g < group.size(); ++g) {
        const finger_touches& t = group[g];
        for (size_t k = 0; k < t.probes.size(); ++k) {
            const synthetic_touch& probe = *t.probes[k];
            const synthetic_touch& enrolled = *t.enrolled[k];
            std::vector<const synthetic_touch*> others;
            for (size_t h = 1; h < group.size(); ++h) {
                const finger_touches& other = group[(g + h) % group.size()];
                if (!other.enrolled.empty())
                    others.push_back(other.enrolled[k % other.enrolled.size()].get());
            }
            const synthetic_touch* decoy = others.empty() ? nullptr : others[0];
            const impression_params* both[2] = {&probe.params, &enrolled.params};
            pair_label l;
            l.probe_finger = l.enrolled_finger = probe.finger;
            l.probe_impression = 2 * static_cast<int>(k) + 1;
            l.enrolled_impression = 2 * static_cast<int>(k);
            l.genuine = true;
            l.overlap = true_overlap(&probe.params, &enrolled.params);
            l.rotation = rotation_degrees(&probe.params, &enrolled.params);
            repeatability r = measure_repeatability(probe.view, enrolled.view, decoy ? &decoy->view : nullptr,
                                                    {map_by_truth, both});
            write_pair(csv, l, probe.view, enrolled.view, r);
            if (list)
                write_list_line(list, o, probe, enrolled, decoy, l);
            ++*genuine;
            for (const synthetic_touch* e : others) {
                pair_label li = l;
                li.enrolled_finger = e->finger;
                li.enrolled_impression = 2 * e->index;
                li.genuine = false;
                li.overlap = 0;
                li.rotation = 0;
                write_pair(csv, li, probe.view, e->view, repeatability{});
                if (list)
                    write_list_line(list, o, probe, *e, nullptr, li);
                ++*impostor;
            }
        }
    }
}

// Relative rotations (degrees), one per line.
bool read_rotations(const std::string& path, std::vector<double>* out)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "kivrel_pair_records: cannot read %s\n", path.c_str());
        return false;
    }
    double v;
    while (fscanf(f, "%lf", &v) == 1)
        out->push_back(v);
    fclose(f);
    return !out->empty();
}

int run_synthetic(options o)
{
    if (!o.rotations_file.empty() && !read_rotations(o.rotations_file, &o.rotations))
        return 1;
    FILE* csv = open_csv(o.csv);
    FILE* list = nullptr;
    if (!o.windows.empty()) {
        mkdir(o.windows.c_str(), 0755);
        list = fopen((o.windows + "/pairs.list").c_str(), "w");
    }
    if (!csv || (!o.windows.empty() && !list)) {
        if (csv)
            fclose(csv);
        return 1;
    }
    auto work = std::make_unique<master_workspace>();
    long genuine = 0, impostor = 0;
    const int group_size = o.impostors + 1;
    for (int first = 0; first < o.fingers; first += group_size) {
        // One device enrolls and verifies the group's fingers: one sensor unit.
        const uint64_t sensor = derive_seed(o.seed ^ kSensorUnitKey, static_cast<uint64_t>(first / group_size));
        std::vector<finger_touches> group;
        for (int f = first; f < first + group_size && f < o.fingers; ++f) {
            group.push_back(make_finger_touches(o, f, sensor, work.get()));
            if (list)
                write_windows(o, group.back());
        }
        pair_group(o, group, csv, list, &genuine, &impostor);
    }
    fclose(csv);
    if (list)
        fclose(list);
    printf("synthetic pairs: %ld genuine, %ld impostor -> %s\n", genuine, impostor, o.csv.c_str());
    report_decisions();
    return 0;
}

// ---------------------------------------------------------------------------
// Listed pairs
// ---------------------------------------------------------------------------

// An 80 x 64 window, or under ic_type 2 also a 64 x 64 one (placed where
// the cut of an 80 x 64 frame would take it from).
bool load_window(const std::string& path, window_view* w)
{
    uint8_t pixels[kWindowArea] = {};
    uint8_t read[kWindowArea];
    int width = 0, height = 0;
    const bool read_ok = read_pgm(path.c_str(), read, sizeof read, &height, &width) >= 0;
    const bool frame = width == kWindowWidth && height == kWindowHeight;
    const bool square = g_window.ic_type == 2 && width == g_window.cols && height == g_window.rows;
    if (!read_ok || (!frame && !square)) {
        fprintf(stderr, "kivrel_pair_records: %s: %s\n", path.c_str(),
                !read_ok ? "not an 8-bit binary PGM (P5, maxval 255) of at most 80 x 64 pixels"
                            : g_window.ic_type == 2 ? "not an 80 x 64 or 64 x 64 window" : "not an 80 x 64 window");
        return false;
    }
    w->name = path;
    if (frame)
        memcpy(pixels, read, sizeof pixels);
    else
        memcpy(pixels + g_window.top * kWindowWidth, read, static_cast<size_t>(width * height));
    return build_window_view(pixels, w);
}

// A view of the named window, reusing the last few (lists hold each probe
// on consecutive lines, and the same enrolled windows again and again).
// Views handed out stay valid until trim_cache.
constexpr size_t kCacheViews = 48;

void trim_cache(std::deque<std::unique_ptr<window_view>>* cache)
{
    while (cache->size() > kCacheViews)
        cache->pop_back();
}

const window_view* cached_view(std::deque<std::unique_ptr<window_view>>* cache, const std::string& path)
{
    for (auto& w : *cache)
        if (w->name == path)
            return w->ok ? w.get() : nullptr;
    auto w = std::make_unique<window_view>();
    load_window(path, w.get());
    w->name = path;
    cache->push_front(std::move(w));
    return cache->front()->ok ? cache->front().get() : nullptr;
}

int run_list(const options& o)
{
    FILE* in = fopen(o.in.c_str(), "r");
    if (!in) {
        fprintf(stderr, "kivrel_pair_records: cannot read %s\n", o.in.c_str());
        return 1;
    }
    FILE* csv = open_csv(o.csv);
    if (!csv) {
        fclose(in);
        return 1;
    }
    std::deque<std::unique_ptr<window_view>> cache;
    char line[4096];
    long pairs = 0, skipped = 0, number = 0;
    while (fgets(line, sizeof line, in)) {
        ++number;
        if (line[0] == '#' || line[0] == '\n')
            continue;
        char probe[1024], enrolled[1024], decoy[1024], set[64], db[64];
        int genuine = 0;
        pair_label l;
        double a[6];
        int n = sscanf(line, "%1023s %1023s %1023s %63s %63s %d %d %d %d %d %lf %lf %lf %lf %lf %lf %lf %lf", probe,
                       enrolled, decoy, set, db, &l.probe_finger, &l.probe_impression, &l.enrolled_finger,
                       &l.enrolled_impression, &genuine, &l.overlap, &l.rotation, &a[0], &a[1], &a[2], &a[3], &a[4],
                       &a[5]);
        if (n != 18) {
            fprintf(stderr, "kivrel_pair_records: %s line %ld: expected 18 fields\n", o.in.c_str(), number);
            ++skipped;
            continue;
        }
        l.set = set;
        l.db = db;
        l.genuine = genuine != 0;
        trim_cache(&cache);
        const window_view* p = cached_view(&cache, probe);
        const window_view* e = cached_view(&cache, enrolled);
        const window_view* d = strcmp(decoy, "-") ? cached_view(&cache, decoy) : nullptr;
        if (!p || !e) {
            ++skipped;
            continue;
        }
        repeatability r;
        if (l.genuine)
            r = measure_repeatability(*p, *e, d, {map_by_affine, a});
        write_pair(csv, l, *p, *e, r);
        ++pairs;
    }
    fclose(in);
    fclose(csv);
    printf("listed pairs: %ld measured, %ld skipped -> %s\n", pairs, skipped, o.csv.c_str());
    report_decisions();
    return skipped ? 3 : 0;
}

// ---------------------------------------------------------------------------
// The sensor's grey-level reference
// ---------------------------------------------------------------------------

int run_reference(const options& o)
{
    FILE* out = fopen(o.out.c_str(), "w");
    if (!out) {
        fprintf(stderr, "kivrel_pair_records: cannot write %s\n", o.out.c_str());
        return 1;
    }
    auto work = std::make_unique<master_workspace>();
    auto master = std::make_unique<finger_master>();
    auto frames = std::make_unique<impression_frames>();
    constexpr int kTouchesPerFinger = 8;
    std::vector<uint64_t> counts(256, 0);
    int full = 0;
    uint8_t touching[kWindowArea];
    for (int i = 0; i < o.touches; ++i) {
        if (i % kTouchesPerFinger == 0)
            generate_master(derive_seed(o.seed, static_cast<uint64_t>(i / kTouchesPerFinger)), master.get(), work.get());
        impression_params p;
        impression_options opt = {1, false, false, 0, 0};
        if (!draw_impression(master.get(), derive_seed(master->seed, static_cast<uint64_t>(i % kTouchesPerFinger)), &opt,
                             &p))
            continue;
        impression_contact(master.get(), &p, touching);
        bool all = true;
        for (int k = 0; k < kWindowArea && all; ++k)
            all = touching[k] != 0;
        if (!all)
            continue;
        render_impression(master.get(), &p, frames.get());
        for (int k = 0; k < kWindowArea; ++k)
            ++counts[frames->pixels[0][k]];
        ++full;
    }
    double mean = 0;
    for (int g = 0; g < 256; ++g)
        mean += g * static_cast<double>(counts[g]);
    mean /= static_cast<double>(full) * kWindowArea;
    fprintf(out, "# Pooled grey-level histogram of the simulated sensor's full-contact frames.\n");
    fprintf(out, "# Generated by: kivrel_pair_records reference --touches %d --seed %llu\n", o.touches,
            static_cast<unsigned long long>(o.seed));
    fprintf(out, "# %d full-contact frames of %d touches (first frame each); mean grey %.2f\n", full, o.touches, mean);
    fprintf(out, "# grey count\n");
    for (int g = 0; g < 256; ++g)
        fprintf(out, "%d %llu\n", g, static_cast<unsigned long long>(counts[g]));
    fclose(out);
    printf("reference: %d full-contact frames, mean grey %.2f -> %s\n", full, mean, o.out.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    if (o.mode == "reference")
        return run_reference(o);
    g_window = o.ic_type == 2 ? kSquareWindow : kFrameWindow;
    algorithm_setup_for(o.ic_type, kPoolMib);
    return o.mode == "synthetic" ? run_synthetic(o) : run_list(o);
}
