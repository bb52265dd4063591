// Quality, coverage and wet ratio of every sensor frame in a folder, as the
// matcher's image gate measures them, with histograms.
//
//   kivrel_quality_report --in DIR [--dump DIR] [--csv FILE] [--sweep]
//
// DIR holds 80 x 64 PGM frames: a corpus of kivrel_synth_corpus (then
// DIR/corpus.json is present and each FINGER_IMPRESSION_FRAME.pgm is
// compared with its ground truth: the true covered share, the skin
// condition and the sensor noise of its touch), or windows cut from real
// images by kivrel_cut_windows. Every frame is grown to the expanded image
// (84 x 68) first, as the gate does.
//
// Per frame: the ridge-coherence quality (vx_image_quality_coverage), the
// coverage of calculate_coverage ("exit" when it takes its early exit for
// an image with too little finger), the wet ratio of the dry/wet analysis
// and whether it flags the frame wet, and the finger score of the feature
// record. Control frames (a blank sensor, a noisy bare sensor, a flat grey)
// are measured as well. --sweep adds sensor noise of rising deviation to the
// finger pixels of every frame and reports the mean quality per level, and
// paints a flat dark smear of rising size over the centre of every frame
// and reports how many frames the dry/wet analysis flags wet.
// --dump runs every frame through the library's whole road (line removal,
// the quality judge, the anti-spoof score, wet detection, preprocessing and
// feature extraction; tools/bench/lib/pipeline/touch_pipeline.h) and writes
// the output of every stage, as the stage taps hand it over, into
// DIR/FRAME/: images as PGM (other pixel types than 8-bit, and masks of 0
// and 1, stretched from their minimum to their maximum), everything else as
// raw bytes, and
// stages.txt listing each stage in order with its kind, size, file, the
// stretched range and, for values, the values.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/alg_state.h"
#include "json_file.h"
#include "base/stage_tap.h"
#include "engine/alg_api.h"
#include "fingers/fingers.h"
#include "image/image_extend.h"
#include "image/image_quality.h"
#include "touch_pipeline.h"
#include "tool_cli.h"

namespace {

constexpr int kRows = kWindowHeight; // 80
constexpr int kCols = kWindowWidth;  // 64
constexpr int kExpRows = kRows + 4;
constexpr int kExpCols = kCols + 4;
constexpr int kExpArea = kExpRows * kExpCols;
constexpr int32_t kPoolMib = 4;
constexpr int kEarlyExit = -1;
constexpr double kSweep[] = {0.0, 4.0, 8.0, 16.0, 24.0, 32.0, 48.0};
// Radii (pixels) of a dark smear painted over the centre of every frame.
constexpr double kSmearRadii[] = {0.0, 10.0, 16.0, 22.0, 28.0};

struct options {
    std::string in, dump, csv;
    bool sweep = false;
};

struct frame_measure {
    std::string name;
    int quality = 0;
    int coverage = kEarlyExit; // calculate_coverage, or kEarlyExit
    int wet_ratio = 0;
    bool wet = false;
    int score = 0;      // finger_score of the expanded image
    int textured = 0;
    // Ground truth of synthetic frames (true_cover < 0: none).
    double true_cover = -1.0;
    skin_condition skin = SKIN_NORMAL;
    double noise = 0.0;
};

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Quality, coverage and wet ratio of every sensor frame in a folder, as the image gate measures them.",
                 "kivrel_quality_report"};
    app.add_option("--in", o->in, "folder of 80 x 64 PGM frames")->required()->check(CLI::ExistingDirectory);
    tool_output_folder(app, "--dump", &o->dump, "write every stage's output of every frame here");
    tool_output(app, "--csv", &o->csv, "also write one line per frame");
    app.add_flag("--sweep", o->sweep, "add rising sensor noise and a growing wet smear to every frame");
    return tool_parse(app, argc, argv, exit_code);
}

// ---- the gate's measures ------------------------------------------------------------

// Fills every measure of one 80 x 64 frame; false when the matcher refuses
// the frame (reported, not counted).
bool measure_frame(const uint8_t* frame, frame_measure* m, uint8_t* expanded)
{
    if (vx_image_extend(frame, kRows, kCols, kExpRows, kExpCols, expanded) != 0)
        return false;
    uint8_t mask[kExpArea];
    int32_t quality = 0, coverage = 0;
    if (vx_image_quality_coverage(expanded, kExpRows, kExpCols, &quality, &coverage, nullptr, nullptr, mask) != 0)
        return false;
    m->quality = quality;
    // The coverage step alone, with a preset that shows its early exit.
    int32_t direct = kEarlyExit;
    uint8_t direct_mask[kExpArea] = {};
    if (calculate_coverage(expanded, kExpRows, kExpCols, direct_mask, &direct) != 0)
        return false;
    m->coverage = direct;
    uint8_t dry[kExpArea] = {};
    int32_t dry_cover = 0, wet = 0;
    if (calculate_dry_coverage_(expanded, kExpRows, kExpCols, mask, dry, &dry_cover, &wet) != 0)
        return false;
    m->wet_ratio = wet;
    m->wet = wet >= g_alg.g_water_threshold;
    int32_t score = 0, textured = 0;
    if (finger_score(expanded, nullptr, nullptr, nullptr, kExpCols, kExpRows, &score, &textured) != 0)
        return false;
    m->score = score;
    m->textured = textured;
    return true;
}

// ---- synthetic ground truth ---------------------------------------------------------

struct corpus_settings {
    bool present = false;
    uint64_t seed = 1;
    int frames = 3;
    bool artefacts = false;
};

// The few settings of DIR/corpus.json that re-derive every touch.
corpus_settings read_corpus(const std::string& folder)
{
    corpus_settings c;
    json_document doc;
    if (!read_json_file((folder + "/corpus.json").c_str(), &doc) || !doc.is_object())
        return c;
    const auto seed = doc.find("seed"), frames = doc.find("frames"), artefacts = doc.find("artefacts");
    if (seed == doc.end() || !seed->is_number_unsigned() || frames == doc.end() || !frames->is_number_integer() ||
        artefacts == doc.end() || !artefacts->is_boolean())
        return c;
    c.present = true;
    c.seed = seed->get<uint64_t>();
    c.frames = frames->get<int>();
    c.artefacts = artefacts->get<bool>();
    return c;
}

struct truth_source {
    corpus_settings corpus;
    int finger = -1; // finger of the master held
    std::unique_ptr<finger_master> master = std::make_unique<finger_master>();
    std::unique_ptr<master_workspace> work = std::make_unique<master_workspace>();
};

// Ground truth of FINGER_IMPRESSION_FRAME.pgm: covered share (percent of
// the window), skin and noise of the touch.
bool frame_truth(truth_source* t, int finger, int impression, frame_measure* m)
{
    if (t->finger != finger) {
        generate_master(derive_seed(t->corpus.seed, static_cast<uint64_t>(finger)), t->master.get(), t->work.get());
        t->finger = finger;
    }
    impression_options io = {t->corpus.frames, t->corpus.artefacts, false, 0, 0};
    impression_params p;
    if (!draw_impression(t->master.get(), derive_seed(t->master->seed, static_cast<uint64_t>(impression)), &io, &p))
        return false;
    uint8_t touching[kWindowArea];
    impression_contact(t->master.get(), &p, touching);
    int count = 0;
    for (uint8_t v : touching)
        count += v;
    m->true_cover = 100.0 * count / kWindowArea;
    m->skin = p.skin;
    m->noise = p.noise;
    return true;
}

// ---- folders and frames ---------------------------------------------------------------

std::vector<std::string> pgm_names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        const size_t len = strlen(e->d_name);
        if (len > 4 && !strcmp(e->d_name + len - 4, ".pgm"))
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool make_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    fprintf(stderr, "quality_report: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

// ---- the stage dump -------------------------------------------------------------------

struct stage_dump {
    std::string folder; // of the frame being run
    FILE* index = nullptr;
    int count = 0;
    bool failed = false;
};

double element_at(const stage_output* s, size_t i)
{
    switch (s->kind) {
    case STAGE_IMAGE_S16: return static_cast<const int16_t*>(s->data)[i];
    case STAGE_IMAGE_U16: return static_cast<const uint16_t*>(s->data)[i];
    case STAGE_IMAGE_S32: return static_cast<const int32_t*>(s->data)[i];
    case STAGE_IMAGE_F32: return static_cast<const float*>(s->data)[i];
    default: return static_cast<const uint8_t*>(s->data)[i];
    }
}

// An image stage as an 8-bit PGM: 8-bit pixels as they are, other types
// and 8-bit masks of 0 and 1 stretched from their minimum to their maximum
// (noted in the index). True in *stretched when stretched.
bool write_stage_image(const stage_output* s, const std::string& path, double* lo, double* hi, bool* stretched)
{
    const size_t n = static_cast<size_t>(s->width) * s->height;
    std::vector<uint8_t> grey(n);
    *lo = n ? element_at(s, 0) : 0.0;
    *hi = *lo;
    for (size_t i = 0; i < n; ++i) {
        *lo = std::min(*lo, element_at(s, i));
        *hi = std::max(*hi, element_at(s, i));
    }
    *stretched = s->kind != STAGE_IMAGE_U8 || *hi <= 1.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = element_at(s, i);
        grey[i] = !*stretched  ? static_cast<uint8_t>(v)
                  : *hi > *lo ? static_cast<uint8_t>(std::lround(255.0 * (v - *lo) / (*hi - *lo)))
                              : 0;
    }
    return write_pgm_image(path.c_str(), grey.data(), s->height, s->width) == PGM_OK;
}

bool write_stage_raw(const stage_output* s, const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(s->data, 1, s->bytes, f) == s->bytes;
    return fclose(f) == 0 && ok;
}

// The stage observer of the dump: one file per stage, one index line.
void dump_stage(void* context, const stage_output* s)
{
    auto* d = static_cast<stage_dump*>(context);
    char stem[160];
    snprintf(stem, sizeof stem, "%03d_%s", d->count++, s->name);
    const bool image = stage_is_image(s->kind) && s->bytes > 0;
    const std::string file = std::string(stem) + (image ? ".pgm" : ".raw");
    double lo = 0, hi = 0;
    bool stretched = false;
    const bool ok = image ? write_stage_image(s, d->folder + "/" + file, &lo, &hi, &stretched)
                          : write_stage_raw(s, d->folder + "/" + file);
    d->failed |= !ok;
    fprintf(d->index, "%s %s %dx%d %s", s->name, stage_kind_name(s->kind), s->width, s->height, file.c_str());
    if (stretched)
        fprintf(d->index, " range %g..%g", lo, hi);
    if (s->kind == STAGE_VALUES)
        for (int32_t i = 0; i < s->width; ++i)
            fprintf(d->index, " %d", static_cast<const int32_t*>(s->data)[i]);
    fputc('\n', d->index);
}

// Runs the frame through the library's road with the dump as observer.
bool dump_stages(const std::string& folder, const std::string& name, const uint8_t* frame)
{
    stage_dump d;
    d.folder = folder + "/" + name.substr(0, name.size() - 4);
    if (!make_dir(d.folder) || !(d.index = fopen((d.folder + "/stages.txt").c_str(), "w")))
        return false;
    std::vector<uint8_t> copy(frame, frame + kWindowArea);
    touch_result r;
    stage_tap_set(dump_stage, &d);
    run_touch_pipeline(copy.data(), 1, &r);
    stage_tap_set(nullptr, nullptr);
    vx_delete_feature(&r.feature);
    fprintf(d.index, "# judge %d quality %d coverage %d spoof %d wet %d preprocess %d extract %d\n", r.judge,
            r.quality, r.coverage, r.spoof_score, r.wet, r.preprocess, r.extract);
    return fclose(d.index) == 0 && !d.failed;
}

// Sensor noise of deviation sigma on every pixel that shows skin.
void add_noise(uint8_t* frame, double sigma, finger_random* r)
{
    for (int i = 0; i < kWindowArea; ++i) {
        if (frame[i] == 255)
            continue;
        const double v = frame[i] + sigma * random_gaussian(r);
        frame[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 254 ? 254 : std::lround(v)));
    }
}

struct control_frame {
    const char* name;
    void (*fill)(uint8_t* frame, finger_random* r);
};

const control_frame kControls[] = {
    {"blank sensor (255)", [](uint8_t* f, finger_random*) { memset(f, 255, kWindowArea); }},
    {"bare sensor with noise (250 +- 3)",
     [](uint8_t* f, finger_random* r) {
         for (int i = 0; i < kWindowArea; ++i)
             f[i] = static_cast<uint8_t>(std::clamp(250.0 + 3.0 * random_gaussian(r), 0.0, 255.0));
     }},
    {"flat grey (200)", [](uint8_t* f, finger_random*) { memset(f, 200, kWindowArea); }},
    {"flat dark smear (60)", [](uint8_t* f, finger_random*) { memset(f, 60, kWindowArea); }},
};

// ---- report ---------------------------------------------------------------------------

void histogram(const char* title, const std::vector<int>& values, int lo, int hi, int step)
{
    printf("\n%s (n=%zu)\n", title, values.size());
    const int bins = (hi - lo) / step + 1;
    std::vector<int> counts(static_cast<size_t>(bins), 0);
    for (int v : values)
        ++counts[static_cast<size_t>(std::clamp((v - lo) / step, 0, bins - 1))];
    const int top = std::max(1, *std::max_element(counts.begin(), counts.end()));
    for (int b = 0; b < bins; ++b) {
        const int from = lo + b * step;
        printf("  %4d..%-4d %6d  ", from, b == bins - 1 ? hi : from + step - 1, counts[static_cast<size_t>(b)]);
        for (int k = 0; k < counts[static_cast<size_t>(b)] * 50 / top; ++k)
            putchar('#');
        putchar('\n');
    }
}

double mean_of(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0.0 : s / v.size();
}

void coverage_against_truth(const std::vector<frame_measure>& frames)
{
    std::vector<int> errors;
    std::vector<double> abs_errors;
    std::map<int, std::vector<double>> by_band; // true share band -> signed errors
    int within5 = 0, within10 = 0, exits = 0, n = 0;
    for (const frame_measure& m : frames) {
        if (m.true_cover < 0)
            continue;
        ++n;
        if (m.coverage == kEarlyExit) {
            ++exits;
            continue;
        }
        // The gate reports 95 % and more as 100; compare like with like.
        const double truth = m.true_cover >= 95.0 ? 100.0 : m.true_cover;
        const double e = m.coverage - truth;
        errors.push_back(static_cast<int>(std::lround(e)));
        abs_errors.push_back(std::fabs(e));
        within5 += std::fabs(e) <= 5.0;
        within10 += std::fabs(e) <= 10.0;
        by_band[std::min(4, static_cast<int>(m.true_cover / 25.0))].push_back(e);
    }
    if (n == 0)
        return;
    printf("\nCoverage against the true covered share (%d synthetic frames, %d early exits)\n", n, exits);
    printf("  mean |error| %.2f points, mean error %+.2f, within 5 points %.1f %%, within 10 points %.1f %%\n",
           mean_of(abs_errors), mean_of(std::vector<double>(errors.begin(), errors.end())),
           100.0 * within5 / std::max<size_t>(1, errors.size()), 100.0 * within10 / std::max<size_t>(1, errors.size()));
    const char* bands[] = {"0-25", "25-50", "50-75", "75-100", "100"};
    for (const auto& [band, e] : by_band) {
        std::vector<double> a;
        for (double x : e)
            a.push_back(std::fabs(x));
        printf("  true share %-6s n=%4zu  mean error %+6.2f  mean |error| %5.2f\n",
               bands[band], e.size(), mean_of(e), mean_of(a));
    }
    histogram("Coverage error, reported - true (points)", errors, -20, 20, 5);
}

void skin_table(const std::vector<frame_measure>& frames)
{
    std::map<int, std::vector<const frame_measure*>> by_skin;
    for (const frame_measure& m : frames)
        if (m.true_cover >= 0)
            by_skin[m.skin].push_back(&m);
    if (by_skin.empty())
        return;
    printf("\nWet flag by skin condition (flagged when the wet ratio >= %d)\n", g_alg.g_water_threshold);
    for (const auto& [skin, list] : by_skin) {
        int flagged = 0;
        std::vector<double> ratios, quality;
        for (const frame_measure* m : list) {
            flagged += m->wet;
            ratios.push_back(m->wet_ratio);
            quality.push_back(m->quality);
        }
        printf("  %-7s n=%4zu  flagged wet %5.1f %%  mean wet ratio %5.1f  mean quality %5.1f\n",
               skin_condition_name(static_cast<skin_condition>(skin)), list.size(), 100.0 * flagged / list.size(),
               mean_of(ratios), mean_of(quality));
    }
}

void noise_table(const std::vector<frame_measure>& frames)
{
    std::map<int, std::vector<double>> by_noise;
    for (const frame_measure& m : frames)
        if (m.true_cover >= 0)
            by_noise[static_cast<int>(m.noise / 2.0)].push_back(m.quality);
    if (by_noise.empty())
        return;
    printf("\nQuality by the touch's sensor noise (synthetic ground truth)\n");
    for (const auto& [bin, q] : by_noise)
        printf("  noise %2d..%-2d  n=%4zu  mean quality %5.1f\n", 2 * bin, 2 * bin + 2, q.size(), mean_of(q));
}

void write_csv(const std::string& path, const std::vector<frame_measure>& frames)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "quality_report: cannot write %s\n", path.c_str());
        return;
    }
    fprintf(f, "frame,quality,coverage,wet_ratio,wet,finger_score,textured,true_cover,skin,noise\n");
    for (const frame_measure& m : frames)
        fprintf(f, "%s,%d,%d,%d,%d,%d,%d,%.2f,%s,%.2f\n", m.name.c_str(), m.quality, m.coverage, m.wet_ratio,
                m.wet ? 1 : 0, m.score, m.textured, m.true_cover,
                m.true_cover >= 0 ? skin_condition_name(m.skin) : "", m.noise);
    if (fclose(f) != 0)
        fprintf(stderr, "quality_report: cannot write %s\n", path.c_str());
}

void report_controls(uint8_t* expanded)
{
    printf("\nControl frames\n");
    finger_random r;
    random_seed(&r, 7);
    for (const control_frame& c : kControls) {
        uint8_t frame[kWindowArea];
        c.fill(frame, &r);
        frame_measure m;
        if (!measure_frame(frame, &m, expanded)) {
            printf("  %-36s refused by the matcher\n", c.name);
            continue;
        }
        char coverage[16];
        snprintf(coverage, sizeof coverage, m.coverage == kEarlyExit ? "exit" : "%d", m.coverage);
        printf("  %-36s quality %3d  coverage %-4s  wet ratio %3d%s\n", c.name, m.quality, coverage, m.wet_ratio,
               m.wet ? " (wet)" : "");
    }
}

void noise_sweep(const std::vector<std::vector<uint8_t>>& frames, uint8_t* expanded)
{
    printf("\nQuality as added sensor noise rises (finger pixels only, %zu frames)\n", frames.size());
    finger_random r;
    random_seed(&r, 11);
    for (double sigma : kSweep) {
        std::vector<double> quality, coverage;
        char what[64];
        snprintf(what, sizeof what, "quality_report: noise sigma %.0f, frames", sigma);
        size_t done = 0;
        for (const std::vector<uint8_t>& f : frames) {
            tool_progress(what, done++, frames.size());
            std::vector<uint8_t> noisy = f;
            add_noise(noisy.data(), sigma, &r);
            frame_measure m;
            if (!measure_frame(noisy.data(), &m, expanded))
                continue;
            quality.push_back(m.quality);
            if (m.coverage != kEarlyExit)
                coverage.push_back(m.coverage);
        }
        tool_progress(what, frames.size(), frames.size());
        printf("  sigma %4.0f  mean quality %5.1f  mean coverage %5.1f\n", sigma, mean_of(quality), mean_of(coverage));
    }
}

// A flat blot of the frame's darkest grey (its 5th percentile of skin
// pixels, with the sensor noise left out) over a disc around the centre:
// a film of water joining ridges and valleys.
void paint_smear(uint8_t* frame, double radius)
{
    std::vector<uint8_t> skin;
    for (int i = 0; i < kWindowArea; ++i)
        if (frame[i] != 255)
            skin.push_back(frame[i]);
    if (skin.empty() || radius <= 0)
        return;
    std::nth_element(skin.begin(), skin.begin() + skin.size() / 20, skin.end());
    const uint8_t grey = skin[skin.size() / 20];
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x) {
            const double dx = x - (kCols - 1) / 2.0, dy = (y - (kRows - 1) / 2.0) * 0.8;
            if (dx * dx + dy * dy <= radius * radius)
                frame[y * kCols + x] = grey;
        }
}

void smear_sweep(const std::vector<std::vector<uint8_t>>& frames, uint8_t* expanded)
{
    printf("\nWet flag as a flat dark smear over the centre grows (%zu frames)\n", frames.size());
    for (double radius : kSmearRadii) {
        int flagged = 0, measured = 0;
        std::vector<double> ratios, quality;
        char what[64];
        snprintf(what, sizeof what, "quality_report: smear radius %.0f, frames", radius);
        size_t done = 0;
        for (const std::vector<uint8_t>& f : frames) {
            tool_progress(what, done++, frames.size());
            std::vector<uint8_t> frame = f;
            paint_smear(frame.data(), radius);
            frame_measure m;
            if (!measure_frame(frame.data(), &m, expanded))
                continue;
            ++measured;
            flagged += m.wet;
            ratios.push_back(m.wet_ratio);
            quality.push_back(m.quality);
        }
        tool_progress(what, frames.size(), frames.size());
        const double area = 100.0 * M_PI * radius * radius / 0.8 / kWindowArea;
        printf("  smear radius %4.0f (%5.1f %% of the window)  flagged wet %5.1f %%  mean wet ratio %5.1f  mean quality "
               "%5.1f\n",
               radius, std::min(100.0, area), 100.0 * flagged / std::max(1, measured), mean_of(ratios), mean_of(quality));
    }
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    const std::vector<std::string> names = pgm_names(o.in);
    if (names.empty()) {
        fprintf(stderr, "quality_report: no PGM frames in %s\n", o.in.c_str());
        return 1;
    }
    if (!o.dump.empty() && !make_dir(o.dump))
        return 1;
    if (touch_pipeline_init(kPoolMib) != 0) {
        fprintf(stderr, "quality_report: the matcher cannot be initialised\n");
        return 1;
    }

    truth_source truth;
    truth.corpus = read_corpus(o.in);
    std::vector<frame_measure> measures;
    std::vector<std::vector<uint8_t>> kept;
    uint8_t expanded[kExpArea];
    int skipped = 0;
    size_t done = 0;
    for (const std::string& name : names) {
        tool_progress("quality_report: frames measured", done++, names.size());
        std::vector<uint8_t> frame(kWindowArea);
        int w = 0, h = 0;
        if (read_pgm_image((o.in + "/" + name).c_str(), frame.data(), frame.size(), &h, &w) != PGM_OK || w != kCols ||
            h != kRows) {
            ++skipped;
            continue;
        }
        frame_measure m;
        m.name = name;
        int finger = 0, impression = 0, index = 0;
        if (truth.corpus.present && sscanf(name.c_str(), "%d_%d_%d.pgm", &finger, &impression, &index) == 3)
            frame_truth(&truth, finger, impression, &m);
        if (!measure_frame(frame.data(), &m, expanded)) {
            fprintf(stderr, "quality_report: %s refused by the matcher\n", name.c_str());
            ++skipped;
            continue;
        }
        if (!o.dump.empty() && !dump_stages(o.dump, name, frame.data()))
            fprintf(stderr, "quality_report: cannot dump %s\n", name.c_str());
        measures.push_back(m);
        if (o.sweep)
            kept.push_back(frame);
    }
    tool_progress("quality_report: frames measured", names.size(), names.size());

    printf("Quality report: %zu frames of %s%s, %d skipped (not 80 x 64 PGM)\n", measures.size(), o.in.c_str(),
           truth.corpus.present ? " (synthetic corpus with ground truth)" : "", skipped);
    std::vector<int> quality, coverage, wet, score;
    int exits = 0, flagged = 0;
    for (const frame_measure& m : measures) {
        quality.push_back(m.quality);
        wet.push_back(m.wet_ratio);
        score.push_back(m.score);
        flagged += m.wet;
        if (m.coverage == kEarlyExit)
            ++exits;
        else
            coverage.push_back(m.coverage);
    }
    printf("coverage early exits %d, frames flagged wet %d\n", exits, flagged);
    histogram("Quality (ridge coherence, image gate)", quality, 0, 100, 10);
    histogram("Coverage (percent of the window)", coverage, 0, 100, 10);
    histogram("Wet ratio (percent of the finger not dry)", wet, 0, 100, 10);
    histogram("Finger score (feature record)", score, 0, 100, 10);
    coverage_against_truth(measures);
    skin_table(measures);
    noise_table(measures);
    report_controls(expanded);
    if (o.sweep) {
        noise_sweep(kept, expanded);
        smear_sweep(kept, expanded);
    }
    if (!o.csv.empty())
        write_csv(o.csv, measures);
    return 0;
}
