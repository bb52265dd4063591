// Where the tools' touches come from, as the small-sensor protocol lays
// them out: synthetic fingers (enrollment offers on a jittered 3 x 4 grid
// around the finger's centre and on the ring that extends it to 5 x 6,
// probes drawn around the centre) or the protocol windows kivrel_cut_windows
// cut from a folder of FINGER_IMPRESSION images. Every sample has three
// frames; a probe carries two further samples for the plug-in's retries.
// Enrollment offers them as a user would follow the enrollment screen
// (enroll_protocol): the grid's cells in order, then, for the windows
// refused, the cells of the ring that extends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "matcher_client.h"

struct finger_touches {
    std::string name;
    std::vector<touch> offers;              // enrollment, in plan order
    std::vector<int> offer_plan;            // each offer's number in the enrollment plan (fingers.h)
    std::vector<std::pair<int, int>> offer_cell; // its cell: column -1..3, row -1..4
    std::vector<std::vector<touch>> probes; // each: the sample and its two retries
    // Synthetic fingers only (ground truth): the finger area each offer and
    // each probe's first sample touches, as sorted cells of 4 x 4 master
    // pixels.
    std::vector<std::vector<uint32_t>> offer_cells, probe_cells;
};

// The share of the probe's cells that the union of the given offers' cells
// covers (0 when the probe has none).
double true_overlap(const std::vector<uint32_t>& probe, const std::vector<const std::vector<uint32_t>*>& offers);

// Synthetic finger `index` of `seed`: the first `offers` offers of the
// enrollment plan (the grid's twelve cells, the ring's eighteen in a seeded
// order, then further jittered rounds) and `probes` probes, each a touch
// around the centre whose retries are further frames of the same touch
// (the finger where it lies, new noise).
finger_touches synthetic_finger(uint64_t seed, int index, int offers, int probes);

// Enrolls a finger by the protocol: its offers in plan order (the grid's
// twelve cells, then for the windows refused by the gate or by the
// enrollment the ring's cells, enrollment_next_offer), until the
// enrollment completes or `max_offers` were offered. `offered`
// (may be null) receives the index into f.offers of each offer made, in
// order; `on_step` hears every step.
void enroll_protocol(matcher_vx* m, const finger_touches& f, int max_offers, enrollment* out,
                     std::vector<size_t>* offered = nullptr,
                     const std::function<void(const enroll_step&)>& on_step = {});

// The same finger drawn touch by touch, for runs too long to hold at once:
// offers first, then probes, the same touches in the same order as
// synthetic_finger gives them. `cells` receives the touch's ground truth
// (of a probe: of its first sample); an offer's `column` and `row` (may be
// null) receive its cell of the enrollment plan.
//
// `touches` picks the finger's stream of touches: 0 (the default) is the one
// the benchmark draws; another number draws other touches of the same
// finger (its probes, not the offers, e.g. another person's touches of it).
struct synthetic_touch_stream;
synthetic_touch_stream* synthetic_stream_open(uint64_t seed, int index, uint64_t touches = 0);
void synthetic_stream_close(synthetic_touch_stream* s);
touch synthetic_stream_offer(synthetic_touch_stream* s, std::vector<uint32_t>* cells, int* column = nullptr,
                             int* row = nullptr);
std::vector<touch> synthetic_stream_probe(synthetic_touch_stream* s, std::vector<uint32_t>* cells);
// The next `offers` offers of the stream as a finger's enrollment offers
// (plan numbers, cells and their ground truth), appended to `f` as
// synthetic_finger lays them out.
void synthetic_stream_offers(synthetic_touch_stream* s, int offers, finger_touches* f);

// The grey-level mapping that stands for the sensor's gain control:
// histogram specification onto the pooled histogram of the simulated
// sensor's full-contact frames (tools/synth/sensor_grey_reference.txt).
struct grey_reference {
    std::vector<double> cumulative; // 256 entries, the share of pixels at or below each grey
};
bool read_grey_reference(const char* path, grey_reference* out, std::string* error);
// Each pixel, ranked by grey level (ties in pixel order), takes the grey of
// the same rank in the reference.
void map_grey_levels(const grey_reference& reference, uint8_t* pixels, int count);

// Three frames of a cut window: the window plus independent sensor noise
// (a deviation of 2 grey levels) per frame, as the benchmark offers it.
touch noisy_frames(const std::vector<uint8_t>& window, std::mt19937_64* rng);

// The protocol windows of a folder (FINGER_IMPRESSION_eN.pgm enrollment
// windows, N - 1 their number in the enrollment plan, FINGER_IMPRESSION_pN.pgm
// probes),
// grouped by finger; `only`
// (when not empty) keeps those fingers. Each window becomes three-frame
// samples with independent, seeded sensor noise; with `reference` the
// window is mapped onto the sensor's grey levels first.
std::vector<finger_touches> window_fingers(const std::string& folder, const std::vector<std::string>& only,
                                           const grey_reference* reference, uint64_t seed);

// Runs `cutter` (kivrel_cut_windows) on a folder of whole-finger images of
// `dpi` into `out` with the protocol layout; no shell is involved. False
// with a message when it cannot run or fails.
// `probes` windows are cut from each of impressions 5-8.
bool cut_protocol_windows(const std::string& cutter, const std::string& images, double dpi, uint64_t seed,
                          const std::string& out, std::string* error, int probes = 10);
// A fresh folder under the system's temporary folder ("" on failure).
std::string make_temporary_folder(const char* prefix);
// Removes a folder made by make_temporary_folder and the files in it.
void remove_temporary_folder(const std::string& folder);
// The folder of the running program.
std::string program_folder(void);

// The fingers of `set` that the split file `list` gives to `part`
// ("training" or "held-out"; "set finger part" lines, '#' starts a comment).
std::vector<std::string> split_fingers(const std::string& list, const std::string& set, const std::string& part);
// The fingers of `set` that the split file holds out.
std::vector<std::string> held_out_fingers(const std::string& list, const std::string& set);
