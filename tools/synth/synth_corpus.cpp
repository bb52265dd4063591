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

bool make_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    fprintf(stderr, "synth_corpus: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

// Closes the file and reports whether everything reached it.
bool finish(FILE* f, const std::string& path)
{
    bool ok = !ferror(f);
    ok = fclose(f) == 0 && ok;
    if (!ok)
        fprintf(stderr, "synth_corpus: cannot write %s\n", path.c_str());
    return ok;
}

void print_array(FILE* f, const char* name, const double* values, int count, const char* after)
{
    fprintf(f, "  \"%s\": [", name);
    for (int k = 0; k < count; ++k)
        fprintf(f, "%s%.17g", k ? ", " : "", values[k]);
    fprintf(f, "]%s\n", after);
}

void print_points(FILE* f, const char* name, const singular_point* points, int count, const char* after)
{
    fprintf(f, "  \"%s\": [", name);
    for (int k = 0; k < count; ++k)
        fprintf(f, "%s[%.9g, %.9g]", k ? ", " : "", points[k].x, points[k].y);
    fprintf(f, "]%s\n", after);
}

bool write_corpus_json(const options& o)
{
    std::string path = o.out + "/corpus.json";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "synth_corpus: cannot write %s\n", path.c_str());
        return false;
    }
    fprintf(f, "{\n  \"seed\": %llu,\n  \"fingers\": %d,\n  \"impressions\": %d,\n  \"frames\": %d,\n", 
            static_cast<unsigned long long>(o.seed), o.fingers, o.impressions, o.frames);
    fprintf(f, "  \"artefacts\": %s,\n  \"window\": [%d, %d],\n  \"master\": [%d, %d],\n  \"dpi\": 500\n}\n",
            o.artefacts ? "true" : "false", kWindowHeight, kWindowWidth, kMasterHeight, kMasterWidth);
    return finish(f, path);
}

bool write_master(const options& o, int finger, const finger_master& m, uint8_t* image)
{
    std::string stem = o.out + "/masters/" + std::to_string(finger);
    render_master_image(&m, image);
    if (write_pgm_image((stem + ".pgm").c_str(), image, kMasterWidth, kMasterHeight) != PGM_OK) {
        fprintf(stderr, "synth_corpus: cannot write %s.pgm\n", stem.c_str());
        return false;
    }
    std::string path = stem + ".json";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "synth_corpus: cannot write %s\n", path.c_str());
        return false;
    }
    fprintf(f, "{\n  \"finger\": %d,\n  \"seed\": %llu,\n  \"pattern\": \"%s\",\n", finger,
            static_cast<unsigned long long>(m.seed), finger_pattern_name(m.pattern));
    print_points(f, "cores", m.cores, m.core_count, ",");
    print_points(f, "deltas", m.deltas, m.delta_count, "");
    fprintf(f, "}\n");
    return finish(f, path);
}

// The touch's parameters. A window pixel (x, y) lies on the master at
// affine * (x + dx, y + dy, 1), d the distortion polynomial (see fingers.h).
bool write_truth(const std::string& path, int finger, int impression, const impression_params& p)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "synth_corpus: cannot write %s\n", path.c_str());
        return false;
    }
    fprintf(f, "{\n  \"finger\": %d,\n  \"impression\": %d,\n  \"seed\": %llu,\n  \"master_seed\": %llu,\n", finger,
            impression, static_cast<unsigned long long>(p.seed), static_cast<unsigned long long>(p.master_seed));
    fprintf(f, "  \"centre\": [%.17g, %.17g],\n  \"rotation\": %.17g,\n", p.centre_x, p.centre_y, p.rotation);
    print_array(f, "affine", p.affine, 6, ",");
    fprintf(f, "  \"distortion_terms\": [\"s^2\", \"st\", \"t^2\", \"s^3\", \"s^2t\", \"st^2\", \"t^3\"],\n");
    fprintf(f, "  \"distortion_scale\": 40,\n");
    print_array(f, "distortion_x", p.distortion_x, kDistortionTerms, ",");
    print_array(f, "distortion_y", p.distortion_y, kDistortionTerms, ",");
    fprintf(f, "  \"pressure\": %.17g,\n  \"skin\": \"%s\",\n  \"contact_shrink\": %.17g,\n", p.pressure,
            skin_condition_name(p.skin), p.contact_shrink);
    fprintf(f, "  \"ridge_grey\": %.17g,\n  \"valley_grey\": %.17g,\n  \"blur\": %.17g,\n", p.ridge_grey,
            p.valley_grey, p.blur);
    fprintf(f, "  \"grain\": %.17g,\n  \"noise\": %.17g,\n  \"frames\": %d,\n", p.grain, p.noise, p.frames);
    fprintf(f, "  \"block_offset_rows\": %d,\n  \"block_offset_max\": %d,\n  \"column_line_count\": %d\n}\n",
            p.block_offset_rows, p.block_offset_max, p.column_line_count);
    return finish(f, path);
}

bool write_impression(const options& o, int finger, int impression, const finger_master& m, impression_frames* frames)
{
    impression_options io = {o.frames, o.artefacts, false, 0, 0};
    impression_params p;
    if (!draw_impression(&m, derive_seed(m.seed, static_cast<uint64_t>(impression)), &io, &p)) {
        fprintf(stderr, "synth_corpus: finger %d has no contact region\n", finger);
        return false;
    }
    render_impression(&m, &p, frames);
    std::string stem = o.out + "/" + std::to_string(finger) + "_" + std::to_string(impression);
    for (int k = 0; k < frames->frames; ++k) {
        std::string path = stem + "_" + std::to_string(k + 1) + ".pgm";
        if (write_pgm_image(path.c_str(), frames->pixels[k], kWindowWidth, kWindowHeight) != PGM_OK) {
            fprintf(stderr, "synth_corpus: cannot write %s\n", path.c_str());
            return false;
        }
    }
    return write_truth(stem + ".json", finger, impression, p);
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    if (!make_dir(o.out) || !make_dir(o.out + "/masters") || !write_corpus_json(o))
        return 1;
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    auto frames = std::make_unique<impression_frames>();
    auto image = std::make_unique<uint8_t[]>(kMasterArea);
    for (int finger = 1; finger <= o.fingers; ++finger) {
        generate_master(derive_seed(o.seed, static_cast<uint64_t>(finger)), master.get(), work.get());
        if (!write_master(o, finger, *master, image.get()))
            return 1;
        for (int impression = 1; impression <= o.impressions; ++impression)
            if (!write_impression(o, finger, impression, *master, frames.get()))
                return 1;
    }
    printf("synth_corpus: %d fingers x %d impressions in %s\n", o.fingers, o.impressions, o.out.c_str());
    return 0;
}
