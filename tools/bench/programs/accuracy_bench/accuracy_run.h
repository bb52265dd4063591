// One run of the accuracy benchmark's protocol over one set of fingers
// (accuracy_bench.cpp says what the protocol is): every finger enrolled, then
// every probe's attempts, in the benchmark's process or split over forked
// worker processes. The figures a run counts are what the JSON
// (accuracy_json.h), the summary and funnel (accuracy_summary.h) and the DET
// picture (accuracy_det.h) are made of.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "attempt_account.h"
#include "matcher_client.h"
#include "press_clock.h"
#include "touch_sources.h"

constexpr int kMaxOffers = 30; // enrollment offers per finger
constexpr int kLevels = 3; // passes that can match

// Which attempts a probe makes besides its genuine one.
struct attempt_modes {
    bool gallery = true; // against all templates at once
    bool sweep = false;  // impostor attempts through impostor_sweep
    bool update = false; // a match of an attempt against one template lets that template learn
    press_clock clock;   // how far the library's clock moves after enrollment and before every attempt
};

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
extern attempt_account g_account;

// Enrolls every finger, then makes every probe's attempts with `modes`, in
// this process or split over `workers` forked processes; the figures go to
// `r`. False when a worker failed (its figures would be missing).
bool run_protocol(matcher_vx* m, const std::vector<finger_touches>& fingers, int workers, const attempt_modes& modes,
                  run_figures* r);
