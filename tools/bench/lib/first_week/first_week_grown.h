// False accepts on grown templates: after the simulated week, impostor
// probes of fingers none of the users has against every user's templates as
// the week left them, in both of the identify policy's modes, the templates
// kept as they are (no update: every attempt meets the same template), as
// kivrel_first_week --grown-impostors makes them.
//
// The attempts of a mode run in processes of their own, each a machine that
// holds all of the grown templates (the policy's state is the process's).
// Each puts the policy in its mode as the accuracy benchmark's runs do: it
// enrolls a finger of its own first (one that no user and no impostor has),
// so that the policy has a last enrollment as a machine a user enrolled on
// has (without one, the policy's start-up rule would read the machine's own
// uptime), and then
// - weak-template (mode word 1): the attempts come right after that
//   enrollment, back to back on the stepped clock, as one burst: the policy
//   holds its weak-template mode for a day after an enrollment. This is what
//   an impostor meets on a user's grown templates in the day after the user
//   enrolled another finger (a week after the first enrollments the day
//   after them is long over);
// - everyday (mode word 0): the clock moves 48 hours on after that
//   enrollment and every identification is a press of its own, a minute
//   after the one before (the benchmark's --hours-after-enrollment 48
//   --press-gap-seconds 60): no enrollment within a day, no ten presses
//   within a minute.
// Before each probe's attempts the owner of one grown template (each in
// turn) presses the finger with a new touch, against that template alone,
// as each of the benchmark's probes makes its genuine attempt before its
// impostor attempts: the policy's history then holds the owners' matches as
// a user's machine does, and in the everyday mode the policy applies its
// feature adjustment after a matched press.
//
// A probe whose first sample the gate refuses makes no attempt. The others
// make one attempt against every grown template (the plug-in's two retries
// on further frames of the touch) the impostor sweep's way
// (impostor_sweep.h). Every attempt is counted under the mode word it met
// and every pass under the policy's state (read from the library's
// authentication detail block through the policy tap), every false accept
// with the path that accepted it (the accuracy benchmark's account, heard
// from the observed library; path -1 with a library that has no observer).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "attempt_account.h"
#include "first_week_user.h"
#include "json_file.h"

enum grown_mode : int { GROWN_WEAK_TEMPLATE = 0, GROWN_EVERYDAY = 1, GROWN_MODES = 2 };
const char* grown_mode_name(grown_mode mode); // "weak-template", "everyday"
// The mode word the mode's attempts meet (1, 0).
int grown_mode_word(grown_mode mode);

constexpr int kGrownProbesPerFinger = 10; // the benchmark's probes per synthetic finger
constexpr int kGrownOwnEnrollTries = 5;   // fingers a process tries for its own enrollment

// One impostor probe: its finger, its number and its samples (the sample
// and the two further ones of the plug-in's retries).
struct grown_probe {
    int impostor = 0, probe = 0;
    std::vector<touch> samples;
};

// Where the touches come from.
struct grown_touches {
    // Enrolls the process's own finger, try k = 0, 1, ... (a finger that
    // fails to enroll is followed by another).
    std::function<void(matcher_vx* m, int k, enrollment* out)> enroll_own;
    // A new touch of the finger whose grown template is `t`.
    std::function<std::vector<touch>(size_t t)> owner_touch;
    // The process's next impostor probe; false when there is none.
    std::function<bool(grown_probe* out)> next_probe;
};

// A false accept: the probe, the template it met and how it was accepted.
struct grown_accept {
    int impostor = 0, probe = 0;
    int template_index = 0; // into the grown templates
    int level = 0;          // 3 accepted on the first pass, 2 the first retry, 1 the second
    int mode_word = -1, policy_mode = -1; // of the accepting pass
    int path = -1;          // the path that accepted it (-1: no account)
};

struct grown_figures {
    int probes = 0, probes_refused = 0; // impostor probes, and those the gate refused
    int attempts = 0;                   // probe-template pairs compared
    int attempts_failed = 0;            // identifications that failed (no comparison to count)
    std::map<int, int> attempts_by_mode_word;        // by the mode word of the attempt's first pass
    std::map<std::string, int> passes_by_policy;     // template passes by the policy's state (week_mode_name)
    int owner_presses = 0, owner_matched = 0;        // the owners' presses compared, and matched
    int sweeps = 0, sweeps_matched = 0, sweeps_failed = 0;
    std::vector<grown_accept> accepts; // in the order they were made
};

// Puts the policy in `mode` (the process's own enrollment, the clock) and
// makes every probe's attempts against `templates` (packed, as the week left
// them; they are only read), adding them to `out`. `account` (may be null or
// not attached) hears the false accepts; `probe_done` (may be empty) hears
// every probe. False when no finger of the process's own enrolled (nothing
// was attempted).
bool grown_attempts(const week_library& library, attempt_account* account, grown_mode mode,
                    const std::vector<std::vector<uint8_t>>& templates, const grown_touches& touches,
                    grown_figures* out, const std::function<void()>& probe_done = {});

// Adds one process's figures to another's (false accepts in probe order).
void grown_add(grown_figures* to, const grown_figures& from);

// One process's figures as JSON, and back (false on a document that is not
// one).
json_document grown_share_json(const grown_figures& f);
bool grown_share_from_json(const json_document& doc, grown_figures* f);

// The grown templates and the impostors.
struct grown_setting {
    std::vector<int> template_user, template_finger; // whose finger each grown template is
    std::vector<int> template_views;
    int impostor_fingers = 0;
    uint64_t impostor_seed = 0; // the synthetic fingers of the probes (and of each process's own finger)
};
// The seed of the impostors' synthetic fingers under the model's seed: a
// seed of its own, so that no impostor is a user's finger.
uint64_t grown_impostor_seed(const week_model& model);
// Every enrolled finger's template as the users' weeks left it, in user and
// finger order, into `templates`, and who it belongs to and its views into
// `setting`.
void grown_templates_of(const std::vector<user_week>& weeks, std::vector<std::vector<uint8_t>>* templates,
                        grown_setting* setting);

// The false accepts by the path that accepted them, "path 3" or "path 21
// (feature-adjust)" (a pass of the everyday mode under the policy's
// feature adjustment), most first.
std::vector<std::pair<std::string, int>> grown_accepts_by_path(const grown_figures& f);

// The report of both modes as JSON: per mode the attempts, the false
// accepts with their exact 95 % bounds, the mode words and policy states
// met, every false accept with its path, and the templates' views.
json_document grown_json(const grown_setting& setting, const grown_figures (&modes)[GROWN_MODES]);
// The short terminal table.
void grown_print_table(FILE* out, const grown_setting& setting, const grown_figures (&modes)[GROWN_MODES]);
