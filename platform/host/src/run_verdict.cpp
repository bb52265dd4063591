// The closing verdict of a demonstration run (host/run_verdict.h).
#include "host/run_verdict.h"

namespace {

// Only exactly 1 takes the singular, so a count of 0 reads "0 failures".
const char* plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

void print_list(FILE* out, const char* title, const std::vector<std::string>& entries)
{
    if (entries.empty())
        return;
    fprintf(out, "  %s (%zu):\n", title, entries.size());
    for (const std::string& entry : entries)
        fprintf(out, "    %s\n", entry.c_str());
}

} // namespace

// Books one finished step. Each call raises run, but DONE and FAILURE are left out of decisions,
// so neither can count as right or wrong. For example DONE, RIGHT, MISS and FAILURE in turn leave
// run 4, decisions 2 and right 1, with one entry each in misses and failures.
void kv_verdict_step(kv_run_verdict* verdict, kv_outcome outcome, const std::string& what)
{
    verdict->run++;
    if (outcome != KV_OUTCOME_DONE && outcome != KV_OUTCOME_FAILURE)
        verdict->decisions++;
    switch (outcome) {
    case KV_OUTCOME_DONE:
        break;
    case KV_OUTCOME_RIGHT:
        verdict->right++;
        break;
    case KV_OUTCOME_MISS:
        verdict->misses.push_back(what);
        break;
    case KV_OUTCOME_FALSE_ACCEPT:
        verdict->false_accepts.push_back(what);
        break;
    case KV_OUTCOME_NOT_ENROLLED:
        verdict->not_enrolled.push_back(what);
        break;
    case KV_OUTCOME_FAILURE:
        verdict->failures.push_back(what);
        break;
    }
}

// Records a failure without counting a step: run stays as it is, yet this one entry is enough to
// turn the exit status into kKvExitFailure.
void kv_verdict_failure(kv_run_verdict* verdict, const std::string& what) { verdict->failures.push_back(what); }

// Misses, false accepts and not-enrolled outcomes together. The unsigned subtraction cannot wrap
// while the counts come from kv_verdict_step, which raises decisions along with right.
unsigned kv_verdict_wrong(const kv_run_verdict& verdict) { return verdict.decisions - verdict.right; }

int kv_verdict_exit_status(const kv_run_verdict& verdict, bool strict)
{
    // Tested first, so a failure outranks wrong decisions. Stopping early counts too: 3 of 5
    // planned steps run is a failure even with an empty failures list.
    if (!verdict.failures.empty() || verdict.run < verdict.planned)
        return kKvExitFailure;
    if (strict && kv_verdict_wrong(verdict) > 0)
        return kKvExitWrongDecision;
    return kKvExitOk;
}

void kv_verdict_print(FILE* out, const kv_run_verdict& verdict, bool strict)
{
    // The headline and the closing line both use this one value, so they cannot disagree.
    const int status = kv_verdict_exit_status(verdict, strict);
    const unsigned wrong = kv_verdict_wrong(verdict);
    const size_t failures = verdict.failures.size();
    fprintf(out, "\nverdict: ");
    if (status == kKvExitFailure)
        fprintf(out, "the stack FAILED: %zu %s; ", failures, plural(failures, "failure", "failures"));
    else
        fprintf(out, "the stack worked: ");
    // Zero planned steps come first; otherwise 0 run of 0 planned would read "all 0 steps ran".
    if (verdict.planned == 0)
        fprintf(out, "no step was asked for");
    else if (verdict.run == verdict.planned && verdict.planned == 1)
        fprintf(out, "the one step ran");
    else if (verdict.run == verdict.planned)
        fprintf(out, "all %u steps ran", verdict.planned);
    else
        fprintf(out, "%u of %u steps ran", verdict.run, verdict.planned);
    if (status != kKvExitFailure)
        fprintf(out, " without a failure");
    if (verdict.decisions)
        fprintf(out, "; %u of %u %s came out right", verdict.right, verdict.decisions,
                plural(verdict.decisions, "decision", "decisions"));
    fprintf(out, "\n");
    print_list(out, "failures of the stack", verdict.failures);
    print_list(out, "missed: an enrolled finger not recognised", verdict.misses);
    print_list(out, "false accepts: a finger taken for another", verdict.false_accepts);
    print_list(out, "not enrolled: the touches ran out", verdict.not_enrolled);
    if (status == kKvExitFailure)
        fprintf(out, "  exit status %d: a failure of the stack\n", status);
    else if (status == kKvExitWrongDecision)
        fprintf(out, "  exit status %d: %u wrong %s, and --strict fails on every one\n", status, wrong,
                plural(wrong, "decision", "decisions"));
    else if (wrong)
        fprintf(out,
                "  exit status %d: a wrong decision is the matcher's accuracy, not a failure of the stack "
                "(--strict fails on it)\n",
                status);
    else
        fprintf(out, "  exit status %d\n", status);
}
