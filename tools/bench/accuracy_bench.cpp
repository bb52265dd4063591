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
// figures without the account. --update lets a template learn the probe of
// an attempt against it alone that matched it, as the plug-in's update
// thread does (kivrel_host_accuracy's figures compare with such a run; with
// one worker, so that every attempt meets the templates as learned so far).
// --registrations adds every registration of
// every enrollment to the JSON: the components the sample was matched with,
// how far it got against each, and for synthetic fingers the true overlap
// of the sample with each component's views.
//
//   kivrel_accuracy_bench [--fingers N] [--probes K] [--seed S] [--out PREFIX] [--workers N] [--no-gallery]
//                         [--impostor-sweep] [--registrations] [--update]
//   kivrel_accuracy_bench --images DIR --dpi N [--list FILE --set SET [--part held-out|training]] [--probes K]
//                         [--out PREFIX] [--workers N] [--no-gallery] [--impostor-sweep] [--registrations]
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
// grid's twelve cells in order and, after a refused window, the cells of
// the grid extended to 5 x 6 not offered yet, the outer ring first in a
// seeded order, until enrollment completes or thirty windows were offered.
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
// slow pass could start a new press and change single outcomes.
//
// Output: PREFIX.json with every figure and PREFIX_det.png, and a progress
// line on the standard error while it runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "matcher_client.h"
#include "touch_sources.h"
#ifdef KIVREL_HAVE_PNG
#include "png_file.h"
#endif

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
    int workers = 1; // processes sharing the probes
    attempt_modes modes;
    bool registrations = false; // the JSON lists every registration of every enrollment
};

bool parse(int argc, char** argv, options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--compare" && i + 2 < argc) {
            o->compare_a = argv[++i];
            o->compare_b = argv[++i];
            continue;
        }
        if (k == "--no-gallery") {
            o->modes.gallery = false;
            continue;
        }
        if (k == "--impostor-sweep") {
            o->modes.sweep = true;
            continue;
        }
        if (k == "--update") {
            o->modes.update = true;
            continue;
        }
        if (k == "--registrations") {
            o->registrations = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        if (k == "--fingers")
            o->fingers = atoi(v);
        else if (k == "--probes")
            o->probes = o->probes_per_impression = atoi(v);
        else if (k == "--seed")
            o->seed = strtoull(v, nullptr, 10);
        else if (k == "--images")
            o->images = v;
        else if (k == "--dpi")
            o->dpi = atof(v);
        else if (k == "--list")
            o->list = v;
        else if (k == "--set")
            o->set = v;
        else if (k == "--part")
            o->part = v;
        else if (k == "--out")
            o->out = v;
        else if (k == "--library")
            o->library = v;
        else if (k == "--grey-reference")
            o->grey_reference = v;
        else if (k == "--workers")
            o->workers = atoi(v);
        else
            return false;
    }
    if (!o->compare_a.empty())
        return true;
    return o->fingers >= 2 && o->fingers <= kMaxFingers && o->probes >= 1 && o->workers >= 1 && o->workers <= 64 && (o->images.empty() || o->dpi > 0) &&
           o->list.empty() == o->set.empty() && (o->part == "held-out" || o->part == "training");
}

std::string json_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out;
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
    if (update && id.level > 0)
        e.templates[g] = one.records[0];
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
        const identification id = identify_touch(m, &all, probe);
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
        waitpid(pids[static_cast<size_t>(w)], &status, 0);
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
    bool ok = true;
    if (workers <= 1)
        probe_share(m, fingers, e, 0, 1, modes, r);
    else
        ok = probe_in_workers(m, fingers, e, workers, modes, r);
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

struct det_point {
    int threshold; // matched at this level or above
    double far, frr;
};

std::vector<det_point> det_curve(const run_figures& r)
{
    std::vector<det_point> out;
    for (int t = 0; t <= kLevels + 1; ++t) {
        int genuine_below = 0, impostor_at_or_above = 0;
        for (int l = 0; l <= kLevels; ++l) {
            if (l < t)
                genuine_below += r.genuine_at[l];
            else
                impostor_at_or_above += r.impostor_at[l];
        }
        out.push_back({t, r.impostor ? static_cast<double>(impostor_at_or_above) / r.impostor : 0,
                       r.genuine ? static_cast<double>(genuine_below) / r.genuine : 0});
    }
    return out;
}

// The lowest FRR among the points with FAR at most `far`, when there are
// enough impostor attempts to see that FAR (at least 1 / far); -1 otherwise.
double frr_at(const run_figures& r, const std::vector<det_point>& det, double far)
{
    if (r.impostor < static_cast<int>(std::ceil(1.0 / far)))
        return -1;
    double best = -1;
    for (const det_point& p : det)
        if (p.far <= far && (best < 0 || p.frr < best))
            best = p.frr;
    return best;
}

void json_rate(FILE* f, const char* name, int k, int n, const char* tail)
{
    double lo = 0, hi = 1;
    clopper_pearson(k, n, &lo, &hi);
    fprintf(f, "    \"%s\": {\"count\": %d, \"of\": %d, \"rate\": %.6g, \"ci95_low\": %.6g, \"ci95_high\": %.6g}%s\n",
            name, k, n, n ? static_cast<double>(k) / n : 0.0, lo, hi, tail);
}

void json_times(FILE* f, const char* name, const std::vector<double>& ms, const char* tail)
{
    fprintf(f, "    \"%s\": {\"count\": %zu, \"mean\": %.3f, \"p95\": %.3f}%s\n", name, ms.size(), mean(ms),
            percentile(ms, 0.95), tail);
}

void json_refusals(FILE* f, const char* name, const int* counts)
{
    fprintf(f, "    \"%s\": {", name);
    bool first = true;
    for (int k = 1; k < REFUSAL_KINDS; ++k) {
        fprintf(f, "%s\"%s\": %d", first ? "" : ", ", refusal_name(static_cast<refusal>(k)), counts[k]);
        first = false;
    }
    fprintf(f, "},\n");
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
void json_registrations(FILE* f, const run_figures& r, size_t g)
{
    const run_figures::finger_enrollment& fe = r.finger_figures[g];
    const std::vector<std::vector<uint32_t>>* cells = g < r.offer_cells.size() ? &r.offer_cells[g] : nullptr;
    fprintf(f, ", \"registration_list\": [");
    for (size_t k = 0; k < fe.registrations.size(); ++k) {
        const registration_record& reg = fe.registrations[k];
        const int offer = fe.registered_offer[k];
        fprintf(f,
                "%s\n        {\"view\": %zu, \"plan\": %d, \"column\": %d, \"row\": %d, \"result\": %d, "
                "\"joined\": %d, \"components\": [",
                k ? "," : "", k, fe.registered_plan[k], fe.registered_cell[k].first, fe.registered_cell[k].second,
                reg.result, reg.joined);
        for (size_t c = 0; c < reg.component_result.size(); ++c) {
            const pair_chance& best = reg.component_best[c];
            fprintf(f,
                    "%s{\"result\": %d, \"reach\": %d, \"step\": \"%s\", \"path\": %d, \"decision\": %d, "
                    "\"views\": [",
                    c ? ", " : "", reg.component_result[c], best.reach,
                    chance_step_name(static_cast<chance_step>(best.step)), best.path, best.decision);
            std::string overlaps;
            int n = 0;
            for (size_t v = 0; v < reg.component_of_view.size(); ++v) {
                if (reg.component_of_view[v] != static_cast<int32_t>(c))
                    continue;
                fprintf(f, "%s%zu", n++ ? ", " : "", v);
                const int other = v < fe.registered_offer.size() ? fe.registered_offer[v] : -1;
                double overlap = -1;
                if (cells && offer >= 0 && other >= 0 && static_cast<size_t>(offer) < cells->size() &&
                    static_cast<size_t>(other) < cells->size() && !(*cells)[static_cast<size_t>(offer)].empty())
                    overlap = true_overlap((*cells)[static_cast<size_t>(offer)],
                                           {&(*cells)[static_cast<size_t>(other)]});
                char text[32];
                snprintf(text, sizeof text, "%s%.3f", overlaps.empty() ? "" : ", ", overlap);
                overlaps += text;
            }
            fprintf(f, "], \"true_overlap\": [%s]}", overlaps.c_str());
        }
        fprintf(f, "]}");
    }
    fprintf(f, "]");
}

void json_account(FILE* f, const run_figures& r)
{
    const int genuine = r.genuine, impostor_single = [&] {
        int n = 0;
        for (int e = 0; e < ENDING_KINDS; ++e)
            n += r.impostor_endings[e];
        return n;
    }();
    fprintf(f, "    \"funnel\": {\"genuine_attempts\": %d, \"impostor_attempts_one_template_at_a_time\": %d, "
               "\"rows\": [",
            genuine, impostor_single);
    const std::vector<funnel_row> rows = funnel_rows(r);
    for (size_t k = 0; k < rows.size(); ++k)
        fprintf(f, "%s\n      {\"ending\": \"%s\", \"genuine\": %d, \"impostor\": %d}", k ? "," : "",
                json_escape(rows[k].label).c_str(), rows[k].genuine, rows[k].impostor);
    fprintf(f, "]},\n");
    // Genuine rejects by the policy state of the pass that held their best chance.
    std::map<std::pair<int, int>, int> by_policy;
    for (const attempt_record& a : r.attempts)
        if (a.genuine && a.ending >= 0 && a.level == 0)
            ++by_policy[{a.mode_word, a.policy_mode}];
    fprintf(f, "    \"false_rejects_by_policy\": [");
    size_t k = 0;
    for (const auto& [key, n] : by_policy)
        fprintf(f, "%s{\"mode_word\": %d, \"policy_mode\": %d, \"count\": %d}", k++ ? ", " : "", key.first,
                key.second, n);
    fprintf(f, "],\n");
    fprintf(f, "    \"attempts\": [");
    k = 0;
    for (const attempt_record& a : r.attempts) {
        if (a.ending < 0)
            continue;
        fprintf(f,
                "%s\n      {\"finger\": %d, \"probe\": %d, \"enrolled_finger\": %d, \"genuine\": %d, "
                "\"matched_at_pass_level\": %d, \"passes\": %d, \"ending\": \"%s\", \"path\": %d, "
                "\"path_step\": \"%s\", \"step\": \"%s\", \"far_stage\": %d, \"pair_decision\": %d, "
                "\"rematch\": %d, \"dissimilarity\": %.4f, \"best_pass\": %d, \"mode_word\": %d, "
                "\"policy_mode\": %d, \"pair_matches\": %d}",
                k++ ? "," : "", a.finger, a.probe, a.enrolled, a.genuine, a.level, a.passes,
                json_escape(ending_label(a)).c_str(), a.best.path,
                chance_step_name(static_cast<chance_step>(a.best.path_step)),
                chance_step_name(static_cast<chance_step>(a.best.step)), a.best.far_code, a.best.decision,
                a.best.rematch, a.best.dissimilarity, a.best_pass, a.mode_word, a.policy_mode, a.pairs);
    }
    fprintf(f, "],\n");
    fprintf(f, "    \"fingers\": [");
    for (size_t g = 0; g < r.finger_figures.size(); ++g) {
        const run_figures::finger_enrollment& fe = r.finger_figures[g];
        int attempts = 0, rejects = 0, refused = 0;
        for (const attempt_record& a : r.attempts)
            if (a.genuine && a.finger == static_cast<int32_t>(g)) {
                refused += a.ending < 0;
                attempts += a.ending >= 0;
                rejects += a.ending >= 0 && a.level == 0;
            }
        // The refusal that stopped an enrollment most often is its cause.
        int cause = 0;
        for (int c = 1; c < REFUSAL_KINDS; ++c)
            if (fe.refusals[c] > fe.refusals[cause] || (cause == 0 && fe.refusals[c] > 0))
                cause = c;
        fprintf(f,
                "%s\n      {\"finger\": %zu, \"name\": \"%s\", \"enrolled\": %d, \"offers\": %d, "
                "\"failure_to_enroll_cause\": \"%s\", ",
                g ? "," : "", g, json_escape(g < r.finger_names.size() ? r.finger_names[g] : "").c_str(), fe.enrolled,
                fe.offers, fe.enrolled ? "" : refusal_name(static_cast<refusal>(cause)));
        fprintf(f, "\"refusals\": {");
        for (int c = 1; c < REFUSAL_KINDS; ++c)
            fprintf(f, "%s\"%s\": %d", c > 1 ? ", " : "", refusal_name(static_cast<refusal>(c)), fe.refusals[c]);
        int joined = 0;
        for (const registration_record& g : fe.registrations)
            joined += g.joined > 0;
        fprintf(f,
                "}, \"views\": %d, \"components\": %d, \"views_alone\": %d, \"largest_component\": %d, "
                "\"registrations\": %zu, \"registrations_joined\": %d, \"probes_refused\": %d, "
                "\"genuine_attempts\": %d, \"false_rejects\": %d",
                fe.graph.views, fe.graph.components, fe.graph.singletons, fe.graph.largest, fe.registrations.size(),
                joined, refused, attempts, rejects);
        if (r.list_registrations)
            json_registrations(f, r, g);
        fprintf(f, "}");
    }
    fprintf(f, "]\n");
}

// The funnel on the terminal.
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

void json_run(FILE* f, const run_figures& r, bool last)
{
    const std::vector<det_point> det = det_curve(r);
    int genuine_rejects = r.genuine_at[0], impostor_accepts = r.impostor - r.impostor_at[0];
    fprintf(f, "  \"%s\": {\n", r.label.c_str());
    fprintf(f, "    \"fingers\": %d,\n    \"enrollment_offers\": %d,\n", r.fingers, r.offers);
    json_rate(f, "failure_to_enroll", r.fingers - r.enrolled, r.fingers, ",");
    json_refusals(f, "enrollment_refusals", r.enroll_refusals);
    json_rate(f, "failure_to_acquire", r.probes_refused, r.probes, ",");
    json_refusals(f, "probe_refusals", r.probe_refusals);
    json_rate(f, "false_reject", genuine_rejects, r.genuine, ",");
    json_rate(f, "false_accept", impostor_accepts, r.impostor, ",");
    json_rate(f, "false_reject_first_pass", r.genuine - r.genuine_at[3], r.genuine, ",");
    json_rate(f, "false_accept_first_pass", r.impostor_at[3], r.impostor, ",");
    fprintf(f, "    \"false_accept_attempts\": [");
    for (size_t i = 0; i < r.false_accepts.size(); ++i) {
        const run_figures::false_accept& a = r.false_accepts[i];
        fprintf(f, "%s{\"finger\": %d, \"probe\": %d, \"enrolled_finger\": %d, \"matched_at_pass_level\": %d}",
                i ? ", " : "", a.finger, a.probe, a.enrolled_finger, a.level);
    }
    fprintf(f, "],\n");
    fprintf(f, "    \"gallery\": {\"size\": %d, \"attempts\": %d, \"right\": %d, \"wrong\": %d, \"no_match\": %d},\n",
            r.gallery_size, r.gallery, r.gallery_right, r.gallery_wrong, r.gallery - r.gallery_right - r.gallery_wrong);
    if (r.ground_truth) {
        fprintf(f, "    \"false_reject_by_true_overlap\": [");
        for (int b = 0; b < 4; ++b) {
            double lo = 0, hi = 1;
            clopper_pearson(r.overlap_rejects[b], r.overlap_attempts[b], &lo, &hi);
            fprintf(f, "%s{\"overlap_percent\": \"%d-%d\", \"count\": %d, \"of\": %d, \"ci95_low\": %.6g, \"ci95_high\": %.6g}",
                    b ? ", " : "", 25 * b, 25 * (b + 1), r.overlap_rejects[b], r.overlap_attempts[b], lo, hi);
        }
        fprintf(f, "],\n");
    }
    fprintf(f, "    \"det\": [");
    for (size_t i = 0; i < det.size(); ++i)
        fprintf(f, "%s{\"matched_at_pass_level\": %d, \"far\": %.6g, \"frr\": %.6g}", i ? ", " : "", det[i].threshold,
                det[i].far, det[i].frr);
    fprintf(f, "],\n");
    const double targets[4] = {0.01, 0.001, 0.0001, 1.0 / 50000};
    const char* names[4] = {"frr_at_far_1e-2", "frr_at_far_1e-3", "frr_at_far_1e-4", "frr_at_far_2e-5"};
    for (int i = 0; i < 4; ++i) {
        const double v = frr_at(r, det, targets[i]);
        if (v < 0)
            fprintf(f, "    \"%s\": null,\n", names[i]);
        else
            fprintf(f, "    \"%s\": %.6g,\n", names[i], v);
    }
    json_times(f, "enroll_ms_per_sample", r.enroll_ms, ",");
    json_times(f, "identify_ms_per_attempt_1_template", r.identify_ms, ",");
    json_times(f, "identify_ms_per_pass_1_template", r.identify_pass_ms, ",");
    json_times(f, "identify_ms_per_attempt_gallery", r.identify_gallery_ms, ",");
    json_times(f, "identify_ms_per_pass_gallery", r.identify_gallery_pass_ms, ",");
    fprintf(f, "    \"impostor_sweeps\": {\"count\": %d, \"matched\": %d, \"failed\": %d},\n", r.sweeps,
            r.sweeps_matched, r.sweeps_failed);
    json_times(f, "identify_ms_per_impostor_sweep", r.identify_sweep_ms, r.accounted ? "," : "");
    if (r.accounted)
        json_account(f, r);
    fprintf(f, "  }%s\n", last ? "" : ",");
}

// ---- DET picture ---------------------------------------------------------------

#ifdef KIVREL_HAVE_PNG
constexpr int kPlotW = 480, kPlotH = 360, kMargin = 40;
constexpr double kLogMin = -5; // 1e-5 .. 1 on both axes

int plot_x(double far) { return kMargin + static_cast<int>((std::log10(std::max(far, 1e-5)) - kLogMin) / -kLogMin * (kPlotW - 2 * kMargin)); }
int plot_y(double frr)
{
    return kPlotH - kMargin -
           static_cast<int>((std::log10(std::max(frr, 1e-5)) - kLogMin) / -kLogMin * (kPlotH - 2 * kMargin));
}

void plot_dot(std::vector<uint8_t>& img, int x, int y, uint8_t grey, int radius)
{
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int px = x + dx, py = y + dy;
            if (px >= 0 && px < kPlotW && py >= 0 && py < kPlotH)
                img[static_cast<size_t>(py * kPlotW + px)] = grey;
        }
}

void plot_line(std::vector<uint8_t>& img, int x0, int y0, int x1, int y1, uint8_t grey)
{
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
    for (int i = 0; i <= steps; ++i)
        plot_dot(img, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, grey, 0);
}

// Log-log axes with a line per decade; each run's points joined, the first
// run black, the second mid grey.
void write_det_png(const std::string& path, const std::vector<run_figures>& runs)
{
    std::vector<uint8_t> img(static_cast<size_t>(kPlotW * kPlotH), 255);
    for (int d = 0; d <= 5; ++d) {
        const double v = std::pow(10.0, -d);
        plot_line(img, plot_x(v), kMargin, plot_x(v), kPlotH - kMargin, 215);
        plot_line(img, kMargin, plot_y(v), kPlotW - kMargin, plot_y(v), 215);
    }
    plot_line(img, kMargin, kPlotH - kMargin, kPlotW - kMargin, kPlotH - kMargin, 0);
    plot_line(img, kMargin, kMargin, kMargin, kPlotH - kMargin, 0);
    for (size_t k = 0; k < runs.size(); ++k) {
        const uint8_t grey = k == 0 ? 0 : 120;
        const std::vector<det_point> det = det_curve(runs[k]);
        for (size_t i = 0; i < det.size(); ++i) {
            plot_dot(img, plot_x(det[i].far), plot_y(det[i].frr), grey, 3);
            if (i)
                plot_line(img, plot_x(det[i - 1].far), plot_y(det[i - 1].frr), plot_x(det[i].far), plot_y(det[i].frr),
                          grey);
        }
    }
    if (write_grey_png(path.c_str(), img.data(), kPlotW, kPlotH) != 0)
        fprintf(stderr, "accuracy_bench: cannot write %s\n", path.c_str());
}
#endif

// ---- Compare -------------------------------------------------------------------

// Every numeric leaf of a JSON file, by its path ("run.figure.field").
std::vector<std::pair<std::string, std::string>> numeric_leaves(const std::string& path, bool* ok)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string s = buffer.str();
    *ok = in.good() || !s.empty();
    std::vector<std::string> keys;
    std::vector<int> array_index;
    std::vector<char> kind; // '{' or '['
    std::string pending;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            const size_t end = s.find('"', i + 1);
            if (end == std::string::npos)
                break;
            const std::string text = s.substr(i + 1, end - i - 1);
            i = end;
            size_t j = i + 1;
            while (j < s.size() && isspace(static_cast<unsigned char>(s[j])))
                ++j;
            if (j < s.size() && s[j] == ':')
                pending = text;
        } else if (c == '{' || c == '[') {
            std::string name = pending;
            if (!kind.empty() && kind.back() == '[')
                name = std::to_string(array_index.back());
            keys.push_back(name);
            kind.push_back(c);
            array_index.push_back(0);
            pending.clear();
        } else if (c == '}' || c == ']') {
            if (!keys.empty()) {
                keys.pop_back();
                kind.pop_back();
                array_index.pop_back();
            }
        } else if (c == ',') {
            if (!kind.empty() && kind.back() == '[')
                ++array_index.back();
        } else if (c == '-' || isdigit(static_cast<unsigned char>(c)) || c == 'n') {
            size_t end = i;
            while (end < s.size() && (isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == '-' ||
                                      s[end] == '+'))
                ++end;
            std::string leaf;
            for (const std::string& k : keys)
                if (!k.empty())
                    leaf += k + ".";
            leaf += !kind.empty() && kind.back() == '[' ? std::to_string(array_index.back()) : pending;
            out.emplace_back(leaf, s.substr(i, end - i));
            i = end - 1;
            pending.clear();
        }
    }
    return out;
}

int compare(const options& o)
{
    bool ok_a = false, ok_b = false;
    const auto a = numeric_leaves(o.compare_a, &ok_a);
    const auto b = numeric_leaves(o.compare_b, &ok_b);
    if (!ok_a || !ok_b || a.empty() || b.empty()) {
        fprintf(stderr, "accuracy_bench: cannot read %s or %s\n", o.compare_a.c_str(), o.compare_b.c_str());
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
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s [--fingers N] [--probes K] [--seed S] [--out PREFIX] [--library PATH] [--workers N]\n"
                "          [--no-gallery] [--impostor-sweep] [--registrations] [--update]\n"
                "       %s --images DIR --dpi N [--list FILE --set SET [--part held-out|training]]\n"
                "          [--grey-reference FILE] [--probes K] [--out PREFIX]\n"
                "          [--workers N] [--no-gallery] [--impostor-sweep] [--registrations]\n"
                "       %s --compare A.json B.json\n",
                argv[0], argv[0], argv[0]);
        return 2;
    }
    if (!o.compare_a.empty())
        return compare(o);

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
    bool all_ran = true;
    if (o.images.empty()) {
        source = "synthetic seed " + std::to_string(o.seed);
        std::vector<finger_touches> fingers;
        for (int f = 0; f < o.fingers; ++f) {
            fprintf(stderr, "\rmaking synthetic finger %d/%d   ", f + 1, o.fingers);
            fingers.push_back(synthetic_finger(o.seed, f, kMaxOffers, o.probes));
        }
        fputc('\n', stderr);
        runs.push_back(run_figures{});
        runs.back().label = "synthetic";
        runs.back().list_registrations = o.registrations;
        all_ran = run(m, fingers, o.workers, o.modes, &runs.back());
    } else {
        source = o.images + " at " + std::to_string(o.dpi) + " dpi" +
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

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::string json = o.out + ".json";
    FILE* f = fopen(json.c_str(), "w");
    if (!f) {
        fprintf(stderr, "accuracy_bench: cannot write %s\n", json.c_str());
        return 1;
    }
    fprintf(f, "{\n  \"source\": \"%s\",\n  \"peak_memory_kib\": %ld,\n", json_escape(source).c_str(),
            usage.ru_maxrss);
    for (size_t k = 0; k < runs.size(); ++k)
        json_run(f, runs[k], k + 1 == runs.size());
    fprintf(f, "}\n");
    fclose(f);
    for (const run_figures& r : runs)
        print_funnel(r);
#ifdef KIVREL_HAVE_PNG
    write_det_png(o.out + "_det.png", runs);
    printf("wrote %s and %s_det.png\n", json.c_str(), o.out.c_str());
#else
    printf("wrote %s (no PNG: zlib missing)\n", json.c_str());
#endif
    return 0;
}
