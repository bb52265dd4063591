// Draws synthetic fingers as a picture: a row of whole masters, and under
// each the first frames of eight of its impressions at twice their size.
//
//   kivrel_synth_sheet --out PNG [--seed 1] [--fingers 4] [--artefacts]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fingers/fingers.h"
#include "png_file.h"
#include "tool_cli.h"

namespace {

// Lays out one column per finger on a single grey sheet: the rendered master on top and a small
// grid of its enlarged impressions below. The sheet's size is worked out from the gaps, zoom and
// finger count before anything is drawn, and paste then copies each image to its place. The
// master, workspace and frames are reused from finger to finger, so each image is pasted before
// the next one is rendered. The PNG is written once, after the last finger.
constexpr int kGap = 6;
constexpr int kImpressionsShown = 8;
constexpr int kZoom = 2;
constexpr int kPerRow = 2; // impressions beside each other under one master

// Enlarges by repeating pixels and does no clipping: the caller must keep the enlarged image
// inside the sheet, since a row that is too wide would run on into the next one.
void paste(std::vector<uint8_t>& sheet, int sheet_width, const uint8_t* image, int width, int height, int left,
           int top, int zoom)
{
    for (int y = 0; y < height * zoom; ++y)
        for (int x = 0; x < width * zoom; ++x)
            sheet[static_cast<size_t>(top + y) * sheet_width + left + x] = image[(y / zoom) * width + x / zoom];
}

} // namespace

int main(int argc, char** argv)
{
    std::string out;
    uint64_t seed = 1;
    int fingers = 4;
    bool artefacts = false;
    CLI::App app{"Draws synthetic fingers as a picture: whole masters and eight impressions of each.",
                 "kivrel_synth_sheet"};
    tool_output(app, "--out", &out, "the PNG file to write")->required();
    tool_seed(app, &seed);
    tool_number(app, "--fingers", &fingers, 1, 16, "fingers drawn side by side");
    app.add_flag("--artefacts", artefacts, "draw the impressions with sensor artefacts");
    int exit_code = 0;
    if (!tool_parse(app, argc, argv, &exit_code))
        return exit_code;
    // A column carries the gap on its right; the extra kGap in the width is the left margin.
    const int column = kMasterWidth + kGap;
    const int impression_rows = kImpressionsShown / kPerRow;
    const int width = fingers * column + kGap;
    const int height = kGap + kMasterHeight + kGap + impression_rows * (kWindowHeight * kZoom + kGap);
    // The last impression's own gap may fall into the gap between columns, so the limit is the
    // column width and not the master's.
    static_assert(kPerRow * (kWindowWidth * kZoom + kGap) <= kMasterWidth + kGap, "impressions fit under a master");
    std::vector<uint8_t> sheet(static_cast<size_t>(width) * height, 96);

    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    auto frames = std::make_unique<impression_frames>();
    std::vector<uint8_t> image(kMasterArea);
    impression_options options = {1, artefacts, false, 0, 0};
    for (int f = 0; f < fingers; ++f) {
        // The seed comes from the run's seed and the finger's number, so changing --fingers does
        // not change the seeds of the earlier fingers.
        generate_master(derive_seed(seed, static_cast<uint64_t>(f + 1)), master.get(), work.get());
        render_master_image(master.get(), image.data());
        int left = kGap + f * column;
        paste(sheet, width, image.data(), kMasterWidth, kMasterHeight, left, kGap, 1);
        for (int k = 0; k < kImpressionsShown; ++k) {
            impression_params p;
            // A refused draw leaves its cell in the background grey; k still advances, so later
            // impressions keep their places.
            if (!draw_impression(master.get(), derive_seed(master->seed, static_cast<uint64_t>(k + 1)), &options, &p))
                continue;
            render_impression(master.get(), &p, frames.get());
            // With two per row, k = 5 goes to column 5 % 2 = 1 and row 5 / 2 = 2.
            int x = left + (k % kPerRow) * (kWindowWidth * kZoom + kGap);
            int y = 2 * kGap + kMasterHeight + (k / kPerRow) * (kWindowHeight * kZoom + kGap);
            paste(sheet, width, frames->pixels[0], kWindowWidth, kWindowHeight, x, y, kZoom);
        }
        printf("finger %d: %s\n", f + 1, finger_pattern_name(master->pattern));
    }
    if (write_grey_png(out.c_str(), sheet.data(), width, height) != 0) {
        fprintf(stderr, "synth_sheet: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
