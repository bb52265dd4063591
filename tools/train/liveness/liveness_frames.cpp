// Finger images for training and measuring the liveness models, written as
// one record stream that tools/train/liveness/frames.py reads.
//
//   kivrel_liveness_frames synthetic SEED FINGERS IMPRESSIONS OUT
//       for each of FINGERS master fingers grown from SEED: its whole-finger
//       render with the contact mask, then IMPRESSIONS single-frame 80 x 64
//       impressions (sensor artefacts allowed)
//   kivrel_liveness_frames fvc DPI OUT IMAGE.pgm...
//       each image resampled from DPI to 500 dpi, with its foreground mask
//
// Record: int32 kind (0 impression, 1 master render, 2 real image), int32
// width, int32 height, width x height grey bytes, width x height mask bytes
// (1 where the finger touches or ridges are; all 1 for impressions), all
// little-endian, rows top to bottom.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fingers/fingers.h"
#include "image_files.h"
#include "tool_cli.h"

namespace {

// Turns either generated fingers or image files into one stream of self-describing records. The
// command line picks one of two producers, and both send their pixels and masks through
// write_record, which puts the kind and size in front. The producers work in buffers reused from
// record to record, so each record is written before the next image is made. They stop at the
// first failure with a non-zero result, which becomes the exit code; records written before that
// stay in the file.
enum record_kind : int32_t { KIND_IMPRESSION = 0, KIND_MASTER = 1, KIND_REAL = 2 };

// Both planes must hold width x height bytes. A short write of any part returns false, and the
// stream then ends in an incomplete record.
bool write_record(FILE* out, record_kind kind, int width, int height, const uint8_t* pixels, const uint8_t* mask)
{
    int32_t header[3] = {kind, width, height};
    size_t n = static_cast<size_t>(width) * height;
    return fwrite(header, sizeof header, 1, out) == 1 && fwrite(pixels, 1, n, out) == n &&
           fwrite(mask, 1, n, out) == n;
}

int write_synthetic(uint64_t seed, int fingers, int impressions, FILE* out)
{
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    auto frames = std::make_unique<impression_frames>();
    std::vector<uint8_t> image(kMasterArea), mask(kMasterArea);
    // Impressions have no mask of their own, so one plane of ones serves them all.
    std::vector<uint8_t> full(kWindowArea, 1);
    impression_options options = {1, true, false, 0, 0};
    for (int f = 0; f < fingers; ++f) {
        // Impression seeds derive in turn from this one, so a finger's seeds depend on SEED and
        // its index, not on how many fingers or impressions are asked for.
        uint64_t finger_seed = derive_seed(seed, static_cast<uint64_t>(f));
        generate_master(finger_seed, master.get(), work.get());
        render_master_image(master.get(), image.data());
        // The contact level is cut at half of the byte range: 127 gives 0 and 128 gives 1.
        for (int i = 0; i < kMasterArea; ++i)
            mask[i] = master->contact[i] >= 128;
        if (!write_record(out, KIND_MASTER, kMasterWidth, kMasterHeight, image.data(), mask.data()))
            return 1;
        for (int k = 0; k < impressions; ++k) {
            impression_params params;
            // A refused draw writes nothing, so a finger can have fewer records than IMPRESSIONS.
            // A reader has to go by each record's kind and not by counting.
            if (!draw_impression(master.get(), derive_seed(finger_seed, static_cast<uint64_t>(k)), &options, &params))
                continue;
            render_impression(master.get(), &params, frames.get());
            if (!write_record(out, KIND_IMPRESSION, kWindowWidth, kWindowHeight, frames->pixels[0], full.data()))
                return 1;
        }
    }
    return 0;
}

int write_real(double dpi, int count, char** paths, FILE* out)
{
    // The limit of 1,440,000 pixels holds for an image both before and after resampling.
    constexpr size_t kCapacity = 1200 * 1200;
    std::vector<uint8_t> source(kCapacity), image(kCapacity), mask(kCapacity);
    std::vector<uint32_t> sums((1201) * (1201));
    for (int i = 0; i < count; ++i) {
        int w = 0, h = 0, rw = 0, rh = 0;
        // This call takes the height before the width, while the calls below take the width first.
        if (read_pgm(paths[i], source.data(), source.size(), &h, &w) < 0) {
            fprintf(stderr, "%s: not an 8-bit binary PGM (P5, maxval 255) of at most %zu pixels\n", paths[i],
                    source.size());
            return 1;
        }
        // Sides scale by 500 / dpi: a 1000 x 1000 image at 250 dpi would become 2000 x 2000, which
        // is over the capacity and ends the run.
        if (!resample_image(source.data(), w, h, dpi, 500.0, image.data(), image.size(), &rw, &rh)) {
            fprintf(stderr, "%s: too large after resampling\n", paths[i]);
            return 1;
        }
        foreground_map map = {0, 0, mask.data(), sums.data(), 0, 0, 0};
        // The mask is found on the resampled image, so it matches the pixels written with it in
        // size.
        find_foreground(image.data(), rw, rh, &map);
        if (!write_record(out, KIND_REAL, rw, rh, image.data(), mask.data()))
            return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Finger images for training and measuring the liveness models, as one record stream.",
                 "kivrel_liveness_frames"};
    // Exactly one subcommand must be given, so below, when synthetic was not parsed, fvc was.
    app.require_subcommand(1);
    uint64_t seed = 0;
    int fingers = 0, impressions = 0;
    double dpi = 0;
    // Both subcommands bind their OUT to this one string; only the chosen one fills it.
    std::string out;
    std::vector<std::string> images;
    CLI::App* synthetic = app.add_subcommand("synthetic", "master fingers and their single-frame impressions");
    synthetic->add_option("SEED", seed, "seed of the master fingers")->required()->check(tool_decimal());
    synthetic->add_option("FINGERS", fingers, "master fingers")->required()->check(tool_decimal())->check(
        CLI::Range(1, 1000000));
    // Zero is allowed and writes the master records alone.
    synthetic->add_option("IMPRESSIONS", impressions, "impressions per finger")->required()->check(tool_decimal())->check(
        CLI::Range(0, 100000));
    synthetic->add_option("OUT", out, "the record file to write")->required()->check(tool_output_path());
    CLI::App* fvc = app.add_subcommand("fvc", "whole-finger images resampled to 500 dpi with their foreground");
    fvc->add_option("DPI", dpi, "resolution of the images")->required()->check(tool_finite())->check(
        CLI::Range(100.0, 2000.0));
    fvc->add_option("OUT", out, "the record file to write")->required()->check(tool_output_path());
    fvc->add_option("IMAGE", images, "PGM images")->required()->check(CLI::ExistingFile);
    int exit_code = 0;
    if (!tool_parse(app, argc, argv, &exit_code))
        return exit_code;
    // Opened only after the command line has been accepted, because "wb" empties an existing file.
    FILE* f = fopen(out.c_str(), "wb");
    if (!f) {
        perror(out.c_str());
        return 1;
    }
    int result;
    if (synthetic->parsed()) {
        result = write_synthetic(seed, fingers, impressions, f);
    } else {
        // These pointers lead into the strings of images, which must stay unchanged until
        // write_real returns.
        std::vector<char*> paths;
        for (std::string& image : images)
            paths.push_back(image.data());
        result = write_real(dpi, static_cast<int>(paths.size()), paths.data(), f);
    }
    // Buffered bytes may reach the disk only at the close, so its failure counts too; the OR keeps
    // an earlier error.
    result |= fclose(f) != 0;
    return result;
}
