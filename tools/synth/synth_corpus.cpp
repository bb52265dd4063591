// Writes a corpus of synthetic fingers: for each finger its master (whole
// finger image and class), for each impression its frames as PGM and its
// ground truth as JSON.
//
//   kivrel_synth_corpus --out DIR [--seed 1] [--fingers 10] [--impressions 8]
//                       [--frames 0|1|3|5] [--artefacts]
//
//   DIR/corpus.json                      the command's settings
//   DIR/masters/FINGER.pgm, FINGER.json  whole finger, class, cores, deltas
//   DIR/FINGER_IMPRESSION_FRAME.pgm      80 x 64 frames (1-based numbers)
//   DIR/FINGER_IMPRESSION.json           the touch's parameters and affine transform
//
// Finger f has the master seed derive_seed(seed, f); its impression i the
// seed derive_seed(master seed, i). --frames 0 draws 1, 3 or 5 per touch.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fingers/fingers.h"
#include "json_file.h"
#include "tool_cli.h"

namespace {

struct options {
    std::string out;
    uint64_t seed = 1;
    int fingers = 10;
    int impressions = 8;
    int frames = 3;
    bool artefacts = false;
};

// Returns false when main should leave with exit_code. The membership check narrows the range 0 to
// 5 down to 0, 1, 3 and 5.
bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Writes a corpus of synthetic fingers: masters, impressions as PGM frames, ground truth as JSON.",
                 "kivrel_synth_corpus"};
    tool_output_folder(app, "--out", &o->out, "the corpus folder (made if missing)")->required();
    tool_seed(app, &o->seed);
    tool_number(app, "--fingers", &o->fingers, 1, 100000, "fingers");
    tool_number(app, "--impressions", &o->impressions, 1, 10000, "impressions per finger");
    tool_number(app, "--frames", &o->frames, 0, 5, "frames per impression (0: 1, 3 or 5 drawn per touch)")
        ->check(CLI::IsMember({0, 1, 3, 5}));
    app.add_flag("--artefacts", o->artefacts, "render sensor artefacts");
    return tool_parse(app, argc, argv, exit_code);
}

// An existing folder counts as success, so a corpus can be written again into the same place.
// mkdir makes only the last part of the path, so the parent must exist. errno is read straight
// after the call, before anything can change it.
bool make_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    fprintf(stderr, "synth_corpus: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

// Writes the document, or says which file could not be written.
bool write_json(const std::string& path, const json_document& doc)
{
    if (write_json_file(path.c_str(), doc))
        return true;
    fprintf(stderr, "synth_corpus: cannot write %s\n", path.c_str());
    return false;
}

json_document points_json(const singular_point* points, int count)
{
    // Starting from an explicit array makes a finger without cores or deltas give [] instead of
    // null. Each point becomes a pair [x, y].
    json_document out = json_document::array();
    for (int k = 0; k < count; ++k)
        out.push_back({points[k].x, points[k].y});
    return out;
}

bool write_corpus_json(const options& o)
{
    json_document doc;
    doc["seed"] = o.seed;
    doc["fingers"] = o.fingers;
    doc["impressions"] = o.impressions;
    doc["frames"] = o.frames;
    doc["artefacts"] = o.artefacts;
    // Sizes are given as height, then width, while points and centres elsewhere in the corpus are
    // x, then y.
    doc["window"] = {kWindowHeight, kWindowWidth};
    doc["master"] = {kMasterHeight, kMasterWidth};
    doc["dpi"] = 500;
    return write_json(o.out + "/corpus.json", doc);
}

// image is scratch space of kMasterArea bytes owned by the caller and overwritten for each finger.
// The picture is written before the JSON, and the first failure ends the call.
bool write_master(const options& o, int finger, const finger_master& m, uint8_t* image)
{
    std::string stem = o.out + "/masters/" + std::to_string(finger);
    render_master_image(&m, image);
    if (write_pgm_image((stem + ".pgm").c_str(), image, kMasterHeight, kMasterWidth) != PGM_OK) {
        fprintf(stderr, "synth_corpus: cannot write %s.pgm\n", stem.c_str());
        return false;
    }
    json_document doc;
    doc["finger"] = finger;
    doc["seed"] = m.seed;
    doc["pattern"] = finger_pattern_name(m.pattern);
    doc["cores"] = points_json(m.cores, m.core_count);
    doc["deltas"] = points_json(m.deltas, m.delta_count);
    return write_json(stem + ".json", doc);
}

// The touch's parameters. A window pixel (x, y) lies on the master at
// affine * (x + dx, y + dy, 1), d the distortion polynomial (see fingers.h).
bool write_truth(const std::string& path, int finger, int impression, const impression_params& p)
{
    json_document doc;
    doc["finger"] = finger;
    doc["impression"] = impression;
    doc["seed"] = p.seed;
    doc["master_seed"] = p.master_seed;
    doc["centre"] = {p.centre_x, p.centre_y};
    doc["rotation"] = p.rotation;
    // The six numbers form the 2 x 3 matrix that maps a window position to the master. They are
    // copied into a vector because p.affine is a plain array, and the JSON should hold a list.
    doc["affine"] = std::vector<double>(p.affine, p.affine + 6);
    // The names label the coefficients of distortion_x and distortion_y by position. They and the
    // scale are literals here, so a change to the polynomial in fingers.h must be repeated by
    // hand.
    doc["distortion_terms"] = {"s^2", "st", "t^2", "s^3", "s^2t", "st^2", "t^3"};
    doc["distortion_scale"] = 40;
    doc["distortion_x"] = std::vector<double>(p.distortion_x, p.distortion_x + kDistortionTerms);
    doc["distortion_y"] = std::vector<double>(p.distortion_y, p.distortion_y + kDistortionTerms);
    doc["pressure"] = p.pressure;
    doc["skin"] = skin_condition_name(p.skin);
    doc["contact_shrink"] = p.contact_shrink;
    doc["ridge_grey"] = p.ridge_grey;
    doc["valley_grey"] = p.valley_grey;
    doc["blur"] = p.blur;
    doc["grain"] = p.grain;
    doc["noise"] = p.noise;
    // Records the count held in the drawn parameters, which tells a reader how many frames this
    // touch has when the corpus setting is 0.
    doc["frames"] = p.frames;
    doc["block_offset_rows"] = p.block_offset_rows;
    doc["block_offset_max"] = p.block_offset_max;
    doc["column_line_count"] = p.column_line_count;
    return write_json(path, doc);
}

bool write_impression(const options& o, int finger, int impression, const finger_master& m, impression_frames* frames)
{
    impression_options io = {o.frames, o.artefacts, false, 0, 0};
    impression_params p;
    // A touch that cannot be drawn ends the whole run instead of being skipped, so a finished
    // corpus has no gaps in its numbering.
    if (!draw_impression(&m, derive_seed(m.seed, static_cast<uint64_t>(impression)), &io, &p)) {
        fprintf(stderr, "synth_corpus: finger %d has no contact region\n", finger);
        return false;
    }
    render_impression(&m, &p, frames);
    std::string stem = o.out + "/" + std::to_string(finger) + "_" + std::to_string(impression);
    // Goes by the number of frames rendered and not by o.frames, which may be 0. The third frame
    // of finger 3, impression 2 is 3_2_3.pgm.
    for (int k = 0; k < frames->frames; ++k) {
        std::string path = stem + "_" + std::to_string(k + 1) + ".pgm";
        if (write_pgm_image(path.c_str(), frames->pixels[k], kWindowHeight, kWindowWidth) != PGM_OK) {
            fprintf(stderr, "synth_corpus: cannot write %s\n", path.c_str());
            return false;
        }
    }
    // The truth comes last, after all frames have been written, so in a fresh folder its presence
    // means that the touch's images are there.
    return write_truth(stem + ".json", finger, impression, p);
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    // The order matters: masters lies inside the output folder, and corpus.json needs that folder
    // too. The first failure stops the chain, and the helpers have already printed the reason.
    if (!make_dir(o.out) || !make_dir(o.out + "/masters") || !write_corpus_json(o))
        return 1;
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    auto frames = std::make_unique<impression_frames>();
    // One image buffer serves all masters, as do the three structures above it; each finger
    // overwrites the previous one.
    auto image = std::make_unique<uint8_t[]>(kMasterArea);
    for (int finger = 1; finger <= o.fingers; ++finger) {
        // A finger's seed depends only on the corpus seed and its number. Raising --fingers or
        // --impressions with the same seed therefore adds to a corpus and leaves the seeds of
        // earlier fingers and touches as they were.
        generate_master(derive_seed(o.seed, static_cast<uint64_t>(finger)), master.get(), work.get());
        // The master is written before its impressions. An error returns at once and leaves the
        // files written so far in place.
        if (!write_master(o, finger, *master, image.get()))
            return 1;
        for (int impression = 1; impression <= o.impressions; ++impression)
            if (!write_impression(o, finger, impression, *master, frames.get()))
                return 1;
    }
    printf("synth_corpus: %d fingers x %d impressions in %s\n", o.fingers, o.impressions, o.out.c_str());
    return 0;
}
