// The figures of the first week (see the header).
#include "first_week_figures.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "rate_bounds.h"

namespace {

// Every count of week_counts with its JSON name, in one order for adding,
// writing and reading.
template <typename F> void each_count(week_counts* c, F&& f)
{
    // A count left out of this list stays out of the all-days totals, which week_add builds
    // through it, and out of the JSON that day_json writes. The functor receives a pointer, so the
    // same list serves for reading a count and for adding to it.
    f("unlocks", &c->unlocks);
    f("unlocks_refused", &c->unlocks_refused);
    f("genuine", &c->genuine);
    f("rejects", &c->rejects);
    f("other_finger", &c->other_finger);
    f("impostor_presses", &c->impostor_presses);
    f("impostor_refused", &c->impostor_refused);
    f("impostor", &c->impostor);
    f("accepts", &c->accepts);
    f("comparisons", &c->comparisons);
    f("learned_impostor", &c->learned_impostor);
    f("accepts_after_learned", &c->accepts_after_learned);
    f("accepts_after_learned_same", &c->accepts_after_learned_same);
    f("accepts_on_clean", &c->accepts_on_clean);
    f("impostor_on_clean", &c->impostor_on_clean);
    f("accepts_after_accepted", &c->accepts_after_accepted);
}

// An integer member of an object; false when missing or of another type.
bool int_of(const json_document& doc, const char* key, int* out)
{
    // The object and key tests come first because looking up a missing key through a const
    // document is undefined. A boolean or a number such as 3.0 is not an integer here, which is
    // why week_user_json writes its flags as 1 or 0. On false, *out keeps the caller's value;
    // of_all in week_compare relies on this for its -1.
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_number_integer())
        return false;
    *out = doc[key].get<int>();
    return true;
}

// The 64-bit twin of int_of, for times in milliseconds: an int ends at about 2.1 billion, which is
// less than 25 days of them.
bool int64_of(const json_document& doc, const char* key, int64_t* out)
{
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_number_integer())
        return false;
    *out = doc[key].get<int64_t>();
    return true;
}

// An empty array is valid and gives an empty vector. When an entry is not an integer the result is
// false and *out holds the entries before it, so it must not be used then.
bool ints_of(const json_document& doc, std::vector<int>* out)
{
    if (!doc.is_array())
        return false;
    out->clear();
    for (const json_document& v : doc) {
        if (!v.is_number_integer())
            return false;
        out->push_back(v.get<int>());
    }
    return true;
}

// A packed template as text, two hexadecimal digits a byte, and back (false
// on text that is not such).
std::string hex_of(const std::vector<uint8_t>& bytes)
{
    // Lower case matters: bytes_of takes these sixteen characters and no capitals. The byte 163
    // (0xa3) has the high half 10 and the low half 3 and becomes "a3".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool bytes_of(const json_document& doc, std::vector<uint8_t>* out)
{
    // The type is tested before the size because get_ref throws on a value that is not a string.
    // An odd length cannot be whole bytes, and refusing it here keeps text[k + 1] inside the
    // string in the loop below.
    if (!doc.is_string() || doc.get_ref<const std::string&>().size() % 2 != 0)
        return false;
    const std::string& text = doc.get_ref<const std::string&>();
    // Gives -1 for a character outside 0-9 and a-f, so the caller can tell it from the digit 0.
    // "a3" gives 10 and 3, and 10 << 4 | 3 is 163 again.
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    out->clear();
    for (size_t k = 0; k < text.size(); k += 2) {
        const int hi = digit(text[k]), lo = digit(text[k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// `machine_tainted`: a template of the machine had learned an impostor's
// touch before the press; `accepted_before`: the template it matched had
// accepted an impostor before.
void count_press(const press_outcome& o, bool machine_tainted, bool accepted_before, week_counts* c)
{
    // An owner's press ends in the first branch and leaves the impostor counts alone. A press the
    // gate refused goes into unlocks and unlocks_refused but not into genuine, so the false reject
    // rate is taken over presses that reached a comparison.
    if (o.press.genuine) {
        ++c->unlocks;
        if (!o.acquired) {
            ++c->unlocks_refused;
            return;
        }
        ++c->genuine;
        // The comparisons add 0 or 1. A negative `matched` means no template matched. A match with
        // another finger of the owner still unlocks, so it goes to other_finger and not to
        // rejects.
        c->rejects += o.matched < 0;
        c->other_finger += o.matched >= 0 && o.matched != o.press.finger;
        return;
    }
    ++c->impostor_presses;
    if (!o.acquired) {
        ++c->impostor_refused;
        return;
    }
    ++c->impostor;
    // One press is compared with each template of the machine, so this is the denominator of the
    // per-template rate. An accepted press on a machine with 5 templates adds 1 to accepts, 1 to
    // impostor and 5 to comparisons: 1/1 per press, 1/5 per template.
    c->comparisons += o.templates;
    const bool accepted = o.matched >= 0;
    c->accepts += accepted;
    c->learned_impostor += accepted && o.learned;
    c->accepts_after_learned += accepted && o.after_learned_impostor;
    c->accepts_after_learned_same += accepted && o.same_impostor;
    c->accepts_after_accepted += accepted && accepted_before;
    // The denominator grows with refused impostors too, so accepts_on_clean / impostor_on_clean is
    // a rate of its own, over presses made before the machine learned an impostor's touch.
    if (!machine_tainted) {
        ++c->impostor_on_clean;
        c->accepts_on_clean += accepted;
    }
}

// Turns one day, or the sum of the days when `all` is set, into the JSON that week_compare reads
// back. Renaming "false_reject", "false_accept", "learned_impostor", "accepted_impostor" or the
// keys it looks up within them makes the comparison print "-" or -1 for that run.
json_document day_json(const week_day& d, bool all)
{
    // A copy, because each_count takes a pointer to counts it may change while `d` is const.
    week_counts c = d.counts;
    json_document out = json_document::object();
    if (!all)
        out["day"] = d.day;
    json_document counts = json_document::object();
    each_count(&c, [&](const char* name, int* v) { counts[name] = *v; });
    out["counts"] = counts;
    out["false_reject"] = json_rate(c.rejects, c.genuine);
    out["false_accept"] = json_rate(c.accepts, c.impostor);
    out["false_accept_per_template"] = json_rate(c.accepts, c.comparisons);
    out["learned_impostor"] = {{"touches_learned", c.learned_impostor},
                               {"templates_by_the_end", d.templates_learned_impostor},
                               {"false_accepts_from_them", c.accepts_after_learned},
                               {"of_the_finger_learned", c.accepts_after_learned_same},
                               {"false_accept_on_clean_machines", json_rate(c.accepts_on_clean, c.impostor_on_clean)}};
    out["accepted_impostor"] = {{"templates_by_the_end", d.templates_accepted_impostor},
                                {"false_accepts_from_them", c.accepts_after_accepted}};
    json_document modes = json_document::object();
    for (const auto& [name, n] : d.modes)
        modes[name] = n;
    out["modes"] = modes;
    out["views"] = {{"templates", d.templates}, {"mean", d.views_mean}, {"min", d.views_min}, {"max", d.views_max}};
    return out;
}

std::string rate_text(int k, int n)
{
    // Without attempts there is no rate, and this also keeps the division below from a zero
    // divisor. Otherwise the text holds count, percent and interval: 0 of 10 gives "0/10 0%
    // (0-31)", as the upper bound is 1 - 0.025^(1/10), about 0.31.
    if (n <= 0)
        return "-";
    double lo = 0, hi = 1;
    clopper_pearson(k, n, &lo, &hi);
    char text[96];
    snprintf(text, sizeof text, "%d/%d %.3g%% (%.2g-%.2g)", k, n, 100.0 * k / n, 100.0 * lo, 100.0 * hi);
    return text;
}

std::string modes_text(const std::map<std::string, int>& modes)
{
    // The names compared here must stay letter for letter those week_mode_name builds. A mode with
    // a suffix, such as "weak-template, mode 2" or "everyday, mode 1", falls under `other`, as
    // does "no reading".
    int weak = 0, everyday = 0, adjust = 0, other = 0;
    for (const auto& [name, n] : modes) {
        if (name == "weak-template")
            weak += n;
        else if (name == "everyday")
            everyday += n;
        else if (name == "everyday, feature-adjust")
            adjust += n;
        else
            other += n;
    }
    char text[64];
    snprintf(text, sizeof text, "%d/%d/%d/%d", weak, everyday, adjust, other);
    return text;
}

void print_day_line(FILE* out, const char* label, const week_day& d)
{
    const week_counts& c = d.counts;
    char views[40];
    snprintf(views, sizeof views, "%.1f (%d-%d)", d.views_mean, d.views_min, d.views_max);
    // The strings behind the c_str() calls are temporaries that live until the whole fprintf
    // expression ends, so they may be passed directly but not kept. The widths here have to fit
    // the heading in week_print_table.
    fprintf(out, "%-5s %6d %4d  %-26s %6d  %-28s %-17s %-15s %4d %5d %4d\n", label, c.unlocks, c.unlocks_refused,
            rate_text(c.rejects, c.genuine).c_str(), c.impostor, rate_text(c.accepts, c.impostor).c_str(),
            modes_text(d.modes).c_str(), views, c.learned_impostor, d.templates_learned_impostor,
            c.accepts_after_learned);
}

// The counts behind a day's rate in a run's JSON ("false_reject" or
// "false_accept": count and of).
bool rate_counts(const json_document& day, const char* rate, int* k, int* n)
{
    // `*k` may already be set when "of" turns out to be missing, so the two numbers count only
    // when the result is true.
    return day.is_object() && day.contains(rate) && int_of(day[rate], "count", k) && int_of(day[rate], "of", n);
}

bool overlap(int ka, int na, int kb, int nb)
{
    double la = 0, ha = 1, lb = 0, hb = 1;
    clopper_pearson(ka, na, &la, &ha);
    clopper_pearson(kb, nb, &lb, &hb);
    // Two intervals meet when each starts no later than the other ends; touching ends count as
    // meeting. For 0/10 and 10/10 the intervals are about 0-0.31 and 0.69-1, so lb <= ha fails and
    // the result is false.
    return la <= hb && lb <= ha;
}

} // namespace

std::string week_mode_name(const policy_reading& policy)
{
    // A negative field stands for a policy that was not read, and it has to be ruled out first: -1
    // is nonzero and would otherwise pass for a weak template.
    if (policy.weak_template < 0 || policy.mode < 0)
        return "no reading";
    std::string name = policy.weak_template ? "weak-template" : "everyday";
    // Mode 2 has its own name for an everyday template alone. With a weak template it goes on to
    // the general suffix and gives "weak-template, mode 2"; mode 0 adds nothing.
    if (policy.mode == 2 && !policy.weak_template)
        return name + ", feature-adjust";
    if (policy.mode != 0)
        name += ", mode " + std::to_string(policy.mode);
    return name;
}

void week_add(week_counts* to, const week_counts& from)
{
    // Both visits run through each_count in the same order, so the k-th value read belongs to the
    // k-th count added to, whatever that order is. All values are collected before the first
    // addition, so adding counts to themselves doubles them correctly.
    week_counts f = from;
    std::vector<int> values;
    each_count(&f, [&](const char*, int* v) { values.push_back(*v); });
    size_t k = 0;
    each_count(to, [&](const char*, int* v) { *v += values[k++]; });
}

// Counts each user's presses into their day and their policy mode, then derives the per-day
// template figures and the totals. Presses must be in time order within a user, because `accepted`
// is built up as the loop goes.
week_figures week_count(const std::vector<user_week>& users, int days)
{
    week_figures f;
    // At least one day exists even for `days` of 0 or less, which the clamp of the press day and
    // f.days.back() below need.
    f.days.resize(static_cast<size_t>(std::max(days, 1)));
    for (size_t d = 0; d < f.days.size(); ++d)
        f.days[d].day = static_cast<int>(d);
    std::vector<std::vector<int>> views_by_day(f.days.size());
    // Sets of (user, finger), so a template that learned or accepted several impostors counts
    // once. The user is part of the key because finger numbers repeat from machine to machine.
    std::vector<std::set<std::pair<int, int>>> learned_by_day(f.days.size()), accepted_by_day(f.days.size());
    for (const user_week& u : users) {
        f.users += 1;
        f.fingers += u.fingers;
        for (int e : u.enrolled)
            f.enrolled += e != 0;
        // The minimum over the list, so the list itself need not be sorted; -1 stands for a
        // machine that learned no impostor's touch.
        int64_t first_learned = -1; // when a template of this machine first learned an impostor's touch
        for (const learned_impostor& l : u.learned)
            if (first_learned < 0 || l.at_ms < first_learned)
                first_learned = l.at_ms;
        // Declared inside the user loop so that one machine's templates do not mark another's.
        std::set<int> accepted; // templates (by finger) that accepted an impostor so far
        for (const press_outcome& o : u.presses) {
            // Such a press is left out of every count, the unlocks included. A user whose
            // enrollment failed shows in failure_to_enroll instead and does not raise the false
            // rejects.
            if (o.templates == 0)
                continue; // the user has no template: nothing to compare with
            // A press outside the range goes to the nearest day: with 7 days, day 7 is counted in
            // day 6.
            const size_t d = static_cast<size_t>(std::clamp(o.press.day, 0, static_cast<int>(f.days.size()) - 1));
            // Strictly earlier: a press at the very time of the first learned touch still counts
            // as made on a clean machine, so the press that caused the learning does not taint
            // itself.
            const bool tainted = first_learned >= 0 && first_learned < o.press.at_ms;
            // Read before this press can enter the set below, so a template's first false accept
            // does not count as following one. An unmatched press looks up a negative number,
            // which is never inserted.
            const bool accepted_before = accepted.count(o.matched) != 0;
            count_press(o, tainted, accepted_before, &f.days[d].counts);
            // A refused press counts in its day but in no mode. In by_mode, unlocks therefore
            // equals genuine and unlocks_refused stays 0.
            if (!o.acquired)
                continue;
            const std::string mode = week_mode_name(o.policy);
            ++f.days[d].modes[mode];
            ++f.all.modes[mode];
            count_press(o, tainted, accepted_before, &f.by_mode[mode]);
            if (!o.press.genuine && o.matched >= 0) {
                // The template is entered for this day and each later one, since the daily figure
                // says how many had accepted an impostor by that day's end. One accepted on day 2
                // of 7 stands in the sets of days 2 to 6.
                accepted.insert(o.matched);
                for (size_t later = d; later < f.days.size(); ++later)
                    accepted_by_day[later].insert({u.user, o.matched});
            }
        }
        for (size_t d = 0; d < f.days.size(); ++d) {
            // Entry 0 of u.views is the state after enrollment, so the end of day d is entry d +
            // 1. Fingers that did not enroll are skipped, which makes the length of
            // views_by_day[d] the number of templates and keeps them out of the mean and minimum.
            if (d + 1 < u.views.size())
                for (size_t k = 0; k < u.views[d + 1].size() && k < u.enrolled.size(); ++k)
                    if (u.enrolled[k])
                        views_by_day[d].push_back(u.views[d + 1][k]);
            for (const learned_impostor& l : u.learned)
                if (l.day <= static_cast<int>(d))
                    learned_by_day[d].insert({u.user, l.finger});
        }
    }
    for (size_t d = 0; d < f.days.size(); ++d) {
        week_day& day = f.days[d];
        const std::vector<int>& v = views_by_day[d];
        day.templates = static_cast<int>(v.size());
        // With no template the view figures keep their initial values; min_element on an empty
        // vector would give an iterator that must not be read.
        if (!v.empty()) {
            day.views_min = *std::min_element(v.begin(), v.end());
            day.views_max = *std::max_element(v.begin(), v.end());
            double sum = 0;
            for (int x : v)
                sum += x;
            day.views_mean = sum / static_cast<double>(v.size());
        }
        day.templates_learned_impostor = static_cast<int>(learned_by_day[d].size());
        day.templates_accepted_impostor = static_cast<int>(accepted_by_day[d].size());
        week_add(&f.all.counts, day.counts);
    }
    // Presses add up over the days, but templates and views are states at a day's end, so the
    // total takes those of the last day. Summing would count a template that learned on day 2 of 7
    // five times. The modes were already totalled in the press loop.
    const week_day& last = f.days.back();
    f.all.day = -1;
    f.all.templates = last.templates;
    f.all.views_min = last.views_min;
    f.all.views_max = last.views_max;
    f.all.views_mean = last.views_mean;
    f.all.templates_learned_impostor = last.templates_learned_impostor;
    f.all.templates_accepted_impostor = last.templates_accepted_impostor;
    return f;
}

json_document week_user_json(const user_week& week)
{
    // A press is an array of 17 integers without names, and week_user_from_json reads it by
    // position. A change of order or length has to be made in both. The day is left out, since the
    // reader derives it from at_ms.
    json_document presses = json_document::array();
    for (const press_outcome& o : week.presses)
        presses.push_back({o.press.at_ms, o.press.genuine ? 1 : 0, o.press.owner, o.press.finger, o.touches,
                           o.acquired ? 1 : 0, o.templates, o.level, o.matched, o.policy.weak_template,
                           o.policy.feature_adjust, o.policy.mode, o.policy.press, o.policy.retry, o.learned ? 1 : 0,
                           o.after_learned_impostor ? 1 : 0, o.same_impostor ? 1 : 0});
    json_document learned = json_document::array();
    for (const learned_impostor& l : week.learned)
        learned.push_back({{"at_ms", l.at_ms}, {"day", l.day}, {"finger", l.finger}, {"owner", l.owner},
                           {"owner_finger", l.owner_finger}});
    json_document grown = json_document::array();
    for (const std::vector<uint8_t>& packed : week.grown)
        grown.push_back(hex_of(packed));
    return {{"user", week.user}, {"fingers", week.fingers}, {"enrolled", week.enrolled}, {"views", week.views},
            {"learned", learned}, {"presses", presses}, {"grown", grown}};
}

// Reads back what week_user_json wrote. *week is cleared first and filled as the reading goes, so
// after false it holds a part of the user and must be dropped.
bool week_user_from_json(const json_document& doc, user_week* week)
{
    *week = user_week{};
    // The order of the tests matters: int_of proves that `doc` is an object, and each contains()
    // comes before the lookup of its key.
    if (!int_of(doc, "user", &week->user) || !int_of(doc, "fingers", &week->fingers) || !doc.contains("enrolled") ||
        !ints_of(doc["enrolled"], &week->enrolled) || !doc.contains("views") || !doc["views"].is_array() ||
        !doc.contains("learned") || !doc["learned"].is_array() || !doc.contains("presses") ||
        !doc["presses"].is_array() || !doc.contains("grown") || !doc["grown"].is_array())
        return false;
    for (const json_document& packed : doc["grown"]) {
        // The empty entry is added first and filled in place, which spares copying a packed
        // template.
        week->grown.emplace_back();
        if (!bytes_of(packed, &week->grown.back()))
            return false;
    }
    for (const json_document& day : doc["views"]) {
        week->views.emplace_back();
        if (!ints_of(day, &week->views.back()))
            return false;
    }
    for (const json_document& l : doc["learned"]) {
        learned_impostor x;
        if (!int64_of(l, "at_ms", &x.at_ms) || !int_of(l, "day", &x.day) || !int_of(l, "finger", &x.finger) ||
            !int_of(l, "owner", &x.owner) || !int_of(l, "owner_finger", &x.owner_finger))
            return false;
        week->learned.push_back(x);
    }
    for (const json_document& p : doc["presses"]) {
        // The exact size and the integer test on each entry let the reads below go by index
        // without further checks.
        if (!p.is_array() || p.size() != 17)
            return false;
        for (const json_document& v : p)
            if (!v.is_number_integer())
                return false;
        press_outcome o;
        o.press.at_ms = p[0].get<int64_t>();
        // Derived from the time with week_day_of, so the day and at_ms of a press read back cannot
        // disagree.
        o.press.day = week_day_of(o.press.at_ms);
        o.press.genuine = p[1].get<int>() != 0;
        o.press.owner = p[2].get<int>();
        o.press.finger = p[3].get<int>();
        o.touches = p[4].get<int>();
        o.acquired = p[5].get<int>() != 0;
        o.templates = p[6].get<int>();
        o.level = p[7].get<int>();
        o.matched = p[8].get<int>();
        // The braces fill policy_reading in the order its members are declared, which has to match
        // the order written: weak_template, feature_adjust, mode, press, retry.
        o.policy = {p[9].get<int32_t>(), p[10].get<int32_t>(), p[11].get<int32_t>(), p[12].get<int32_t>(),
                    p[13].get<int32_t>()};
        o.learned = p[14].get<int>() != 0;
        o.after_learned_impostor = p[15].get<int>() != 0;
        o.same_impostor = p[16].get<int>() != 0;
        week->presses.push_back(o);
    }
    return true;
}

// `users` has to be the list the figures were counted from. The rates come from `figures`, the
// lists of single events from `users`, and nothing here checks that they belong together.
json_document week_figures_json(const week_figures& figures, const std::vector<user_week>& users)
{
    json_document out = json_document::object();
    out["users"] = figures.users;
    out["fingers"] = figures.fingers;
    out["failure_to_enroll"] = json_rate(figures.fingers - figures.enrolled, figures.fingers);
    json_document days = json_document::array();
    for (const week_day& d : figures.days)
        days.push_back(day_json(d, false));
    out["days"] = days;
    out["all_days"] = day_json(figures.all, true);
    json_document modes = json_document::object();
    for (const auto& [name, c] : figures.by_mode)
        modes[name] = {{"false_reject", json_rate(c.rejects, c.genuine)}, {"false_accept", json_rate(c.accepts, c.impostor)}};
    out["by_mode"] = modes;
    json_document accepts = json_document::array(), learned = json_document::array(), views = json_document::array();
    for (const user_week& u : users) {
        // Each false accept is listed with its circumstances, so one behind a rate can be traced
        // to its user, time and impostor. "pass" turns the level round: level 3 is written as pass
        // 1, level 1 as pass 3.
        for (const press_outcome& o : u.presses)
            if (!o.press.genuine && o.matched >= 0)
                accepts.push_back({{"user", u.user},
                                   {"day", o.press.day},
                                   {"at_ms", o.press.at_ms},
                                   {"template_finger", o.matched},
                                   {"impostor", week_finger_name(o.press.owner, o.press.finger)},
                                   {"pass", 4 - o.level},
                                   {"mode", week_mode_name(o.policy)},
                                   {"learned", o.learned ? 1 : 0},
                                   {"after_learned_impostor", o.after_learned_impostor ? 1 : 0},
                                   {"same_impostor", o.same_impostor ? 1 : 0}});
        for (const learned_impostor& l : u.learned)
            learned.push_back({{"user", u.user},
                               {"day", l.day},
                               {"at_ms", l.at_ms},
                               {"template", week_finger_name(u.user, l.finger)},
                               {"impostor", week_finger_name(l.owner, l.owner_finger)}});
        // Goes over all the user's fingers, enrolled or not. A day whose list is too short for
        // finger k gives 0, so each finger has as many entries as u.views and the positions keep
        // their meaning.
        for (int k = 0; k < u.fingers; ++k) {
            json_document v = json_document::array();
            for (const std::vector<int>& day : u.views)
                v.push_back(static_cast<size_t>(k) < day.size() ? day[static_cast<size_t>(k)] : 0);
            views.push_back({{"template", week_finger_name(u.user, k)},
                             {"enrolled", static_cast<size_t>(k) < u.enrolled.size() ? u.enrolled[static_cast<size_t>(k)] : 0},
                             {"views_after_enrollment_then_each_day", v}});
        }
    }
    out["false_accepts"] = accepts;
    out["learned_impostors"] = learned;
    out["template_views"] = views;
    return out;
}

void week_print_table(FILE* out, const week_figures& figures)
{
    // The text is a format string, so its percent signs are doubled. Its spacing is set by hand to
    // the column widths of print_day_line.
    fprintf(out,
            "day   unlock  FTA  false rejects (95 %%)       impost  false accepts (95 %%)         modes wt/ev/fa/oth"
            " views end of day  lrnd tpls FA<-\n");
    for (const week_day& d : figures.days)
        print_day_line(out, std::to_string(d.day).c_str(), d);
    print_day_line(out, "all", figures.all);
    fprintf(out,
            "(FTA: unlocks whose every touch the gate refused; modes: presses by the policy at their first comparison,"
            " weak-template / everyday / everyday feature-adjust / other; lrnd: impostors' touches learned that day, tpls: "
            "templates that had learned one by the day's end, FA<-: false accepts by such a template)\n");
}

bool week_compare(FILE* out, const json_document& a, const std::string& a_name, const json_document& b,
                  const std::string& b_name, std::string* error)
{
    // Both runs are checked before anything is printed, so a failure leaves `out` untouched and
    // `error` names the run at fault. The checks also permit the lookups of "days" and "all_days"
    // below.
    for (const auto& [doc, name] : {std::pair<const json_document*, const std::string*>{&a, &a_name}, {&b, &b_name}})
        if (!doc->is_object() || !doc->contains("days") || !(*doc)["days"].is_array() || !doc->contains("all_days")) {
            *error = *name + ": not a first-week run (no days)";
            return false;
        }
    fprintf(out, "A: %s\nB: %s\n", a_name.c_str(), b_name.c_str());
    fprintf(out, "%-5s %-26s %-26s %-8s %-28s %-28s %-8s\n", "day", "false rejects A", "false rejects B", "overlap",
            "false accepts A", "false accepts B", "overlap");
    // The longer run sets the number of rows; for the days the shorter one lacks, `line` gets a
    // null pointer and prints "-" on that side.
    const size_t days = std::max(a["days"].size(), b["days"].size());
    auto line = [&](const char* label, const json_document* da, const json_document* db) {
        int fa_k = 0, fa_n = 0, fb_k = 0, fb_n = 0, ga_k = 0, ga_n = 0, gb_k = 0, gb_n = 0;
        // Both rates of a run must be readable for either to be shown. The null test comes first,
        // as rate_counts takes a reference.
        const bool ra = da && rate_counts(*da, "false_reject", &ga_k, &ga_n) && rate_counts(*da, "false_accept", &fa_k, &fa_n);
        const bool rb = db && rate_counts(*db, "false_reject", &gb_k, &gb_n) && rate_counts(*db, "false_accept", &fb_k, &fb_n);
        auto both = [&](int ka, int na, int kb, int nb) {
            // Without attempts on one side there is no interval to compare, hence "-". "NO" is in
            // capitals so that the rows where the runs differ stand out.
            return !ra || !rb || na == 0 || nb == 0 ? "-" : overlap(ka, na, kb, nb) ? "yes" : "NO";
        };
        fprintf(out, "%-5s %-26s %-26s %-8s %-28s %-28s %-8s\n", label, ra ? rate_text(ga_k, ga_n).c_str() : "-",
                rb ? rate_text(gb_k, gb_n).c_str() : "-", both(ga_k, ga_n, gb_k, gb_n),
                ra ? rate_text(fa_k, fa_n).c_str() : "-", rb ? rate_text(fb_k, fb_n).c_str() : "-",
                both(fa_k, fa_n, fb_k, fb_n));
    };
    for (size_t d = 0; d < days; ++d)
        line(std::to_string(d).c_str(), d < a["days"].size() ? &a["days"][d] : nullptr,
             d < b["days"].size() ? &b["days"][d] : nullptr);
    line("all", &a["all_days"], &b["all_days"]);
    // The impostors' touches learned and accepted, and what followed, where
    // the runs say.
    auto of_all = [](const json_document& doc, const char* object, const char* key) {
        const json_document& all = doc["all_days"];
        // Stays -1 when the object or key is missing or not an integer, which the closing note
        // explains as "the run does not say"; a real count is 0 or more, so the two cannot be
        // confused.
        int v = -1;
        if (all.is_object() && all.contains(object))
            int_of(all[object], key, &v);
        return v;
    };
    for (const char* object : {"learned_impostor", "accepted_impostor"})
        fprintf(out, "templates that %s an impostor: A %d, B %d; false accepts by them after it: A %d, B %d\n",
                strcmp(object, "learned_impostor") == 0 ? "learned the touch of" : "accepted",
                of_all(a, object, "templates_by_the_end"), of_all(b, object, "templates_by_the_end"),
                of_all(a, object, "false_accepts_from_them"), of_all(b, object, "false_accepts_from_them"));
    fprintf(out, "(rates: count/attempts, percent and its exact 95 %% interval in percent; overlap: the two "
                 "intervals share a part; -1: the run does not say)\n");
    return true;
}
