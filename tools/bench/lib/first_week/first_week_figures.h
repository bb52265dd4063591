// The figures of the first week: every user's presses counted by day (false
// rejects and false accepts with their exact 95 % bounds, the policy modes
// the presses met, the templates' views, the impostors' touches that
// templates learned and the false accepts that followed), by mode, and as
// JSON; and the side-by-side comparison of two runs (two libraries on the
// same users and clock, or the tool against the whole stack).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "first_week_user.h"
#include "json_file.h"

// The name of the identify policy's state at a comparison: "weak-template"
// or "everyday", and the policy mode unless it is the plain one (mode 0;
// in the everyday mode mode 2 is "feature-adjust"); "no reading" when the
// library gave none.
std::string week_mode_name(const policy_reading& policy);

struct week_counts {
    int unlocks = 0, unlocks_refused = 0;  // genuine presses; of them every touch refused by the gate
    int genuine = 0, rejects = 0;          // genuine attempts (a touch compared) and those not matched
    int other_finger = 0;                  // genuine attempts matched to another of the user's fingers
    int impostor_presses = 0, impostor_refused = 0;
    int impostor = 0, accepts = 0;         // impostor attempts and false accepts
    int comparisons = 0;                   // impostor attempts times the templates each was compared with
    int learned_impostor = 0;              // impostors' touches learned by a template
    int accepts_after_learned = 0;         // false accepts on a template that had learned an impostor's touch
    int accepts_after_learned_same = 0;    // ... of the same finger
    // Impostor attempts, and false accepts, on machines none of whose
    // templates had learned an impostor's touch yet.
    int impostor_on_clean = 0, accepts_on_clean = 0;
    // False accepts on a template that had accepted an impostor before
    // (learned or not: what the whole stack's output can tell).
    int accepts_after_accepted = 0;
};
void week_add(week_counts* to, const week_counts& from);

struct week_day {
    int day = 0;
    week_counts counts;
    std::map<std::string, int> modes; // presses (compared) by the policy at their first comparison
    // Views of the enrolled templates at the end of the day.
    int templates = 0, views_min = 0, views_max = 0;
    double views_mean = 0;
    int templates_learned_impostor = 0; // templates that had learned an impostor's touch by the day's end
    int templates_accepted_impostor = 0; // templates that had accepted an impostor by the day's end
};

struct week_figures {
    std::vector<week_day> days;
    week_day all; // the days together (views and learned templates as at the end)
    std::map<std::string, week_counts> by_mode;
    int users = 0, fingers = 0, enrolled = 0;
};

// Counts the users' weeks by day (days 0 .. days - 1; a press pushed past
// the last day counts on it).
week_figures week_count(const std::vector<user_week>& users, int days);

// A user's week as JSON, and back (false on a document that is not one).
json_document week_user_json(const user_week& week);
bool week_user_from_json(const json_document& doc, user_week* week);

// The figures as JSON (false_reject and false_accept with their bounds per
// day and for all days), with every false accept and learned impostor and
// every template's views day by day.
json_document week_figures_json(const week_figures& figures, const std::vector<user_week>& users);

// The short terminal table: one line per day and one for the week.
void week_print_table(FILE* out, const week_figures& figures);

// Two runs' JSON (the tool's, or first_week_host.py's of the whole stack)
// side by side per day: false rejects and false accepts with their 95 %
// intervals and whether the intervals overlap. False with a message when a
// file is not such a run.
bool week_compare(FILE* out, const json_document& a, const std::string& a_name, const json_document& b,
                  const std::string& b_name, std::string* error);
