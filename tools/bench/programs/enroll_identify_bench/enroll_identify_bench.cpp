// Enrollment and identification through the algorithm interface, end to end.
//
//   kivrel_enroll_identify_bench [--fingers N] [--probes K] [--seed S]
//   kivrel_enroll_identify_bench --windows DIR --list FILE --set DB1_B
//
// Synthetic fingers (default): each finger is enrolled from touches of
// three frames on a 3 x 4 grid around its centre (32 columns and 40 rows
// apart, jittered by up to 8 pixels), offered until the enrollment reports
// 100 or 30 were offered; then K probe touches per finger, centred around
// the finger's centre (sigma 24 across, 30 down), are identified against
// the finger alone (genuine), against the next finger alone (impostor) and
// against a gallery of 5 fingers that holds it. A touch goes the matcher
// record's way: fusion (frame 0 when not fused), line removal, the quality
// judge as the gate (quality 20 or more, coverage above 70), then
// EnrolAddImage or IdentifyImage with the judge's image.
//
// Real windows (--windows): the protocol windows that kivrel_cut_windows
// cut from one set of ../shared/data/fvc2002 (FINGER_IMPRESSION_eN.pgm for
// enrollment, FINGER_IMPRESSION_pN.pgm probes), as cut, one frame each, for
// the fingers the split file marks held-out in that set.
//
// Until the finger object's component match is in the library nothing can
// be enrolled past the first sample: the bench then says so and ends.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/alg_state.h"
#include "bench_stats.h"
#include "engine/alg_api.h"
#include "engine/quality_judge.h"
#include "fingers/fingers.h"
#include "matcher/DllVxMatcher.h"
#include "touch_pipeline.h"
#include "touch_sources.h"
#include "tool_cli.h"

namespace {

constexpr int kMaxOffers = 30;
constexpr int kGallery = 5;
constexpr int32_t kGateQuality = 20;
constexpr int32_t kGateCoverage = 70;

struct Options {
    int fingers = 6;
    int probes = 10;
    uint64_t seed = 2024;
    std::string windows, list, set;
};

bool parse(int argc, char** argv, Options* o, int* exit_code)
{
    CLI::App app{"Enrollment and identification through the algorithm interface, end to end.",
                 "kivrel_enroll_identify_bench"};
    tool_number(app, "--fingers", &o->fingers, 2, 100000, "synthetic fingers");
    tool_number(app, "--probes", &o->probes, 1, 10000, "probe touches per synthetic finger");
    tool_seed(app, &o->seed);
    CLI::Option* windows = app.add_option("--windows", o->windows, "folder of protocol windows (kivrel_cut_windows)")
                               ->check(CLI::ExistingDirectory);
    CLI::Option* list = app.add_option("--list", o->list, "the split file")->check(CLI::ExistingFile);
    CLI::Option* set = app.add_option("--set", o->set, "the set whose held-out fingers are used (e.g. DB1_B)");
    windows->needs(list)->needs(set);
    list->needs(windows);
    set->needs(windows);
    return tool_parse(app, argc, argv, exit_code);
}

// One touch: its frames (one or three) of kWindowArea bytes each.
struct Touch {
    std::vector<uint8_t> frames;
    int count = 0;
};

// The matcher record's gate on a touch; true when the judge's image may go on.
bool gate(Touch& touch)
{
    if (touch.count > 1)
        touch_fuse(touch.frames.data(), touch.count);
    touch_result r{};
    touch_gate(touch.frames.data(), &r);
    return r.judge == JUDGE_GOOD && r.quality >= kGateQuality && r.coverage > kGateCoverage;
}

struct Counts {
    int enrolled = 0, failed_to_enroll = 0, offered = 0, refused_by_gate = 0;
    int genuine = 0, genuine_matched = 0, impostor = 0, impostor_matched = 0;
    int gallery = 0, gallery_right = 0, gallery_wrong = 0;
    int probes_refused = 0, identify_failures = 0;
    std::vector<double> ms_one, ms_five;
};

// Enrolls touches until 100 %: the finger object, or null.
fpObject* enroll(const Ialgorithm& alg, const std::vector<Touch>& offers, Counts* c)
{
    enrol_handle* handle = alg.EnrolStart();
    if (!handle)
        return nullptr;
    int32_t progress = 0;
    for (size_t k = 0; k < offers.size() && progress < 100; ++k) {
        Touch t = offers[k];
        ++c->offered;
        if (!gate(t)) {
            ++c->refused_by_gate;
            continue;
        }
        int32_t coverage = 0, quality = 0;
        const int32_t r = alg.EnrolAddImage(handle, nullptr, &coverage, &quality);
        if (r > 0)
            progress = r;
    }
    fpObject* object = nullptr;
    if (progress >= 100)
        alg.EnrolGetTemplate(handle, &object);
    alg.EnrolFinish(handle); // a complete enrollment's object stays the caller's
    return object;
}

// One identification: the matched caller index or -1, and its time.
int identify(const Ialgorithm& alg, Touch probe, std::vector<fpObject*> gallery, std::vector<double>* times,
             Counts* c, bool* ran)
{
    *ran = false;
    if (!gate(probe)) {
        ++c->probes_refused;
        return -1;
    }
    int32_t flags = 0, index = -1, coverage = 0, quality = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = alg.IdentifyImage(nullptr, gallery.data(), static_cast<int32_t>(gallery.size()), &flags,
                                        &index, &coverage, &quality);
    times->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r != 0) {
        ++c->identify_failures;
        return -1;
    }
    *ran = true;
    return (flags & 1) ? index : -1;
}

// Every probe against its finger, the next finger, and five fingers.
void identify_all(const Ialgorithm& alg, const std::vector<fpObject*>& templates,
                  const std::vector<std::vector<Touch>>& probes, Counts* c)
{
    const int n = static_cast<int>(templates.size());
    for (int f = 0; f < n; ++f) {
        if (!templates[f])
            continue;
        const int other = (f + 1) % n;
        for (const Touch& probe : probes[static_cast<size_t>(f)]) {
            bool ran = false;
            const int own = identify(alg, probe, {templates[f]}, &c->ms_one, c, &ran);
            if (ran) {
                ++c->genuine;
                c->genuine_matched += own == 0;
            }
            if (templates[other] && other != f) {
                const int imp = identify(alg, probe, {templates[other]}, &c->ms_one, c, &ran);
                if (ran) {
                    ++c->impostor;
                    c->impostor_matched += imp == 0;
                }
            }
            std::vector<fpObject*> five;
            int own_at = -1;
            for (int g = 0; g < n && static_cast<int>(five.size()) < kGallery; ++g) {
                const int id = (f + g) % n;
                if (!templates[id])
                    continue;
                if (id == f)
                    own_at = static_cast<int>(five.size());
                five.push_back(templates[id]);
            }
            if (static_cast<int>(five.size()) < kGallery)
                continue;
            std::rotate(five.begin(), five.begin() + 2, five.end()); // the own finger is not first
            own_at = (own_at + kGallery - 2) % kGallery;
            const int got = identify(alg, probe, five, &c->ms_five, c, &ran);
            if (ran) {
                ++c->gallery;
                c->gallery_right += got == own_at;
                c->gallery_wrong += got >= 0 && got != own_at;
            }
        }
    }
}

Touch render(const finger_master* master, uint64_t seed, double x, double y)
{
    impression_options options{3, true, true, x, y};
    impression_params params;
    Touch t;
    if (!draw_impression(master, seed, &options, &params))
        return t;
    auto frames = std::make_unique<impression_frames>();
    render_impression(master, &params, frames.get());
    t.count = frames->frames;
    for (int k = 0; k < t.count; ++k)
        t.frames.insert(t.frames.end(), frames->pixels[k], frames->pixels[k] + kWindowArea);
    return t;
}

void synthetic_fingers(const Options& o, std::vector<std::vector<Touch>>* enrol,
                       std::vector<std::vector<Touch>>* probes)
{
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> jitter(-8, 8);
    std::normal_distribution<double> across(0, 24), down(0, 30);
    for (int f = 0; f < o.fingers; ++f) {
        auto master = std::make_unique<finger_master>();
        auto work = std::make_unique<master_workspace>();
        generate_master(o.seed * 100 + static_cast<uint64_t>(f), master.get(), work.get());
        const double cx = kMasterWidth / 2.0, cy = kMasterHeight / 2.0;
        std::vector<Touch> offers, tries;
        for (int k = 0; k < kMaxOffers; ++k) {
            const int cell = k % 12;
            const double x = cx + 32.0 * (cell % 3 - 1) + jitter(rng);
            const double y = cy + 40.0 * (cell / 3 - 1.5) + jitter(rng);
            offers.push_back(render(master.get(), rng(), x, y));
        }
        for (int k = 0; k < o.probes; ++k)
            tries.push_back(render(master.get(), rng(), cx + across(rng), cy + down(rng)));
        enrol->push_back(offers);
        probes->push_back(tries);
    }
}

// The finger's protocol windows of one kind ("e" or "p"), in name order.
std::vector<Touch> windows_of(const std::string& dir, const std::string& finger, const char* kind)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(finger + "_", 0) == 0 && name.find(std::string("_") + kind) != std::string::npos)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<Touch> out;
    for (const std::string& name : names) {
        Touch t;
        t.frames.resize(kWindowArea);
        int w = 0, h = 0;
        if (read_pgm_image((dir + "/" + name).c_str(), t.frames.data(), kWindowArea, &h, &w) == PGM_OK &&
            w == kWindowWidth && h == kWindowHeight) {
            t.count = 1;
            out.push_back(t);
        }
    }
    return out;
}

void report(const char* source, const Counts& c)
{
    printf("%s\n", source);
    printf("  enrolled %d, failed to enroll %d (touches offered %d, refused by the gate %d)\n", c.enrolled,
           c.failed_to_enroll, c.offered, c.refused_by_gate);
    printf("  genuine: %d of %d matched; impostor: %d of %d matched\n", c.genuine_matched, c.genuine,
           c.impostor_matched, c.impostor);
    printf("  gallery of %d: %d right, %d wrong, %d no match, of %d\n", kGallery, c.gallery_right, c.gallery_wrong,
           c.gallery - c.gallery_right - c.gallery_wrong, c.gallery);
    printf("  probes refused by the gate %d, identifications failed %d\n", c.probes_refused, c.identify_failures);
    printf("  identification time, 1 enrolled: mean %.2f ms, p95 %.2f ms (%zu)\n", mean(c.ms_one),
           percentile(c.ms_one, 0.95), c.ms_one.size());
    printf("  identification time, 5 enrolled: mean %.2f ms, p95 %.2f ms (%zu)\n", mean(c.ms_five),
           percentile(c.ms_five, 0.95), c.ms_five.size());
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    if (touch_pipeline_init(64) != 0) {
        fprintf(stderr, "enroll_identify_bench: algInit failed\n");
        return 1;
    }
    Ialgorithm alg;
    getIalgorithm(&alg);
    fpObject* probe_object = nullptr;
    if (vx_create_template(&probe_object) != 0) {
        fprintf(stderr, "enroll_identify_bench: no finger object\n");
        return 1;
    }
    const bool component_match = probe_object->connect_match_ml != nullptr;
    alg.TemplateDelete(probe_object);
    if (!component_match) {
        printf("enroll_identify_bench: the finger object's component match (connect_match_ml) is not in this "
               "build yet; nothing measured (pending)\n");
        algDeInit();
        return 0;
    }

    std::vector<std::vector<Touch>> enrol_touches, probe_touches;
    std::string source;
    if (o.windows.empty()) {
        synthetic_fingers(o, &enrol_touches, &probe_touches);
        source = "synthetic fingers: " + std::to_string(o.fingers) + ", seed " + std::to_string(o.seed);
    } else {
        for (const std::string& finger : held_out_fingers(o.list, o.set)) {
            enrol_touches.push_back(windows_of(o.windows, finger, "e"));
            probe_touches.push_back(windows_of(o.windows, finger, "p"));
        }
        source = "held-out windows of " + o.set + ": " + std::to_string(enrol_touches.size()) + " fingers, as cut";
    }
    Counts c;
    std::vector<fpObject*> templates;
    for (const std::vector<Touch>& offers : enrol_touches) {
        fpObject* object = enroll(alg, offers, &c);
        templates.push_back(object);
        (object ? c.enrolled : c.failed_to_enroll)++;
    }
    identify_all(alg, templates, probe_touches, &c);
    report(source.c_str(), c);
    for (fpObject* object : templates)
        alg.TemplateDelete(object);
    algDeInit();
    return 0;
}
