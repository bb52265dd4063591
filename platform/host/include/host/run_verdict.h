// What a run of the demonstration came to, step by step, and what it tells
// the person and the script that started it: a closing verdict in words and
// an exit status.
//
// The exit status separates the two kinds of bad news. A failure of the
// stack (a crash, an error result of an adapter slot, the driver, the
// service or the storage, a step that could not run) is always a failure.
// A match decision that came out wrong (a miss, a false accept, an
// enrollment that did not complete) is the matcher's accuracy at work, not
// a broken stack: it fails the run only when the caller asks for that.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum kv_outcome {
    KV_OUTCOME_DONE,         // a step that decides nothing (display, list, delete) and ran
    KV_OUTCOME_RIGHT,        // a decision that came out right
    KV_OUTCOME_MISS,         // an enrolled finger not recognised: no match, or every touch refused
    KV_OUTCOME_FALSE_ACCEPT, // a finger taken for another: an unknown one, or the wrong enrolled one
    KV_OUTCOME_NOT_ENROLLED, // an enrollment that did not complete within its touches
    KV_OUTCOME_FAILURE,      // the step failed: the stack answered an error, or it could not run
};

// Exit statuses of a run.
constexpr int kKvExitOk = 0;            // the stack ran without a failure
constexpr int kKvExitFailure = 1;       // a failure of the stack
constexpr int kKvExitUsage = 2;         // wrong use: nothing ran
constexpr int kKvExitWrongDecision = 3; // strict only: a wrong decision, no failure

struct kv_run_verdict {
    unsigned planned = 0;   // steps asked for
    unsigned run = 0;       // steps that ran, failed ones included
    unsigned decisions = 0; // steps that decided something
    unsigned right = 0;     // decisions that came out right
    // Each entry names the step and what happened.
    std::vector<std::string> misses, false_accepts, not_enrolled, failures;
};

// One step that ran, with its outcome; `what` names it ("identify dave finger
// 6: no match") and is kept for every outcome but DONE and RIGHT.
void kv_verdict_step(kv_run_verdict* verdict, kv_outcome outcome, const std::string& what);
// A failure outside any step (the stack did not come up, a unit did not
// detach, the service did not stop).
void kv_verdict_failure(kv_run_verdict* verdict, const std::string& what);

unsigned kv_verdict_wrong(const kv_run_verdict& verdict);
// kKvExitFailure on any failure (or when fewer steps ran than were asked
// for); otherwise kKvExitWrongDecision when `strict` and a decision came out
// wrong; otherwise kKvExitOk.
int kv_verdict_exit_status(const kv_run_verdict& verdict, bool strict);
// The closing verdict: a headline (did the stack work, how many steps ran,
// how many decisions came out right), a line for each kind of wrong outcome
// naming every one, and the exit status with the reason for it.
void kv_verdict_print(FILE* out, const kv_run_verdict& verdict, bool strict);
