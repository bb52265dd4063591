// Writes the seed corpus of the image-to-template fuzz target: 80 x 64
// frames of synthetic touches (centred, near an edge of the finger, with
// sensor artefacts) and two frames without a finger.
//   write_touch_seeds <folder>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fingers/fingers.h"
#include "support/seed_file.h"

namespace {

using Frame = std::vector<uint8_t>;

// Frame 0 of a touch of master `seed`, centred at (x, y) of the master
// (fractions of its size), or anywhere it touches when `anywhere`.
Frame touch(uint64_t seed, double x, double y, bool anywhere, bool artefacts)
{
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    generate_master(seed, master.get(), work.get());
    impression_options options{1, artefacts, !anywhere, kMasterWidth * x, kMasterHeight * y};
    impression_params params;
    if (!draw_impression(master.get(), seed + 1, &options, &params))
        return {};
    auto frames = std::make_unique<impression_frames>();
    render_impression(master.get(), &params, frames.get());
    return {frames->pixels[0], frames->pixels[0] + kWindowArea};
}

bool write_seed(const std::string& folder, const char* name, const Frame& frame)
{
    if (frame.size() != static_cast<size_t>(kWindowArea) || !seedfile::write(folder + "/" + name, frame)) {
        fprintf(stderr, "write_touch_seeds: cannot write %s\n", name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: write_touch_seeds <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = write_seed(folder, "centred_touch", touch(8101, 0.5, 0.5, false, false));
    ok = write_seed(folder, "touch_near_the_tip", touch(8201, 0.5, 0.25, false, false)) && ok;
    ok = write_seed(folder, "touch_with_artefacts", touch(8301, 0.5, 0.5, true, true)) && ok;
    ok = write_seed(folder, "bare_sensor", Frame(kWindowArea, 235)) && ok;
    Frame stripes(kWindowArea);
    for (int i = 0; i < kWindowArea; ++i)
        stripes[i] = ((i % kWindowWidth) / 4) % 2 ? 40 : 200;
    ok = write_seed(folder, "vertical_stripes", stripes) && ok;
    return ok ? 0 : 1;
}
