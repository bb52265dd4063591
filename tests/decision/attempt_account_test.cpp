// The accuracy benchmark's account of where attempts end
// (tools/bench/lib/accuracy/attempt_account): the taps of an identification, as the
// observed library hands them over, read into the furthest chance of each
// pass and the ending of the attempt; and an enrollment's registrations.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attempt_account.h"
#include "base/stage_tap.h"
#include "decision/match_decision.h"
#include "features/pair_match.h"

namespace {

// One tap of the library, as a step of a script.
struct Tap {
    // The kind selects the case in feed, and with it which of the fields below reach the payload;
    // the others are ignored for that tap.
    enum Kind { COARSE, KEPT, RECORD, REJECTED, DECISION, COMPONENT, POLICY } kind;
    float score = 0;         // KEPT
    int32_t value = 0;       // REJECTED: the step; COMPONENT: the result; POLICY: matched
    // Path 22 is the default, so a script names the path only where it differs, as the list B case
    // does with 200.
    int32_t site = 0, path = 22, in = 0, out = 0, pass = 0; // DECISION
    int32_t compared = 1;    // POLICY
};

Tap coarse() { return {Tap::COARSE}; }
Tap kept(float s) { return {Tap::KEPT, s}; }
Tap record() { return {Tap::RECORD}; }
Tap rejected(int32_t why) { return {Tap::REJECTED, 0, why}; }
Tap decide(int32_t site, int32_t in, int32_t out, int32_t path = 22, int32_t pass = 0)
{
    // The initialiser follows the member order of Tap, where path stands before in and out; decide
    // takes it after them so that callers can leave it out. compared keeps its default of 1.
    return {Tap::DECISION, 0, 0, site, path, in, out, pass};
}
Tap component(int32_t result) { return {Tap::COMPONENT, 0, result}; }
// matched travels in value, and compared is the ninth initialiser. These are positional, so a
// member inserted into Tap ahead of compared would shift the arguments. The zeros overwrite the
// default path too, which feed does not read for POLICY.
Tap pass_end(int32_t matched, int32_t compared = 1) { return {Tap::POLICY, 0, matched, 0, 0, 0, 0, 0, compared}; }

// The steps after the dispatcher of an attempt that leaves it at `d`.
std::vector<Tap> checks(int32_t d)
{
    // Input and output are equal at all three sites, so none of them changes the outcome:
    // checks(0) carries a rejection through and checks(2) carries a 2 through.
    return {decide(PAIR_SITE_SECOND_STAGE, d, d), decide(PAIR_SITE_AUX, d, d), decide(PAIR_SITE_CHECK34, d, d)};
}

// Builds the stage_output on the stack and hands it to the account at once. It holds just a
// pointer to the payload, and the callers pass short-lived locals, so anything kept for later has
// to be copied during the call.
void emit(attempt_account* a, const char* name, stage_kind kind, int32_t width, const void* data, uint32_t bytes)
{
    const stage_output out{name, kind, width, 1, data, bytes};
    attempt_account_observe(a, &out);
}

// Plays the taps in order as one flat sequence. The inner vectors merely group steps for the
// reader, and their boundaries are not reported to the account; a script that needs a second pass
// has to close the first with pass_end.
void feed(attempt_account* a, const std::vector<std::vector<Tap>>& script)
{
    for (const std::vector<Tap>& part : script)
        for (const Tap& t : part) {
            switch (t.kind) {
            case Tap::COARSE: {
                const int32_t pairs[5] = {};
                // For records the width is the size in bytes, here five int32 values or 20 bytes;
                // the STAGE_VALUES taps below give the number of values instead.
                emit(a, "pair.coarse_pairs", STAGE_RECORDS, 20, pairs, sizeof pairs);
                break;
            }
            case Tap::KEPT:
                emit(a, "pair.kept_dissimilarity", STAGE_FLOATS, 1, &t.score, sizeof t.score);
                break;
            case Tap::RECORD: {
                const MatchFeatureVector v{};
                emit(a, "pair.record", STAGE_RECORDS, sizeof v, &v, sizeof v);
                break;
            }
            case Tap::REJECTED:
                emit(a, "decision.rejected_by", STAGE_VALUES, 1, &t.value, sizeof t.value);
                break;
            case Tap::DECISION: {
                pair_decision_tap d{};
                d.site = t.site;
                d.pass = t.pass;
                d.path = t.path;
                d.decision_in = t.in;
                d.decision_out = t.out;
                emit(a, "pair.decision", STAGE_RECORDS, sizeof d, &d, sizeof d);
                break;
            }
            case Tap::COMPONENT: {
                // The result is followed by two flags derived from it: 1 gives {1, 1, 0}, 2 gives
                // {2, 0, 1} and 0 gives all zeros.
                const int32_t fused[3] = {t.value, t.value == 1, t.value == 2};
                emit(a, "component.result", STAGE_VALUES, 3, fused, sizeof fused);
                break;
            }
            case Tap::POLICY: {
                // compared sits at index 2 and matched at index 4, so pass_end(0, 0) sends {1, 0,
                // 0, 0, 0} and pass_end(1) sends {1, 0, 1, 0, 1}.
                const int32_t policy[5] = {1, 0, t.compared, 0, t.value};
                emit(a, "identify.policy", STAGE_VALUES, 5, policy, sizeof policy);
                break;
            }
            }
        }
}

// A first attempt that reaches the decision and is rejected there: path 22's
// logistic set, then path 200 closed.
std::vector<Tap> rejected_on_path_22()
{
    // A rejected tap comes directly before the decision tap of the site it explains, and the
    // expected label names both reasons in that order. The path 200 decision keeps the default
    // path 22, which is why the label starts with path 22.
    std::vector<Tap> t = {coarse(),
                          kept(0.2f),
                          record(),
                          rejected(DECISION_REJECT_PATH_MODEL),
                          decide(PAIR_SITE_PRIMARY, 0, 0),
                          rejected(DECISION_REJECT_PATH200_GATE),
                          decide(PAIR_SITE_PATH_200, 0, 0)};
    for (const Tap& c : checks(0))
        t.push_back(c);
    return t;
}

std::vector<Tap> accepted_on_path_22(int32_t d)
{
    // No rejected tap precedes this decision: the primary site turns 0 into d, and the later sites
    // hand d on unchanged.
    std::vector<Tap> t = {coarse(), kept(0.1f), record(), decide(PAIR_SITE_PRIMARY, 0, d)};
    for (const Tap& c : checks(d))
        t.push_back(c);
    t.push_back(decide(33, d, d));
    return t;
}

TEST(AttemptAccount, TheFurthestChanceOfEveryPassEndsTheAttempt)
{
    struct Case {
        const char* what;
        std::vector<std::vector<Tap>> script;
        int level; // as identify_touch reports it
        int32_t ending;
        std::string label; // decision endings
        // Passes count from 0, so a match on the first retry gives 1. The value is -1 where the
        // script contains no coarse tap and hence no pair match to rank.
        int32_t best_pass;
    } cases[] = {
        {"fewer than 5 consensus points", {{coarse(), pass_end(0)}}, 0, ENDING_FEW_POINTS, "", 0},
        {"a dissimilarity above the bound", {{coarse(), coarse(), kept(0.45f), pass_end(0)}}, 0, ENDING_DISSIMILAR,
         "", 0},
        {"a rejection at the decision outranks the attempts that ended before it",
         {{coarse(), kept(0.5f)}, rejected_on_path_22(), {coarse(), pass_end(0)}},
         0,
         ENDING_DECISION,
         "path 22: logistic set, then path 200: path-200 gate",
         0},
        {"a rematch without gain keeps the first attempt's rejection",
         {rejected_on_path_22(), {coarse(), kept(0.15f), pass_end(0)}},
         0,
         ENDING_DECISION,
         "path 22: logistic set, then path 200: path-200 gate",
         0},
        {"a false-accept table after an accept", {{coarse()}, accepted_on_path_22(2), {decide(35, 2, 0), pass_end(0)}},
         0, ENDING_DECISION, "path 22 accepted; false-accept table (stage 35)", 0},
        {"a list after path 200",
         {{coarse(), kept(0.1f), record(), rejected(DECISION_REJECT_LIST_B), decide(PAIR_SITE_PATH_200, 0, 0, 200),
           pass_end(0)}},
         0,
         ENDING_DECISION,
         "path 200: list B",
         0},
        {"an accepted pair the component's fusion refused", {accepted_on_path_22(2), {component(0), pass_end(0)}}, 0,
         ENDING_COMPONENT, "", 0},
        {"the pass that matched, a retry",
         {{coarse(), pass_end(0)}, accepted_on_path_22(1), {component(1), pass_end(1)}},
         2,
         ENDING_MATCHED,
         "",
         1},
        {"the policy refused every comparison", {{pass_end(0, 0)}, {pass_end(0, 0)}}, 0, ENDING_POLICY, "", -1},
        {"a pass without a pair match", {{pass_end(0)}}, 0, ENDING_NO_COMPARISON, "", -1},
    };
    for (const Case& c : cases) {
        // A fresh account for each case keeps the passes of one script out of the next. It must be
        // begun before the taps are fed and read after them.
        attempt_account a;
        account_begin_attempt(&a);
        feed(&a, c.script);
        identification id;
        id.level = c.level;
        // The count is taken from the account, so the identification agrees with the script
        // without each case stating its number of passes.
        id.passes = static_cast<int>(a.passes.size());
        const attempt_record r = account_attempt(&a, id);
        EXPECT_EQ(r.ending, c.ending) << c.what;
        EXPECT_EQ(r.best_pass, c.best_pass) << c.what;
        if (c.ending == ENDING_DECISION) {
            EXPECT_EQ(decision_label(r.best), c.label) << c.what;
        }
        if (c.ending == ENDING_MATCHED) {
            EXPECT_EQ(r.best.reach, REACH_ACCEPTED) << c.what;
            EXPECT_EQ(r.best.decision, 1) << c.what;
            EXPECT_EQ(r.best.path, 22) << c.what;
        }
    }
}

// Registrations are closed by their register.views tap, so the comparisons fed before a views call
// belong to that registration. The first has none, the second compares against one component and
// the third against two.
TEST(AttemptAccount, AnEnrollmentKeepsEachRegistrationAndTheGraph)
{
    attempt_account a;
    account_begin_enrollment(&a);
    // Sends the result, the joined count and then the component of each view as one run of values:
    // views(1, 0, {0, 1}) becomes {1, 0, 0, 1} with width 4.
    auto views = [&](int32_t result, int32_t joined, std::vector<int32_t> components) {
        std::vector<int32_t> v = {result, joined};
        v.insert(v.end(), components.begin(), components.end());
        emit(&a, "register.views", STAGE_VALUES, static_cast<int32_t>(v.size()), v.data(),
             static_cast<uint32_t>(v.size() * sizeof(int32_t)));
    };
    views(102, 0, {0});
    feed(&a, {accepted_on_path_22(2), {component(2)}}); // the second view against component 0: weak
    views(1, 0, {0, 1});
    // Two comparisons, each closed by its component tap: the first stops after the coarse pairs
    // with result 0, the second is accepted with result 1.
    feed(&a, {{coarse(), component(0)}, accepted_on_path_22(1), {component(1)}});
    views(1, 1, {0, 0, 0});
    ASSERT_EQ(a.registrations.size(), 3u);
    EXPECT_EQ(a.registrations[0].result, 102);
    EXPECT_TRUE(a.registrations[0].component_result.empty());
    const registration_record& second = a.registrations[1];
    // This is the assignment the comparisons ran against, left by the first registration, and not
    // the {0, 1} reported once the second view was added.
    EXPECT_EQ(second.component_of_view, std::vector<int32_t>({0}));
    EXPECT_EQ(second.component_result, std::vector<int32_t>({2}));
    EXPECT_EQ(second.component_best[0].decision, 2);
    EXPECT_EQ(second.joined, 0) << "a weak match joins nothing";
    const registration_record& third = a.registrations[2];
    EXPECT_EQ(third.component_result, std::vector<int32_t>({0, 1}));
    EXPECT_EQ(third.component_best[0].reach, REACH_FEW_POINTS);
    EXPECT_EQ(third.component_best[1].reach, REACH_ACCEPTED);
    EXPECT_EQ(third.joined, 1);
    // The account's views hold the last reported assignment, {0, 0, 0}: three views in a single
    // component.
    const template_graph g = graph_of_views(a.views);
    EXPECT_EQ(g.views, 3);
    EXPECT_EQ(g.components, 1);
    EXPECT_EQ(g.singletons, 0);

    const template_graph scattered = graph_of_views({0, 1, 1, 2, -1});
    EXPECT_EQ(scattered.views, 5);
    EXPECT_EQ(scattered.components, 4);
    EXPECT_EQ(scattered.singletons, 3) << "components 0 and 2, and the view no component holds";
    EXPECT_EQ(scattered.largest, 2);
}

} // namespace
