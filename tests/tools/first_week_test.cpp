// The first week's plan, its runner over the shipped library and its
// figures: the presses the model makes and where the host script puts them,
// the identify policy's modes on the library's stepped clock (weak-template
// on day 0, everyday a day after the last enrollment, feature adjustment
// after a matched press), the account of impostors' touches that templates
// learned and the false accepts that followed, and the counting by day with
// its bounds.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "first_week_figures.h"
#include "first_week_grown.h"
#include "first_week_plan.h"
#include "first_week_user.h"
#include "host/person_finger.h"
#include "rate_bounds.h"

namespace {

// ---- The plan -------------------------------------------------------------------

TEST(FirstWeekPlan, PressesAsTheModelSays)
{
    week_model model;
    model.users = 5;
    model.days = 3;
    model.seed = 11;
    model.unlocks_per_day = 12;
    model.impostors_per_day = 4;
    std::set<int> finger_counts;
    for (int user = 0; user < model.users; ++user) {
        const user_plan plan = week_plan(model, user);
        ASSERT_GE(plan.fingers, 2);
        ASSERT_LE(plan.fingers, 3);
        finger_counts.insert(plan.fingers);
        EXPECT_EQ(plan.fingers, week_fingers_of(model, user));
        ASSERT_EQ(plan.enroll_at_ms.size(), static_cast<size_t>(plan.fingers));
        EXPECT_EQ(plan.enroll_at_ms[0], kEnrollAtMs);
        const int64_t enrolled = plan.enroll_at_ms.back() + kEnrollmentGapMs;
        std::vector<int> genuine(static_cast<size_t>(model.days)), impostor(static_cast<size_t>(model.days));
        for (size_t k = 0; k < plan.presses.size(); ++k) {
            const week_press& p = plan.presses[k];
            EXPECT_EQ(p.day, week_day_of(p.at_ms));
            if (k > 0) {
                EXPECT_GE(p.at_ms - plan.presses[k - 1].at_ms, kMinPressGapMs) << "press " << k;
            }
            EXPECT_GE(p.at_ms % kDayMs, p.day == 0 ? enrolled : kWakeMs) << "press " << k;
            // Only a press pushed on by the least gap may pass the waking hours.
            EXPECT_LT(p.at_ms % kDayMs, kSleepMs + 20 * kMinPressGapMs) << "press " << k;
            if (p.genuine) {
                EXPECT_EQ(p.owner, user);
                EXPECT_LT(p.finger, plan.fingers);
                ++genuine[static_cast<size_t>(p.day)];
            } else {
                EXPECT_NE(p.owner, user);
                EXPECT_LT(p.owner, model.users);
                EXPECT_LT(p.finger, week_fingers_of(model, p.owner));
                ++impostor[static_cast<size_t>(p.day)];
            }
        }
        for (int d = 0; d < model.days; ++d) {
            EXPECT_EQ(genuine[static_cast<size_t>(d)], model.unlocks_per_day) << "user " << user << " day " << d;
            EXPECT_EQ(impostor[static_cast<size_t>(d)], model.impostors_per_day) << "user " << user << " day " << d;
        }
        const user_plan again = week_plan(model, user);
        ASSERT_EQ(again.presses.size(), plan.presses.size());
        for (size_t k = 0; k < plan.presses.size(); ++k)
            EXPECT_EQ(again.presses[k].at_ms, plan.presses[k].at_ms) << "the same seed, the same presses";
    }
    EXPECT_EQ(finger_counts.size(), 2u) << "users enroll two fingers or three";
    EXPECT_NE(week_plan(model, 0).presses[0].at_ms, week_plan(model, 1).presses[0].at_ms);
}

// The host script presses at the plan's times: its waits add up to each
// press's time after the first enrollment, one identify step per press,
// with the day and kind the host runner reads back.
TEST(FirstWeekPlan, TheHostScriptWaitsUntilEveryPress)
{
    week_model model;
    model.users = 3;
    model.days = 2;
    model.unlocks_per_day = 6;
    model.impostors_per_day = 3;
    const user_plan plan = week_plan(model, 1);
    std::istringstream script(week_host_script(model, plan));
    const std::regex identify(R"(^identify (u\d\d:\d)   # (genuine|impostor), day (\d+) \d\d:\d\d:\d\d$)");
    double waited_ms = 0;
    size_t press = 0, enrolls = 0;
    std::string line;
    while (std::getline(script, line)) {
        std::smatch m;
        if (line.rfind("wait ", 0) == 0) {
            waited_ms += std::stod(line.substr(5)) * 1000;
        } else if (line.rfind("enroll ", 0) == 0) {
            ASSERT_LT(enrolls, plan.enroll_at_ms.size());
            EXPECT_NEAR(waited_ms, static_cast<double>(plan.enroll_at_ms[enrolls] - kEnrollAtMs), 1);
            EXPECT_EQ(line.substr(7, 5), week_finger_name(1, static_cast<int>(enrolls)));
            ++enrolls;
        } else if (std::regex_match(line, m, identify)) {
            ASSERT_LT(press, plan.presses.size());
            const week_press& p = plan.presses[press++];
            EXPECT_NEAR(waited_ms, static_cast<double>(p.at_ms - kEnrollAtMs), 1) << line;
            EXPECT_EQ(m[1].str(), week_finger_name(p.owner, p.finger));
            EXPECT_EQ(m[2].str() == "genuine", p.genuine);
            EXPECT_EQ(std::stoi(m[3].str()), p.day);
        } else {
            EXPECT_EQ(line.rfind("#", 0), 0u) << "an unknown line: " << line;
        }
    }
    EXPECT_EQ(enrolls, plan.enroll_at_ms.size());
    EXPECT_EQ(press, plan.presses.size());
}

// With --touches host the tool lays the fingers the host lays for the same
// NAME:N and seed, placed as the host places a touch to be recognised, one
// touch after another as the user's sensor counts them, the retries
// further frames of the touch.
TEST(FirstWeekTouches, TheHostsTouchesAreTheFingersTheHostLays)
{
    week_model model;
    model.seed = 9;
    const week_touches touches = week_host_touches(model, 2);
    week_press p;
    p.owner = 4;
    p.finger = 1;
    const std::vector<touch> first = touches.next_touch(p), second = touches.next_touch(p);
    ASSERT_EQ(first.size(), 3u);
    sensor_synthetic_finger* finger = kv_bio_person_finger("u04", 2, 9);
    sensor_synthetic_finger_place(finger, SENSOR_PLACE_IDENTIFY);
    const sensor_frame_source source = sensor_synthetic_finger_source(finger);
    std::vector<uint8_t> frames(3 * kTouchArea);
    for (uint32_t capture = 0; capture < 3; ++capture) {
        ASSERT_EQ(first[capture].frames, 3);
        ASSERT_TRUE(source.frames(source.ctx, 1, capture, 3, frames.data(), kTouchWidth, kTouchHeight));
        EXPECT_EQ(first[capture].pixels, frames) << "touch 1, capture " << capture;
    }
    ASSERT_TRUE(source.frames(source.ctx, 2, 0, 3, frames.data(), kTouchWidth, kTouchHeight));
    EXPECT_EQ(second[0].pixels, frames) << "the next press is the sensor's next touch";
    EXPECT_NE(first[0].pixels, second[0].pixels);
    sensor_synthetic_finger_destroy(finger);
}

// ---- The runner over the shipped library ------------------------------------------

// A user of one finger on the shipped library, with touches chosen by the
// test: the finger's own enrollment offers, and as "presses" touches the
// enrollment took (the template holds their views, so they match whatever
// the decision's values).
class FirstWeekRunner : public ::testing::Test {
protected:
    virtual const char* library_path() const { return DLLVXMATCHER_PATH; }
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(matcher_library_open(library_path(), &library, &error)) << error;
        ASSERT_TRUE(matcher_clock_manual(library, 20, &error)) << error;
        tap.auth_detail = reinterpret_cast<int32_t (*)(uint8_t*, int32_t)>(dlsym(library.handle, "getAuthDetail"));
        now_us = reinterpret_cast<uint64_t (*)(void)>(dlsym(library.handle, "kv_clock_now_us"));
        ASSERT_TRUE(tap.auth_detail && now_us);
        const timing_cb timing = policy_tap_callback(&tap);
        m = library.create(4, &timing, nullptr);
        ASSERT_NE(m, nullptr);
        finger = synthetic_finger(model.seed, 0, kWeekEnrollOffers, 0);
        // The first grid cells whose touch the gate takes: enrollment takes
        // the grid's cells in order, so these are views of the template.
        for (size_t k = 0; k < 12 && taken.size() < 4; ++k)
            if (accept_touch(m, finger.offers[k], 0).status == 0)
                taken.push_back(finger.offers[k]);
        ASSERT_EQ(taken.size(), 4u);
    }
    void TearDown() override
    {
        if (m)
            m->release_matcher(m);
        matcher_library_close(&library);
    }
    // Runs `presses` for user 0 with one finger; press k lays taken[touch_of[k]].
    user_week run(const std::vector<week_press>& presses, const std::vector<size_t>& touch_of)
    {
        user_plan plan;
        plan.user = 0;
        plan.fingers = 1;
        plan.enroll_at_ms = {kEnrollAtMs};
        plan.presses = presses;
        size_t next = 0;
        week_touches touches;
        touches.enroll = [&](matcher_vx* record, int, enrollment* out) {
            enroll_protocol(record, finger, kWeekEnrollOffers, out);
        };
        touches.next_touch = [&](const week_press&) {
            return std::vector<touch>{taken[touch_of[std::min(next++, touch_of.size() - 1)]]};
        };
        return run_user_week({m, now_us, &tap}, model, plan, touches);
    }
    static week_press press(int day, int64_t hour, bool genuine, int owner = 0)
    {
        week_press p;
        p.at_ms = day * kDayMs + hour * kHourMs;
        p.day = day;
        p.genuine = genuine;
        p.owner = owner;
        return p;
    }

    week_model model{2, 3, 17, 1, 0};
    matcher_library library;
    policy_tap tap;
    uint64_t (*now_us)(void) = nullptr;
    matcher_vx* m = nullptr;
    finger_touches finger;
    std::vector<touch> taken;
};

// Day 0 is the weak-template day after the enrollment; two days on the
// everyday mode holds, and a press after a matched one meets feature
// adjustment (mode 2) at its first comparison.
TEST_F(FirstWeekRunner, MeetsTheModesOfTheDaysOnTheLibrarysClock)
{
    const uint64_t start = now_us();
    const user_week week = run({press(0, 9, true), press(2, 9, true), press(2, 10, true)}, {0, 1, 2});
    ASSERT_EQ(week.enrolled, std::vector<int>{1});
    ASSERT_EQ(week.presses.size(), 3u);
    const struct {
        const char* what;
        int weak_template, mode;
    } expected[] = {
        {"day 0, an hour after the enrollment: weak-template", 1, -1},
        {"day 2, the first press: everyday", 0, -1},
        {"day 2, after a matched press: everyday, feature-adjust", 0, 2},
    };
    for (size_t k = 0; k < 3; ++k) {
        const press_outcome& o = week.presses[k];
        SCOPED_TRACE(expected[k].what);
        ASSERT_TRUE(o.acquired);
        EXPECT_EQ(o.matched, 0) << "a touch the template holds";
        EXPECT_EQ(o.policy.weak_template, expected[k].weak_template);
        if (expected[k].mode >= 0) {
            EXPECT_EQ(o.policy.mode, expected[k].mode);
            EXPECT_EQ(o.policy.feature_adjust, 1);
            EXPECT_EQ(week_mode_name(o.policy), "everyday, feature-adjust");
        }
        if (k > 0) {
            EXPECT_EQ(o.policy.press, week.presses[k - 1].policy.press + 1) << "every press a press of its own";
        }
    }
    EXPECT_EQ(week_mode_name(week.presses[0].policy).rfind("weak-template", 0), 0u);
    // The clock stood at the plan's times: day 2 at 10:00 and the passes.
    EXPECT_GE(now_us() - start, static_cast<uint64_t>(2 * kDayMs + 10 * kHourMs) * 1000u);
    EXPECT_LT(now_us() - start, static_cast<uint64_t>(2 * kDayMs + 10 * kHourMs + 60000) * 1000u);
    // Views after enrollment and at the end of every day; the matches grew
    // the template.
    ASSERT_EQ(week.views.size(), 1u + static_cast<size_t>(model.days));
    EXPECT_GT(week.views[0][0], 0);
    EXPECT_GE(week.views.back()[0], week.views[0][0]);
}

// Impostors' presses that the template accepts and learns: the first
// learned touch makes it a template that learned an impostor, the false
// accepts after it are counted as following from it, and those of the
// finger it learned apart.
TEST_F(FirstWeekRunner, CountsTheImpostorsATemplateLearnedAndTheFalseAcceptsThatFollowed)
{
    // Owner 1 and owner 2 stand for other people whose touches the fixture
    // makes the enrolled finger's own, so that they are accepted.
    const std::vector<week_press> presses = {press(0, 10, false, 1), press(1, 10, false, 1),
                                             press(1, 11, false, 2), press(2, 10, true)};
    const user_week week = run(presses, {0, 1, 2, 3});
    ASSERT_EQ(week.presses.size(), 4u);
    for (size_t k = 0; k < 3; ++k)
        ASSERT_EQ(week.presses[k].matched, 0) << "impostor press " << k << " accepted";
    ASSERT_TRUE(week.presses[0].learned) << "the template learned the first impostor's touch";
    EXPECT_FALSE(week.presses[0].after_learned_impostor);
    EXPECT_TRUE(week.presses[1].after_learned_impostor);
    EXPECT_TRUE(week.presses[1].same_impostor) << "the finger it had learned";
    EXPECT_TRUE(week.presses[2].after_learned_impostor);
    EXPECT_FALSE(week.presses[2].same_impostor) << "another person's finger";
    ASSERT_GE(week.learned.size(), 1u);
    EXPECT_EQ(week.learned[0].day, 0);
    EXPECT_EQ(week.learned[0].owner, 1);

    const week_figures f = week_count({week}, model.days);
    EXPECT_EQ(f.all.counts.impostor, 3);
    EXPECT_EQ(f.all.counts.accepts, 3);
    EXPECT_EQ(f.all.counts.accepts_after_learned, 2);
    EXPECT_EQ(f.all.counts.accepts_after_learned_same, 1);
    EXPECT_EQ(f.all.counts.impostor_on_clean, 1) << "only the first came before anything was learned";
    EXPECT_EQ(f.days[0].templates_learned_impostor, 1);
    EXPECT_EQ(f.all.templates_learned_impostor, 1);
    EXPECT_EQ(f.days[1].counts.accepts_after_learned, 2);
    // Followed as accepted (what the whole stack's output tells) the same
    // template counts alike.
    EXPECT_EQ(f.all.counts.accepts_after_accepted, 2);
    EXPECT_EQ(f.all.templates_accepted_impostor, 1);
    EXPECT_EQ(f.all.counts.genuine, 1);
}

// ---- The grown templates against impostors ----------------------------------------

// The runner's user on the observed library, whose account names the path
// that accepted each false accept.
class FirstWeekGrown : public FirstWeekRunner {
protected:
    const char* library_path() const override { return DLLVXMATCHER_OBSERVED_PATH; }
};

// Two templates (the finger's enrollment twice, so that a touch it holds
// matches both) against four probes: a touch the template holds, a blank
// touch the gate refuses, another finger's probe and a second held touch.
// Each mode counts every acquired probe against every template once (a
// matched sweep is redone template by template, not counted on top), one
// owner's press before each, every attempt in the mode's word, and every
// false accept with its template, pass and path.
TEST_F(FirstWeekGrown, EveryProbeMeetsEveryTemplateOnceInTheModesWord)
{
    attempt_account account;
    ASSERT_TRUE(attempt_account_attach(library, &account));
    enrollment e;
    enroll_protocol(m, finger, kWeekEnrollOffers, &e);
    ASSERT_TRUE(e.enrolled);
    const std::vector<std::vector<uint8_t>> templates = {e.packed, e.packed};
    touch blank;
    blank.frames = 3;
    blank.pixels.assign(3 * kTouchArea, 255);
    const std::vector<std::vector<touch>> probes = {
        {taken[0]}, {blank}, synthetic_finger(model.seed, 1, 0, 1).probes[0], {taken[1]}};
    grown_touches touches;
    touches.enroll_own = [&](matcher_vx* record, int, enrollment* out) {
        enroll_protocol(record, finger, kWeekEnrollOffers, out);
    };
    touches.owner_touch = [&](size_t) { return std::vector<touch>{taken[2]}; };
    for (const grown_mode mode : {GROWN_WEAK_TEMPLATE, GROWN_EVERYDAY}) {
        SCOPED_TRACE(grown_mode_name(mode));
        size_t next = 0;
        touches.next_probe = [&](grown_probe* out) {
            if (next >= probes.size())
                return false;
            out->impostor = 7;
            out->probe = static_cast<int>(next);
            out->samples = probes[next++];
            return true;
        };
        grown_figures f;
        int heard = 0;
        ASSERT_TRUE(grown_attempts({m, now_us, &tap}, &account, mode, templates, touches, &f, [&] { ++heard; }));
        EXPECT_EQ(heard, 4);
        EXPECT_EQ(f.probes, 4);
        EXPECT_EQ(f.probes_refused, 1) << "the blank touch";
        EXPECT_EQ(f.attempts, 6) << "three acquired probes against two templates";
        EXPECT_EQ(f.attempts_failed, 0);
        EXPECT_EQ(f.sweeps, 3);
        EXPECT_EQ(f.sweeps_matched, 2);
        EXPECT_EQ(f.owner_presses, 3) << "one before each acquired probe";
        EXPECT_EQ(f.owner_matched, 3);
        EXPECT_EQ(f.attempts_by_mode_word, (std::map<int, int>{{grown_mode_word(mode), 6}}));
        ASSERT_EQ(f.accepts.size(), 4u);
        const int expected[4][2] = {{0, 0}, {0, 1}, {3, 0}, {3, 1}};
        for (size_t k = 0; k < 4; ++k) {
            const grown_accept& a = f.accepts[k];
            EXPECT_EQ(a.impostor, 7);
            EXPECT_EQ(a.probe, expected[k][0]) << "accept " << k;
            EXPECT_EQ(a.template_index, expected[k][1]) << "accept " << k;
            EXPECT_EQ(a.level, 3) << "a held touch matches at the first pass";
            EXPECT_EQ(a.mode_word, grown_mode_word(mode));
            EXPECT_GE(a.path, 0) << "the account names the accepting path";
        }
        if (mode == GROWN_WEAK_TEMPLATE) {
            EXPECT_EQ(f.passes_by_policy.count("everyday"), 0u);
        } else {
            EXPECT_GT(f.passes_by_policy["everyday, feature-adjust"], 0)
                << "feature adjustment after the owners' matched presses";
            EXPECT_EQ(f.passes_by_policy.count("weak-template"), 0u);
        }
    }
    attempt_account_detach(library, &account);
}

// ---- The figures -------------------------------------------------------------------

press_outcome outcome(int day, bool genuine, int matched, int weak_template, int mode, int templates = 2)
{
    press_outcome o;
    o.press.at_ms = day * kDayMs + 12 * kHourMs;
    o.press.day = day;
    o.press.genuine = genuine;
    o.press.owner = genuine ? 0 : 1;
    o.touches = 1;
    o.acquired = true;
    o.templates = templates;
    o.matched = matched;
    o.level = matched >= 0 ? 3 : 0;
    o.policy = {weak_template, mode == 2 ? 1 : 0, mode, 1, 0};
    return o;
}

// Presses counted on their day (a press past the last day on it), the
// refused and the unmade ones apart, the modes named, views from the end of
// each day, and the rates' bounds exact.
TEST(FirstWeekFigures, CountByDayWithExactBounds)
{
    user_week a;
    a.user = 0;
    a.fingers = 2;
    a.enrolled = {1, 1};
    a.views = {{12, 14}, {13, 15}, {20, 16}};
    a.presses = {outcome(0, true, 0, 1, 0),  outcome(0, true, -1, 1, 0), outcome(0, false, -1, 1, 0),
                 outcome(1, true, 1, 0, 2),  outcome(1, false, 0, 0, 2), outcome(1, false, -1, 0, 0),
                 outcome(3, true, -1, 0, 0)};
    a.presses[3].press.finger = 0; // matched the user's other finger
    press_outcome refused = outcome(1, true, -1, -1, -1);
    refused.acquired = false;
    refused.touches = 3;
    a.presses.push_back(refused);
    press_outcome unmade = outcome(1, true, -1, -1, -1, 0);
    unmade.acquired = false;
    a.presses.push_back(unmade);
    user_week b;
    b.user = 1;
    b.fingers = 3;
    b.enrolled = {1, 0, 1};
    b.views = {{10, 0, 11}, {10, 0, 12}, {18, 0, 30}};
    b.presses = {outcome(1, false, -1, 0, 2, 3), outcome(1, false, -1, 0, 2, 3)};

    const week_figures f = week_count({a, b}, 2);
    EXPECT_EQ(f.users, 2);
    EXPECT_EQ(f.fingers, 5);
    EXPECT_EQ(f.enrolled, 4);
    ASSERT_EQ(f.days.size(), 2u);
    const struct {
        int unlocks, refused, genuine, rejects, other, impostor, accepts, comparisons;
    } rows[] = {{2, 0, 2, 1, 0, 1, 0, 2}, {3, 1, 2, 1, 1, 4, 1, 10}};
    for (size_t d = 0; d < 2; ++d) {
        const week_counts& c = f.days[d].counts;
        SCOPED_TRACE("day " + std::to_string(d));
        EXPECT_EQ(c.unlocks, rows[d].unlocks);
        EXPECT_EQ(c.unlocks_refused, rows[d].refused);
        EXPECT_EQ(c.genuine, rows[d].genuine);
        EXPECT_EQ(c.rejects, rows[d].rejects);
        EXPECT_EQ(c.other_finger, rows[d].other);
        EXPECT_EQ(c.impostor, rows[d].impostor);
        EXPECT_EQ(c.accepts, rows[d].accepts);
        EXPECT_EQ(c.comparisons, rows[d].comparisons);
    }
    EXPECT_EQ(f.all.counts.genuine, 4);
    EXPECT_EQ(f.all.counts.rejects, 2);
    EXPECT_EQ(f.days[0].modes.at("weak-template"), 3);
    EXPECT_EQ(f.days[1].modes.at("everyday, feature-adjust"), 4);
    EXPECT_EQ(f.days[1].modes.at("everyday"), 2);
    EXPECT_EQ(f.by_mode.at("everyday, feature-adjust").accepts, 1);
    EXPECT_EQ(f.by_mode.at("weak-template").rejects, 1);
    // Views of the enrolled templates at the end of each day.
    EXPECT_EQ(f.days[0].templates, 4);
    EXPECT_EQ(f.days[0].views_min, 10);
    EXPECT_EQ(f.days[0].views_max, 15);
    EXPECT_DOUBLE_EQ(f.days[0].views_mean, (13 + 15 + 10 + 12) / 4.0);
    EXPECT_EQ(f.days[1].views_max, 30);
    EXPECT_EQ(f.all.views_max, 30);

    const json_document doc = week_figures_json(f, {a, b});
    const json_document& day1 = doc["days"][1];
    EXPECT_EQ(day1["false_accept"]["count"], 1);
    EXPECT_EQ(day1["false_accept"]["of"], 4);
    double lo = 0, hi = 1;
    clopper_pearson(1, 4, &lo, &hi);
    EXPECT_DOUBLE_EQ(day1["false_accept"]["ci95_low"].get<double>(), lo);
    EXPECT_DOUBLE_EQ(day1["false_accept"]["ci95_high"].get<double>(), hi);
    EXPECT_EQ(day1["false_accept_per_template"]["of"], 10);
    EXPECT_EQ(doc["all_days"]["false_reject"]["count"], 2);
    EXPECT_EQ(doc["failure_to_enroll"]["count"], 1);
    EXPECT_EQ(doc["false_accepts"].size(), 1u);
}

// A user's week comes back from its process as JSON, whole; a document that
// is not one is refused, not half read.
TEST(FirstWeekFigures, AUsersWeekGoesThroughJsonWhole)
{
    user_week w;
    w.user = 4;
    w.fingers = 2;
    w.enrolled = {1, 0};
    w.views = {{12, 0}, {19, 0}};
    w.presses = {outcome(0, true, 0, 1, 0), outcome(0, false, 0, 1, 5)};
    w.presses[1].learned = true;
    w.presses[1].press.owner = 3;
    w.presses[1].press.finger = 1;
    w.learned = {{w.presses[1].press.at_ms, 0, 0, 3, 1}};
    w.grown = {{0x00, 0xab, 0xff}, {}};
    user_week back;
    ASSERT_TRUE(week_user_from_json(week_user_json(w), &back));
    EXPECT_EQ(back.user, 4);
    EXPECT_EQ(back.enrolled, w.enrolled);
    EXPECT_EQ(back.views, w.views);
    ASSERT_EQ(back.presses.size(), 2u);
    EXPECT_EQ(back.presses[1].press.at_ms, w.presses[1].press.at_ms);
    EXPECT_EQ(back.presses[1].press.owner, 3);
    EXPECT_EQ(back.presses[1].policy.mode, 5);
    EXPECT_TRUE(back.presses[1].learned);
    ASSERT_EQ(back.learned.size(), 1u);
    EXPECT_EQ(back.learned[0].owner_finger, 1);
    EXPECT_EQ(back.grown, w.grown) << "the grown templates byte for byte";

    const struct {
        const char* name;
        const char* path;
        json_document value;
    } broken[] = {
        {"user not a number", "/user", "4"},
        {"views not a list of lists", "/views", json_document::array({1, 2})},
        {"a press short of a field", "/presses/0", json_document::array({1, 2, 3})},
        {"a press field not a number", "/presses/1/8", "x"},
        {"learned without its day", "/learned/0", json_document::object({{"at_ms", 1}})},
        {"a grown template not in hexadecimal", "/grown/0", "00ag"},
        {"a grown template of half a byte", "/grown/0", "00a"},
    };
    for (const auto& row : broken) {
        json_document doc = week_user_json(w);
        doc[json_document::json_pointer(row.path)] = row.value;
        EXPECT_FALSE(week_user_from_json(doc, &back)) << row.name;
    }
}

// The grown templates' figures of two processes add up, their false
// accepts in probe order, and go from a process to the parent as JSON whole;
// a document that is not one is refused.
TEST(FirstWeekFigures, GrownFiguresAddUpAndGoThroughJsonWhole)
{
    grown_figures a, b;
    a.probes = 10;
    a.probes_refused = 1;
    a.attempts = 18;
    a.attempts_by_mode_word = {{0, 18}};
    a.passes_by_policy = {{"everyday", 30}, {"everyday, feature-adjust", 24}};
    a.accepts = {{4, 2, 1, 2, 0, 2, 21}};
    b = a;
    b.attempts_by_mode_word = {{0, 16}, {1, 2}};
    b.accepts = {{1, 7, 0, 3, 0, 0, 3}, {4, 2, 0, 3, 0, 0, 3}};
    grown_figures sum;
    for (const grown_figures* share : {&a, &b}) {
        grown_figures back;
        ASSERT_TRUE(grown_share_from_json(grown_share_json(*share), &back));
        grown_add(&sum, back);
    }
    EXPECT_EQ(sum.probes, 20);
    EXPECT_EQ(sum.attempts, 36);
    EXPECT_EQ(sum.attempts_by_mode_word, (std::map<int, int>{{0, 34}, {1, 2}}));
    EXPECT_EQ(sum.passes_by_policy["everyday, feature-adjust"], 48);
    ASSERT_EQ(sum.accepts.size(), 3u);
    const int order[3][3] = {{1, 7, 0}, {4, 2, 0}, {4, 2, 1}}; // impostor, probe, template
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(sum.accepts[k].impostor, order[k][0]) << k;
        EXPECT_EQ(sum.accepts[k].probe, order[k][1]) << k;
        EXPECT_EQ(sum.accepts[k].template_index, order[k][2]) << k;
    }
    EXPECT_EQ(sum.accepts[2].path, 21);
    EXPECT_EQ(grown_accepts_by_path(sum),
              (std::vector<std::pair<std::string, int>>{{"path 3", 2}, {"path 21 (feature-adjust)", 1}}));

    const struct {
        const char* name;
        const char* path;
        json_document value;
    } broken[] = {
        {"attempts not a number", "/attempts", "18"},
        {"a false accept short of its path", "/accepts/0", json_document::array({4, 2, 1, 2, 0, 2})},
        {"a mode word's count not a number", "/attempts_by_mode_word/0", json_document::array({0, "x"})},
    };
    for (const auto& row : broken) {
        json_document doc = grown_share_json(a);
        doc[json_document::json_pointer(row.path)] = row.value;
        grown_figures back;
        EXPECT_FALSE(grown_share_from_json(doc, &back)) << row.name;
    }
}

// Two runs side by side: each day's rates with their intervals and whether
// the intervals overlap; a file that is no run is refused with its name.
TEST(FirstWeekFigures, CompareSaysWhereTheIntervalsOverlap)
{
    auto run_of = [](int rejects, int genuine, int accepts, int impostor) {
        json_document day = {{"day", 0},
                             {"false_reject", {{"count", rejects}, {"of", genuine}}},
                             {"false_accept", {{"count", accepts}, {"of", impostor}}}};
        json_document all = day;
        all.erase("day");
        return json_document{{"days", json_document::array({day})}, {"all_days", all}};
    };
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    std::string error;
    ASSERT_TRUE(week_compare(out, run_of(10, 100, 0, 1000), "a.json", run_of(40, 100, 1, 1000), "b.json", &error));
    fclose(out);
    const std::string printed(text, size);
    free(text);
    EXPECT_NE(printed.find("10/100 10% (4.9-18)"), std::string::npos) << printed;
    std::istringstream lines(printed);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line))
        if (line.rfind("0 ", 0) == 0 || line.rfind("all ", 0) == 0) {
            ++rows;
            EXPECT_NE(line.find(" NO "), std::string::npos) << "false rejects apart: " << line;
            EXPECT_NE(line.find(" yes "), std::string::npos) << "false accepts together: " << line;
        }
    EXPECT_EQ(rows, 2);

    out = open_memstream(&text, &size);
    EXPECT_FALSE(week_compare(out, run_of(1, 2, 0, 1), "a.json", json_document{{"source", "x"}}, "b.json", &error));
    fclose(out);
    free(text);
    EXPECT_NE(error.find("b.json"), std::string::npos) << error;
}

} // namespace
