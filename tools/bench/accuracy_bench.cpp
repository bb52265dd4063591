// The small-sensor accuracy benchmark, through the shipped matcher library's
// exported interface only: the library is loaded by path, fingers are
// enrolled with accept_sample_data and enroll_run, and every attempt is an
// identify over in-memory storage callbacks with the retries the plug-in
// makes (two further three-frame samples after a first pass without match).
//
//   kivrel_accuracy_bench [--fingers N] [--probes K] [--seed S] [--out PREFIX] [--workers N] [--no-gallery]
//                         [--impostor-sweep]
//   kivrel_accuracy_bench --images DIR --dpi N [--list FILE --set SET] [--out PREFIX] [--workers N] [--no-gallery]
//                         [--impostor-sweep]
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
// enrollment windows from impressions 1-4, ten probes from each of 5-8); with
// --list and --set only the fingers the split
// file holds out of that set. Real windows run twice: as cut, and mapped
// onto the simulated sensor's grey levels (--grey-reference).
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
};

struct options {
    int fingers = 10;
    int probes = 10;
    uint64_t seed = 7001;
    std::string images, list, set;
    double dpi = 0;
    std::string out = "accuracy";
    std::string library = DLLVXMATCHER_PATH;
    std::string grey_reference = KIVREL_GREY_REFERENCE;
    std::string compare_a, compare_b;
    int workers = 1; // processes sharing the probes
    attempt_modes modes;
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
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        if (k == "--fingers")
            o->fingers = atoi(v);
        else if (k == "--probes")
            o->probes = atoi(v);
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
           o->list.empty() == o->set.empty();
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

// ---- Statistics --------------------------------------------------------------

double binomial_cdf(int k, int n, double p)
{
    if (k < 0)
        return 0;
    if (k >= n)
        return 1;
    // Sum of terms in log space.
    double sum = 0;
    for (int i = 0; i <= k; ++i) {
        const double log_term = std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) +
                                (i ? i * std::log(p) : 0) + (n - i ? (n - i) * std::log1p(-p) : 0);
        sum += std::exp(log_term);
    }
    return std::min(sum, 1.0);
}

// Exact (Clopper-Pearson) 95 % interval of k successes in n trials.
void clopper_pearson(int k, int n, double* lo, double* hi)
{
    *lo = 0;
    *hi = 1;
    if (n <= 0)
        return;
    auto solve = [&](auto&& above) {
        double a = 0, b = 1;
        for (int it = 0; it < 100; ++it) {
            const double mid = (a + b) / 2;
            (above(mid) ? b : a) = mid;
        }
        return (a + b) / 2;
    };
    if (k > 0)
        *lo = solve([&](double p) { return 1 - binomial_cdf(k - 1, n, p) >= 0.025; });
    if (k < n)
        *hi = solve([&](double p) { return binomial_cdf(k, n, p) <= 0.025; });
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
};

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
    for (size_t f = 0; f < fingers.size(); ++f) {
        progress(*r, "enroll", static_cast<int>(f), r->fingers);
        enrollment en;
        const finger_touches& finger = fingers[f];
        std::vector<size_t> offered;
        enroll_protocol(m, finger, kMaxOffers, &en, &offered);
        for (size_t k = 0; k < en.steps.size(); ++k) {
            const enroll_step& s = en.steps[k];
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
void single_attempt(matcher_vx* m, const std::vector<finger_touches>& fingers, const enrolled_set& e, size_t f,
                    size_t p, size_t g, run_figures* r)
{
    if (e.templates[g].empty())
        return;
    const std::vector<touch>& probe = fingers[f].probes[p];
    template_store one;
    one.records = {e.templates[g]};
    const identification id = identify_touch(m, &one, probe);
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
void impostor_sweep(matcher_vx* m, const std::vector<finger_touches>& fingers, const enrolled_set& e, size_t f,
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
            single_attempt(m, fingers, e, f, p, others[k], r);
    }
}

// One probe: acquisition, then an attempt against every enrolled finger's
// template alone (with `sweep`, the impostor attempts in one sweep first)
// and, unless `gallery` is off, one against the gallery.
void probe_attempts(matcher_vx* m, const std::vector<finger_touches>& fingers, const enrolled_set& e, size_t f,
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
        return;
    }
    if (modes.sweep) {
        single_attempt(m, fingers, e, f, p, f, r);
        impostor_sweep(m, fingers, e, f, p, r);
    } else {
        for (size_t g = 0; g < fingers.size(); ++g)
            single_attempt(m, fingers, e, f, p, g, r);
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
void probe_share(matcher_vx* m, const std::vector<finger_touches>& fingers, const enrolled_set& e, int worker,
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
bool probe_in_workers(matcher_vx* m, const std::vector<finger_touches>& fingers, const enrolled_set& e, int workers,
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
    json_times(f, "identify_ms_per_impostor_sweep", r.identify_sweep_ms, "");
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
                "          [--no-gallery] [--impostor-sweep]\n"
                "       %s --images DIR --dpi N [--list FILE --set SET] [--grey-reference FILE] [--out PREFIX]\n"
                "          [--workers N] [--no-gallery] [--impostor-sweep]\n"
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
        all_ran = run(m, fingers, o.workers, o.modes, &runs.back());
    } else {
        source = o.images + " at " + std::to_string(o.dpi) + " dpi" + (o.set.empty() ? "" : ", held-out of " + o.set);
        const std::string windows = make_temporary_folder("kivrel_bench_");
        grey_reference reference;
        if (windows.empty() || !read_grey_reference(o.grey_reference.c_str(), &reference, &error) ||
            !cut_protocol_windows(program_folder() + "/kivrel_cut_windows", o.images, o.dpi, o.seed, windows,
                                  &error)) {
            fprintf(stderr, "accuracy_bench: %s\n", error.empty() ? "no temporary folder" : error.c_str());
            if (!windows.empty())
                remove_temporary_folder(windows);
            m->release_matcher(m);
            return 1;
        }
        const std::vector<std::string> only = o.list.empty() ? std::vector<std::string>{} : held_out_fingers(o.list, o.set);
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
            all_ran = run(m, fingers, o.workers, o.modes, &runs.back()) && all_ran;
        }
        remove_temporary_folder(windows);
    }
    m->release_matcher(m);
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
#ifdef KIVREL_HAVE_PNG
    write_det_png(o.out + "_det.png", runs);
    printf("wrote %s and %s_det.png\n", json.c_str(), o.out.c_str());
#else
    printf("wrote %s (no PNG: zlib missing)\n", json.c_str());
#endif
    return 0;
}
