// Speed of the matcher library, stage by stage and whole, and side by side
// with another build of it.
//
//   kivrel_speed_bench [--fingers N] [--probes K] [--seed S] [--rounds R]
//                      [--library PATH] [--baseline BUILD_DIR] [--out FILE]
//                      [--profile STAGE]
//
// The library is loaded by path (this build's by default, or --library) and
// driven through its exported interface only. With --baseline the
// DllVxMatcher of another build tree (BUILD_DIR/bin/DllVxMatcher.so) is
// loaded beside it: every operation runs on both libraries one after the
// other, the order turning at every operation, so that both see the same
// machine at the same moment and a change is judged by the ratio of their
// times, not by a time taken on a busy machine. The two libraries also
// check each other: every operation's results (verdicts, scores, decisions,
// matched indices, hashes of the gated images and of the packed templates)
// must be equal, and the run reports every difference. Pin the run to one
// core (taskset -c N) for the per-core figures.
//
// The baseline must be another file than the library under test: dlopen of
// the same file (by any path, a symlink or a hard link) hands back the
// library already loaded, and the "two" sides would share one algorithm
// state. The bench refuses such a baseline before any work. A copy is
// another file and loads as an instance of its own, so a copy of the same
// build is a valid baseline (its results equal this build's).
//
// Work: synthetic fingers of the seed (the accuracy benchmark's touches:
// enrollment offers on a jittered grid, three frames each; probes around
// the centre), each round from a fresh algorithm state:
//
// 1. The algorithm interface, as the matcher record gates and uses it, each
//    stage timed on its own: the frames denoised and fused (AntiNoise,
//    Multi_Frame_Average), line removal (RemoveLine), the quality judge with
//    its finger model (imageQualityJudge); then EnrolAddImage for an
//    enrollment sample, or IdentifyImage of a probe against no finger
//    (conditioning and feature extraction alone), against its own finger,
//    against another finger, and against a gallery of five.
// 2. The matcher record, as the framework plug-in drives it: enrollment per
//    sample (accept_sample_data and enroll_run, anti-spoof score included)
//    and whole identification attempts (accept_sample_data, the template
//    unpacking, identify and the plug-in's retries) against one and five
//    stored templates.
//
// The library's clock is stepped by the bench (20 ms per identification), so
// the identify policy sees the same press history in every run.
//
// Output: a table of every stage (mean, median, 95th percentile, and with a
// baseline the ratios this / baseline), and FILE (default speed.json) with
// the same figures. Exit status 3 when the two builds' results differ.
//
// Profile: with --profile STAGE (one of the table's whole stages:
// enroll.sample, identify.extraction, attempt.against_1, attempt.against_5,
// record.enroll_sample, record.attempt_against_1, record.attempt_against_5)
// the operations of that stage run inside speed_profiled_operation, so that
//   valgrind --tool=callgrind --toggle-collect=speed_profiled_operation
//       kivrel_speed_bench --profile attempt.against_5 ...
// counts the instructions of exactly those operations;
// stage_profile.py beside this file turns the counts into the share of each
// stage.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alg_defaults.h"
#include "bench_stats.h"
#include "json_file.h"
#include "matcher/DllVxMatcher.h"
#include "matcher_client.h"
#include "touch_sources.h"
#include "tool_cli.h"

namespace {

constexpr int kMaxOffers = 30;
constexpr int kGallery = 5;
constexpr int kSensorType = 4;
constexpr unsigned kPassMs = 20; // the library's clock moves this much per identification
constexpr int32_t kPoolMib = 64;
constexpr int32_t kDenoiseThreshold = 50000; // both thresholds of the gate's denoise
constexpr int32_t kResolution = 500;
constexpr int32_t kGateQuality = 20;
constexpr int32_t kGateCoverage = 70;
constexpr int32_t kNotFused = -100;
constexpr uint32_t kPurposeEnroll = 0;
constexpr int kMaxReportedDifferences = 20;

struct options {
    int fingers = 6;
    int probes = 4;
    uint64_t seed = 7001;
    int rounds = 2;
    std::string library = DLLVXMATCHER_PATH;
    std::string baseline;
    std::string out = "speed.json";
    std::string profile;
};

// The library of a baseline build tree.
std::string baseline_library(const std::string& build_dir) { return build_dir + "/bin/DllVxMatcher.so"; }

// Whether two paths reach one file (symlinks followed, hard links alike):
// the test dlopen itself uses to hand back a library already loaded.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa{}, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Speed of the matcher library, stage by stage and whole, alone or beside another build's.",
                 "kivrel_speed_bench"};
    tool_number(app, "--fingers", &o->fingers, 2, 1000, "synthetic fingers");
    tool_number(app, "--probes", &o->probes, 1, 1000, "probes per finger");
    tool_seed(app, &o->seed);
    tool_number(app, "--rounds", &o->rounds, 1, 1000, "rounds, each from a fresh algorithm state");
    app.add_option("--library", o->library, "the matcher library to time")->check(CLI::ExistingFile)->capture_default_str();
    app.add_option("--baseline", o->baseline,
                   "another build tree whose bin/DllVxMatcher.so runs beside it; never the library under test itself, "
                   "by any path or link, but a copy of it is fine: a copy loads as an instance of its own")
        ->check(CLI::ExistingDirectory);
    tool_output(app, "--out", &o->out, "the JSON figures to write");
    app.add_option("--profile", o->profile, "the stage whose operations run inside speed_profiled_operation (callgrind)");
    if (!tool_parse(app, argc, argv, exit_code))
        return false;
    const std::string baseline = baseline_library(o->baseline);
    return o->baseline.empty() ||
           tool_check(app, !same_file(baseline, o->library),
                      "--baseline names the library under test itself: " + baseline + " is " + o->library +
                          " (dlopen would hand back the same library, and both sides would share its state)",
                      exit_code);
}

// The exports one library brings.
struct library_api {
    void* handle = nullptr;
    void (*get_ialgorithm)(Ialgorithm*) = nullptr;
    int32_t (*alg_init)(alg_param*) = nullptr;
    void (*alg_deinit)(void) = nullptr;
    int (*anti_noise)(uint8_t*, int, int, int, int) = nullptr;
    int (*frame_average)(uint8_t*, uint8_t*, int, int, int) = nullptr;
    int (*remove_line)(uint8_t*, int, int) = nullptr;
    new_matcher_fn create = nullptr;
};

template <typename F> bool resolve(void* handle, const char* name, F* out, std::string* missing)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (!*out) {
        if (!missing->empty())
            *missing += ", ";
        *missing += name;
    }
    return *out != nullptr;
}

bool open_library(const std::string& path, library_api* api, std::string* error)
{
    // A path of its own loads a copy of its own, with its own algorithm
    // state, even when another build's library of the same name is loaded.
    api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api->handle) {
        *error = dlerror();
        return false;
    }
    std::string missing;
    resolve(api->handle, "getIalgorithm", &api->get_ialgorithm, &missing);
    resolve(api->handle, "algInit", &api->alg_init, &missing);
    resolve(api->handle, "algDeInit", &api->alg_deinit, &missing);
    resolve(api->handle, "AntiNoise", &api->anti_noise, &missing);
    resolve(api->handle, "Multi_Frame_Average", &api->frame_average, &missing);
    resolve(api->handle, "RemoveLine", &api->remove_line, &missing);
    resolve(api->handle, "new_matcher_vx", &api->create, &missing);
    if (!missing.empty()) {
        *error = path + ": no export " + missing;
        return false;
    }
    return true;
}

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

uint64_t hash_bytes(const uint8_t* data, size_t size)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (size_t k = 0; k < size; ++k)
        h = (h ^ data[k]) * 1099511628211ull;
    return h;
}

// One library in the run: its exports, its objects and its times.
struct side {
    std::string label, path;
    library_api api;
    Ialgorithm alg{};
    std::map<std::string, std::vector<double>> ms; // stage -> every measurement
    double gate_ms = 0;                            // of the last gate, added to the operation behind it
    enrol_handle* handle = nullptr;
    std::vector<fpObject*> objects; // one per finger, null when not enrolled
    matcher_vx* record = nullptr;
    std::vector<template_store> stores; // the record's committed template of each finger
};

using outputs = std::vector<int64_t>;

// Whether every side gave the same results, operation by operation.
struct agreement {
    int64_t operations = 0;
    int64_t differing = 0;
    std::vector<std::string> first;
};

std::string describe(const outputs& v)
{
    std::string text;
    for (int64_t x : v) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(x);
    }
    return text;
}

uint64_t g_turn = 0;
std::string g_profiled; // the stage whose operations run inside speed_profiled_operation

} // namespace

// Out of line and with a plain name, for callgrind's --toggle-collect: it
// runs the operations of the profiled stage.
extern "C" __attribute__((noinline)) void speed_profiled_operation(const std::function<void()>& op) { op(); }

namespace {

// Runs `op` on every side, in turned order every other call, and compares
// the results with the first side's; returns the first side's. `stage` is
// the whole stage the operation belongs to (for --profile).
template <typename Op>
outputs on_every_side(std::vector<side>& sides, const char* stage, const std::string& what, agreement* a, Op op)
{
    std::vector<outputs> out(sides.size());
    const bool reverse = (g_turn++ & 1) != 0;
    const bool profiled = !g_profiled.empty() && g_profiled == stage;
    for (size_t n = 0; n < sides.size(); ++n) {
        const size_t i = reverse ? sides.size() - 1 - n : n;
        if (profiled)
            speed_profiled_operation([&] { out[i] = op(sides[i]); });
        else
            out[i] = op(sides[i]);
    }
    ++a->operations;
    for (size_t i = 1; i < sides.size(); ++i) {
        if (out[i] == out[0])
            continue;
        ++a->differing;
        if (static_cast<int>(a->first.size()) < kMaxReportedDifferences)
            a->first.push_back(what + ": " + sides[0].label + " [" + describe(out[0]) + "], " + sides[i].label +
                               " [" + describe(out[i]) + "]");
    }
    return out[0];
}

// The gate as the matcher record runs it before enrollment and
// identification, on a copy of the touch: denoise and fusion of the frames
// (frame 0 when they are not fused), line removal, the quality judge. Each
// stage's time is logged; the side keeps the gate's total for the operation
// that follows. Results: fusion, line removal, verdict, quality, coverage,
// the gated image's hash.
outputs gate(side& s, const touch& t)
{
    std::vector<uint8_t> frames = t.pixels;
    uint8_t* image = frames.data();
    const auto start = clock_type::now();
    int32_t fused = kNotFused;
    if (t.frames > 1) {
        for (int k = 0; k < t.frames; ++k)
            s.api.anti_noise(image + k * kTouchArea, kTouchWidth, kTouchHeight, kDenoiseThreshold,
                             kDenoiseThreshold);
        std::vector<uint8_t> fusion(kTouchArea);
        fused = s.api.frame_average(fusion.data(), image, t.frames, kTouchWidth, kTouchHeight);
        if (fused == 0)
            memcpy(image, fusion.data(), kTouchArea);
        s.ms["gate.fusion"].push_back(ms_since(start));
    }
    const auto line_start = clock_type::now();
    const int32_t removed = s.api.remove_line(image, kTouchWidth, kTouchHeight);
    s.ms["gate.line_removal"].push_back(ms_since(line_start));
    const auto judge_start = clock_type::now();
    int32_t quality = 0, coverage = 0;
    const int32_t verdict =
        s.alg.imageQualityJudge(image, kTouchHeight, kTouchWidth, kResolution, kResolution, &quality, &coverage);
    s.ms["gate.judge"].push_back(ms_since(judge_start));
    s.gate_ms = ms_since(start);
    s.ms["gate"].push_back(s.gate_ms);
    return {fused, removed, verdict, quality, coverage, static_cast<int64_t>(hash_bytes(image, kTouchArea))};
}

bool gate_passed(const outputs& g) { return g[2] == 0 && g[3] >= kGateQuality && g[4] > kGateCoverage; }

// The finger object's packed template, hashed (0 without an object).
int64_t packed_hash(side& s, fpObject* object)
{
    if (!object)
        return 0;
    const int32_t size = s.alg.TemplateGetPackedSize(object);
    if (size <= 0)
        return -1;
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    if (s.alg.TemplatePack(object, reinterpret_cast<packed_template*>(packed.data())) != 0)
        return -2;
    return static_cast<int64_t>(hash_bytes(packed.data(), packed.size()));
}

// The run's shared state: the fingers, the comparison, the library clock.
struct run_context {
    const std::vector<finger_touches>* fingers;
    agreement* agree;
    void (*advance_clock)(uint64_t);
};

// Enrollment through the algorithm interface: every finger from its offers.
void interface_enroll(std::vector<side>& sides, const run_context& rc)
{
    const std::vector<finger_touches>& fingers = *rc.fingers;
    for (size_t f = 0; f < fingers.size(); ++f) {
        const std::string name = "finger " + std::to_string(f);
        on_every_side(sides, "", name + " EnrolStart", rc.agree, [](side& s) -> outputs {
            s.handle = s.alg.EnrolStart();
            return {s.handle != nullptr};
        });
        int64_t progress = 0;
        for (size_t k = 0; k < fingers[f].offers.size() && progress < 100; ++k) {
            const touch& t = fingers[f].offers[k];
            const std::string what = name + " offer " + std::to_string(k);
            const outputs g = on_every_side(sides, "enroll.sample", what + " gate", rc.agree, [&](side& s) { return gate(s, t); });
            if (!gate_passed(g))
                continue;
            const outputs r = on_every_side(sides, "enroll.sample", what + " EnrolAddImage", rc.agree, [](side& s) -> outputs {
                int32_t coverage = 0, quality = 0;
                const auto start = clock_type::now();
                const int32_t result = s.alg.EnrolAddImage(s.handle, nullptr, &coverage, &quality);
                const double ms = ms_since(start);
                s.ms["enroll.add_image"].push_back(ms);
                s.ms["enroll.sample"].push_back(s.gate_ms + ms);
                return {result, coverage, quality};
            });
            if (r[0] > 0)
                progress = r[0];
        }
        on_every_side(sides, "", name + " template", rc.agree, [&](side& s) -> outputs {
            fpObject* object = nullptr;
            if (progress >= 100 && s.alg.EnrolGetTemplate(s.handle, &object) != 0)
                object = nullptr;
            s.alg.EnrolFinish(s.handle); // a complete enrollment's object stays the caller's
            s.handle = nullptr;
            s.objects.push_back(object);
            return {object != nullptr, packed_hash(s, object)};
        });
    }
}

// The gallery of a probe of finger f: five enrolled fingers from f on,
// turned so that f is not the first; empty when fewer are enrolled.
std::vector<size_t> gallery_of(const std::vector<bool>& enrolled, size_t f)
{
    std::vector<size_t> five;
    for (size_t g = 0; g < enrolled.size() && five.size() < kGallery; ++g)
        if (enrolled[(f + g) % enrolled.size()])
            five.push_back((f + g) % enrolled.size());
    if (five.size() < kGallery)
        return {};
    std::rotate(five.begin(), five.begin() + 2, five.end());
    return five;
}

// One identification through the algorithm interface: the gate, then
// IdentifyImage against the side's objects of `fingers`, logged as `stage`
// and, with the gate, as `attempt` (when not empty).
void interface_identify(std::vector<side>& sides, const run_context& rc, const touch& probe,
                        const std::vector<size_t>& fingers, const std::string& what, const char* stage,
                        const char* attempt)
{
    // The gate and the identification both belong to the attempt (or, with
    // no finger to compare, to the extraction).
    const char* whole = attempt ? attempt : stage;
    const outputs g = on_every_side(sides, whole, what + " gate", rc.agree, [&](side& s) { return gate(s, probe); });
    if (!gate_passed(g))
        return;
    rc.advance_clock(kPassMs);
    on_every_side(sides, whole, what + " IdentifyImage", rc.agree, [&](side& s) -> outputs {
        std::vector<fpObject*> list;
        for (size_t f : fingers)
            list.push_back(s.objects[f]);
        int32_t flags = 0, index = -1, coverage = 0, quality = 0;
        const auto start = clock_type::now();
        const int32_t result = s.alg.IdentifyImage(nullptr, list.data(), static_cast<int32_t>(list.size()), &flags,
                                                   &index, &coverage, &quality);
        const double ms = ms_since(start);
        s.ms[stage].push_back(ms);
        if (attempt)
            s.ms[attempt].push_back(s.gate_ms + ms);
        return {result, flags, index, coverage, quality};
    });
}

void interface_identify_all(std::vector<side>& sides, const run_context& rc)
{
    const std::vector<finger_touches>& fingers = *rc.fingers;
    std::vector<bool> enrolled;
    for (fpObject* object : sides[0].objects)
        enrolled.push_back(object != nullptr);
    for (size_t f = 0; f < fingers.size(); ++f) {
        if (!enrolled[f])
            continue;
        size_t other = (f + 1) % fingers.size();
        while (!enrolled[other])
            other = (other + 1) % fingers.size();
        const std::vector<size_t> five = gallery_of(enrolled, f);
        for (size_t p = 0; p < fingers[f].probes.size(); ++p) {
            const touch& probe = fingers[f].probes[p][0];
            const std::string what = "finger " + std::to_string(f) + " probe " + std::to_string(p);
            interface_identify(sides, rc, probe, {}, what + " against none", "identify.extraction", nullptr);
            interface_identify(sides, rc, probe, {f}, what + " against its finger", "identify.against_1",
                               "attempt.against_1");
            if (other != f)
                interface_identify(sides, rc, probe, {other}, what + " against another finger", "identify.against_1",
                                   "attempt.against_1");
            if (!five.empty())
                interface_identify(sides, rc, probe, five, what + " against five", "identify.against_5",
                                   "attempt.against_5");
        }
    }
}

int store_packed(void* context, packed_template* packed, uint32_t size)
{
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = reinterpret_cast<const uint8_t*>(packed);
    out->assign(bytes, bytes + size);
    return 0;
}

// Enrollment through the matcher record, sample by sample on every side.
void record_enroll(std::vector<side>& sides, const run_context& rc)
{
    const std::vector<finger_touches>& fingers = *rc.fingers;
    for (size_t f = 0; f < fingers.size(); ++f) {
        const std::string name = "record finger " + std::to_string(f);
        on_every_side(sides, "", name + " start_enrollment", rc.agree,
                      [](side& s) -> outputs { return {s.record->start_enrollment(s.record)}; });
        bool enrolled = false;
        for (size_t k = 0; k < fingers[f].offers.size() && !enrolled; ++k) {
            const touch& t = fingers[f].offers[k];
            const outputs r =
                on_every_side(sides, "record.enroll_sample", name + " offer " + std::to_string(k), rc.agree, [&](side& s) -> outputs {
                    const auto start = clock_type::now();
                    const sample_outcome sample = accept_touch(s.record, t, kPurposeEnroll);
                    int32_t status = sample.status, detail = 0;
                    uint8_t coverage = 0;
                    if (sample.status == 0)
                        status = s.record->enroll_run(s.record, &detail, &coverage);
                    s.ms["record.enroll_sample"].push_back(ms_since(start));
                    return {sample.status, sample.detail, sample.quality, sample.coverage, status, detail, coverage,
                            s.record->progress};
                });
            enrolled = r[0] == 0 && r[4] == 0;
        }
        on_every_side(sides, "", name + " commit", rc.agree, [&](side& s) -> outputs {
            std::vector<uint8_t> packed;
            const int32_t status = enrolled ? s.record->commit_enrollment(s.record, &packed, store_packed) : -100;
            s.record->finish_enrollment(s.record);
            s.stores.push_back(template_store{});
            if (status == 0)
                s.stores.back().records.push_back(packed);
            return {status, static_cast<int64_t>(hash_bytes(packed.data(), packed.size()))};
        });
    }
}

// Whole identification attempts through the matcher record against one
// stored template and against a gallery of five.
void record_identify_all(std::vector<side>& sides, const run_context& rc)
{
    const std::vector<finger_touches>& fingers = *rc.fingers;
    std::vector<bool> enrolled;
    for (const template_store& store : sides[0].stores)
        enrolled.push_back(!store.records.empty());
    for (size_t f = 0; f < fingers.size(); ++f) {
        if (!enrolled[f])
            continue;
        const std::vector<size_t> five = gallery_of(enrolled, f);
        for (size_t p = 0; p < fingers[f].probes.size(); ++p) {
            const std::vector<touch>& samples = fingers[f].probes[p];
            const std::string what = "record finger " + std::to_string(f) + " probe " + std::to_string(p);
            const auto attempt = [&](const std::vector<size_t>& list, const char* stage) {
                return [&samples, list, stage](side& s) -> outputs {
                    template_store store;
                    for (size_t g : list)
                        store.records.push_back(s.stores[g].records[0]);
                    const identification r = identify_touch(s.record, &store, samples);
                    s.ms[stage].push_back(r.ms);
                    return {r.acquired, r.why, r.status, r.decision, r.index, r.passes, r.level};
                };
            };
            on_every_side(sides, "record.attempt_against_1", what + " against its finger", rc.agree,
                          attempt({f}, "record.attempt_against_1"));
            if (!five.empty())
                on_every_side(sides, "record.attempt_against_5", what + " against five", rc.agree,
                              attempt(five, "record.attempt_against_5"));
        }
    }
}

// One round on every side, each from a fresh algorithm state. False when a
// library could not be initialised.
bool run_round(std::vector<side>& sides, const run_context& rc, std::string* error)
{
    for (side& s : sides) {
        alg_param p = matcher_default_params(1, kPoolMib);
        if (s.api.alg_init(&p) != 0) {
            *error = s.path + ": algInit failed";
            return false;
        }
        s.api.get_ialgorithm(&s.alg);
        s.objects.clear();
    }
    fprintf(stderr, "  algorithm interface: enrollment\n");
    interface_enroll(sides, rc);
    fprintf(stderr, "  algorithm interface: identification\n");
    interface_identify_all(sides, rc);
    for (side& s : sides) {
        for (fpObject* object : s.objects)
            s.alg.TemplateDelete(object);
        s.objects.clear();
        s.api.alg_deinit();
    }
    for (side& s : sides) {
        s.record = s.api.create(kSensorType, nullptr, nullptr);
        s.stores.clear();
        if (!s.record) {
            *error = s.path + ": the matcher record could not be made";
            return false;
        }
    }
    fprintf(stderr, "  matcher record: enrollment\n");
    record_enroll(sides, rc);
    fprintf(stderr, "  matcher record: identification\n");
    record_identify_all(sides, rc);
    for (side& s : sides) {
        s.record->release_matcher(s.record);
        s.record = nullptr;
    }
    return true;
}

// The stages in the order of the table.
const char* const kStages[] = {
    "gate.fusion",         "gate.line_removal",        "gate.judge",        "gate",
    "enroll.add_image",    "enroll.sample",            "identify.extraction", "identify.against_1",
    "identify.against_5",  "attempt.against_1",        "attempt.against_5", "record.enroll_sample",
    "record.attempt_against_1", "record.attempt_against_5",
};

struct figures {
    size_t n;
    double mean, median, p95;
};

figures figures_of(const std::vector<double>& v) { return {v.size(), mean(v), percentile(v, 0.5), percentile(v, 0.95)}; }

void print_table(const std::vector<side>& sides)
{
    printf("%-26s %6s  %9s %9s %9s", "stage (ms)", "n", "mean", "median", "p95");
    if (sides.size() > 1)
        printf("  %9s %9s %9s  %7s %7s", "base mean", "median", "p95", "mean", "median");
    printf("\n");
    if (sides.size() > 1)
        printf("%-26s %6s  %29s  %29s  %15s\n", "", "", sides[0].label.c_str(), sides[1].label.c_str(),
               "ratio this/base");
    for (const char* stage : kStages) {
        const auto at = sides[0].ms.find(stage);
        if (at == sides[0].ms.end())
            continue;
        const figures a = figures_of(at->second);
        printf("%-26s %6zu  %9.3f %9.3f %9.3f", stage, a.n, a.mean, a.median, a.p95);
        if (sides.size() > 1) {
            const auto bt = sides[1].ms.find(stage);
            const figures b = figures_of(bt == sides[1].ms.end() ? std::vector<double>{} : bt->second);
            printf("  %9.3f %9.3f %9.3f  %7.3f %7.3f", b.mean, b.median, b.p95, b.mean > 0 ? a.mean / b.mean : 0,
                   b.median > 0 ? a.median / b.median : 0);
        }
        printf("\n");
    }
}

bool write_json(const options& o, const std::vector<side>& sides, const agreement& a)
{
    json_document doc;
    doc["source"] = "synthetic seed " + std::to_string(o.seed);
    doc["fingers"] = o.fingers;
    doc["probes"] = o.probes;
    doc["rounds"] = o.rounds;
    json_document list = json_document::array();
    for (const side& x : sides) {
        json_document stages = json_document::object();
        for (const char* stage : kStages) {
            const auto at = x.ms.find(stage);
            if (at == x.ms.end())
                continue;
            const figures s = figures_of(at->second);
            stages[stage] = {{"n", s.n}, {"mean_ms", s.mean}, {"median_ms", s.median}, {"p95_ms", s.p95}};
        }
        list.push_back({{"label", x.label}, {"library", x.path}, {"stages", stages}});
    }
    doc["sides"] = list;
    if (sides.size() > 1) {
        json_document ratios = json_document::object();
        for (const char* stage : kStages) {
            const auto at = sides[0].ms.find(stage), bt = sides[1].ms.find(stage);
            if (at == sides[0].ms.end() || bt == sides[1].ms.end())
                continue;
            const figures x = figures_of(at->second), b = figures_of(bt->second);
            ratios[stage] = {{"mean", b.mean > 0 ? x.mean / b.mean : 0}, {"median", b.median > 0 ? x.median / b.median : 0}};
        }
        doc["ratios"] = ratios;
    }
    doc["operations_compared"] = static_cast<long long>(a.operations);
    doc["results_identical"] = a.differing == 0;
    doc["differences"] = a.first;
    return write_json_file(o.out.c_str(), doc);
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    g_profiled = o.profile;
    std::vector<side> sides(o.baseline.empty() ? 1 : 2);
    sides[0].label = "this";
    sides[0].path = o.library;
    if (sides.size() > 1) {
        sides[1].label = "baseline";
        sides[1].path = baseline_library(o.baseline);
    }
    std::string error;
    for (side& s : sides)
        if (!open_library(s.path, &s.api, &error)) {
            fprintf(stderr, "speed_bench: %s\n", error.c_str());
            return 1;
        }
    // One clock serves both libraries (they share the platform layer).
    matcher_library clock_owner{sides[0].api.handle, sides[0].api.create};
    if (!matcher_clock_manual(clock_owner, kPassMs, &error)) {
        fprintf(stderr, "speed_bench: %s\n", error.c_str());
        return 1;
    }
    auto advance = reinterpret_cast<void (*)(uint64_t)>(dlsym(sides[0].api.handle, "kv_clock_advance_ms"));

    std::vector<finger_touches> fingers;
    for (int f = 0; f < o.fingers; ++f) {
        tool_progress("speed_bench: making synthetic fingers", f, o.fingers);
        fingers.push_back(synthetic_finger(o.seed, f, kMaxOffers, o.probes));
    }
    tool_progress("speed_bench: making synthetic fingers", o.fingers, o.fingers);
    agreement agree;
    const run_context rc{&fingers, &agree, advance};
    for (int r = 0; r < o.rounds; ++r) {
        fprintf(stderr, "round %d/%d\n", r + 1, o.rounds);
        if (!run_round(sides, rc, &error)) {
            fprintf(stderr, "speed_bench: %s\n", error.c_str());
            return 1;
        }
    }
    print_table(sides);
    if (sides.size() > 1) {
        printf("results: %lld operations compared, %s\n", static_cast<long long>(agree.operations),
               agree.differing == 0 ? "identical on both builds" : "DIFFERENT");
        for (const std::string& d : agree.first)
            printf("  %s\n", d.c_str());
    }
    if (!write_json(o, sides, agree)) {
        fprintf(stderr, "speed_bench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    return agree.differing == 0 ? 0 : 3;
}
