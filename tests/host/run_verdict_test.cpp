// The closing verdict of a demonstration run: which runs fail, with and
// without --strict, and that the words name every wrong outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/run_verdict.h"

namespace {

// One call of kv_verdict_step to replay. KV_OUTCOME_DONE and KV_OUTCOME_FAILURE count as steps
// that ran but not as decisions; the other outcomes used here count as both.
struct step {
    kv_outcome outcome;
    const char* what;
};

struct verdict_row {
    const char* shows;
    // Steps the run set out to make, which may exceed the steps given. One step against a plan of
    // 2 must fail the run even though no failure was recorded.
    unsigned planned;
    std::vector<step> steps;
    // Recorded after the steps. They raise the failure count but not the count of steps that ran,
    // so 4 planned, no steps and one entry here read "1 failure; 0 of 4 steps ran".
    std::vector<const char*> failures_outside; // failures outside any step
    int status;                                // without --strict
    // Differs from status only where wrong decisions are all that went wrong; the row with both a
    // failure and a miss expects kKvExitFailure in both columns.
    int strict_status;
    // Searched for one by one as substrings of the text printed without --strict, so their order
    // is not checked, but an entry with a line break inside it pins two lines as neighbours.
    std::vector<const char*> says; // lines (or their start) the verdict holds
};

// Captures what kv_verdict_print writes by handing it a stream backed by a growing heap buffer, so
// no temporary file is needed.
std::string printed(const kv_run_verdict& verdict, bool strict)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    kv_verdict_print(out, verdict, strict);
    // Closing flushes the stream and settles text and size, so it has to come before they are
    // read. The buffer outlives the stream and belongs to the caller, hence the free once the
    // string holds a copy.
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(RunVerdict, OnlyAFailureOfTheStackFailsARunUnlessStrict)
{
    const verdict_row rows[] = {
        {"every decision right",
         3,
         {{KV_OUTCOME_DONE, "display"}, {KV_OUTCOME_RIGHT, "enroll a"}, {KV_OUTCOME_RIGHT, "identify a"}},
         {},
         kKvExitOk,
         kKvExitOk,
         {"verdict: the stack worked: all 3 steps ran without a failure; 2 of 2 decisions came out right\n",
          "  exit status 0\n"}},
        {"wrong decisions are named and fail only under strict",
         5,
         {{KV_OUTCOME_RIGHT, "enroll alice finger 1"},
          {KV_OUTCOME_MISS, "identify dave finger 6: no match, WINBIO_E_UNKNOWN_ID (0x80098003)"},
          {KV_OUTCOME_FALSE_ACCEPT, "identify trent finger 4: taken for alice finger 1"},
          {KV_OUTCOME_NOT_ENROLLED, "enroll erin finger 7: 40 touches, 9 accepted"},
          {KV_OUTCOME_DONE, "list"}},
         {},
         kKvExitOk,
         kKvExitWrongDecision,
         {"verdict: the stack worked: all 5 steps ran without a failure; 1 of 4 decisions came out right\n",
          "  missed: an enrolled finger not recognised (1):\n"
          "    identify dave finger 6: no match, WINBIO_E_UNKNOWN_ID (0x80098003)\n",
          "  false accepts: a finger taken for another (1):\n"
          "    identify trent finger 4: taken for alice finger 1\n",
          "  not enrolled: the touches ran out (1):\n    enroll erin finger 7: 40 touches, 9 accepted\n"}},
        {"a failed step fails the run, strict or not",
         3,
         {{KV_OUTCOME_RIGHT, "identify a"},
          {KV_OUTCOME_FAILURE, "delete bob finger 2: DeleteRecord answered WINBIO_E_DATABASE_NO_SUCH_RECORD"},
          {KV_OUTCOME_MISS, "identify b: no match"}},
         {},
         kKvExitFailure,
         kKvExitFailure,
         {"verdict: the stack FAILED: 1 failure; all 3 steps ran; 1 of 2 decisions came out right\n",
          "  failures of the stack (1):\n"
          "    delete bob finger 2: DeleteRecord answered WINBIO_E_DATABASE_NO_SUCH_RECORD\n",
          "  missed: an enrolled finger not recognised (1):\n", "  exit status 1: a failure of the stack\n"}},
        {"a stack that did not come up: no step ran",
         4,
         {},
         {"unit 0: the engine attach answered E_UNEXPECTED (0x8000FFFF)"},
         kKvExitFailure,
         kKvExitFailure,
         {"verdict: the stack FAILED: 1 failure; 0 of 4 steps ran\n",
          "    unit 0: the engine attach answered E_UNEXPECTED (0x8000FFFF)\n"}},
        {"steps missing without a failure named still fail",
         2,
         {{KV_OUTCOME_RIGHT, "identify a"}},
         {},
         kKvExitFailure,
         kKvExitFailure,
         {"1 of 2 steps ran"}},
        {"a failure after every step ran (a unit that did not detach)",
         1,
         {{KV_OUTCOME_DONE, "list"}},
         {"unit 0: the detach answered E_FAIL (0x80004005)"},
         kKvExitFailure,
         kKvExitFailure,
         {"the stack FAILED: 1 failure; the one step ran\n"}},
    };
    for (const verdict_row& r : rows) {
        // A new verdict for each row, since steps and failures accumulate in it.
        kv_run_verdict verdict;
        verdict.planned = r.planned;
        for (const step& s : r.steps)
            kv_verdict_step(&verdict, s.outcome, s.what);
        for (const char* what : r.failures_outside)
            kv_verdict_failure(&verdict, what);
        EXPECT_EQ(kv_verdict_exit_status(verdict, false), r.status) << r.shows;
        EXPECT_EQ(kv_verdict_exit_status(verdict, true), r.strict_status) << r.shows << " (strict)";
        const std::string text = printed(verdict, false);
        for (const char* line : r.says)
            EXPECT_NE(text.find(line), std::string::npos) << r.shows << ": no \"" << line << "\" in\n" << text;
        // The printed status must agree with the returned one. Only the number is matched here;
        // the next test checks the reason printed after it for wrong decisions.
        EXPECT_NE(text.find("  exit status " + std::to_string(r.status)), std::string::npos) << r.shows << "\n"
                                                                                          << text;
        const std::string strict_text = printed(verdict, true);
        EXPECT_NE(strict_text.find("  exit status " + std::to_string(r.strict_status)), std::string::npos)
            << r.shows << "\n"
            << strict_text;
    }
}

TEST(RunVerdict, SaysWhyAWrongDecisionDoesOrDoesNotFail)
{
    kv_run_verdict verdict;
    // Equal to the number of steps recorded below, so that no missing step turns the run into a
    // failure and hides the status under test.
    verdict.planned = 2;
    kv_verdict_step(&verdict, KV_OUTCOME_MISS, "identify a: no match");
    kv_verdict_step(&verdict, KV_OUTCOME_FALSE_ACCEPT, "identify b: taken for c");
    EXPECT_NE(printed(verdict, false).find("  exit status 0: a wrong decision is the matcher's accuracy, not a failure "
                                           "of the stack (--strict fails on it)\n"),
              std::string::npos);
    // The count joins both kinds of wrong decision: one miss and one false accept make 2.
    EXPECT_NE(printed(verdict, true).find("  exit status 3: 2 wrong decisions, and --strict fails on every one\n"),
              std::string::npos);
}

} // namespace
