// The small-sensor accuracy benchmark, through the matcher library's
// exported interface only: the library is loaded by path, fingers are
// enrolled with accept_sample_data and enroll_run, and every attempt is an
// identify over in-memory storage callbacks with the retries the plug-in
// makes (two further three-frame samples after a first pass without match).
// The library loaded by default is DllVxMatcherObserved, the shipped
// library's objects with the stage observer exported: the benchmark hears
// where each attempt's best chance ended (attempt_account.h) and writes it
// to the JSON (per genuine attempt and per false accept, the funnel, and per
// finger its enrollment and registration graph) and prints the funnel. With
// --library a library without that export (the shipped one) gives the same
// figures without the account. --update lets a matched template learn the
// probe (attempts against it alone and against the gallery), as the
// plug-in's update thread does (kivrel_host_accuracy's figures compare with
// such a run; with one worker, so that every attempt meets the templates as
// learned so far). --hours-after-enrollment H moves the library's clock H
// hours on between enrollment and probes: the identify policy holds its
// weak-template mode (path 200 closed but for wet fingers, lists B and A
// and the path boxes on) for a day after an enrollment. It also holds it
// through a burst of presses (ten within a minute), and the attempts here
// come as one: with H above 24 only the burst keeps the mode.
// --press-gap-seconds S spaces the attempts as a user's presses are: the
// clock moves S seconds more before the first pass of every attempt
// (genuine, impostor, sweep and gallery alike; the retry passes stay 20 ms
// apart), so each attempt is a press of its own. Ten presses span nine gaps
// of at least S seconds and 20 ms, so from S = 6.647 on no ten fall within a
// minute: with H above 24 and such a gap the attempts meet the library's
// everyday mode (mode word 0). S = 0, the default, runs them back to back.
// --registrations adds every registration of every enrollment to the JSON:
// the components the sample was matched with, how far it got against each, and for synthetic fingers the true overlap
// of the sample with each component's views.
//
//   kivrel_accuracy_bench [--fingers N] [--probes K] [--seed S] [--out PREFIX] [--workers N] [--no-gallery]
//                         [--impostor-sweep] [--registrations] [--update] [--hours-after-enrollment H]
//                         [--press-gap-seconds S]
//   kivrel_accuracy_bench --images DIR --dpi N [--list FILE --set SET [--part held-out|training]] [--probes K]
//                         [--out PREFIX] [--workers N] [--no-gallery] [--impostor-sweep] [--registrations]
//                         [--update] [--hours-after-enrollment H] [--press-gap-seconds S]
//   kivrel_accuracy_bench --compare A.json B.json
//
// --workers N splits the probes over N processes (the figures do not depend
// on timing, but N decides which attempts share a matcher's identify-policy
// state, so single outcomes can differ with N); --no-gallery leaves out the attempts against all templates at once,
// which cost about as much as the impostor attempts and add nothing to the
// false-accept count (up to 400 fingers, for many impostor attempts).
// --impostor-sweep makes a probe's impostor attempts in identifications
// against up to 32 other fingers' templates at once (impostor_sweep), several
// times cheaper; a sweep that matches or fails falls back to the attempts
// alone, so every false accept is still counted at its pass.
//
// Enrollment follows the protocol (enroll_protocol): the jittered 3 x 4
// grid's twelve cells in order and, for the windows refused, the cells of
// the ring that extends the grid to 5 x 6 in a seeded order, until
// enrollment completes or thirty windows were offered.
// Synthetic fingers (seed S): thirty planned offers per finger, K probes
// around the centre. Images: a folder of FINGER_IMPRESSION images of N dpi,
// cut into the protocol's windows by kivrel_cut_windows (the thirty planned
// enrollment windows from impressions 1-4, K probes, ten by default, from
// each of 5-8); with
// --list and --set only the fingers the split file holds out of that set
// (--part training: those it gives to training). Real windows run twice: as
// cut, and mapped onto the simulated sensor's grey levels (--grey-reference).
//
// Attempts: every probe against its own finger's template (genuine), against
// every other finger's template (impostor), and against all templates at
// once (gallery). A probe the gate refuses is a failure to acquire and makes
// no attempt. The library reports a decision, not a score: the DET curve's
// points are the pass that matched (first, first retry, second retry).
//
// Clock: the benchmark steps the library's clock itself, kPassMs per identify
// pass, well inside the library's 500 ms press gap. The attempts therefore run
// back to back as the library's press counting sees them on an unloaded
// machine (one long press that a match ends, the identify policy reacting to
// it), and the figures are the same on a busy machine; on the wall clock a
// slow pass could start a new press and change single outcomes. With
// --press-gap-seconds the first pass of every attempt comes that much later
// on the same stepped clock (each worker process steps its own).
//
// Output: PREFIX.json with every figure and PREFIX_det.png, and a progress
// line on the standard error while it runs.
//
// The pieces: one run of the protocol (accuracy_run.cpp), the JSON
// (accuracy_json.cpp), the summary and the funnel on the terminal
// (accuracy_summary.cpp), the DET picture (accuracy_det.cpp) and the
// comparison of two runs (accuracy_compare.cpp).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "accuracy_compare.h"
#include "accuracy_det.h"
#include "accuracy_json.h"
#include "accuracy_run.h"
#include "accuracy_summary.h"
#include "json_file.h"
#include "matcher_client.h"
#include "press_clock.h"
#include "tool_cli.h"
#include "touch_sources.h"

namespace {

constexpr int kMaxFingers = 400;
constexpr int kSensorType = 4;
constexpr unsigned kPassMs = 20; // the library's clock moves this much per identify pass

struct options {
    int fingers = 10;
    int probes = 10;
    int probes_per_impression = 10; // images: probes cut from each of impressions 5-8
    uint64_t seed = 7001;
    std::string images, list, set, part = "held-out";
    double dpi = 0;
    std::string out = "accuracy";
    std::string library = DLLVXMATCHER_PATH;
    std::string grey_reference = KIVREL_GREY_REFERENCE;
    std::string compare_a, compare_b;
    bool compare_picture = false; // --compare with --out: both runs on one DET picture
    int workers = 1; // processes sharing the probes
    attempt_modes modes;
    bool registrations = false; // the JSON lists every registration of every enrollment
};

// Whether the command line names `option` itself: a default output is
// checked as if it had been given (tool_output), so CLI11 counts it too.
bool given(int argc, char** argv, const std::string& option)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] == option || std::string(argv[i]).rfind(option + "=", 0) == 0)
            return true;
    return false;
}

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"The small-sensor accuracy benchmark over the matcher library's exported interface.",
                 "kivrel_accuracy_bench"};
    app.footer("Synthetic fingers by default; --images DIR --dpi N for real images cut into the protocol's windows;\n"
               "--compare A.json B.json prints two runs' figures side by side.");
    tool_number(app, "--fingers", &o->fingers, 2, kMaxFingers, "synthetic fingers");
    app.add_option_function<int>(
           "--probes", [o](const int& k) { o->probes = o->probes_per_impression = k; },
           "probes per synthetic finger, or per impression 5-8 of real images (1 to 10000)")
        ->check(tool_decimal())
        ->check(CLI::Range(1, 10000).description(""))
        ->default_str(std::to_string(o->probes));
    tool_seed(app, &o->seed);
    tool_output(app, "--out", &o->out, "prefix of PREFIX.json and PREFIX_det.png");
    app.add_option("--library", o->library, "the matcher library to load")->check(CLI::ExistingFile)->capture_default_str();
    tool_number(app, "--workers", &o->workers, 1, 64, "processes sharing the probes");
    bool no_gallery = false;
    app.add_flag("--no-gallery", no_gallery, "leave out the attempts against all templates at once");
    app.add_flag("--impostor-sweep", o->modes.sweep, "impostor attempts against up to 32 templates at once");
    app.add_flag("--update", o->modes.update, "a matched template learns the probe, as the plug-in's update thread");
    app.add_flag("--registrations", o->registrations, "list every registration of every enrollment in the JSON");
    press_clock_options(app, &o->modes.clock);
    CLI::Option* images = app.add_option("--images", o->images, "folder of FINGER_IMPRESSION images")
                              ->check(CLI::ExistingDirectory);
    CLI::Option* dpi = tool_real(app, "--dpi", &o->dpi, 100, 2000, "resolution of the images")->default_str("");
    images->needs(dpi);
    dpi->needs(images);
    CLI::Option* list = app.add_option("--list", o->list, "the split file")->check(CLI::ExistingFile)->needs(images);
    CLI::Option* set = app.add_option("--set", o->set, "the set whose fingers the split file assigns")->needs(images);
    list->needs(set);
    set->needs(list);
    app.add_option("--part", o->part, "which part of the split")
        ->check(CLI::IsMember({"held-out", "training"}))
        ->capture_default_str()
        ->needs(list);
    app.add_option("--grey-reference", o->grey_reference, "grey-level table of the simulated sensor")
        ->check(CLI::ExistingFile)
        ->capture_default_str();
    std::vector<std::string> compare;
    app.add_option("--compare", compare,
                   "two JSON files of earlier runs to print side by side (with --out, also drawn on PREFIX_det.png)")
        ->expected(2)
        ->check(CLI::ExistingFile)
        ->excludes(images);
    if (!tool_parse(app, argc, argv, exit_code))
        return false;
    o->modes.gallery = !no_gallery;
    if (compare.size() == 2) {
        o->compare_a = compare[0];
        o->compare_b = compare[1];
        o->compare_picture = given(argc, argv, "--out");
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    if (!o.compare_a.empty())
        return compare_runs(o.compare_a, o.compare_b, o.compare_picture, o.out);

    const auto run_start = std::chrono::steady_clock::now();
    matcher_library library;
    std::string error;
    if (!matcher_library_open(o.library.c_str(), &library, &error) ||
        !matcher_clock_manual(library, kPassMs, &error)) {
        fprintf(stderr, "accuracy_bench: %s\n", error.c_str());
        matcher_library_close(&library);
        return 1;
    }
    matcher_vx* m = library.create(kSensorType, nullptr, nullptr);
    if (!m) {
        fprintf(stderr, "accuracy_bench: the matcher could not be created\n");
        return 1;
    }
    if (!attempt_account_attach(library, &g_account))
        fprintf(stderr, "accuracy_bench: %s has no observer export: no account of where attempts ended\n",
                o.library.c_str());
    std::vector<run_figures> runs;
    std::string source;
    long window_cutter_kib = 0; // peak resident memory of kivrel_cut_windows (real images only)
    bool all_ran = true;
    if (o.images.empty()) {
        source = "synthetic seed " + std::to_string(o.seed);
        std::vector<finger_touches> fingers;
        for (int f = 0; f < o.fingers; ++f) {
            tool_progress("accuracy_bench: making synthetic fingers", f, o.fingers);
            fingers.push_back(synthetic_finger(o.seed, f, kMaxOffers, o.probes));
        }
        tool_progress("accuracy_bench: making synthetic fingers", o.fingers, o.fingers);
        runs.push_back(run_figures{});
        runs.back().label = "synthetic";
        runs.back().list_registrations = o.registrations;
        all_ran = run_protocol(m, fingers, o.workers, o.modes, &runs.back());
    } else {
        char dpi[32];
        snprintf(dpi, sizeof dpi, "%g", o.dpi);
        source = o.images + " at " + dpi + " dpi" +
                 (o.set.empty() ? "" : ", " + o.part + " of " + o.set);
        const std::string windows = make_temporary_folder("kivrel_bench_");
        grey_reference reference;
        if (windows.empty() || !read_grey_reference(o.grey_reference.c_str(), &reference, &error) ||
            !cut_protocol_windows(program_folder() + "/kivrel_cut_windows", o.images, o.dpi, o.seed, windows,
                                  &error, o.probes_per_impression)) {
            fprintf(stderr, "accuracy_bench: %s\n", error.empty() ? "no temporary folder" : error.c_str());
            if (!windows.empty())
                remove_temporary_folder(windows);
            m->release_matcher(m);
            return 1;
        }
        // The cutter is the only child waited for so far: the children's
        // peak is its own.
        rusage cutter{};
        getrusage(RUSAGE_CHILDREN, &cutter);
        window_cutter_kib = cutter.ru_maxrss;
        const std::vector<std::string> only =
            o.list.empty() ? std::vector<std::string>{} : split_fingers(o.list, o.set, o.part);
        for (int mapped = 0; mapped < 2; ++mapped) {
            const std::vector<finger_touches> fingers =
                window_fingers(windows, only, mapped ? &reference : nullptr, o.seed);
            if (fingers.size() < 2) {
                fprintf(stderr, "accuracy_bench: fewer than two fingers in %s\n", windows.c_str());
                remove_temporary_folder(windows);
                m->release_matcher(m);
                return 1;
            }
            runs.push_back(run_figures{});
            runs.back().label = mapped ? "grey_mapped" : "as_cut";
            runs.back().list_registrations = o.registrations;
            all_ran = run_protocol(m, fingers, o.workers, o.modes, &runs.back()) && all_ran;
        }
        remove_temporary_folder(windows);
    }
    m->release_matcher(m);
    attempt_account_detach(library, &g_account);
    matcher_library_close(&library);
    if (!all_ran)
        return 1;

    const std::string json = o.out + ".json";
    json_document doc;
    doc["source"] = source;
    // The clock settings, where the run moved the clock (a run without them
    // writes what it always did).
    if (o.modes.clock.hours_after_enrollment > 0 || o.modes.clock.press_gap_seconds > 0)
        doc["settings"] = {{"hours_after_enrollment", o.modes.clock.hours_after_enrollment},
                           {"press_gap_seconds", o.modes.clock.press_gap_seconds}};
    json_peak_memory(runs, window_cutter_kib, doc);
    for (const run_figures& r : runs)
        doc[r.label] = json_run(r);
    if (!write_json_file(json.c_str(), doc)) {
        fprintf(stderr, "accuracy_bench: cannot write %s\n", json.c_str());
        return 1;
    }
    for (const run_figures& r : runs) {
        print_funnel(r);
        print_summary(r, o.modes);
    }
    write_det_png(o.out + "_det.png", source, runs);
    printf("\nran in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count());
    printf("wrote %s and %s_det.png\n", json.c_str(), o.out.c_str());
    return 0;
}
