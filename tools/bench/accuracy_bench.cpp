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
// on N); --no-gallery leaves out the attempts against all templates at once,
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "attempt_account.h"
#include "bench_stats.h"
#include "det_figures.h"
#include "json_file.h"
#include "matcher_client.h"
#include "press_clock.h"
#include "tool_cli.h"
#include "touch_sources.h"

namespace {

constexpr int kMaxOffers = 30;
constexpr int kMaxFingers = 400;
constexpr size_t kSweepChunk = 32; // templates per impostor sweep
constexpr int kSensorType = 4;
constexpr int kLevels = 3; // passes that can match
constexpr unsigned kPassMs = 20; // the library's clock moves this much per identify pass

// Which attempts a probe makes besides its genuine one.
struct attempt_modes {
    bool gallery = true; // against all templates at once
    bool sweep = false;  // impostor attempts through impostor_sweep
    bool update = false; // a match of an attempt against one template lets that template learn
    press_clock clock;   // how far the library's clock moves after enrollment and before every attempt
};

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
        o->compare_picture = app.count("--out") > 0;
    }
    return true;
}

// ---- One run -----------------------------------------------------------------

struct run_figures {
    std::string label;
    int fingers = 0, enrolled = 0;
    int offers = 0;
    int enroll_refusals[REFUSAL_KINDS] = {};
    std::vector<double> enroll_ms;  // per offered sample
    int probes = 0, probes_refused = 0;
    int probe_refusals[REFUSAL_KINDS] = {};
    int genuine = 0, impostor = 0;
    int genuine_at[kLevels + 1] = {}; // attempts by level (0 no match .. 3 first pass)
    int impostor_at[kLevels + 1] = {};
    int gallery = 0, gallery_right = 0, gallery_wrong = 0;
    int gallery_size = 0;
    std::vector<double> identify_ms;         // whole attempts against one template
    std::vector<double> identify_gallery_ms; // whole attempts against the gallery
    std::vector<double> identify_pass_ms;    // each identify call against one template
    std::vector<double> identify_gallery_pass_ms; // each identify call against the gallery
    bool ground_truth = false;                    // synthetic: genuine attempts by true overlap
    int overlap_attempts[4] = {}, overlap_rejects[4] = {}; // bins 0-25, 25-50, 50-75, 75-100 %
    struct false_accept {
        int finger, probe, enrolled_finger, level;
    };
    std::vector<false_accept> false_accepts; // impostor attempts that matched, in probe order
    // Impostor sweeps, those that matched and those that failed (their
    // attempts then made alone), and their times.
    int sweeps = 0, sweeps_matched = 0, sweeps_failed = 0;
    std::vector<double> identify_sweep_ms;
    // Where attempts ended (heard through the observed library's taps):
    // counts by ending of the genuine attempts and of the impostor attempts
    // made one template at a time, the record of every genuine attempt and
    // of every false accept, and per finger its enrollment.
    bool accounted = false;
    int genuine_endings[ENDING_KINDS] = {}, impostor_endings[ENDING_KINDS] = {};
    std::vector<attempt_record> attempts;
    struct finger_enrollment {
        int32_t enrolled = 0, offers = 0, refusals[REFUSAL_KINDS] = {};
        template_graph graph;
        // Every registration, and the offer (index into the finger's
        // offers) it registered; -1 where the steps and registrations do not
        // line up.
        std::vector<registration_record> registrations;
        std::vector<int> registered_offer, registered_plan;
        std::vector<std::pair<int, int>> registered_cell;
    };
    bool list_registrations = false;
    std::vector<finger_enrollment> finger_figures;
    std::vector<std::string> finger_names;
    // Peak resident memory of the worker processes (wait4): their sum and
    // the largest; 0 without workers.
    long workers_peak_kib = 0, largest_worker_kib = 0;
    std::vector<std::vector<std::vector<uint32_t>>> offer_cells; // synthetic: each finger's offers' cells
};

// The observer of the loaded library (one per process; the worker processes
// inherit it).
attempt_account g_account;

void progress(const run_figures& r, const char* stage, int done, int total)
{
    fprintf(stderr, "\r[%s] %s %d/%d  enrolled %d/%d  genuine %d  impostor %d   ", r.label.c_str(), stage, done, total,
            r.enrolled, r.fingers, r.genuine, r.impostor);
    fflush(stderr);
}

// What the probe phase needs of the enrollment phase.
struct enrolled_set {
    template_store all;                         // the gallery, in finger order
    std::vector<std::vector<uint8_t>> templates; // by finger; empty when it did not enroll
    std::vector<int> gallery_index;              // by finger; -1 when it did not enroll
    std::vector<std::vector<const std::vector<uint32_t>*>> enrolled_cells;
};

void enroll_all(matcher_vx* m, const std::vector<finger_touches>& fingers, run_figures* r, enrolled_set* e)
{
    r->fingers = static_cast<int>(fingers.size());
    e->templates.assign(fingers.size(), {});
    e->gallery_index.assign(fingers.size(), -1);
    e->enrolled_cells.assign(fingers.size(), {});
    r->finger_figures.assign(fingers.size(), {});
    r->finger_names.clear();
    r->offer_cells.clear();
    if (r->list_registrations)
        for (const finger_touches& finger : fingers)
            r->offer_cells.push_back(finger.offer_cells);
    for (size_t f = 0; f < fingers.size(); ++f) {
        progress(*r, "enroll", static_cast<int>(f), r->fingers);
        enrollment en;
        const finger_touches& finger = fingers[f];
        std::vector<size_t> offered;
        account_begin_enrollment(&g_account);
        enroll_protocol(m, finger, kMaxOffers, &en, &offered);
        run_figures::finger_enrollment& fe = r->finger_figures[f];
        r->finger_names.push_back(finger.name);
        fe.enrolled = en.enrolled;
        fe.offers = static_cast<int32_t>(en.steps.size());
        fe.graph = graph_of_views(g_account.views);
        fe.registrations = g_account.registrations;
        for (size_t k = 0; k < en.steps.size(); ++k)
            if (en.steps[k].status == 0 || en.steps[k].status == ST_MORE_DATA || en.steps[k].why == REFUSED_SAME_AREA)
                fe.registered_offer.push_back(k < offered.size() ? static_cast<int>(offered[k]) : -1);
        if (fe.registered_offer.size() != fe.registrations.size())
            fe.registered_offer.assign(fe.registrations.size(), -1);
        for (int offer : fe.registered_offer) {
            const bool known = offer >= 0 && static_cast<size_t>(offer) < finger.offer_plan.size() &&
                               static_cast<size_t>(offer) < finger.offer_cell.size();
            fe.registered_plan.push_back(known ? finger.offer_plan[static_cast<size_t>(offer)] : -1);
            fe.registered_cell.push_back(known ? finger.offer_cell[static_cast<size_t>(offer)]
                                               : std::pair<int, int>(0, -9));
        }
        for (size_t k = 0; k < en.steps.size(); ++k) {
            const enroll_step& s = en.steps[k];
            ++fe.refusals[s.why];
            if ((s.status == 0 || s.status == ST_MORE_DATA) && k < offered.size() &&
                offered[k] < finger.offer_cells.size())
                e->enrolled_cells[f].push_back(&finger.offer_cells[offered[k]]);
            ++r->offers;
            ++r->enroll_refusals[s.why];
            r->enroll_ms.push_back(s.ms);
        }
        if (en.enrolled) {
            ++r->enrolled;
            e->templates[f] = en.packed;
            e->gallery_index[f] = static_cast<int>(e->all.records.size());
            e->all.records.push_back(en.packed);
        }
    }
    r->gallery_size = static_cast<int>(e->all.records.size());
}

// The attempt of probe p of finger f against finger g's template alone.
// With `update`, a match lets the template learn the probe, as the
// plug-in's update thread does.
void single_attempt(matcher_vx* m, const std::vector<finger_touches>& fingers, enrolled_set& e, size_t f,
                    size_t p, size_t g, bool update, run_figures* r)
{
    if (e.templates[g].empty())
        return;
    const std::vector<touch>& probe = fingers[f].probes[p];
    template_store one;
    one.records = {e.templates[g]};
    account_begin_attempt(&g_account);
    const identification id = identify_touch(m, &one, probe, update);
    if (update && id.level > 0) {
        e.templates[g] = one.records[0];
        e.all.records[static_cast<size_t>(e.gallery_index[g])] = one.records[0];
    }
    attempt_record account = account_attempt(&g_account, id);
    account.finger = static_cast<int32_t>(f);
    account.probe = static_cast<int32_t>(p);
    account.enrolled = static_cast<int32_t>(g);
    account.genuine = g == f;
    if (g == f || id.level > 0)
        r->attempts.push_back(account);
    ++(g == f ? r->genuine_endings : r->impostor_endings)[account.ending];
    r->identify_ms.push_back(id.ms);
    r->identify_pass_ms.insert(r->identify_pass_ms.end(), id.identify_ms.begin(), id.identify_ms.end());
    if (g == f) {
        ++r->genuine;
        ++r->genuine_at[id.level];
        if (p < fingers[f].probe_cells.size()) {
            r->ground_truth = true;
            const double overlap = true_overlap(fingers[f].probe_cells[p], e.enrolled_cells[f]);
            const int bin = std::min(3, static_cast<int>(overlap * 4));
            ++r->overlap_attempts[bin];
            r->overlap_rejects[bin] += id.level == 0;
        }
    } else {
        ++r->impostor;
        ++r->impostor_at[id.level];
        if (id.level > 0)
            r->false_accepts.push_back({static_cast<int>(f), static_cast<int>(p), static_cast<int>(g), id.level});
    }
}

// The impostor attempts of a probe in identifications against the templates
// of the other fingers, kSweepChunk at a time (the library takes at most
// 100 records per identification). The library compares the candidates of
// a pass one after the other under the same state and stops at the first
// match, so a chunk that matches none at any pass means that each of its
// templates alone would have rejected the probe too: they count as rejected
// impostor attempts. A chunk that matches, or whose identification fails,
// counts nothing itself: its templates are tried alone, so that each false
// accept is counted at its own pass.
void impostor_sweep(matcher_vx* m, const std::vector<finger_touches>& fingers, enrolled_set& e, size_t f,
                    size_t p, run_figures* r)
{
    std::vector<size_t> others;
    for (size_t g = 0; g < fingers.size(); ++g)
        if (g != f && !e.templates[g].empty())
            others.push_back(g);
    for (size_t start = 0; start < others.size(); start += kSweepChunk) {
        const size_t end = std::min(others.size(), start + kSweepChunk);
        template_store chunk;
        for (size_t k = start; k < end; ++k)
            chunk.records.push_back(e.templates[others[k]]);
        const identification id = identify_touch(m, &chunk, fingers[f].probes[p]);
        r->identify_sweep_ms.push_back(id.ms);
        ++r->sweeps;
        if (id.acquired && id.status == 0 && id.level == 0) {
            const int n = static_cast<int>(end - start);
            r->impostor += n;
            r->impostor_at[0] += n;
            continue;
        }
        ++(id.acquired && id.status == 0 ? r->sweeps_matched : r->sweeps_failed);
        for (size_t k = start; k < end; ++k)
            single_attempt(m, fingers, e, f, p, others[k], false, r);
    }
}

// The record of a probe whose first sample the gate refused: no attempt
// (ending -1), kept so that each finger's failures to acquire can be counted.
attempt_record refused_probe(size_t f, size_t p)
{
    attempt_record r;
    r.finger = static_cast<int32_t>(f);
    r.probe = static_cast<int32_t>(p);
    r.genuine = 1;
    r.ending = -1;
    return r;
}

// One probe: acquisition, then an attempt against every enrolled finger's
// template alone (with `sweep`, the impostor attempts in one sweep first)
// and, unless `gallery` is off, one against the gallery.
void probe_attempts(matcher_vx* m, const std::vector<finger_touches>& fingers, enrolled_set& e, size_t f,
                    size_t p, const attempt_modes& modes, run_figures* r)
{
    const std::vector<touch>& probe = fingers[f].probes[p];
    ++r->probes;
    // Acquisition does not depend on what is enrolled: the first sample
    // through the gate, once.
    const sample_outcome first = accept_touch(m, probe[0], 2);
    if (first.status != 0) {
        ++r->probes_refused;
        ++r->probe_refusals[first.why];
        r->attempts.push_back(refused_probe(f, p));
        return;
    }
    if (modes.sweep) {
        single_attempt(m, fingers, e, f, p, f, modes.update, r);
        impostor_sweep(m, fingers, e, f, p, r);
    } else {
        for (size_t g = 0; g < fingers.size(); ++g)
            single_attempt(m, fingers, e, f, p, g, modes.update, r);
    }
    if (modes.gallery && !e.all.records.empty() && e.gallery_index[f] >= 0) {
        template_store all = e.all;
        const identification id = identify_touch(m, &all, probe, modes.update);
        if (modes.update && id.decision && id.index >= 0 && static_cast<size_t>(id.index) < all.records.size()) {
            e.all.records[static_cast<size_t>(id.index)] = all.records[static_cast<size_t>(id.index)];
            for (size_t g = 0; g < fingers.size(); ++g)
                if (e.gallery_index[g] == id.index)
                    e.templates[g] = all.records[static_cast<size_t>(id.index)];
        }
        r->identify_gallery_ms.push_back(id.ms);
        r->identify_gallery_pass_ms.insert(r->identify_gallery_pass_ms.end(), id.identify_ms.begin(),
                                           id.identify_ms.end());
        ++r->gallery;
        r->gallery_right += id.decision && id.index == e.gallery_index[f];
        r->gallery_wrong += id.decision && id.index != e.gallery_index[f];
    }
}

// The probes of worker `worker` of `workers`: every workers-th probe in
// finger order, starting at its own number.
void probe_share(matcher_vx* m, const std::vector<finger_touches>& fingers, enrolled_set& e, int worker,
                 int workers, const attempt_modes& modes, run_figures* r)
{
    int total_probes = 0;
    for (const finger_touches& f : fingers)
        total_probes += static_cast<int>(f.probes.size());
    int index = 0;
    for (size_t f = 0; f < fingers.size(); ++f)
        for (size_t p = 0; p < fingers[f].probes.size(); ++p, ++index) {
            if (index % workers != worker)
                continue;
            if (worker == 0)
                progress(*r, "probes", index, total_probes);
            probe_attempts(m, fingers, e, f, p, modes, r);
        }
}

// ---- Worker processes ------------------------------------------------------------

// The probe phase split over forked worker processes, each with its copy of
// the enrolled templates and of the matcher (the algorithm's state is
// process-global, so threads could not share it). Worker k takes every
// n-th probe from k; each sends its figures back through a pipe, and they
// are added up in worker order, so the output does not depend on timing.
// Counts add; a time list is the workers' lists one after the other.

void put_bytes(std::string* out, const void* data, size_t n) { out->append(static_cast<const char*>(data), n); }

template <typename T> void put_list(std::string* out, const std::vector<T>& v)
{
    const uint64_t n = v.size();
    put_bytes(out, &n, sizeof n);
    put_bytes(out, v.data(), n * sizeof(T));
}

struct byte_reader {
    const std::string& in;
    size_t at = 0;
    bool ok = true;
    void get(void* data, size_t n)
    {
        ok = ok && at + n <= in.size();
        if (ok)
            memcpy(data, in.data() + at, n);
        at += n;
    }
    template <typename T> void append_list(std::vector<T>* v)
    {
        uint64_t n = 0;
        get(&n, sizeof n);
        ok = ok && n <= (in.size() - std::min(at, in.size())) / sizeof(T);
        if (!ok)
            return;
        const size_t old = v->size();
        v->resize(old + n);
        get(v->data() + old, n * sizeof(T));
    }
};

// The counts of the probe phase, in one fixed order, for both directions.
template <typename F> void probe_counts(run_figures* r, F&& each)
{
    each(&r->probes, 1);
    each(&r->probes_refused, 1);
    each(r->probe_refusals, REFUSAL_KINDS);
    each(&r->genuine, 1);
    each(&r->impostor, 1);
    each(r->genuine_at, kLevels + 1);
    each(r->impostor_at, kLevels + 1);
    each(&r->gallery, 1);
    each(&r->gallery_right, 1);
    each(&r->gallery_wrong, 1);
    each(r->overlap_attempts, 4);
    each(r->overlap_rejects, 4);
    each(&r->sweeps, 1);
    each(&r->sweeps_matched, 1);
    each(&r->sweeps_failed, 1);
    each(r->genuine_endings, ENDING_KINDS);
    each(r->impostor_endings, ENDING_KINDS);
}

std::string pack_probe_figures(run_figures r)
{
    std::string out;
    probe_counts(&r, [&](int* v, int n) { put_bytes(&out, v, sizeof(int) * n); });
    const int32_t truth = r.ground_truth;
    put_bytes(&out, &truth, sizeof truth);
    put_list(&out, r.identify_ms);
    put_list(&out, r.identify_pass_ms);
    put_list(&out, r.identify_gallery_ms);
    put_list(&out, r.identify_gallery_pass_ms);
    put_list(&out, r.false_accepts);
    put_list(&out, r.identify_sweep_ms);
    put_list(&out, r.attempts);
    return out;
}

// Adds a worker's figures to `r`; false when the bytes are cut short.
bool add_probe_figures(const std::string& in, run_figures* r)
{
    byte_reader b{in};
    probe_counts(r, [&](int* v, int n) {
        for (int i = 0; i < n; ++i) {
            int x = 0;
            b.get(&x, sizeof x);
            v[i] += x;
        }
    });
    int32_t truth = 0;
    b.get(&truth, sizeof truth);
    r->ground_truth = r->ground_truth || truth;
    b.append_list(&r->identify_ms);
    b.append_list(&r->identify_pass_ms);
    b.append_list(&r->identify_gallery_ms);
    b.append_list(&r->identify_gallery_pass_ms);
    b.append_list(&r->false_accepts);
    b.append_list(&r->identify_sweep_ms);
    b.append_list(&r->attempts);
    return b.ok && b.at == in.size();
}

bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_all(int fd)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// False when a worker could not start or did not deliver its figures.
bool probe_in_workers(matcher_vx* m, const std::vector<finger_touches>& fingers, enrolled_set& e, int workers,
                      const attempt_modes& modes, run_figures* r)
{
    std::vector<pid_t> pids(static_cast<size_t>(workers), -1);
    std::vector<int> pipes(static_cast<size_t>(workers), -1);
    bool ok = true;
    fflush(stderr);
    for (int w = 0; w < workers && ok; ++w) {
        int fds[2];
        if (pipe(fds) != 0) {
            ok = false;
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            run_figures mine;
            mine.label = r->label;
            mine.fingers = r->fingers; // for the progress line only: enrollment figures stay the parent's
            mine.enrolled = r->enrolled;
            probe_share(m, fingers, e, w, workers, modes, &mine);
            _exit(write_all(fds[1], pack_probe_figures(mine)) ? 0 : 1);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            ok = false;
            break;
        }
        pids[static_cast<size_t>(w)] = pid;
        pipes[static_cast<size_t>(w)] = fds[0];
    }
    for (int w = 0; w < workers; ++w) {
        if (pids[static_cast<size_t>(w)] < 0)
            continue;
        const std::string bytes = read_all(pipes[static_cast<size_t>(w)]);
        close(pipes[static_cast<size_t>(w)]);
        int status = 0;
        rusage usage{};
        wait4(pids[static_cast<size_t>(w)], &status, 0, &usage);
        // The workers run side by side: their peaks add up.
        r->workers_peak_kib += usage.ru_maxrss;
        r->largest_worker_kib = std::max<long>(r->largest_worker_kib, usage.ru_maxrss);
        const bool delivered = WIFEXITED(status) && WEXITSTATUS(status) == 0 && add_probe_figures(bytes, r);
        if (!delivered)
            fprintf(stderr, "\naccuracy_bench: worker %d failed\n", w);
        ok = ok && delivered;
    }
    return ok;
}

// False when a worker failed (its figures would be missing).
bool run(matcher_vx* m, const std::vector<finger_touches>& fingers, int workers, const attempt_modes& modes, run_figures* r)
{
    enrolled_set e;
    enroll_all(m, fingers, r, &e);
    // The identify policy holds the weak-template mode for a day after an
    // enrollment; later attempts meet the library in its everyday mode. With
    // a press gap every attempt is a press of its own (the worker processes
    // inherit the setting and step their own clocks).
    press_clock_start(modes.clock);
    bool ok = true;
    if (workers <= 1)
        probe_share(m, fingers, e, 0, 1, modes, r);
    else
        ok = probe_in_workers(m, fingers, e, workers, modes, r);
    press_clock_end();
    // In probe order whatever the number of workers.
    std::sort(r->false_accepts.begin(), r->false_accepts.end(), [](const auto& a, const auto& b) {
        return std::tie(a.finger, a.probe, a.enrolled_finger) < std::tie(b.finger, b.probe, b.enrolled_finger);
    });
    std::sort(r->attempts.begin(), r->attempts.end(), [](const attempt_record& a, const attempt_record& b) {
        return std::make_tuple(-a.genuine, a.finger, a.probe, a.enrolled) <
               std::make_tuple(-b.genuine, b.finger, b.probe, b.enrolled);
    });
    r->accounted = g_account.attached;
    progress(*r, "done", r->probes, r->probes);
    fputc('\n', stderr);
    return ok;
}

// ---- Figures -------------------------------------------------------------------

std::vector<det_point> det_curve(const run_figures& r)
{
    return ::det_curve(r.genuine_at, r.impostor_at, kLevels, r.genuine, r.impostor);
}

// The FRR at a few FARs, each only where the impostor attempts bound it
// (det_figures.h); where they do not, FIGURE is null and FIGURE_missing
// says why.
void json_frr_at_far(const std::vector<det_point>& det, json_document& out)
{
    const double targets[4] = {0.01, 0.001, 0.0001, 1.0 / 50000};
    const char* names[4] = {"frr_at_far_1e-2", "frr_at_far_1e-3", "frr_at_far_1e-4", "frr_at_far_2e-5"};
    for (int i = 0; i < 4; ++i) {
        const frr_at_far v = frr_at_bounded_far(det, targets[i]);
        if (v.shown) {
            out[names[i]] = v.frr;
        } else {
            out[names[i]] = nullptr;
            out[std::string(names[i]) + "_missing"] = v.why;
        }
    }
}

json_document json_times(const std::vector<double>& ms)
{
    return {{"count", ms.size()}, {"mean", mean(ms)}, {"p95", percentile(ms, 0.95)}};
}

json_document json_refusals(const int* counts)
{
    json_document out = json_document::object();
    for (int k = 1; k < REFUSAL_KINDS; ++k)
        out[refusal_name(static_cast<refusal>(k))] = counts[k];
    return out;
}

// ---- Where attempts ended -----------------------------------------------------

// One row of the funnel: an ending, or a decision ending by its label.
struct funnel_row {
    std::string label;
    int genuine = 0, impostor = 0;
};

std::string ending_label(const attempt_record& a)
{
    if (a.ending < 0)
        return "not acquired";
    if (a.ending == ENDING_DECISION)
        return "decision: " + decision_label(a.best);
    if (a.ending == ENDING_MATCHED)
        return std::string("matched at pass ") + std::to_string(kLevels + 1 - a.level);
    return attempt_ending_name(static_cast<attempt_ending>(a.ending));
}

// The funnel: endings in their order, the decision's endings by label
// (genuine attempts from their records; impostor attempts, made one
// template at a time, by ending only, and their false accepts by the path
// that accepted them).
std::vector<funnel_row> funnel_rows(const run_figures& r)
{
    std::vector<funnel_row> rows;
    auto row = [&](const std::string& label) -> funnel_row& {
        for (funnel_row& x : rows)
            if (x.label == label)
                return x;
        rows.push_back({label, 0, 0});
        return rows.back();
    };
    for (int e = 0; e < ENDING_KINDS; ++e) {
        if (e == ENDING_DECISION || e == ENDING_MATCHED)
            continue;
        funnel_row& x = row(attempt_ending_name(static_cast<attempt_ending>(e)));
        x.genuine = r.genuine_endings[e];
        x.impostor = r.impostor_endings[e];
    }
    std::map<std::string, int> decisions;
    for (const attempt_record& a : r.attempts)
        if (a.genuine && a.ending == ENDING_DECISION)
            ++decisions[decision_label(a.best)];
    for (const auto& [label, n] : decisions)
        row("decision: " + label).genuine = n;
    row("decision, impostor attempts (all steps)").impostor = r.impostor_endings[ENDING_DECISION];
    for (const attempt_record& a : r.attempts)
        if (a.ending == ENDING_MATCHED)
            ++(a.genuine ? row(ending_label(a)).genuine : row(ending_label(a)).impostor);
    return rows;
}

// Every registration of finger g's enrollment: the offer's plan number and
// cell (row -9: unknown), its result, and per component matched, the views it held, its result and how
// far the furthest pair match got; synthetic fingers also give the true
// overlap of the sample with each of the component's views.
json_document json_registrations(const run_figures& r, size_t g)
{
    const run_figures::finger_enrollment& fe = r.finger_figures[g];
    const std::vector<std::vector<uint32_t>>* cells = g < r.offer_cells.size() ? &r.offer_cells[g] : nullptr;
    json_document list = json_document::array();
    for (size_t k = 0; k < fe.registrations.size(); ++k) {
        const registration_record& reg = fe.registrations[k];
        const int offer = fe.registered_offer[k];
        json_document components = json_document::array();
        for (size_t c = 0; c < reg.component_result.size(); ++c) {
            const pair_chance& best = reg.component_best[c];
            json_document views = json_document::array(),
                                   overlaps = json_document::array();
            for (size_t v = 0; v < reg.component_of_view.size(); ++v) {
                if (reg.component_of_view[v] != static_cast<int32_t>(c))
                    continue;
                views.push_back(v);
                const int other = v < fe.registered_offer.size() ? fe.registered_offer[v] : -1;
                double overlap = -1;
                if (cells && offer >= 0 && other >= 0 && static_cast<size_t>(offer) < cells->size() &&
                    static_cast<size_t>(other) < cells->size() && !(*cells)[static_cast<size_t>(offer)].empty())
                    overlap = true_overlap((*cells)[static_cast<size_t>(offer)],
                                           {&(*cells)[static_cast<size_t>(other)]});
                overlaps.push_back(overlap);
            }
            components.push_back({{"result", reg.component_result[c]},
                                  {"reach", best.reach},
                                  {"step", chance_step_name(static_cast<chance_step>(best.step))},
                                  {"path", best.path},
                                  {"decision", best.decision},
                                  {"views", views},
                                  {"true_overlap", overlaps}});
        }
        list.push_back({{"view", k},
                        {"plan", fe.registered_plan[k]},
                        {"column", fe.registered_cell[k].first},
                        {"row", fe.registered_cell[k].second},
                        {"result", reg.result},
                        {"joined", reg.joined},
                        {"components", components}});
    }
    return list;
}

// The account of where attempts ended: the funnel, the genuine rejects by
// policy state, every attempt's record and per finger its enrollment.
void json_account(const run_figures& r, json_document& out)
{
    int impostor_single = 0;
    for (int e = 0; e < ENDING_KINDS; ++e)
        impostor_single += r.impostor_endings[e];
    json_document rows = json_document::array();
    for (const funnel_row& x : funnel_rows(r))
        rows.push_back({{"ending", x.label}, {"genuine", x.genuine}, {"impostor", x.impostor}});
    out["funnel"] = {{"genuine_attempts", r.genuine},
                     {"impostor_attempts_one_template_at_a_time", impostor_single},
                     {"rows", rows}};
    // Genuine rejects by the policy state of the pass that held their best chance.
    std::map<std::pair<int, int>, int> by_policy;
    for (const attempt_record& a : r.attempts)
        if (a.genuine && a.ending >= 0 && a.level == 0)
            ++by_policy[{a.mode_word, a.policy_mode}];
    json_document policy = json_document::array();
    for (const auto& [key, n] : by_policy)
        policy.push_back({{"mode_word", key.first}, {"policy_mode", key.second}, {"count", n}});
    out["false_rejects_by_policy"] = policy;
    json_document attempts = json_document::array();
    for (const attempt_record& a : r.attempts) {
        if (a.ending < 0)
            continue;
        attempts.push_back({{"finger", a.finger},
                            {"probe", a.probe},
                            {"enrolled_finger", a.enrolled},
                            {"genuine", a.genuine},
                            {"matched_at_pass_level", a.level},
                            {"passes", a.passes},
                            {"ending", ending_label(a)},
                            {"path", a.best.path},
                            {"path_step", chance_step_name(static_cast<chance_step>(a.best.path_step))},
                            {"step", chance_step_name(static_cast<chance_step>(a.best.step))},
                            {"far_stage", a.best.far_code},
                            {"pair_decision", a.best.decision},
                            {"rematch", a.best.rematch},
                            {"dissimilarity", a.best.dissimilarity},
                            {"best_pass", a.best_pass},
                            {"mode_word", a.mode_word},
                            {"policy_mode", a.policy_mode},
                            {"pair_matches", a.pairs}});
    }
    out["attempts"] = attempts;
    json_document fingers = json_document::array();
    for (size_t g = 0; g < r.finger_figures.size(); ++g) {
        const run_figures::finger_enrollment& fe = r.finger_figures[g];
        int attempted = 0, rejects = 0, refused = 0;
        for (const attempt_record& a : r.attempts)
            if (a.genuine && a.finger == static_cast<int32_t>(g)) {
                refused += a.ending < 0;
                attempted += a.ending >= 0;
                rejects += a.ending >= 0 && a.level == 0;
            }
        // The refusal that stopped an enrollment most often is its cause.
        int cause = 0;
        for (int c = 1; c < REFUSAL_KINDS; ++c)
            if (fe.refusals[c] > fe.refusals[cause] || (cause == 0 && fe.refusals[c] > 0))
                cause = c;
        int joined = 0;
        for (const registration_record& reg : fe.registrations)
            joined += reg.joined > 0;
        json_document finger = {
            {"finger", g},
            {"name", g < r.finger_names.size() ? r.finger_names[g] : ""},
            {"enrolled", fe.enrolled},
            {"offers", fe.offers},
            {"failure_to_enroll_cause", fe.enrolled ? "" : refusal_name(static_cast<refusal>(cause))},
            {"refusals", json_refusals(fe.refusals)},
            {"views", fe.graph.views},
            {"components", fe.graph.components},
            {"views_alone", fe.graph.singletons},
            {"largest_component", fe.graph.largest},
            {"registrations", fe.registrations.size()},
            {"registrations_joined", joined},
            {"probes_refused", refused},
            {"genuine_attempts", attempted},
            {"false_rejects", rejects}};
        if (r.list_registrations)
            finger["registration_list"] = json_registrations(r, g);
        fingers.push_back(finger);
    }
    out["fingers"] = fingers;
}

// The funnel on the terminal.
// The run's headline figures as a short table on the terminal: the rates
// with their exact 95 % bounds and the times per operation (the JSON holds
// the same and more).
void print_summary_rate(const char* name, int k, int n)
{
    double lo = 0, hi = 1;
    clopper_pearson(k, n, &lo, &hi);
    printf("  %-38s %6d / %-6d %8.3f %%   %7.3f - %7.3f %%\n", name, k, n, n ? 100.0 * k / n : 0.0, 100.0 * lo,
           100.0 * hi);
}

void print_summary_times(const char* name, const std::vector<double>& ms)
{
    if (!ms.empty())
        printf("  %-38s %8zu %12.2f %12.2f\n", name, ms.size(), mean(ms), percentile(ms, 0.95));
}

// How the run moved the library's clock, for the summary's header: nothing
// when it did not.
std::string clock_settings(const attempt_modes& modes)
{
    char text[96] = "";
    if (modes.clock.hours_after_enrollment > 0)
        snprintf(text, sizeof text, ", %g h after enrollment", modes.clock.hours_after_enrollment);
    std::string out = text;
    if (modes.clock.press_gap_seconds > 0) {
        snprintf(text, sizeof text, ", attempts %g s apart", modes.clock.press_gap_seconds);
        out += text;
    }
    return out;
}

void print_summary(const run_figures& r, const attempt_modes& modes)
{
    printf("\n[%s] summary: %d fingers, %d probes%s\n", r.label.c_str(), r.fingers, r.probes,
           clock_settings(modes).c_str());
    printf("  %-38s %15s %10s   %19s\n", "rate", "count / of", "rate", "95 % bounds");
    print_summary_rate("failure to enroll (FTE)", r.fingers - r.enrolled, r.fingers);
    print_summary_rate("failure to acquire (FTA)", r.probes_refused, r.probes);
    print_summary_rate("false reject (FR), genuine attempts", r.genuine_at[0], r.genuine);
    print_summary_rate("false accept (FA), impostor attempts", r.impostor - r.impostor_at[0], r.impostor);
    printf("  %-38s %8s %12s %12s\n", "time per operation", "count", "mean ms", "p95 ms");
    print_summary_times("enroll, per sample", r.enroll_ms);
    print_summary_times("identify, 1 template, per attempt", r.identify_ms);
    print_summary_times("identify, gallery, per attempt", r.identify_gallery_ms);
    print_summary_times("impostor sweep", r.identify_sweep_ms);
}

void print_funnel(const run_figures& r)
{
    if (!r.accounted) {
        printf("[%s] no account of where attempts ended: the library has no observer export\n", r.label.c_str());
        return;
    }
    int impostor_single = 0;
    for (int e = 0; e < ENDING_KINDS; ++e)
        impostor_single += r.impostor_endings[e];
    printf("\n[%s] where attempts ended: %d probes, %d refused by the gate (", r.label.c_str(), r.probes,
           r.probes_refused);
    for (int c = 1, first = 1; c < REFUSAL_KINDS; ++c)
        if (r.probe_refusals[c]) {
            printf("%s%s %d", first ? "" : ", ", refusal_name(static_cast<refusal>(c)), r.probe_refusals[c]);
            first = 0;
        }
    printf(")\n");
    printf("  %-78s %9s %7s %9s\n", "ending", "genuine", "share", "impostor");
    for (const funnel_row& x : funnel_rows(r)) {
        if (x.genuine == 0 && x.impostor == 0)
            continue;
        printf("  %-78s %9d %6.1f%% %9d\n", x.label.c_str(), x.genuine,
               r.genuine ? 100.0 * x.genuine / r.genuine : 0.0, x.impostor);
    }
    printf("  %-78s %9d %7s %9d\n", "attempts (impostor: one template at a time)", r.genuine, "", impostor_single);
    int enrolled_views = 0, components = 0, alone = 0, fingers = 0;
    for (const run_figures::finger_enrollment& fe : r.finger_figures)
        if (fe.enrolled) {
            ++fingers;
            enrolled_views += fe.graph.views;
            components += fe.graph.components;
            alone += fe.graph.singletons;
        }
    if (fingers)
        printf("  templates: %d enrolled, %.1f views, %.1f components and %.1f views alone on average\n", fingers,
               static_cast<double>(enrolled_views) / fingers, static_cast<double>(components) / fingers,
               static_cast<double>(alone) / fingers);
}

json_document json_run(const run_figures& r)
{
    const std::vector<det_point> det = det_curve(r);
    const int genuine_rejects = r.genuine_at[0], impostor_accepts = r.impostor - r.impostor_at[0];
    json_document out;
    out["fingers"] = r.fingers;
    out["enrollment_offers"] = r.offers;
    out["failure_to_enroll"] = json_rate(r.fingers - r.enrolled, r.fingers);
    out["enrollment_refusals"] = json_refusals(r.enroll_refusals);
    out["failure_to_acquire"] = json_rate(r.probes_refused, r.probes);
    out["probe_refusals"] = json_refusals(r.probe_refusals);
    out["false_reject"] = json_rate(genuine_rejects, r.genuine);
    out["false_accept"] = json_rate(impostor_accepts, r.impostor);
    out["false_reject_first_pass"] = json_rate(r.genuine - r.genuine_at[3], r.genuine);
    out["false_accept_first_pass"] = json_rate(r.impostor_at[3], r.impostor);
    json_document accepts = json_document::array();
    for (const run_figures::false_accept& a : r.false_accepts)
        accepts.push_back({{"finger", a.finger},
                           {"probe", a.probe},
                           {"enrolled_finger", a.enrolled_finger},
                           {"matched_at_pass_level", a.level}});
    out["false_accept_attempts"] = accepts;
    out["gallery"] = {{"size", r.gallery_size},
                      {"attempts", r.gallery},
                      {"right", r.gallery_right},
                      {"wrong", r.gallery_wrong},
                      {"no_match", r.gallery - r.gallery_right - r.gallery_wrong}};
    if (r.ground_truth) {
        json_document bins = json_document::array();
        for (int b = 0; b < 4; ++b) {
            double lo = 0, hi = 1;
            clopper_pearson(r.overlap_rejects[b], r.overlap_attempts[b], &lo, &hi);
            bins.push_back({{"overlap_percent", std::to_string(25 * b) + "-" + std::to_string(25 * (b + 1))},
                            {"count", r.overlap_rejects[b]},
                            {"of", r.overlap_attempts[b]},
                            {"ci95_low", lo},
                            {"ci95_high", hi}});
        }
        out["false_reject_by_true_overlap"] = bins;
    }
    json_document points = json_document::array();
    for (const det_point& p : det)
        points.push_back({{"matched_at_pass_level", p.threshold}, {"far", p.far}, {"frr", p.frr}});
    out["det"] = points;
    json_frr_at_far(det, out);
    out["enroll_ms_per_sample"] = json_times(r.enroll_ms);
    out["identify_ms_per_attempt_1_template"] = json_times(r.identify_ms);
    out["identify_ms_per_pass_1_template"] = json_times(r.identify_pass_ms);
    out["identify_ms_per_attempt_gallery"] = json_times(r.identify_gallery_ms);
    out["identify_ms_per_pass_gallery"] = json_times(r.identify_gallery_pass_ms);
    out["impostor_sweeps"] = {{"count", r.sweeps}, {"matched", r.sweeps_matched}, {"failed", r.sweeps_failed}};
    out["identify_ms_per_impostor_sweep"] = json_times(r.identify_sweep_ms);
    if (r.accounted)
        json_account(r, out);
    return out;
}

// Peak resident memory (KiB) of every process of the benchmark. The
// benchmark's own peak (getrusage RUSAGE_SELF); the window cutter's, which
// runs alone before the attempts; and per run the workers' (wait4 of each),
// which run side by side while the benchmark waits. The whole is the
// benchmark's peak plus the larger of the cutter and the busiest run's
// workers: an upper bound, since forked workers count the pages they still
// share with the benchmark in their own peaks too.
void json_peak_memory(const std::vector<run_figures>& runs, long window_cutter_kib, json_document& out)
{
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    long children = window_cutter_kib;
    json_document workers = json_document::object();
    for (const run_figures& r : runs) {
        children = std::max(children, r.workers_peak_kib);
        workers[r.label] = {{"sum_kib", r.workers_peak_kib}, {"largest_kib", r.largest_worker_kib}};
    }
    out["peak_memory_kib"] = self.ru_maxrss + children;
    out["peak_memory"] = {
        {"benchmark_kib", self.ru_maxrss},
        {"window_cutter_kib", window_cutter_kib},
        {"workers", workers},
        {"how", "benchmark (getrusage of itself) + the larger of the window cutter (getrusage of the children "
                "after it ended) and the sum over a run's workers (wait4 of each); an upper bound, as forked "
                "workers also count the pages they share with the benchmark"}};
}

// ---- DET picture ---------------------------------------------------------------

// Each run's points (the pass thresholds) on log-scale axes, the operating
// point ringed (det_figures.h).
void write_det_png(const std::string& path, const std::string& source, const std::vector<run_figures>& runs)
{
    std::vector<det_series> series;
    for (const run_figures& r : runs)
        series.push_back({r.label, det_curve(r), kLevels});
    std::string warning;
    if (write_det_picture(path.c_str(), "DET: " + source, series, &warning) != 0)
        fprintf(stderr, "accuracy_bench: cannot write %s\n", path.c_str());
    else if (!warning.empty())
        fprintf(stderr, "accuracy_bench: %s: %s\n", path.c_str(), warning.c_str());
}

// ---- Compare -------------------------------------------------------------------

// Every numeric (or null) leaf of a JSON file, by its path
// ("run.figure.field", array elements by index), in the file's order.
bool numeric_leaves(const std::string& path, std::vector<std::pair<std::string, std::string>>* out)
{
    json_document doc;
    if (!read_json_file(path.c_str(), &doc))
        return false;
    const json_document flat = doc.flatten();
    for (const auto& [pointer, value] : flat.items()) {
        if (!value.is_number() && !value.is_null())
            continue;
        std::string leaf = pointer.substr(1);
        std::replace(leaf.begin(), leaf.end(), '/', '.');
        out->emplace_back(leaf, value.dump());
    }
    return true;
}

// An integer count of a run's figures (e.g. false_accept.of); -1 when absent.
int run_count(const json_document& run, const char* figure, const char* key)
{
    if (!run.contains(figure) || !run[figure].is_object() || !run[figure].contains(key) ||
        !run[figure][key].is_number_integer())
        return -1;
    return run[figure][key].get<int>();
}

// The DET points of every run (synthetic, as cut, mapped) in an earlier
// run's JSON, each labelled with the file's letter and the run. The counts behind a
// rate come back from the rate and the run's attempts, so that a rate of 0
// stands at its bound as in the run's own picture. False when the file holds
// no run with DET points.
bool det_series_of(const std::string& path, const char* letter, std::vector<det_series>* out)
{
    json_document doc;
    if (!read_json_file(path.c_str(), &doc) || !doc.is_object())
        return false;
    const size_t before = out->size();
    for (const auto& [name, run] : doc.items()) {
        if (!run.is_object() || !run.contains("det") || !run["det"].is_array())
            continue;
        const int impostor = run_count(run, "false_accept", "of"), genuine = run_count(run, "false_reject", "of");
        if (impostor < 0 || genuine < 0)
            continue;
        det_series series{std::string(letter) + " " + name, {}, kLevels};
        for (const json_document& p : run["det"]) {
            if (!p.is_object() || !p.contains("matched_at_pass_level") || !p["matched_at_pass_level"].is_number_integer() ||
                !p.contains("far") || !p["far"].is_number() || !p.contains("frr") || !p["frr"].is_number())
                continue;
            const double far = p["far"].get<double>(), frr = p["frr"].get<double>();
            series.points.push_back({p["matched_at_pass_level"].get<int>(), static_cast<int>(std::lround(far * impostor)),
                                     impostor, static_cast<int>(std::lround(frr * genuine)), genuine, far, frr});
        }
        if (!series.points.empty())
            out->push_back(series);
    }
    return out->size() > before;
}

int compare(const options& o)
{
    std::vector<std::pair<std::string, std::string>> a, b;
    if (!numeric_leaves(o.compare_a, &a) || !numeric_leaves(o.compare_b, &b) || a.empty() || b.empty()) {
        fprintf(stderr, "accuracy_bench: cannot read %s or %s as JSON figures\n", o.compare_a.c_str(),
                o.compare_b.c_str());
        return 1;
    }
    std::map<std::string, std::string> in_b(b.begin(), b.end());
    std::map<std::string, bool> seen;
    printf("%-64s %14s %14s\n", "figure", o.compare_a.c_str(), o.compare_b.c_str());
    for (const auto& [key, value] : a) {
        const auto it = in_b.find(key);
        printf("%-64s %14s %14s\n", key.c_str(), value.c_str(), it == in_b.end() ? "-" : it->second.c_str());
        seen[key] = true;
    }
    for (const auto& [key, value] : b)
        if (!seen.count(key))
            printf("%-64s %14s %14s\n", key.c_str(), "-", value.c_str());
    if (!o.compare_picture)
        return 0;
    std::vector<det_series> series;
    if (!det_series_of(o.compare_a, "A", &series) || !det_series_of(o.compare_b, "B", &series)) {
        fprintf(stderr, "accuracy_bench: %s or %s holds no DET points to draw\n", o.compare_a.c_str(),
                o.compare_b.c_str());
        return 1;
    }
    const std::string path = o.out + "_det.png";
    std::string warning;
    if (write_det_picture(path.c_str(), "DET: A against B", series, &warning) != 0) {
        fprintf(stderr, "accuracy_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    if (!warning.empty())
        fprintf(stderr, "accuracy_bench: %s: %s\n", path.c_str(), warning.c_str());
    printf("wrote %s (A %s, B %s)\n", path.c_str(), o.compare_a.c_str(), o.compare_b.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    if (!o.compare_a.empty())
        return compare(o);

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
        all_ran = run(m, fingers, o.workers, o.modes, &runs.back());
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
            all_ran = run(m, fingers, o.workers, o.modes, &runs.back()) && all_ran;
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
