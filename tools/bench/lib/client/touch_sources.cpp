// Synthetic and real touches laid out by the small-sensor protocol (see the
// header).
#include "touch_sources.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>

#include "fingers/fingers.h"
#include "image_files.h"

namespace {

constexpr double kColumnStep = 32, kRowStep = 40; // pixels between grid cells
constexpr double kJitter = 8;
constexpr uint64_t kRingOrderStream = 3; // the order of the ring's cells in a synthetic finger's plan
constexpr double kProbeSigmaAcross = 24, kProbeSigmaDown = 30;
constexpr int kSamplesPerProbe = 3; // the sample and the plug-in's two retries
constexpr double kWindowNoise = 2.0; // grey levels of the noise added to a cut window per frame
constexpr uint64_t kFurtherRoundsStream = 2; // noise stream of the enrollment offers after the first round

constexpr int kCell = 4; // master pixels per side of a ground-truth cell

// The master cells the touch's contact covers.
std::vector<uint32_t> contact_cells(const finger_master* master, const impression_params& params)
{
    std::vector<uint8_t> touching(kWindowArea);
    impression_contact(master, &params, touching.data());
    std::vector<uint32_t> cells;
    for (int y = 0; y < kWindowHeight; ++y)
        for (int x = 0; x < kWindowWidth; ++x) {
            if (!touching[static_cast<size_t>(y * kWindowWidth + x)])
                continue;
            double mx = 0, my = 0;
            impression_to_master(&params, x, y, &mx, &my);
            // Tested before the casts below, which truncate towards zero and would put a position
            // of -3 into cell 0.
            if (mx < 0 || my < 0 || mx >= kMasterWidth || my >= kMasterHeight)
                continue;
            // Cells are numbered row by row; the extra column in the stride leaves room for a
            // partly filled last cell. A position of x 10.5 and y 21 lies in column 2 of row 5.
            cells.push_back(static_cast<uint32_t>(my / kCell) * (kMasterWidth / kCell + 1) +
                            static_cast<uint32_t>(mx / kCell));
        }
    // Several pixels can fall into one cell, and true_overlap searches such lists by bisection, so
    // each cell is kept once and in rising order.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

touch render_frames(const finger_master* master, const impression_params& params)
{
    touch t;
    auto frames = std::make_unique<impression_frames>();
    render_impression(master, &params, frames.get());
    t.frames = frames->frames;
    for (int k = 0; k < t.frames; ++k)
        t.pixels.insert(t.pixels.end(), frames->pixels[k], frames->pixels[k] + kWindowArea);
    return t;
}

touch render(const finger_master* master, uint64_t seed, double x, double y, impression_params* params)
{
    impression_options options{3, true, true, x, y};
    // A touch with zero frames tells the callers that no impression could be drawn; they then
    // leave params unused.
    if (!draw_impression(master, seed, &options, params))
        return touch{};
    return render_frames(master, *params);
}

// Further frames of a touch: the finger where it lies, new frames (their
// noise and grain drawn from `seed`).
touch render_again(const finger_master* master, const impression_params& touch_params, uint64_t seed)
{
    impression_params params = touch_params;
    params.seed = seed;
    return render_frames(master, params);
}

struct window_name {
    std::string finger, file;
    char kind;    // 'e' or 'p'
    int impression, number;
};

std::vector<window_name> list_windows(const std::string& folder)
{
    std::vector<window_name> out;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        int finger = 0, impression = 0, number = 0, used = 0;
        char kind = 0;
        // %n is not counted among the four fields and is reached only after .pgm has matched, so
        // used stays 0 for 7_1_p2.png. The test for the closing zero turns away longer names such
        // as 7_1_p2.pgm.bak.
        if (sscanf(e->d_name, "%d_%d_%c%d.pgm%n", &finger, &impression, &kind, &number, &used) == 4 && used > 0 &&
            e->d_name[used] == 0 && (kind == 'e' || kind == 'p'))
            out.push_back({std::to_string(finger), e->d_name, kind, impression, number});
    }
    closedir(d);
    // readdir gives no fixed order, and window_fingers draws its noise in the order of this list,
    // so the sort makes runs repeatable. Fingers compare as text, 10 before 2, and a finger's
    // enrollment windows come before its probes.
    std::sort(out.begin(), out.end(), [](const window_name& a, const window_name& b) {
        return std::tie(a.finger, a.kind, a.number, a.impression) < std::tie(b.finger, b.kind, b.number, b.impression);
    });
    return out;
}

} // namespace

touch noisy_frames(const std::vector<uint8_t>& window, std::mt19937_64* rng)
{
    std::normal_distribution<double> noise(0, kWindowNoise);
    touch t;
    t.frames = 3;
    t.pixels.resize(3 * window.size());
    for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < window.size(); ++i) {
            const double v = window[i] + noise(*rng);
            // Adding 0.5 makes the truncating cast round: 100.6 becomes 101. The clamp comes
            // before the cast because a value outside the byte's range has no defined conversion.
            t.pixels[k * window.size() + i] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
        }
    return t;
}

// One finger's state between calls. Offers and probes draw from the same rng, so each touch
// depends on the draws before it; the calls must come in the same order to give the same touches.
struct synthetic_touch_stream {
    std::unique_ptr<finger_master> master = std::make_unique<finger_master>();
    std::unique_ptr<master_workspace> work = std::make_unique<master_workspace>();
    std::mt19937_64 rng;
    std::uniform_real_distribution<double> jitter{-kJitter, kJitter};
    std::normal_distribution<double> across{0, kProbeSigmaAcross}, down{0, kProbeSigmaDown};
    impression_params params;
    int ring[kEnrollRingCells]; // the ring's cells in this finger's seeded order
    int offers = 0;             // offers drawn so far
};

// The master and the ring order depend on seed and index alone; touches changes only the stream of
// positions and impressions. Two values of it thus give different touches of the same finger. The
// caller releases the result with synthetic_stream_close.
synthetic_touch_stream* synthetic_stream_open(uint64_t seed, int index, uint64_t touches)
{
    auto* s = new synthetic_touch_stream;
    generate_master(derive_seed(seed, static_cast<uint64_t>(index)), s->master.get(), s->work.get());
    const uint64_t stream = derive_seed(seed ^ 0x5eed, static_cast<uint64_t>(index));
    s->rng.seed(touches == 0 ? stream : derive_seed(stream, touches));
    enrollment_ring_order(derive_seed(derive_seed(seed, kRingOrderStream), static_cast<uint64_t>(index)), s->ring);
    return s;
}

void synthetic_stream_close(synthetic_touch_stream* s) { delete s; }

touch synthetic_stream_offer(synthetic_touch_stream* s, std::vector<uint32_t>* cells, int* column, int* row)
{
    // Every offer draws the same three numbers, so the probes after them do
    // not depend on which cells the offers use.
    const double cx = kMasterWidth / 2.0, cy = kMasterHeight / 2.0;
    int c = 0, r = 0;
    enrollment_plan_cell(s->offers++, s->ring, &c, &r);
    // Column 1 lies at the master's centre, and rows 1 and 2 lie 20 pixels to either side of it:
    // column 0 starts from cx - 32 and row 0 from cy - 60, before up to 8 pixels of jitter.
    const double x = cx + kColumnStep * (c - 1) + s->jitter(s->rng);
    const double y = cy + kRowStep * (r - 1.5) + s->jitter(s->rng);
    touch t = render(s->master.get(), s->rng(), x, y, &s->params);
    *cells = t.frames ? contact_cells(s->master.get(), s->params) : std::vector<uint32_t>{};
    if (column)
        *column = c;
    if (row)
        *row = r;
    return t;
}

std::vector<touch> synthetic_stream_probe(synthetic_touch_stream* s, std::vector<uint32_t>* cells)
{
    // Probes stay within the enrolled region (the grid's extent).
    const double cx = kMasterWidth / 2.0, cy = kMasterHeight / 2.0;
    // The half extents are 32 + 8 = 40 and 60 + 8 = 68 pixels. A position further out is moved to
    // the edge and not drawn again.
    const double half_x = kColumnStep + kJitter, half_y = 1.5 * kRowStep + kJitter;
    const double x = cx + std::clamp(s->across(s->rng), -half_x, half_x);
    const double y = cy + std::clamp(s->down(s->rng), -half_y, half_y);
    // The plug-in's retries take further frames of the same touch.
    std::vector<touch> samples;
    samples.push_back(render(s->master.get(), s->rng(), x, y, &s->params));
    *cells = samples[0].frames ? contact_cells(s->master.get(), s->params) : std::vector<uint32_t>{};
    for (int k = 1; k < kSamplesPerProbe; ++k) {
        // The seed is drawn even when the first render failed, so that a failure does not shift
        // the stream for the probes that follow.
        const uint64_t seed = s->rng();
        samples.push_back(samples[0].frames ? render_again(s->master.get(), s->params, seed) : touch{});
    }
    return samples;
}

void synthetic_stream_offers(synthetic_touch_stream* s, int offers, finger_touches* f)
{
    std::vector<uint32_t> cells;
    for (int k = 0; k < offers; ++k) {
        int column = 0, row = 0;
        f->offers.push_back(synthetic_stream_offer(s, &cells, &column, &row));
        // The plan place goes on from the list's length, so a call with 4 offers after a first
        // with 12 adds places 12 to 15. The four lists grow together, and one index serves them
        // all.
        f->offer_plan.push_back(static_cast<int>(f->offer_plan.size()));
        f->offer_cell.emplace_back(column, row);
        f->offer_cells.push_back(cells);
    }
}

finger_touches synthetic_finger(uint64_t seed, int index, int offers, int probes)
{
    finger_touches f;
    f.name = "synthetic_" + std::to_string(seed) + "_" + std::to_string(index);
    synthetic_touch_stream* s = synthetic_stream_open(seed, index);
    synthetic_stream_offers(s, offers, &f);
    std::vector<uint32_t> cells;
    for (int k = 0; k < probes; ++k) {
        f.probes.push_back(synthetic_stream_probe(s, &cells));
        f.probe_cells.push_back(cells);
    }
    synthetic_stream_close(s);
    return f;
}

void enroll_protocol(matcher_vx* m, const finger_touches& f, int max_offers, enrollment* out,
                     std::vector<size_t>* offered, const std::function<void(const enroll_step&)>& on_step)
{
    const size_t count = std::min(f.offers.size(), f.offer_plan.size());
    // The trailing parentheses set every flag to false. The flags belong to this one enrollment,
    // so the same finger can be enrolled again from the start.
    std::unique_ptr<bool[]> used(new bool[count]());
    if (offered)
        offered->clear();
    enroll_finger(
        m,
        [&](int, touch* t) {
            const int k = enrollment_next_offer(f.offer_plan.data(), used.get(), static_cast<int>(count));
            if (k < 0)
                return false;
            used[static_cast<size_t>(k)] = true;
            if (offered)
                offered->push_back(static_cast<size_t>(k));
            *t = f.offers[static_cast<size_t>(k)];
            return true;
        },
        max_offers, out,
        [&](const enroll_step& s) {
            if (on_step)
                on_step(s);
        });
}

bool read_grey_reference(const char* path, grey_reference* out, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = std::string("cannot read ") + path;
        return false;
    }
    std::vector<double> count(256, 0);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        int grey = -1;
        double n = 0;
        if (!(s >> grey >> n) || grey < 0 || grey > 255 || n < 0) {
            *error = std::string(path) + ": bad line: " + line;
            return false;
        }
        count[static_cast<size_t>(grey)] = n;
    }
    const double total = std::accumulate(count.begin(), count.end(), 0.0);
    if (total <= 0) {
        *error = std::string(path) + ": empty histogram";
        return false;
    }
    // The shares run up to 1 at the last level. With a count of 1 at level 10 and 3 at level 20,
    // they are 0 up to level 9, 0.25 from 10 and 1 from 20.
    out->cumulative.assign(256, 0);
    double sum = 0;
    for (int g = 0; g < 256; ++g) {
        sum += count[static_cast<size_t>(g)];
        out->cumulative[static_cast<size_t>(g)] = sum / total;
    }
    return true;
}

// Gives the pixels the reference's distribution by rank: each pixel takes the level where the
// reference's cumulative share first reaches its own. For four pixels and a reference with a
// quarter of its counts at 10 and the rest at 20, the shares are 0.125, 0.375, 0.625 and 0.875, so
// the darkest becomes 10 and the other three 20.
void map_grey_levels(const grey_reference& reference, uint8_t* pixels, int count)
{
    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // Equal pixels keep their order in the image, so the outcome is repeatable, though they may
    // receive different levels.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return pixels[a] < pixels[b]; });
    int grey = 0;
    for (int rank = 0; rank < count; ++rank) {
        const double share = (rank + 0.5) / count;
        while (grey < 255 && reference.cumulative[static_cast<size_t>(grey)] < share)
            ++grey;
        pixels[order[static_cast<size_t>(rank)]] = static_cast<uint8_t>(grey);
    }
}

std::vector<finger_touches> window_fingers(const std::string& folder, const std::vector<std::string>& only,
                                           const grey_reference* reference, uint64_t seed)
{
    std::map<std::string, finger_touches> by_finger;
    // The grid's twelve cells and the probes draw their noise from one
    // stream; the ring and further rounds from another, so that cutting them
    // leaves the other samples as they were.
    std::mt19937_64 rng(seed), further_rng(derive_seed(seed, kFurtherRoundsStream));
    for (const window_name& w : list_windows(folder)) {
        // Skipped windows draw no noise, so a finger's samples depend on which fingers were taken
        // before it.
        if (!only.empty() && std::find(only.begin(), only.end(), w.finger) == only.end())
            continue;
        std::vector<uint8_t> window(kWindowArea);
        int width = 0, height = 0;
        if (read_pgm((folder + "/" + w.file).c_str(), window.data(), window.size(), &height, &width) < 0 ||
            width != kWindowWidth || height != kWindowHeight)
            continue;
        // Mapped before the noise is added, so that the noise keeps its strength in grey levels.
        if (reference)
            map_grey_levels(*reference, window.data(), kWindowArea);
        finger_touches& f = by_finger[w.finger];
        f.name = w.finger;
        if (w.kind == 'e') {
            f.offers.push_back(noisy_frames(window, w.number > kEnrollInnerCells ? &further_rng : &rng));
            // Window numbers start at 1 and plan places at 0; the cell below is looked up with the
            // same shift.
            f.offer_plan.push_back(w.number - 1);
            int ring[kEnrollRingCells], column = 0, row = 0;
            enrollment_ring_order(enrollment_ring_seed(seed, strtoull(w.finger.c_str(), nullptr, 10)), ring);
            enrollment_plan_cell(w.number - 1, ring, &column, &row);
            f.offer_cell.emplace_back(column, row);
        } else {
            std::vector<touch> samples;
            for (int s = 0; s < kSamplesPerProbe; ++s)
                samples.push_back(noisy_frames(window, &rng));
            f.probes.push_back(samples);
        }
    }
    std::vector<finger_touches> out;
    for (auto& [name, f] : by_finger)
        out.push_back(std::move(f));
    return out;
}

bool cut_protocol_windows(const std::string& cutter, const std::string& images, double dpi, uint64_t seed,
                          const std::string& out, std::string* error, int probes)
{
    const std::string dpi_text = std::to_string(dpi), seed_text = std::to_string(seed),
                      probes_text = std::to_string(probes);
    std::vector<std::string> args = {cutter, "--in", images, "--out", out, "--dpi", dpi_text, "--layout",
                                     "protocol", "--seed", seed_text, "--probes", probes_text};
    // argv points into the strings of args, which must neither change nor go away before the
    // spawn; the list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes the path as it stands, without a search in PATH, and as no shell is
    // involved, spaces in folder names need no quoting.
    if (posix_spawn(&pid, cutter.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        *error = "cannot run " + cutter;
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = cutter + " failed on " + images;
        return false;
    }
    return true;
}

std::string make_temporary_folder(const char* prefix)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X in pattern; an empty string reports failure.
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

void remove_temporary_folder(const std::string& folder)
{
    if (DIR* d = opendir(folder.c_str())) {
        // Only regular files directly in the folder are deleted; with anything else left inside,
        // rmdir fails and the folder stays.
        while (dirent* e = readdir(d))
            if (e->d_type == DT_REG)
                unlink((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(folder.c_str());
}

std::string program_folder(void)
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    // readlink writes no closing zero; the buffer was offered one byte short to leave room for it.
    path[n] = 0;
    std::string p = path;
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::vector<std::string> split_fingers(const std::string& list, const std::string& set, const std::string& which)
{
    std::vector<std::string> out;
    std::ifstream in(list);
    std::string line;
    // A line holds set, finger and part; words after them are ignored, and a list that cannot be
    // opened gives no fingers.
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string line_set, finger, part;
        if (line.empty() || line[0] == '#' || !(s >> line_set >> finger >> part))
            continue;
        if (line_set == set && part == which)
            out.push_back(finger);
    }
    return out;
}

std::vector<std::string> held_out_fingers(const std::string& list, const std::string& set)
{
    return split_fingers(list, set, "held-out");
}

// The share of the probe's cells that at least one offer covers: 3 of 4 cells give 0.75. The
// offers' lists must be sorted, as contact_cells leaves them. A probe without cells gives 0, which
// also avoids a division by zero.
double true_overlap(const std::vector<uint32_t>& probe, const std::vector<const std::vector<uint32_t>*>& offers)
{
    if (probe.empty())
        return 0;
    size_t covered = 0;
    for (uint32_t cell : probe)
        for (const std::vector<uint32_t>* o : offers)
            if (std::binary_search(o->begin(), o->end(), cell)) {
                ++covered;
                break;
            }
    return static_cast<double>(covered) / static_cast<double>(probe.size());
}
