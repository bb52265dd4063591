// Cuts 80 x 64 sensor windows out of a folder of whole-finger PGM images
// named FINGER_IMPRESSION.pgm, after resampling them to 500 dpi. Only
// windows of which at least 90 % is foreground are cut.
//
//   kivrel_cut_windows --in DIR --out DIR [--dpi 500] [--layout grid|protocol]
//                      [--step-x 32] [--step-y 40] [--seed 1] [--probes 10]
//
// grid:     every valid window on the grid, as FINGER_IMPRESSION_LEFT_TOP.pgm
// protocol: the small-sensor protocol's windows: impressions 1-4 give the
//           enrollment windows, FINGER_IMPRESSION_eN.pgm with N - 1 the
//           offer's number in the enrollment plan (1-30): the grid's twelve
//           jittered cells (3 per impression, N 1-12), then the eighteen
//           cells of the ring that extends the grid to 5 x 6 in the
//           finger's seeded order (N 13-30), which enrollment is offered
//           in place of refused windows; impressions 5-8 give probes (Gaussian
//           around the centre), FINGER_IMPRESSION_pN.pgm.
// Coordinates are those of the 500 dpi image.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fingers/fingers.h"
#include "image_files.h"
#include "tool_cli.h"

namespace {

constexpr size_t kMaxImage = 4096 * 4096;

struct options {
    std::string in, out;
    double dpi = 500;
    bool protocol = false;
    int step_x = 32, step_y = 40;
    uint64_t seed = 1;
    int probes = 10;
};

struct image_name {
    std::string file;
    int finger, impression;
};

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Cuts 80 x 64 sensor windows out of whole-finger PGM images (FINGER_IMPRESSION.pgm).",
                 "kivrel_cut_windows"};
    std::string layout = "grid";
    app.add_option("--in", o->in, "folder of FINGER_IMPRESSION.pgm images")->required()->check(CLI::ExistingDirectory);
    tool_output_folder(app, "--out", &o->out, "folder of the windows (made if missing)")->required();
    tool_real(app, "--dpi", &o->dpi, 100, 2000, "resolution of the images");
    app.add_option("--layout", layout, "every window on a grid, or the protocol's enrollment and probe windows")
        ->check(CLI::IsMember({"grid", "protocol"}))
        ->capture_default_str();
    tool_number(app, "--step-x", &o->step_x, 1, 4096, "grid step across, pixels at 500 dpi");
    tool_number(app, "--step-y", &o->step_y, 1, 4096, "grid step down, pixels at 500 dpi");
    tool_seed(app, &o->seed, "seed of the protocol's jitter and probe placement");
    tool_number(app, "--probes", &o->probes, 0, 1000, "protocol: probes per impression 5-8");
    const bool ok = tool_parse(app, argc, argv, exit_code);
    o->protocol = layout == "protocol";
    return ok;
}

// FINGER_IMPRESSION.pgm files of the folder, sorted by finger and impression.
std::vector<image_name> list_images(const std::string& folder)
{
    std::vector<image_name> names;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        int finger = 0, impression = 0, used = 0;
        if (sscanf(e->d_name, "%d_%d.pgm%n", &finger, &impression, &used) == 2 && used > 0 &&
            e->d_name[used] == '\0' && strlen(e->d_name) > 4 && !strcmp(e->d_name + strlen(e->d_name) - 4, ".pgm"))
            names.push_back({e->d_name, finger, impression});
    }
    closedir(d);
    std::sort(names.begin(), names.end(), [](const image_name& a, const image_name& b) {
        return a.finger != b.finger ? a.finger < b.finger : a.impression < b.impression;
    });
    return names;
}

struct page {
    std::vector<uint8_t> read = std::vector<uint8_t>(kMaxImage);
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kMaxImage);
    std::vector<uint8_t> mask = std::vector<uint8_t>(kMaxImage);
    std::vector<uint32_t> sums;
    foreground_map map{};
};

bool load(const options& o, const image_name& name, page* p)
{
    std::string path = o.in + "/" + name.file;
    int w, h, rw, rh;
    if (read_pgm(path.c_str(), p->read.data(), p->read.size(), &h, &w) < 0) {
        fprintf(stderr, "cut_windows: %s: not an 8-bit binary PGM (P5, maxval 255) of at most %zu pixels\n",
                path.c_str(), p->read.size());
        return false;
    }
    if (!resample_image(p->read.data(), w, h, o.dpi, 500.0, p->pixels.data(), p->pixels.size(), &rw, &rh)) {
        fprintf(stderr, "cut_windows: %s: too large at 500 dpi\n", path.c_str());
        return false;
    }
    p->sums.assign(static_cast<size_t>(rw + 1) * (rh + 1), 0);
    p->map = {rw, rh, p->mask.data(), p->sums.data(), 0, 0, 0};
    find_foreground(p->pixels.data(), rw, rh, &p->map);
    return true;
}

bool save(const options& o, const page& p, int left, int top, const std::string& file)
{
    uint8_t window[kWindowArea];
    copy_window(p.pixels.data(), p.map.width, left, top, window);
    std::string path = o.out + "/" + file;
    if (write_pgm_image(path.c_str(), window, kWindowHeight, kWindowWidth) != PGM_OK) {
        fprintf(stderr, "cut_windows: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

std::string stem(const image_name& n) { return std::to_string(n.finger) + "_" + std::to_string(n.impression); }

// Every valid window on the grid. Returns the count written, or -1.
int cut_grid(const options& o, const image_name& name, const page& p)
{
    int capacity = (p.map.width / o.step_x + 1) * (p.map.height / o.step_y + 1);
    std::vector<int> lefts(capacity), tops(capacity);
    int n = valid_windows_on_grid(&p.map, o.step_x, o.step_y, lefts.data(), tops.data(), capacity);
    for (int k = 0; k < n; ++k)
        if (!save(o, p, lefts[k], tops[k],
                  stem(name) + "_" + std::to_string(lefts[k]) + "_" + std::to_string(tops[k]) + ".pgm"))
            return -1;
    return n;
}

// The protocol's windows of one impression: enrollment offers for
// impressions 1-4 (plan offer n, counted from 0, belongs to the impression of
// its cell's row), probes for 5-8. Jitter and probe draws are seeded per
// finger and impression and taken in plan order, so the grid's twelve
// windows do not depend on the ring's; the ring's order is seeded per finger.
// Returns the count written, or -1.
int cut_protocol(const options& o, const image_name& name, const page& p)
{
    const uint64_t finger_seed = derive_seed(o.seed, static_cast<uint64_t>(name.finger));
    finger_random r;
    random_seed(&r, derive_seed(finger_seed, static_cast<uint64_t>(name.impression)));
    int written = 0;
    if (name.impression >= 1 && name.impression <= kEnrollRows) {
        int ring[kEnrollRingCells];
        enrollment_ring_order(enrollment_ring_seed(o.seed, static_cast<uint64_t>(name.finger)), ring);
        for (int n = 0; n < kEnrollMaxWindows; ++n) {
            int column = 0, row = 0, left = 0, top = 0;
            if (!enrollment_plan_cell(n, ring, &column, &row) ||
                enrollment_row_impression(row) != name.impression - 1 ||
                !enrollment_window(&p.map, column, row, &r, &left, &top))
                continue;
            if (!save(o, p, left, top, stem(name) + "_e" + std::to_string(n + 1) + ".pgm"))
                return -1;
            ++written;
        }
    } else if (name.impression >= 5 && name.impression <= 8) {
        for (int k = 0; k < o.probes; ++k) {
            int left, top;
            if (!probe_window(&p.map, &r, &left, &top))
                break;
            if (!save(o, p, left, top, stem(name) + "_p" + std::to_string(k + 1) + ".pgm"))
                return -1;
            ++written;
        }
    }
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    std::vector<image_name> names = list_images(o.in);
    if (names.empty()) {
        fprintf(stderr, "cut_windows: no FINGER_IMPRESSION.pgm images in %s\n", o.in.c_str());
        return 1;
    }
    if (mkdir(o.out.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "cut_windows: cannot create %s: %s\n", o.out.c_str(), strerror(errno));
        return 1;
    }
    page p;
    int images = 0, windows = 0, failed = 0;
    for (const image_name& name : names) {
        if (!load(o, name, &p)) {
            ++failed;
            continue;
        }
        int n = o.protocol ? cut_protocol(o, name, p) : cut_grid(o, name, p);
        if (n < 0)
            return 1;
        ++images;
        windows += n;
    }
    printf("cut_windows: %d windows from %d images (%d unreadable) into %s\n", windows, images, failed, o.out.c_str());
    return failed ? 1 : 0;
}
