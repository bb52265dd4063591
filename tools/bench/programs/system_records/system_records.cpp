// Match records at the system level: the accuracy benchmark's protocol
// (enrollment of up to thirty offers into one multi-view template, the
// ring's cells in place of refused windows, every attempt an identify
// with the plug-in's retries) run on the matcher linked into this tool,
// with the pair match's record tap ("pair.decision") installed while a probe
// is identified. Every record that reaches the
// decision inside a real identification is written: each view of the
// template the component match tries, each pass of the attempt, under the
// state (policy mode, thresholds, retry counting) that the identification
// itself sets. The decision training reads these files as it reads those of
// kivrel_pair_records --full-match (the same record columns).
//
//   kivrel_system_records synthetic --csv FILE [--fingers 40] [--probes 10] [--impostors 3] [--seed 1]
//                                   [--impostor-sweep | --enrollment-touches] [--attempts FILE]
//                                   [--hours-after-enrollment H] [--press-gap-seconds S]
//   kivrel_system_records windows --images DIR --dpi N --list FILE --set SET --part training|held-out
//                                 --csv FILE [--mapped] [--impostors 3] [--seed 1]
//                                 [--impostor-sweep | --enrollment-touches] [--attempts FILE]
//                                 [--hours-after-enrollment H] [--press-gap-seconds S]
//
// Each probe is identified against its own finger's template (genuine) and
// against the templates of the next `impostors` enrolled fingers, in finger
// order and round (impostor); with --impostor-sweep the impostor attempts
// run against up to 32 of those templates at once, as the accuracy
// benchmark's sweep runs them, and each row goes to the template it names. One line per attempt of a pair match that
// reached the decision; the column pair numbers the pair matches, and
// final_decision is the decision of a pair match's last such attempt.
// Probes the gate refuses and pair matches that end before the decision
// give no line. The matcher's clock is stepped kPassMs per identify pass,
// as the accuracy benchmark steps it, and --hours-after-enrollment and
// --press-gap-seconds move it as they move the benchmark's (press_clock.h):
// by default every attempt comes right after enrollment, back to back, and
// meets the weak-template mode (mode word 1); 48 hours after enrollment
// with presses 60 s apart it meets the everyday mode (mode word 0). The
// column mode_word gives the mode word of the identify pass of each line,
// policy_mode the policy mode that pass applied (2: the feature shift, and
// the line's record is the shifted view the decision read) and
// identify_pass its number within the attempt (1, then the retries).
// With --enrollment-touches the probes are instead the touches each
// enrollment took (every offer it stored), each one sample, against its own
// finger's template only: the attempts that any sound decision accepts,
// since the template holds the very view each of them gave. Each such touch
// is identified against every view of the template alone (column
// enrolled_impression: the view), the lines of all of them written as its
// one attempt, accepted when one view is: an identification against the
// whole template ends at the first view that accepts, mostly another than
// the touch's own, and its lines would not show whether other values still
// accept the touch's own view.
// --attempts FILE also writes the attempts by class as JSON: lines exist
// only for attempts that reached the decision, so rates over attempts
// need these counts.
// windows: the protocol windows of the split file's `part`
// of one set (kivrel_cut_windows --layout protocol), as cut or, with
// --mapped, through the grey-level mapping onto the simulated sensor.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/stage_tap.h"
#include "full_match_records.h"
#include "match_record_csv.h"
#include "matcher_client.h"
#include "platform/machine.h"
#include "press_clock.h"
#include "template_shape.h"
#include "tool_cli.h"
#include "touch_sources.h"

namespace {

constexpr int kMaxOffers = 30;
constexpr int kSensorType = 4;
constexpr unsigned kPassMs = 20; // the matcher's clock moves this much per identify pass, as in the benchmark
constexpr size_t kSweepChunk = 32; // templates per impostor sweep, as in the benchmark

struct options {
    std::string mode, csv, attempts, images, list, set, part;
    double dpi = 0;
    int fingers = 40, probes = 10, impostors = 3;
    uint64_t seed = 1;
    bool mapped = false;
    bool sweep = false; // impostor attempts in identifications against several templates at once
    bool enrollment_touches = false; // the probes are the touches each enrollment took
    press_clock clock;
    std::string grey_reference = KIVREL_GREY_REFERENCE;
};

// The options both modes take.
void add_common_options(CLI::App* mode, options* o)
{
    tool_output(*mode, "--csv", &o->csv, "the match records to write (CSV)")->required();
    tool_output(*mode, "--attempts", &o->attempts, "also write the attempts by class and outcome (JSON)");
    tool_number(*mode, "--impostors", &o->impostors, 0, 399, "next enrolled fingers each probe is tried against");
    tool_seed(*mode, &o->seed);
    mode->add_flag("--impostor-sweep", o->sweep,
                   "impostor attempts against up to 32 templates at once, as the accuracy benchmark's sweep");
    mode->add_flag("--enrollment-touches", o->enrollment_touches,
                   "the probes are the touches each enrollment took, each against every view of its own template alone")
        ->excludes("--impostor-sweep");
    press_clock_options(*mode, &o->clock);
}

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Match records at the system level: the accuracy benchmark's protocol with the record tap on.",
                 "kivrel_system_records"};
    app.require_subcommand(1);
    CLI::App* synthetic = app.add_subcommand("synthetic", "synthetic fingers");
    add_common_options(synthetic, o);
    tool_number(*synthetic, "--fingers", &o->fingers, 2, 400, "synthetic fingers");
    tool_number(*synthetic, "--probes", &o->probes, 1, 10000, "probes per finger");
    CLI::App* windows = app.add_subcommand("windows", "protocol windows cut from one set of real images");
    add_common_options(windows, o);
    windows->add_option("--images", o->images, "folder of FINGER_IMPRESSION images")
        ->required()
        ->check(CLI::ExistingDirectory);
    tool_real(*windows, "--dpi", &o->dpi, 100, 2000, "resolution of the images")->required()->default_str("");
    windows->add_option("--list", o->list, "the split file")->required()->check(CLI::ExistingFile);
    windows->add_option("--set", o->set, "the set (e.g. DB1_B)")->required();
    windows->add_option("--part", o->part, "the split's part")->required()->check(
        CLI::IsMember({"training", "held-out"}));
    windows->add_flag("--mapped", o->mapped, "map the windows onto the simulated sensor's grey levels");
    windows->add_option("--grey-reference", o->grey_reference, "grey-level table of the simulated sensor")
        ->check(CLI::ExistingFile)
        ->capture_default_str();
    if (!tool_parse(app, argc, argv, exit_code))
        return false;
    o->mode = app.get_subcommands().front()->get_name();
    return true;
}

// ---- Output ----------------------------------------------------------------------

struct attempt_label {
    const char* set;
    const char* db;
    int probe_finger, probe, enrolled_finger;
    bool genuine;
    int view = -1; // the one view of the template tried, or -1: all of them
};

void write_header(FILE* f)
{
    fprintf(f, "set,db,probe_finger,probe_impression,enrolled_finger,enrolled_impression,genuine,stop,alt_adopted,"
               "pair,final_decision,attempt_level,mode_word,identify_pass,policy_mode,");
    full_match_csv_header(f);
    match_record_csv_header(f);
    fputc('\n', f);
}

void write_rows(FILE* f, const attempt_label& l, int level, const std::vector<tapped_row>& rows)
{
    for (size_t k = 0; k < rows.size(); ++k) {
        // A pair match's final decision is that of its last attempt.
        size_t last = k;
        while (last + 1 < rows.size() && rows[last + 1].pair == rows[k].pair)
            ++last;
        const full_match_row& r = rows[k].row;
        fprintf(f, "%s,%s,%d,%d,%d,%d,%d,filled,%d,%ld,%d,%d,%d,%d,%d,", l.set, l.db, l.probe_finger, l.probe,
                l.enrolled_finger, l.view, l.genuine ? 1 : 0, r.alt_adopted, rows[k].pair, rows[last].row.decision,
                level, rows[k].mode_word, rows[k].identify_pass, rows[k].policy_mode);
        full_match_csv_fields(f, &r);
        match_record_csv_fields(f, &r.record);
        fputc('\n', f);
    }
}

// ---- The run ---------------------------------------------------------------------

struct run_counts {
    long attempts[2] = {}, accepted[2] = {}, rows[2] = {}; // [genuine, impostor]
    int enrolled = 0, refused = 0;
};

// The attempts by class as JSON; false with a message when the file cannot be written.
bool write_attempts(const std::string& path, const run_counts& c)
{
    FILE* f = fopen(path.c_str(), "w");
    bool ok = f != nullptr;
    if (f) {
        fprintf(f,
                "{\"genuine_attempts\": %ld, \"genuine_accepted\": %ld, \"impostor_attempts\": %ld, "
                "\"impostor_accepted\": %ld, \"fingers_enrolled\": %d, \"probes_refused\": %d}\n",
                c.attempts[0], c.accepted[0], c.attempts[1], c.accepted[1], c.enrolled, c.refused);
        ok = fclose(f) == 0;
    }
    if (!ok)
        fprintf(stderr, "kivrel_system_records: cannot write %s\n", path.c_str());
    return ok;
}

// One identification against the templates of `store`, its rows in `tap`.
identification identify_tapped(matcher_vx* m, template_store* store, const std::vector<touch>& probe,
                               identification_tap* tap)
{
    identification_tap_begin(tap);
    stage_tap_set(identification_tap_observe, tap);
    const identification id = identify_touch(m, store, probe);
    stage_tap_set(nullptr, nullptr);
    return id;
}

void count_attempt(const attempt_label& l, int level, size_t rows, run_counts* c)
{
    const int g = l.genuine ? 0 : 1;
    ++c->attempts[g];
    c->accepted[g] += level > 0;
    c->rows[g] += static_cast<long>(rows);
}

void identify_and_write(matcher_vx* m, const std::vector<uint8_t>& packed, const std::vector<touch>& probe,
                        const attempt_label& l, identification_tap* tap, FILE* f, run_counts* c)
{
    template_store one;
    one.records = {packed};
    const identification id = identify_tapped(m, &one, probe, tap);
    write_rows(f, l, id.level, tap->rows);
    count_attempt(l, id.level, tap->rows.size(), c);
}

// A touch the enrollment took against each view of its own template alone:
// one attempt, accepted when a view is. False with a message when a view
// cannot be cut from the template or its identification fails.
bool own_views_and_write(matcher_vx* m, const std::vector<uint8_t>& packed, const std::vector<touch>& probe,
                         attempt_label l, identification_tap* tap, FILE* f, run_counts* c)
{
    const template_shape shape = template_shape_of(packed);
    if (!shape.read) {
        fprintf(stderr, "kivrel_system_records: finger %d's template does not read\n", l.enrolled_finger);
        return false;
    }
    int level = 0;
    size_t rows = 0;
    for (int32_t v = 0; v < shape.views; ++v) {
        template_store one;
        one.records = {template_view_alone(packed, v)};
        if (one.records[0].empty()) {
            fprintf(stderr, "kivrel_system_records: view %d of finger %d's template cannot be cut\n", v,
                    l.enrolled_finger);
            return false;
        }
        const identification id = identify_tapped(m, &one, probe, tap);
        if (!id.acquired || id.status != 0) {
            fprintf(stderr,
                    "kivrel_system_records: touch %d of finger %d against view %d: identification failed "
                    "(status %d)\n",
                    l.probe, l.probe_finger, v, id.status);
            return false;
        }
        l.view = v;
        write_rows(f, l, id.level, tap->rows);
        level = std::max(level, id.level);
        rows += tap->rows.size();
    }
    count_attempt(l, level, rows, c);
    return true;
}

// The impostor attempts of one probe against the templates of `enrolled`
// (finger numbers) in identifications against up to kSweepChunk of them at
// once, as the accuracy benchmark's impostor sweep makes them: the library
// compares the candidates of a pass one after the other and stops at the
// first match, so in a chunk that matched none at any pass each template
// was compared as it would have been alone; its rows are written as the
// attempt of the template they name. A chunk that matched, or whose
// identification failed, is tried again template by template.
void impostor_sweep(matcher_vx* m, const std::vector<std::vector<uint8_t>>& templates,
                    const std::vector<size_t>& enrolled, const std::vector<touch>& probe, attempt_label l,
                    identification_tap* tap, FILE* f, run_counts* c)
{
    for (size_t start = 0; start < enrolled.size(); start += kSweepChunk) {
        const size_t end = std::min(enrolled.size(), start + kSweepChunk);
        template_store chunk;
        for (size_t k = start; k < end; ++k)
            chunk.records.push_back(templates[enrolled[k]]);
        const identification id = identify_tapped(m, &chunk, probe, tap);
        const bool rejected = id.acquired && id.status == 0 && id.level == 0;
        for (size_t k = start; k < end; ++k) {
            l.enrolled_finger = static_cast<int>(enrolled[k]);
            if (!rejected) {
                identify_and_write(m, templates[enrolled[k]], probe, l, tap, f, c);
                continue;
            }
            std::vector<tapped_row> own;
            for (const tapped_row& row : tap->rows)
                if (row.candidate == static_cast<int32_t>(k - start))
                    own.push_back(row);
            write_rows(f, l, 0, own);
            count_attempt(l, 0, own.size(), c);
        }
    }
}

bool run(matcher_vx* m, const std::vector<finger_touches>& fingers, const options& o, const char* set, const char* db,
         FILE* f, run_counts* c)
{
    std::vector<std::vector<uint8_t>> templates(fingers.size());
    std::vector<size_t> enrolled;
    // The touches each enrollment took, kept only when they are the probes.
    std::vector<std::vector<std::vector<touch>>> taken(fingers.size());
    for (size_t k = 0; k < fingers.size(); ++k) {
        enrollment e;
        enroll_protocol(m, fingers[k], kMaxOffers, &e);
        if (e.enrolled) {
            templates[k] = e.packed;
            enrolled.push_back(k);
        }
        for (size_t s = 0; o.enrollment_touches && s < e.steps.size() && s < fingers[k].offers.size(); ++s)
            if (e.steps[s].status == 0 || e.steps[s].status == ST_MORE_DATA)
                taken[k].push_back({fingers[k].offers[s]});
    }
    c->enrolled += static_cast<int>(enrolled.size());
    press_clock_start(o.clock);
    identification_tap tap;
    for (size_t n = 0; n < enrolled.size(); ++n) {
        const size_t k = enrolled[n];
        fprintf(stderr, "\r%s: finger %zu/%zu   ", set, n + 1, enrolled.size());
        const std::vector<std::vector<touch>>& probes = o.enrollment_touches ? taken[k] : fingers[k].probes;
        for (size_t p = 0; p < probes.size(); ++p) {
            const std::vector<touch>& probe = probes[p];
            if (accept_touch(m, probe[0], 2).status != 0) {
                ++c->refused;
                continue;
            }
            const int others = o.enrollment_touches ? 0 : std::min(o.impostors, static_cast<int>(enrolled.size()) - 1);
            std::vector<size_t> impostors;
            for (int i = 0; i <= others; ++i) {
                const size_t g = enrolled[(n + static_cast<size_t>(i)) % enrolled.size()];
                const attempt_label l{set, db, static_cast<int>(k), static_cast<int>(p), static_cast<int>(g), i == 0};
                if (o.enrollment_touches) {
                    if (!own_views_and_write(m, templates[g], probe, l, &tap, f, c)) {
                        press_clock_end();
                        return false;
                    }
                } else if (o.sweep && i > 0)
                    impostors.push_back(g);
                else
                    identify_and_write(m, templates[g], probe, l, &tap, f, c);
            }
            if (!impostors.empty())
                impostor_sweep(m, templates, impostors, probe, {set, db, static_cast<int>(k), static_cast<int>(p), -1, false},
                               &tap, f, c);
        }
    }
    press_clock_end();
    fputc('\n', stderr);
    return true;
}

// The windows of one part of a set, cut into a temporary folder; false with a
// message when they cannot be made.
bool window_set(const options& o, std::vector<finger_touches>* out)
{
    std::string error;
    grey_reference reference;
    const std::string folder = make_temporary_folder("kivrel_records_");
    bool ok = !folder.empty() && read_grey_reference(o.grey_reference.c_str(), &reference, &error) &&
              cut_protocol_windows(program_folder() + "/kivrel_cut_windows", o.images, o.dpi, o.seed, folder, &error);
    if (ok)
        *out = window_fingers(folder, split_fingers(o.list, o.set, o.part), o.mapped ? &reference : nullptr, o.seed);
    if (!ok)
        fprintf(stderr, "kivrel_system_records: %s\n", error.empty() ? "no temporary folder" : error.c_str());
    if (!folder.empty())
        remove_temporary_folder(folder);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    std::vector<finger_touches> fingers;
    if (o.mode == "synthetic") {
        for (int k = 0; k < o.fingers; ++k) {
            tool_progress("system_records: making synthetic fingers", k, o.fingers);
            fingers.push_back(synthetic_finger(o.seed, k, kMaxOffers, o.probes));
        }
        tool_progress("system_records: making synthetic fingers", o.fingers, o.fingers);
    } else if (!window_set(o, &fingers)) {
        return 1;
    }
    if (fingers.size() < 2) {
        fprintf(stderr, "kivrel_system_records: fewer than two fingers\n");
        return 1;
    }
    FILE* f = fopen(o.csv.c_str(), "w");
    if (!f) {
        fprintf(stderr, "kivrel_system_records: cannot write %s\n", o.csv.c_str());
        return 1;
    }
    matcher_vx* m = new_matcher_vx(kSensorType, nullptr, nullptr);
    if (!m) {
        fclose(f);
        fprintf(stderr, "kivrel_system_records: the matcher could not be created\n");
        return 1;
    }
    // The matcher counts presses on the platform's clock: stepped by the tool,
    // as the accuracy benchmark steps it, the records are the same however
    // busy the machine is.
    matcher_clock_manual_linked([](int32_t on) { kv_clock_use_manual(on); },
                                [](uint64_t ms) { kv_clock_advance_ms(ms); }, kPassMs);
    write_header(f);
    run_counts c;
    const std::string set = o.mode == "synthetic" ? "synthetic" : o.set + (o.mapped ? "_mapped" : "_as_cut");
    const bool ran = run(m, fingers, o, set.c_str(), o.mode == "synthetic" ? "-" : o.set.c_str(), f, &c);
    m->release_matcher(m);
    bool written = fclose(f) == 0 && ran;
    if (!o.attempts.empty())
        written = write_attempts(o.attempts, c) && written;
    printf("%s: %d of %zu fingers enrolled, %d probes refused; genuine attempts %ld (accepted %ld, %ld records), "
           "impostor attempts %ld (accepted %ld, %ld records) -> %s\n",
           set.c_str(), c.enrolled, fingers.size(), c.refused, c.attempts[0], c.accepted[0], c.rows[0], c.attempts[1],
           c.accepted[1], c.rows[1], o.csv.c_str());
    return written ? 0 : 1;
}
