// False accepts on grown templates (see the header).
#include "first_week_grown.h"

#include <algorithm>
#include <tuple>

#include "fingers/fingers.h"
#include "first_week_figures.h"
#include "impostor_sweep.h"
#include "press_clock.h"
#include "rate_bounds.h"
#include "template_shape.h"

namespace {

// Runs impostor probes against templates that have grown over a simulated week, then merges,
// stores and reports the outcome. grown_templates_of lays the templates and their owners out in
// parallel lists, and the position in those lists is the template index used everywhere else.
// grown_attempts then enrolls a finger, starts the stepped clock and, for each probe the gate
// takes, lets one owner press before the impostor sweep. Each identification is preceded by a
// reset of the tap and the account, since the counts are read from what they heard last. Shares of
// several processes travel as JSON and are added up before the report and the table are made.
constexpr uint32_t kPurposeIdentify = 2;        // accept_sample_data's purpose of a sample to identify
constexpr uint64_t kImpostorStream = 0x67726f776eull; // the impostors' seed under the model's
// The everyday mode as the benchmark's everyday runs reach it.
constexpr double kEverydayHours = 48, kEverydayGapSeconds = 60;

// Indexed by grown_mode, so the texts must stay in the enum's order: weak-template first, everyday
// second.
const char* const kHow[GROWN_MODES] = {
    "right after the process's own enrollment, the attempts back to back (20 ms a pass on the stepped clock) as "
    "one burst: the policy holds the weak-template mode for a day after an enrollment (mode word 1)",
    "48 hours after the process's own enrollment, every identification a press of its own a minute after the one "
    "before: no enrollment within a day, no ten presses within a minute (mode word 0)",
};

// Forgets what the tap and the account heard, before an identification.
void listen(const week_library& library, attempt_account* account)
{
    // Without this the readings of earlier identifications would stay in front, and both the first
    // pass's mode word and the lookup by pass number would hit the wrong entry.
    if (library.tap)
        library.tap->readings.clear();
    if (account && account->attached)
        account_begin_attempt(account);
}

// `n` attempts made by the identification the tap just heard: under the
// mode word of its first pass, each of its passes under the policy's state.
void count_attempts(const week_library& library, int n, grown_figures* f)
{
    // A sweep compares n templates in one identification, so every count here grows by n. A
    // rejected chunk of 5 templates with 3 readings adds 5 attempts and 15 passes.
    f->attempts += n;
    const bool heard = library.tap && !library.tap->readings.empty();
    // Key -1 collects the attempts for which no reading was heard, so the sum over the map still
    // equals the attempts.
    f->attempts_by_mode_word[heard ? library.tap->readings.front().weak_template : -1] += n;
    if (heard)
        for (const policy_reading& r : library.tap->readings)
            f->passes_by_policy[week_mode_name(r)] += n;
}

// The owner of template `t` presses the finger: touches until the gate takes
// one (as the week lays a refused touch again), against the template alone.
void owner_press(const week_library& library, attempt_account* account, const std::vector<uint8_t>& packed,
                 const grown_touches& touches, size_t t, grown_figures* f)
{
    // A local store with this one template, so the press cannot match another finger's template.
    template_store one;
    one.records = {packed};
    // A refused touch is followed by a newly asked one, at most kWeekTouches in all. If the gate
    // refuses every one, the press leaves no trace in the figures.
    for (int k = 0; k < kWeekTouches; ++k) {
        listen(library, account);
        const identification id = identify_touch(library.m, &one, touches.owner_touch(t), false);
        if (id.acquired) {
            ++f->owner_presses;
            // The comparison adds 1 for a match and 0 otherwise; a level of 0 or below means no
            // match.
            f->owner_matched += id.level > 0;
            return;
        }
    }
}

// The attempt of probe `p` against template `t` alone.
void attempt_alone(const week_library& library, attempt_account* account,
                   const std::vector<std::vector<uint8_t>>& templates, size_t t, const grown_probe& p,
                   grown_figures* f)
{
    template_store one;
    one.records = {templates[t]};
    listen(library, account);
    const identification id = identify_touch(library.m, &one, p.samples, false);
    // Failed identifications are kept out of the attempts, so the false accept rate is taken over
    // completed comparisons.
    if (!id.acquired || id.status != 0) {
        ++f->attempts_failed;
        return;
    }
    // Counted before the level is looked at, so an accepted attempt is in the denominator too.
    count_attempts(library, 1, f);
    if (id.level <= 0)
        return;
    grown_accept a;
    a.impostor = p.impostor;
    a.probe = p.probe;
    a.template_index = static_cast<int>(t);
    a.level = id.level;
    // The accepting pass is the last one made, so its reading sits at passes - 1: a match on the
    // first retry has passes 2 and reads entry 1. Should passes be 0, the cast gives a huge index,
    // the bound check below fails and the mode fields stay -1.
    const size_t pass = static_cast<size_t>(id.passes - 1);
    if (library.tap && pass < library.tap->readings.size()) {
        a.mode_word = library.tap->readings[pass].weak_template;
        a.policy_mode = library.tap->readings[pass].mode;
    }
    // Without an attached account the path keeps its default of -1, which the reports show as
    // unknown.
    if (account && account->attached)
        a.path = account_attempt(account, id).best.path;
    f->accepts.push_back(a);
}

// A probe's attempts against every template, the impostor sweep's way.
void probe_attempts(const week_library& library, attempt_account* account,
                    const std::vector<std::vector<uint8_t>>& templates,
                    const std::vector<const std::vector<uint8_t>*>& all, const grown_probe& p, grown_figures* f)
{
    // Walks the templates in half-open ranges of kSweepChunk, the last one shorter. If the chunk
    // were 50, 120 templates would give 0-50, 50-100 and 100-120.
    for (size_t start = 0; start < all.size(); start += kSweepChunk) {
        const size_t end = std::min(all.size(), start + kSweepChunk);
        listen(library, account);
        identification id;
        const sweep_outcome outcome = sweep_chunk(library.m, all, start, end, p.samples, &id);
        ++f->sweeps;
        // One rejection of the whole chunk stands for a rejection by each template in it, so end -
        // start attempts are counted at once.
        if (outcome == SWEEP_REJECTED) {
            count_attempts(library, static_cast<int>(end - start), f);
            continue;
        }
        // A match does not tell how every template in the chunk would answer alone, so each is
        // tried by itself. The sweep adds nothing to the attempts here, which keeps each
        // probe-template pair counted once, as an attempt or as a failure.
        ++(outcome == SWEEP_MATCHED ? f->sweeps_matched : f->sweeps_failed);
        for (size_t t = start; t < end; ++t)
            attempt_alone(library, account, templates, t, p, f);
    }
}

// Leaves *out untouched when the key is absent or holds something other than an integer.
bool int_in(const json_document& doc, const char* key, int* out)
{
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_number_integer())
        return false;
    *out = doc[key].get<int>();
    return true;
}

// The counts of the figures with their JSON names, in one order for
// adding, writing and reading.
template <typename F> void each_count(grown_figures* f, F&& each)
{
    // The names are the keys of the share JSON, and reading demands each of them. A counter added
    // here is summed, written and read without further change, but the report and the table name
    // their fields themselves.
    each("probes", &f->probes);
    each("probes_refused", &f->probes_refused);
    each("attempts", &f->attempts);
    each("attempts_failed", &f->attempts_failed);
    each("owner_presses", &f->owner_presses);
    each("owner_matched", &f->owner_matched);
    each("sweeps", &f->sweeps);
    each("sweeps_matched", &f->sweeps_matched);
    each("sweeps_failed", &f->sweeps_failed);
}

// The label is also the grouping key of the accepts: path 21 with mode word 0 and policy mode 2
// becomes "path 21 (feature-adjust)" and is counted apart from plain "path 21".
std::string path_label(const grown_accept& a)
{
    std::string label = a.path >= 0 ? "path " + std::to_string(a.path) : "path unknown";
    // Feature adjustment (policy mode 2) is the everyday mode's.
    if (a.mode_word == 0 && a.policy_mode == 2)
        label += " (feature-adjust)";
    return label;
}

// k of n with the rate and its exact 95 % interval, for rates near 1e-5.
std::string small_rate_text(int k, int n)
{
    // Nothing was attempted, so there is no rate, and the division below must not be reached.
    if (n <= 0)
        return "-";
    double lo = 0, hi = 1;
    clopper_pearson(k, n, &lo, &hi);
    char text[96];
    // Two significant digits keep tiny rates readable where fixed decimals would show zero: 3 of
    // 250000 prints as 1.2e-05.
    snprintf(text, sizeof text, "%d of %d (%.2g; %.2g - %.2g)", k, n, static_cast<double>(k) / n, lo, hi);
    return text;
}

void views_range(const std::vector<int>& views, int* lo, int* hi, double* mean)
{
    *lo = *hi = 0;
    *mean = 0;
    // The zeros set above are the answer for an empty list; min_element would return the end
    // iterator, which must not be dereferenced.
    if (views.empty())
        return;
    *lo = *std::min_element(views.begin(), views.end());
    *hi = *std::max_element(views.begin(), views.end());
    // Summed as a double so that the mean keeps its fraction: views 4 and 5 give 4.5.
    double sum = 0;
    for (int v : views)
        sum += v;
    *mean = sum / static_cast<double>(views.size());
}

} // namespace

const char* grown_mode_name(grown_mode mode) { return mode == GROWN_EVERYDAY ? "everyday" : "weak-template"; }

// The word is the reverse of the enum's value: GROWN_WEAK_TEMPLATE is 0 and has word 1,
// GROWN_EVERYDAY is 1 and has word 0. One must not be cast to the other.
int grown_mode_word(grown_mode mode) { return mode == GROWN_EVERYDAY ? 0 : 1; }

bool grown_attempts(const week_library& library, attempt_account* account, grown_mode mode,
                    const std::vector<std::vector<uint8_t>>& templates, const grown_touches& touches,
                    grown_figures* out, const std::function<void()>& probe_done)
{
    // Each try passes its own number k, so that the callback can offer another finger; the loop
    // ends at the first that enrolls.
    enrollment own;
    for (int k = 0; k < kGrownOwnEnrollTries && !own.enrolled; ++k)
        touches.enroll_own(library.m, k, &own);
    // Leaves before the clock is started, so there is nothing to end, and *out is unchanged.
    if (!own.enrolled)
        return false;
    // The weak-template mode keeps the clock's default settings; only the everyday mode sets the
    // hours and the gap.
    press_clock clock;
    if (mode == GROWN_EVERYDAY)
        clock = {kEverydayHours, kEverydayGapSeconds};
    // Started only after the enrollment, because the everyday hours are meant to lie between that
    // enrollment and the first press.
    press_clock_start(clock);
    // The sweep takes pointers into the caller's templates, which must therefore stay in place
    // until the run ends.
    std::vector<const std::vector<uint8_t>*> all;
    for (const std::vector<uint8_t>& t : templates)
        all.push_back(&t);
    size_t owner = 0;
    // One probe object is reused for the whole loop, so next_probe has to replace its samples, not
    // append to them.
    grown_probe p;
    // The test for empty templates comes first: no probe is drawn in vain, and the remainder by
    // templates.size() below never divides by zero.
    while (!templates.empty() && touches.next_probe(&p)) {
        ++out->probes;
        // Acquisition does not depend on the templates: the first sample
        // through the gate, once; a refused probe makes no attempt.
        if (p.samples.empty() || accept_touch(library.m, p.samples[0], kPurposeIdentify).status != 0) {
            // A refused probe also skips the owner's press and does not use up an owner's turn.
            ++out->probes_refused;
        } else {
            owner_press(library, account, templates[owner], touches, owner, out);
            // With 3 templates the owners press in the order 0, 1, 2, 0. The turn passes on even
            // if the gate refused all of the owner's touches.
            owner = (owner + 1) % templates.size();
            probe_attempts(library, account, templates, all, p, out);
        }
        if (probe_done)
            probe_done();
    }
    press_clock_end();
    return true;
}

void grown_add(grown_figures* to, const grown_figures& from)
{
    // each_count hands out pointers to modifiable counters, so the const argument is copied first.
    grown_figures f = from;
    std::vector<int> values;
    each_count(&f, [&](const char*, int* v) { values.push_back(*v); });
    // The second walk meets the counters in the same order as the first, so values[k] belongs to
    // the counter being added to.
    size_t k = 0;
    each_count(to, [&](const char*, int* v) { *v += values[k++]; });
    for (const auto& [word, n] : from.attempts_by_mode_word)
        to->attempts_by_mode_word[word] += n;
    for (const auto& [state, n] : from.passes_by_policy)
        to->passes_by_policy[state] += n;
    to->accepts.insert(to->accepts.end(), from.accepts.begin(), from.accepts.end());
    // Sorting by impostor, probe and template makes the merged list independent of the order in
    // which the processes' shares are added.
    std::sort(to->accepts.begin(), to->accepts.end(), [](const grown_accept& a, const grown_accept& b) {
        return std::tie(a.impostor, a.probe, a.template_index) < std::tie(b.impostor, b.probe, b.template_index);
    });
}

// The false accepts are written as bare rows of seven integers, without names, so the reader
// depends on their order here.
json_document grown_share_json(const grown_figures& from)
{
    grown_figures f = from;
    json_document out = json_document::object();
    each_count(&f, [&](const char* name, int* v) { out[name] = *v; });
    // JSON object keys are text, so the integer mode words are written as pairs: 500 attempts
    // under word 1 become [1, 500].
    json_document words = json_document::array(), accepts = json_document::array();
    for (const auto& [word, n] : f.attempts_by_mode_word)
        words.push_back({word, n});
    for (const grown_accept& a : f.accepts)
        accepts.push_back({a.impostor, a.probe, a.template_index, a.level, a.mode_word, a.policy_mode, a.path});
    out["attempts_by_mode_word"] = words;
    out["passes_by_policy"] = f.passes_by_policy;
    out["accepts"] = accepts;
    return out;
}

// Every shape and type is checked before a value is taken. On false, *f may already hold part of
// the document and should not be used.
bool grown_share_from_json(const json_document& doc, grown_figures* f)
{
    *f = grown_figures{};
    bool ok = doc.is_object();
    // Once one counter is missing, ok stays false and the remaining ones are no longer read.
    each_count(f, [&](const char* name, int* v) { ok = ok && int_in(doc, name, v); });
    if (!ok || !doc.contains("attempts_by_mode_word") || !doc["attempts_by_mode_word"].is_array() ||
        !doc.contains("passes_by_policy") || !doc["passes_by_policy"].is_object() || !doc.contains("accepts") ||
        !doc["accepts"].is_array())
        return false;
    // Accepts a row only with the exact length and integers throughout, so the positional reads
    // after it cannot miss.
    auto integers = [](const json_document& row, size_t size) {
        if (!row.is_array() || row.size() != size)
            return false;
        return std::all_of(row.begin(), row.end(), [](const json_document& v) { return v.is_number_integer(); });
    };
    for (const json_document& row : doc["attempts_by_mode_word"]) {
        if (!integers(row, 2))
            return false;
        // Adds instead of assigning, so a word that appears in two rows gets the sum of both.
        f->attempts_by_mode_word[row[0].get<int>()] += row[1].get<int>();
    }
    for (const auto& [state, n] : doc["passes_by_policy"].items()) {
        if (!n.is_number_integer())
            return false;
        f->passes_by_policy[state] = n.get<int>();
    }
    for (const json_document& row : doc["accepts"]) {
        // Seven is the number of fields of grown_accept. The row is read in the struct's
        // declaration order, so a new or moved field has to be changed in the writer, here and in
        // the braces below.
        if (!integers(row, 7))
            return false;
        f->accepts.push_back({row[0].get<int>(), row[1].get<int>(), row[2].get<int>(), row[3].get<int>(),
                              row[4].get<int>(), row[5].get<int>(), row[6].get<int>()});
    }
    return true;
}

// Depends only on the model's seed and a constant, so separate processes working on the same model
// get the same impostors.
uint64_t grown_impostor_seed(const week_model& model) { return derive_seed(model.seed, kImpostorStream); }

void grown_templates_of(const std::vector<user_week>& weeks, std::vector<std::vector<uint8_t>>* templates,
                        grown_setting* setting)
{
    templates->clear();
    setting->template_user.clear();
    setting->template_finger.clear();
    setting->template_views.clear();
    for (const user_week& u : weeks)
        for (size_t k = 0; k < u.grown.size(); ++k) {
            // An empty entry is skipped in all the lists at once, which keeps them parallel. The
            // finger number stays k: if a user has templates for fingers 0 and 2 only, they take
            // two neighbouring positions but are stored as fingers 0 and 2.
            if (u.grown[k].empty())
                continue;
            const template_shape shape = template_shape_of(u.grown[k]);
            templates->push_back(u.grown[k]);
            setting->template_user.push_back(u.user);
            setting->template_finger.push_back(static_cast<int>(k));
            // A template whose shape cannot be read stays in the run, with -1 for its views.
            setting->template_views.push_back(shape.read ? shape.views : -1);
        }
}

std::vector<std::pair<std::string, int>> grown_accepts_by_path(const grown_figures& f)
{
    std::map<std::string, int> by;
    for (const grown_accept& a : f.accepts)
        ++by[path_label(a)];
    std::vector<std::pair<std::string, int>> out(by.begin(), by.end());
    // The map delivers the labels in text order and the stable sort keeps that order among equal
    // counts: path 3 with 2, path 5 with 4 and path 21 with 2 come out as path 5, path 21, path 3.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// Expects modes to be indexed by grown_mode, and the setting to be the one whose template order
// the accepts' indexes refer to.
json_document grown_json(const grown_setting& setting, const grown_figures (&modes)[GROWN_MODES])
{
    int lo = 0, hi = 0;
    double mean = 0;
    views_range(setting.template_views, &lo, &hi, &mean);
    json_document list = json_document::array();
    auto name_of = [&](int t) {
        // A negative index turns into a huge unsigned one, so it fails the range check as well and
        // yields "?".
        const size_t k = static_cast<size_t>(t);
        return k < setting.template_user.size() ? week_finger_name(setting.template_user[k], setting.template_finger[k])
                                                : std::string("?");
    };
    for (size_t t = 0; t < setting.template_views.size(); ++t)
        list.push_back({{"template", name_of(static_cast<int>(t))}, {"views", setting.template_views[t]}});
    json_document out = json_document::object();
    out["templates"] = {{"count", setting.template_views.size()},
                        {"views", {{"min", lo}, {"mean", mean}, {"max", hi}}},
                        {"list", list}};
    out["impostors"] = {{"fingers", setting.impostor_fingers},
                        {"probes_per_finger", kGrownProbesPerFinger},
                        {"seed", setting.impostor_seed},
                        // Named by number: the benchmark takes at most 400
                        // fingers in one run.
                        {"probes_as",
                         "the probes of kivrel_accuracy_bench --seed " + std::to_string(setting.impostor_seed) +
                             " --probes " + std::to_string(kGrownProbesPerFinger) + " for its fingers 0 to " +
                             std::to_string(setting.impostor_fingers - 1)}};
    json_document by_mode = json_document::object();
    for (int m = 0; m < GROWN_MODES; ++m) {
        const grown_figures& f = modes[m];
        // The mode words become text keys here; attempts without a reading appear under "-1".
        json_document words = json_document::object();
        for (const auto& [word, n] : f.attempts_by_mode_word)
            words[std::to_string(word)] = n;
        json_document paths = json_document::object();
        for (const auto& [label, n] : grown_accepts_by_path(f))
            paths[label] = n;
        json_document accepts = json_document::array();
        for (const grown_accept& a : f.accepts)
            accepts.push_back({{"impostor_finger", a.impostor},
                               {"probe", a.probe},
                               {"template", name_of(a.template_index)},
                               {"pass", 4 - a.level}, // 1 the first pass, 3 the second retry
                               {"path", a.path},
                               {"feature_adjust", a.mode_word == 0 && a.policy_mode == 2},
                               {"mode_word", a.mode_word},
                               {"policy_mode", a.policy_mode}});
        const grown_mode mode = static_cast<grown_mode>(m);
        by_mode[grown_mode_name(mode)] = {
            {"mode_word", grown_mode_word(mode)},
            {"how", kHow[m]},
            {"probes", f.probes},
            {"probes_refused", f.probes_refused},
            {"attempts", f.attempts},
            {"attempts_failed", f.attempts_failed},
            {"false_accept", json_rate(static_cast<int>(f.accepts.size()), f.attempts)},
            {"false_accepts_by_path", paths},
            {"attempts_by_mode_word", words},
            {"passes_by_policy", f.passes_by_policy},
            {"owner_presses", {{"compared", f.owner_presses}, {"matched", f.owner_matched}}},
            {"impostor_sweeps", {{"count", f.sweeps}, {"matched", f.sweeps_matched}, {"failed", f.sweeps_failed}}},
            {"false_accepts", accepts}};
    }
    out["modes"] = by_mode;
    return out;
}

void grown_print_table(FILE* out, const grown_setting& setting, const grown_figures (&modes)[GROWN_MODES])
{
    int lo = 0, hi = 0;
    double mean = 0;
    views_range(setting.template_views, &lo, &hi, &mean);
    fprintf(out,
            "False accepts on the grown templates: %zu templates (views %d-%d, mean %.1f), %d impostor fingers x %d "
            "probes (seed %llu)\n",
            setting.template_views.size(), lo, hi, mean, setting.impostor_fingers, kGrownProbesPerFinger,
            static_cast<unsigned long long>(setting.impostor_seed));
    fprintf(out, "%-14s %7s %5s %9s %9s  %-40s %s\n", "mode", "probes", "FTA", "attempts", "in mode",
            "false accepts (95 %)", "by accepting path");
    for (int m = 0; m < GROWN_MODES; ++m) {
        const grown_figures& f = modes[m];
        const grown_mode mode = static_cast<grown_mode>(m);
        // Looked up with find because the figures are const; a word that was never met prints as
        // 0. A number below the attempts column means that some attempts met another word or had
        // no reading.
        const auto in_mode = f.attempts_by_mode_word.find(grown_mode_word(mode));
        // Joins the labels and counts into one cell, such as "path 3: 4, path 21: 1".
        std::string paths;
        for (const auto& [label, n] : grown_accepts_by_path(f))
            paths += (paths.empty() ? "" : ", ") + label + ": " + std::to_string(n);
        fprintf(out, "%-14s %7d %5d %9d %9d  %-40s %s\n", grown_mode_name(mode), f.probes, f.probes_refused,
                f.attempts, in_mode == f.attempts_by_mode_word.end() ? 0 : in_mode->second,
                small_rate_text(static_cast<int>(f.accepts.size()), f.attempts).c_str(),
                paths.empty() ? "none" : paths.c_str());
    }
    const grown_figures& everyday = modes[GROWN_EVERYDAY];
    // The total over all policy states is the denominator of the feature adjustment share; it
    // counts passes, which can outnumber the attempts.
    int passes = 0;
    for (const auto& [state, n] : everyday.passes_by_policy)
        passes += n;
    // This text must equal the name week_mode_name gives that state, letter for letter; after a
    // change there the share would silently print as 0.
    const auto adjusted = everyday.passes_by_policy.find("everyday, feature-adjust");
    // With 150 adjusted passes out of 600 the line shows 25.0 %; with no passes heard it shows 0.0
    // and does not divide.
    fprintf(out,
            "(FTA: probes the gate refused; in mode: attempts that met the mode's word, 1 weak-template, 0 everyday; "
            "everyday passes under feature adjustment: %.1f %%; owners' presses matched: weak-template %d of %d, "
            "everyday %d of %d)\n",
            passes ? 100.0 * (adjusted == everyday.passes_by_policy.end() ? 0 : adjusted->second) / passes : 0.0,
            modes[GROWN_WEAK_TEMPLATE].owner_matched, modes[GROWN_WEAK_TEMPLATE].owner_presses,
            everyday.owner_matched, everyday.owner_presses);
}
