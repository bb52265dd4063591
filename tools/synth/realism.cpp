// Realism report: measures synthetic impressions beside real windows cut
// from the FVC2002 sets, prints the histograms as Markdown tables and draws
// 16 synthetic and 16 real windows side by side.
//
//   kivrel_synth_realism --data ../shared/data/fvc2002 --picture docs/synthetic-vs-real.png
//                        [--seed 1] [--fingers 100] [--impressions 20] > figures.md
//
// The real sets are read when present; without them only the synthetic
// column is printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "fingers/fingers.h"
#include "image_files.h"
#include "png_file.h"
#include "tool_cli.h"
#include "window_measures.h"

namespace {

struct real_set {
    const char* name;
    double dpi;
};
constexpr real_set kRealSets[] = {{"DB1_B", 500.0}, {"DB2_B", 569.0}, {"DB3_B", 500.0}};
constexpr int kMaxImage = 1024 * 1024;
constexpr int kPlacementsPerImage = 6;

struct options {
    std::string data;
    std::string picture;
    uint64_t seed = 1;
    int fingers = 100;
    int impressions = 20;
};

struct source {
    std::string name;
    window_measures valid;      // windows meeting the 90 % rule (real) or all impressions (synthetic)
    window_measures placements; // windows placed anywhere on the finger: foreground share only
};

using window = std::vector<uint8_t>;

// Returns false when main should stop at once with the value left in exit_code. A --data folder
// that does not exist is rejected here, whereas a set missing inside it only brings a warning
// later.
bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"How synthetic sensor windows compare with windows cut from real finger images.",
                 "kivrel_synth_realism"};
    app.add_option("--data", o->data, "folder of the real images (FVC2002 DB1_B, DB2_B, DB3_B)")
        ->check(CLI::ExistingDirectory);
    tool_output(app, "--picture", &o->picture, "PNG of synthetic and real windows side by side");
    tool_seed(app, &o->seed);
    tool_number(app, "--fingers", &o->fingers, 1, 100000, "synthetic fingers");
    tool_number(app, "--impressions", &o->impressions, 1, 10000, "impressions per synthetic finger");
    return tool_parse(app, argc, argv, exit_code);
}

// Synthetic impressions as the sensor gives them (first frame), without the
// sensor artefacts that FVC images cannot show.
void measure_synthetic(const options& o, source* s, std::vector<window>* pool)
{
    // These structures live on the heap and are reused for every finger and impression, so each
    // round overwrites the one before. Windows kept for the picture are therefore copied out.
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    auto frames = std::make_unique<impression_frames>();
    impression_options io = {1, false, false, 0, 0};
    for (int f = 0; f < o.fingers; ++f) {
        generate_master(derive_seed(o.seed, f), master.get(), work.get());
        for (int i = 0; i < o.impressions; ++i) {
            impression_params p;
            // An impression that cannot be drawn is skipped, so the count row of the tables can be
            // lower than fingers times impressions.
            if (!draw_impression(master.get(), derive_seed(master->seed, i), &io, &p))
                continue;
            render_impression(master.get(), &p, frames.get());
            // The same frame goes into both groups, because the synthetic side has no separate
            // random placement: each impression already is one. The test below reads back() as the
            // share of the frame just measured.
            measure_window(frames->pixels[0], &s->valid);
            measure_window(frames->pixels[0], &s->placements);
            // The picture shows windows that meet the 90 % rule, as the real ones do.
            if (s->placements.shares.back() >= kValidForegroundShare)
                pool->emplace_back(frames->pixels[0], frames->pixels[0] + kWindowArea);
        }
    }
}

// One real image: every valid window on a 32 x 40 grid, and windows centred
// on random foreground pixels for the foreground share.
void measure_real_image(const uint8_t* image, int w, int h, finger_random* r, source* s, std::vector<window>* pool)
{
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
    std::vector<uint32_t> sums(static_cast<size_t>(w + 1) * (h + 1));
    // The map points into mask and sums, so both vectors must outlive every use of it. The mask is
    // also read directly further down.
    foreground_map map = {w, h, mask.data(), sums.data(), 0, 0, 0};
    find_foreground(image, w, h, &map);
    std::vector<int> lefts(4096), tops(4096);
    // The cap keeps the loop within the 4096 entries of lefts and tops, even if the returned count
    // is larger.
    int n = std::min(valid_windows_on_grid(&map, 32, 40, lefts.data(), tops.data(), 4096), 4096);
    window win(kWindowArea);
    for (int k = 0; k < n; ++k) {
        copy_window(image, w, lefts[k], tops[k], win.data());
        measure_window(win.data(), &s->valid);
        pool->push_back(win);
    }
    // The test of map.count guards the inner loop, which draws until it hits a foreground pixel
    // and would not end on an empty mask.
    for (int k = 0; k < kPlacementsPerImage && map.count > 0; ++k) {
        int x, y;
        do {
            x = static_cast<int>(random_uniform(r) * w);
            y = static_cast<int>(random_uniform(r) * h);
        } while (!mask[static_cast<size_t>(y) * w + x]);
        // Clamping moves a window that would cross the border back inside, so near an edge it is
        // no longer centred on the pixel drawn. The upper bounds need an image at least as large
        // as a window.
        int left = std::clamp(x - kWindowWidth / 2, 0, w - kWindowWidth);
        int top = std::clamp(y - kWindowHeight / 2, 0, h - kWindowHeight);
        copy_window(image, w, left, top, win.data());
        measure_window(win.data(), &s->placements);
    }
}

// Reads 101_1.pgm to 110_8.pgm, 80 names in all, and skips those that cannot be read or resampled.
// One usable image is enough for true. Windows go to the caller's pool as well as to s, so the
// pool gathers all sets.
bool measure_real_set(const options& o, const real_set& set, source* s, std::vector<window>* pool)
{
    std::vector<uint8_t> image(kMaxImage), resampled(kMaxImage);
    finger_random r;
    // The generator is seeded once per set and runs on through its images. A missing image
    // therefore shifts the random placements of those after it, but not those of the next set.
    random_seed(&r, o.seed);
    int read = 0;
    for (int finger = 101; finger <= 110; ++finger)
        for (int impression = 1; impression <= 8; ++impression) {
            std::string path = o.data + "/" + set.name + "/" + std::to_string(finger) + "_" +
                               std::to_string(impression) + ".pgm";
            int w, h, rw, rh;
            if (read_pgm(path.c_str(), image.data(), image.size(), &h, &w) < 0)
                continue;
            // Brings each set to 500 dpi, so that lengths in pixels can be compared: at 569 dpi,
            // 569 pixels become about 500. Everything after this uses rw and rh, not w and h.
            if (!resample_image(image.data(), w, h, set.dpi, 500.0, resampled.data(), resampled.size(), &rw, &rh))
                continue;
            measure_real_image(resampled.data(), rw, rh, &r, s, pool);
            ++read;
        }
    return read > 0;
}

template <typename T> void append_values(std::vector<T>* to, const std::vector<T>& from)
{
    to->insert(to->end(), from.begin(), from.end());
}

// Joins the raw values rather than finished histograms, so in the pooled column every window
// counts the same and a set with more windows weighs more.
void append(window_measures* to, const window_measures& from)
{
    append_values(&to->periods, from.periods);
    append_values(&to->coherences, from.coherences);
    append_values(&to->grey_levels, from.grey_levels);
    append_values(&to->shares, from.shares);
}

// ---- statistics and tables ----

double quantile(std::vector<double> v, double q)
{
    // Nearest rank without interpolation, on a private copy that may be sorted. For four values, q
    // = 0.5 gives 0.5 * 3 + 0.5 = 2, the third smallest, and q = 0.25 gives 1.25, cut to index 1.
    // No values give 0.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
}

// Iterators do not convert to double, so the braces pick the range constructor and not a list of
// two elements.
std::vector<double> as_doubles(const std::vector<int>& v) { return {v.begin(), v.end()}; }

// Returns per cent of all values, so the bins add up to 100, or are all 0 when v is empty. With lo
// 5, step 1 and 11 bins, 7.4 falls in bin 2.
std::vector<double> histogram(const std::vector<double>& v, double lo, double step, int bins)
{
    std::vector<double> h(bins, 0.0);
    for (double x : v) {
        int b = static_cast<int>((x - lo) / step);
        // Values outside the range are counted in the end bins instead of being dropped: in that
        // example 20 gives 15 and lands in bin 10, and 3 gives -2 and lands in bin 0.
        h[std::clamp(b, 0, bins - 1)] += 1.0;
    }
    for (double& x : h)
        x = v.empty() ? 0 : 100.0 * x / v.size();
    return h;
}

// Shared area of two histograms in per cent: 100 when they coincide.
double overlap(const std::vector<double>& a, const std::vector<double>& b)
{
    // Both histograms must have the same bins, since b is read at the indices of a. Shares of 50,
    // 50 against 80, 20 give 50 + 20 = 70.
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::min(a[i], b[i]);
    return sum;
}

// One table of the report. The function pointer picks the values out of a source, so a new table
// needs only a getter and a row in kMeasures.
struct measure {
    const char* title;
    const char* unit;
    double lo, step;
    int bins;
    std::vector<double> (*values)(const source&);
};

std::vector<double> periods(const source& s) { return s.valid.periods; }
std::vector<double> coherences(const source& s) { return s.valid.coherences; }
std::vector<double> greys(const source& s) { return as_doubles(s.valid.grey_levels); }
// The only getter that reads placements: the valid windows of real images have already passed the
// foreground rule, so their shares would say nothing about windows placed freely.
std::vector<double> shares(const source& s) { return s.placements.shares; }

// The bins follow from lo, step and count: the periods end in an open bin from 5 + 10 * 1 = 15,
// and eight grey bins of 32 span 0 to 255.
const measure kMeasures[] = {
    {"Ridge period", "pixels", 5.0, 1.0, 11, periods},
    {"Orientation coherence (16 x 16 blocks)", "", 0.0, 0.1, 10, coherences},
    {"Grey level of foreground pixels", "", 0.0, 32.0, 8, greys},
    {"Foreground share of a window placed on the finger", "", 0.0, 0.1, 10, shares},
};

// Expects the synthetic source first, because the overlap row compares every column with h[0]. The
// first column is thus compared with itself and shows 100 unless it is empty.
void print_tables(const std::vector<source>& sources)
{
    for (const measure& m : kMeasures) {
        printf("\n### %s\n\n| bin |", m.title);
        for (const source& s : sources)
            printf(" %s |", s.name.c_str());
        printf("\n|---|");
        for (size_t i = 0; i < sources.size(); ++i)
            printf("---:|");
        printf("\n");
        // One histogram per source in the order of sources, so h[i] belongs to column i of the
        // header.
        std::vector<std::vector<double>> h;
        for (const source& s : sources)
            h.push_back(histogram(m.values(s), m.lo, m.step, m.bins));
        for (int b = 0; b < m.bins; ++b) {
            double lo = m.lo + b * m.step;
            // The last bin also holds everything above it, so its label has no upper end.
            if (b == m.bins - 1)
                printf("| >= %g |", lo);
            else
                printf("| %g-%g |", lo, lo + m.step);
            for (size_t i = 0; i < sources.size(); ++i)
                printf(" %.1f %% |", h[i][b]);
            printf("\n");
        }
        printf("| median (quartiles) |");
        for (const source& s : sources) {
            std::vector<double> v = m.values(s);
            printf(" %.2f (%.2f-%.2f) |", quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75));
        }
        printf("\n| count |");
        for (const source& s : sources)
            printf(" %zu |", m.values(s).size());
        if (sources.size() > 1) {
            printf("\n| overlap with synthetic |");
            for (size_t i = 0; i < sources.size(); ++i)
                printf(" %.0f %% |", overlap(h[0], h[i]));
        }
        printf("\n");
    }
}

// Two panels of 4 x 4 windows at twice their size: synthetic left, real right.
void draw_picture(const std::string& path, const std::vector<window>& synthetic, const std::vector<window>& real,
                  uint64_t seed)
{
    constexpr int kZoom = 2, kGap = 6, kPanelGap = 24, kGrid = 4;
    constexpr int cell_w = kWindowWidth * kZoom + kGap, cell_h = kWindowHeight * kZoom + kGap;
    const int width = 2 * kGrid * cell_w + kPanelGap + kGap, height = kGrid * cell_h + kGap;
    // The sheet starts in grey 96, which stays visible in the gaps and fills the whole panel of an
    // empty pool, for example when no real images were read.
    std::vector<uint8_t> sheet(static_cast<size_t>(width) * height, 96);
    finger_random r;
    random_seed(&r, seed);
    for (int panel = 0; panel < 2; ++panel) {
        const std::vector<window>& pool = panel == 0 ? synthetic : real;
        if (pool.empty())
            continue;
        for (int k = 0; k < kGrid * kGrid; ++k) {
            // Draws with replacement, so a window can appear twice and a small pool still fills
            // the 16 cells. The generator has a fixed seed, so the same pools give the same
            // picture.
            const window& w = pool[random_next(&r) % pool.size()];
            // Cells fill row by row: k = 5 is column 1, row 1. The second panel starts four cells
            // and kPanelGap further right.
            int ox = kGap + panel * (kGrid * cell_w + kPanelGap) + (k % kGrid) * cell_w;
            int oy = kGap + (k / kGrid) * cell_h;
            // Integer division repeats each window pixel in a 2 x 2 square, so no new grey levels
            // arise from enlarging.
            for (int y = 0; y < kWindowHeight * kZoom; ++y)
                for (int x = 0; x < kWindowWidth * kZoom; ++x)
                    sheet[static_cast<size_t>(oy + y) * width + ox + x] = w[(y / kZoom) * kWindowWidth + x / kZoom];
        }
    }
    if (write_grey_png(path.c_str(), sheet.data(), width, height) != 0)
        fprintf(stderr, "realism: cannot write %s\n", path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    // The synthetic source takes index 0 before any other is added, as print_tables needs.
    std::vector<source> sources(1);
    sources[0].name = "synthetic";
    std::vector<window> synthetic_pool, real_pool;
    measure_synthetic(o, &sources[0], &synthetic_pool);
    if (!o.data.empty()) {
        source pooled;
        pooled.name = "real (DB1-DB3)";
        std::vector<source> sets;
        for (const real_set& set : kRealSets) {
            source s;
            s.name = set.name;
            if (!measure_real_set(o, set, &s, &real_pool)) {
                fprintf(stderr, "realism: no images of %s under %s\n", set.name, o.data.c_str());
                continue;
            }
            append(&pooled.valid, s.valid);
            append(&pooled.placements, s.placements);
            sets.push_back(std::move(s));
        }
        // The pooled column comes straight after the synthetic one, followed by the single sets.
        // Sets without images have been left out, and with none at all no real column is added.
        if (!sets.empty()) {
            sources.push_back(std::move(pooled));
            for (source& s : sets)
                sources.push_back(std::move(s));
        }
    } else {
        fprintf(stderr, "realism: no --data folder; synthetic figures only\n");
    }
    printf("Synthetic: %d fingers x %d impressions, seed %llu; real windows: %zu.\n", o.fingers, o.impressions,
           static_cast<unsigned long long>(o.seed), real_pool.size());
    print_tables(sources);
    if (!o.picture.empty())
        draw_picture(o.picture, synthetic_pool, real_pool, o.seed);
    return 0;
}
