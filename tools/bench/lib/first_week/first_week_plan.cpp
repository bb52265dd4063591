// The plan of a user's first week (see the header).
#include "first_week_plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "fingers/fingers.h"

namespace {

// Streams of the plan's draws, apart from the fingers' own.
constexpr uint64_t kFingerCountStream = 0x7765656b01ull;
constexpr uint64_t kPressStream = 0x7765656b02ull;

// Chains two derivations, so the generator depends on the seed, the stream and the user alone.
// Every call starts it afresh at the same first draw, whatever was drawn elsewhere.
std::mt19937_64 user_random(const week_model& model, uint64_t stream, int user)
{
    return std::mt19937_64(derive_seed(derive_seed(model.seed, stream), static_cast<uint64_t>(user)));
}

// Seeded times in [from, to) of one day for `count` presses.
void draw_times(std::mt19937_64* rng, int64_t from, int64_t to, int count, std::vector<int64_t>* out)
{
    // The distribution includes both ends, hence to - 1. The max keeps the range valid when the
    // window is empty; every draw is then `from`. Times come out unsorted.
    std::uniform_int_distribution<int64_t> at(from, std::max(from, to - 1));
    for (int k = 0; k < count; ++k)
        out->push_back(at(*rng));
}

std::string clock_text(int64_t at_ms)
{
    char text[48];
    const int64_t in_day = at_ms % kDayMs;
    // For example 28920000 ms gives "day 0 08:02:00".
    snprintf(text, sizeof text, "day %d %02d:%02d:%02d", week_day_of(at_ms), static_cast<int>(in_day / kHourMs),
             static_cast<int>(in_day % kHourMs / 60000), static_cast<int>(in_day % 60000 / 1000));
    return text;
}

} // namespace

int week_fingers_of(const week_model& model, int user)
{
    // A new generator per call, so the count asked for as an impostor's owner equals the one in
    // that user's own plan.
    std::mt19937_64 rng = user_random(model, kFingerCountStream, user);
    return 2 + static_cast<int>(rng() % 2);
}

std::string week_finger_name(int user, int finger)
{
    char name[32];
    snprintf(name, sizeof name, "u%02d:%d", user, finger + 1);
    return name;
}

user_plan week_plan(const week_model& model, int user)
{
    user_plan plan;
    plan.user = user;
    plan.fingers = week_fingers_of(model, user);
    for (int k = 0; k < plan.fingers; ++k)
        plan.enroll_at_ms.push_back(kEnrollAtMs + k * kEnrollmentGapMs);
    // One gap after the last start: three fingers start at 08:00, 08:02 and 08:04, so day 0's
    // presses begin at 08:06.
    const int64_t enrolled = plan.enroll_at_ms.back() + kEnrollmentGapMs;
    // One generator serves all days, so an added, dropped or reordered draw changes the presses
    // that follow it.
    std::mt19937_64 rng = user_random(model, kPressStream, user);
    for (int day = 0; day < model.days; ++day) {
        const int64_t from = day * kDayMs + (day == 0 ? enrolled : kWakeMs), to = day * kDayMs + kSleepMs;
        std::vector<int64_t> unlocks, impostors;
        draw_times(&rng, from, to, model.unlocks_per_day, &unlocks);
        // With a single user there is no other finger to press, and the zero also keeps the modulo
        // by model.users - 1 below from dividing by zero.
        draw_times(&rng, from, to, model.users > 1 ? model.impostors_per_day : 0, &impostors);
        std::vector<week_press> day_presses;
        for (int64_t at : unlocks) {
            week_press p;
            p.at_ms = at;
            p.genuine = true;
            p.owner = user;
            p.finger = static_cast<int>(rng() % static_cast<uint64_t>(plan.fingers));
            day_presses.push_back(p);
        }
        for (int64_t at : impostors) {
            week_press p;
            p.at_ms = at;
            p.owner = static_cast<int>(rng() % static_cast<uint64_t>(model.users - 1));
            // With 4 users and user 1, the draws 0, 1, 2 become owners 0, 2, 3.
            p.owner += p.owner >= user; // anyone but the user
            p.finger = static_cast<int>(rng() % static_cast<uint64_t>(week_fingers_of(model, p.owner)));
            day_presses.push_back(p);
        }
        // Stable, so equal times keep their order, unlocks before impostors, and the plan stays
        // reproducible.
        std::stable_sort(day_presses.begin(), day_presses.end(),
                         [](const week_press& a, const week_press& b) { return a.at_ms < b.at_ms; });
        // Each day's window closes before the next opens, so appending keeps the whole list in
        // time order, which the spacing below relies on as it compares neighbours only.
        plan.presses.insert(plan.presses.end(), day_presses.begin(), day_presses.end());
    }
    // At least the least gap apart, over day boundaries too.
    for (size_t k = 1; k < plan.presses.size(); ++k)
        plan.presses[k].at_ms = std::max(plan.presses[k].at_ms, plan.presses[k - 1].at_ms + kMinPressGapMs);
    // Set only after the spacing, which can push a run of presses to later times, even past
    // midnight.
    for (week_press& p : plan.presses)
        p.day = week_day_of(p.at_ms);
    return plan;
}

std::string week_host_script(const week_model& model, const user_plan& plan)
{
    std::string out;
    // Shared with wait_until, so a step's text must be appended before the next wait is written.
    // snprintf cuts longer text, newline included.
    char line[160];
    snprintf(line, sizeof line,
             "# kivrel_first_week: user %d of %d, seed %" PRIu64 ", %d fingers, %d days, %d unlocks and %d impostor "
             "attempts a day\n",
             plan.user, model.users, model.seed, plan.fingers, model.days, model.unlocks_per_day,
             model.impostors_per_day);
    out += line;
    out += "# the clock of the plan starts at midnight before day 0 when the first enrollment starts at 08:00\n";
    // Starting at the first enrollment leaves no wait before it.
    int64_t now = plan.enroll_at_ms.empty() ? 0 : plan.enroll_at_ms[0];
    auto wait_until = [&](int64_t at) {
        if (at > now) {
            snprintf(line, sizeof line, "wait %.3f\n", static_cast<double>(at - now) / 1000.0);
            out += line;
        }
        // Never moves back, so a step whose time has already passed gets no wait.
        now = std::max(now, at);
    };
    for (int k = 0; k < plan.fingers; ++k) {
        wait_until(plan.enroll_at_ms[static_cast<size_t>(k)]);
        snprintf(line, sizeof line, "enroll %s   # %s\n", week_finger_name(plan.user, k).c_str(),
                 clock_text(plan.enroll_at_ms[static_cast<size_t>(k)]).c_str());
        out += line;
    }
    for (const week_press& p : plan.presses) {
        wait_until(p.at_ms);
        snprintf(line, sizeof line, "identify %s   # %s, %s\n", week_finger_name(p.owner, p.finger).c_str(),
                 p.genuine ? "genuine" : "impostor", clock_text(p.at_ms).c_str());
        out += line;
    }
    return out;
}
