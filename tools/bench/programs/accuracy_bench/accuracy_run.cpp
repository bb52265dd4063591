// One run of the accuracy benchmark's protocol (accuracy_run.h).
#include "accuracy_run.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "impostor_sweep.h"

attempt_account g_account;

namespace {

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

// The impostor attempts of a probe against the templates of the other
// fingers, the impostor sweep's way (impostor_sweep.h): a chunk that matched
// or failed is tried template by template, so that each false accept is
// counted at its own pass.
void impostor_sweep(matcher_vx* m, const std::vector<finger_touches>& fingers, enrolled_set& e, size_t f,
                    size_t p, run_figures* r)
{
    std::vector<size_t> others;
    std::vector<const std::vector<uint8_t>*> templates;
    for (size_t g = 0; g < fingers.size(); ++g)
        if (g != f && !e.templates[g].empty()) {
            others.push_back(g);
            templates.push_back(&e.templates[g]);
        }
    for (size_t start = 0; start < others.size(); start += kSweepChunk) {
        const size_t end = std::min(others.size(), start + kSweepChunk);
        identification id;
        const sweep_outcome outcome = sweep_chunk(m, templates, start, end, fingers[f].probes[p], &id);
        r->identify_sweep_ms.push_back(id.ms);
        ++r->sweeps;
        if (outcome == SWEEP_REJECTED) {
            const int n = static_cast<int>(end - start);
            r->impostor += n;
            r->impostor_at[0] += n;
            continue;
        }
        ++(outcome == SWEEP_MATCHED ? r->sweeps_matched : r->sweeps_failed);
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

} // namespace

bool run_protocol(matcher_vx* m, const std::vector<finger_touches>& fingers, int workers,
                  const attempt_modes& modes, run_figures* r)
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
