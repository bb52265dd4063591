// The account of where attempts end (see the header).
#include "attempt_account.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "base/stage_tap.h"
#include "decision/match_decision.h"
#include "features/pair_match.h"

namespace {

// Held as a double, so the float taken from the tap is widened before the comparison: 0.4f widens
// to about 0.400000006 and therefore counts as above the bound.
constexpr double kMaxDissimilarity = 0.4; // the pair match's early-exit bound
// Decision sites numbered from here up are stages of the false-accept table, so the site number
// itself serves as the stage code.
constexpr int32_t kFirstFarCode = 31;

using observer_set_fn = void (*)(stage_observer_fn, void*);

// Looks the setter up at run time. The result is null when the library has no handle or does not
// export the symbol, and both callers check for that before calling it.
observer_set_fn observer_export(const matcher_library& library)
{
    return library.handle ? reinterpret_cast<observer_set_fn>(dlsym(library.handle, "kivrel_stage_observer_set"))
                          : nullptr;
}

// Codes outside this list, including a cleared pending code that matches none of them, become
// STEP_NONE.
int32_t step_of_reject(int32_t why)
{
    switch (why) {
    case DECISION_REJECT_PATH_MODEL: return STEP_PATH_MODEL;
    case DECISION_REJECT_PATH_RULE: return STEP_PATH_RULE;
    case DECISION_REJECT_PATH_BOX: return STEP_PATH_BOX;
    case DECISION_REJECT_PATH200_GATE: return STEP_PATH200_GATE;
    case DECISION_REJECT_PATH200_NETWORK: return STEP_PATH200_NETWORK;
    case DECISION_REJECT_PATH200_RULE: return STEP_PATH200_RULE;
    case DECISION_REJECT_LIST_B: return STEP_LIST_B;
    case DECISION_REJECT_LIST_A: return STEP_LIST_A;
    default: return STEP_NONE;
    }
}

// Covers only the sites that can overturn an earlier accept. The primary, path-200 and direct
// sites are handled in heard_decision before this is reached.
int32_t step_of_site(int32_t site)
{
    switch (site) {
    case PAIR_SITE_SECOND_STAGE: return STEP_SECOND_STAGE;
    case PAIR_SITE_POST_REJECT: return STEP_POST_REJECT;
    case PAIR_SITE_AUX: return STEP_AUX;
    case PAIR_SITE_CHECK34: return STEP_CHECK34;
    default: return site >= kFirstFarCode ? STEP_FAR_TABLE : STEP_NONE;
    }
}

// How far into the decision a step lies. A closed path 200 says less than
// the tree path's own rejection before it.
int step_rank(int32_t step)
{
    // Indexed by step value, in the same order as kNames in chance_step_name, so a new step needs
    // an entry in both. The path-200 gate ranks 1, below the count rule and the logistic set at 2.
    static const int kRank[STEP_KINDS] = {0, 2, 2, 4, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    return step >= 0 && step < STEP_KINDS ? kRank[step] : 0;
}

// Takes the deeper of the two steps, because a path-200 attempt overwrites step. With path_step at
// the count rule (2) and step at the path-200 gate (1), the pair keeps rank 2.
int decision_rank(const pair_chance& c) { return std::max(step_rank(c.path_step), step_rank(c.step)); }

// The attempt heard so far goes into the open pass.
void close_chance(attempt_account* a)
{
    // Makes closing idempotent: the boundary taps can all call this whether or not an attempt is
    // open, and no pair is counted twice.
    if (!a->in_attempt)
        return;
    attempt_account::pass_state& p = a->open;
    ++p.pairs;
    // The first pair is taken unconditionally, since best holds only defaults until then. Later
    // pairs must be strictly further, so ties keep the earlier one.
    if (p.pairs == 1 || chance_further(a->current, p.best))
        p.best = a->current;
    // Remembers the latest accepted pair apart from best, because account_attempt reports it for a
    // matched pass.
    if (a->current.reach == REACH_ACCEPTED) {
        p.accepted = a->current;
        p.any_accepted = true;
    }
    // The counter advances only while enrolling. Its old value 0 marks the first pair of a
    // component, which is taken without a comparison.
    if (a->enrolling && (a->component_pairs++ == 0 || chance_further(a->current, a->component_best)))
        a->component_best = a->current;
    a->current = pair_chance{};
    a->in_attempt = false;
}

// Folds one decision tap into the open attempt. An attempt may send several, so each overwrites
// reach and decision, and the last one heard stands.
void heard_decision(attempt_account* a, const pair_decision_tap& t)
{
    pair_chance& c = a->current;
    c.rematch = t.pass;
    const int32_t rejected = step_of_reject(a->pending_reject);
    // The reject code belongs to this decision only. Left in place, it would be blamed for a later
    // rejection that announced no code of its own.
    a->pending_reject = 0;
    switch (t.site) {
    case PAIR_SITE_PRIMARY:
        c.path = t.path;
        c.path_step = t.decision_out == 0 ? rejected : STEP_NONE;
        c.step = c.path_step;
        break;
    case PAIR_SITE_PATH_200:
        c.path = t.path;
        // A tap whose path is already 200 means path 200 was the pair's own path, so its outcome
        // is also the path step. Otherwise path 200 was a second try, and path_step keeps the
        // rejection from the primary site.
        c.path200_tried = t.path != MATCH_PATH_200;
        if (!c.path200_tried)
            c.path_step = t.decision_out == 0 ? rejected : STEP_NONE;
        c.step = t.decision_out == 0 ? rejected : STEP_NONE;
        break;
    case PAIR_SITE_DIRECT:
        c.path = t.path;
        break;
    default:
        // The code is stored even when the stage lets the pair through; only the step set below
        // tells that the stage rejected it.
        if (t.site >= kFirstFarCode)
            c.far_code = t.site;
        // A later stage is blamed only when it turns a positive decision into 0. A decision that
        // arrives as 0 keeps the step that rejected it earlier.
        if (t.decision_in > 0 && t.decision_out == 0)
            c.step = step_of_site(t.site);
        break;
    }
    c.reach = t.decision_out > 0 ? REACH_ACCEPTED : REACH_DECISION;
    c.decision = t.decision_out;
}

} // namespace

// Rebuilds the nesting of attempts, passes and registrations from a flat stream of named taps. An
// attempt opens at pair.coarse_pairs and stays open until the next boundary tap: another
// pair.coarse_pairs, identify.policy, or, while enrolling, component.result; register.views closes
// it too. Payloads of an unexpected size are ignored.
void attempt_account_observe(void* context, const stage_output* s)
{
    auto* a = static_cast<attempt_account*>(context);
    const char* n = s->name;
    if (strncmp(n, "pair.", 5) != 0 && strncmp(n, "decision.", 9) != 0 && strncmp(n, "identify.", 9) != 0 &&
        strncmp(n, "register.", 9) != 0 && strncmp(n, "component.", 10) != 0)
        return;
    if (!strcmp(n, "pair.coarse_pairs")) {
        close_chance(a);
        a->current = pair_chance{};
        // Starts at the earliest ending. If no later pair tap arrives, the attempt stays recorded
        // as having too few points.
        a->current.reach = REACH_FEW_POINTS;
        a->in_attempt = true;
    } else if (!strcmp(n, "pair.kept_dissimilarity") && s->bytes == sizeof(float) && a->in_attempt) {
        float v = 0;
        memcpy(&v, s->data, sizeof v);
        a->current.dissimilarity = v;
        // A first attempt at or below the bound always fills its record; an
        // attempt that ends here below it is a rematch without gain.
        a->current.reach = static_cast<double>(v) > kMaxDissimilarity ? REACH_DISSIMILAR : REACH_NO_GAIN;
    } else if (!strcmp(n, "pair.record") && a->in_attempt) {
        a->current.reach = REACH_DECISION;
    } else if (!strcmp(n, "decision.rejected_by") && s->bytes == sizeof(int32_t)) {
        // Parked until the next pair.decision, which consumes it. This tap must therefore come
        // before the decision it explains.
        memcpy(&a->pending_reject, s->data, sizeof(int32_t));
    } else if (!strcmp(n, "pair.decision") && s->bytes == sizeof(pair_decision_tap) && a->in_attempt) {
        pair_decision_tap t;
        memcpy(&t, s->data, sizeof t);
        heard_decision(a, t);
    } else if (!strcmp(n, "identify.policy") && s->bytes >= 5 * sizeof(int32_t)) {
        // The last pair of the pass has had no closing tap yet, so it must be counted before the
        // pass is stored. A pass that compared nothing is stored too, with zero pairs.
        close_chance(a);
        int32_t v[5];
        memcpy(v, s->data, sizeof v);
        a->open.mode_word = v[0];
        a->open.policy_mode = v[1];
        a->open.compared = v[2];
        a->open.status = v[3];
        a->open.matched = v[4];
        a->passes.push_back(a->open);
        a->open = attempt_account::pass_state{};
    } else if (!strcmp(n, "component.result") && s->bytes >= sizeof(int32_t) && a->enrolling) {
        // Closing first lets the component's last pair compete for component_best. One entry goes
        // into each vector per result, so the two stay parallel; a component without pairs gets a
        // default chance.
        close_chance(a);
        int32_t result = 0;
        memcpy(&result, s->data, sizeof result);
        a->pending.component_best.push_back(a->component_best);
        a->pending.component_result.push_back(result);
        a->component_best = pair_chance{};
        a->component_pairs = 0;
    } else if (!strcmp(n, "register.views") && s->bytes >= 2 * sizeof(int32_t)) {
        close_chance(a);
        // Layout: result, joined, then one component index per view. A payload of 20 bytes is five
        // integers and so describes three views.
        const auto* v = static_cast<const int32_t*>(s->data);
        if (a->enrolling) {
            // Records the graph as it stood before this registration, so it must run before views
            // is replaced below.
            a->pending.component_of_view = a->views;
            a->pending.result = v[0];
            a->pending.joined = v[1];
            a->registrations.push_back(a->pending);
            a->pending = registration_record{};
            // Pairs heard while enrolling were also counted in the open pass; dropping it keeps
            // them out of the next one.
            a->open = attempt_account::pass_state{};
        }
        a->views.assign(v + 2, v + s->bytes / sizeof(int32_t));
    }
}

const char* chance_step_name(chance_step step)
{
    static const char* const kNames[STEP_KINDS] = {
        "none", "count rule", "logistic set", "path box", "path-200 gate", "path-200 network", "path-200 rule list",
        "list B", "list A", "second-stage set", "post-reject list", "auxiliary set", "34-input check",
        "false-accept table"};
    return step >= 0 && step < STEP_KINDS ? kNames[step] : "?";
}

const char* attempt_ending_name(attempt_ending ending)
{
    static const char* const kNames[ENDING_KINDS] = {
        "no comparison", "identify policy refused the comparison", "fewer than 5 consensus points",
        "rematch without gain", "dissimilarity above 0.4", "decision", "component fusion", "matched"};
    return ending >= 0 && ending < ENDING_KINDS ? kNames[ending] : "?";
}

// A strict order that relies on the numeric order of the reach values. Within REACH_DECISION the
// deeper step wins, within REACH_ACCEPTED a decision of 1 beats any other, and equal chances
// return false, so callers keep the one they already hold.
bool chance_further(const pair_chance& a, const pair_chance& b)
{
    if (a.reach != b.reach)
        return a.reach > b.reach;
    if (a.reach == REACH_DECISION)
        return decision_rank(a) > decision_rank(b);
    if (a.reach == REACH_ACCEPTED)
        return a.decision == 1 && b.decision != 1;
    return false;
}

// Indices may have gaps. For {0, 0, 2, -1} the sizes are {2, 0, 1}: the empty slot is skipped, and
// the result is 4 views, 3 components, 2 singletons and a largest of 2.
template_graph graph_of_views(const std::vector<int32_t>& component_of_view)
{
    template_graph g;
    g.views = static_cast<int32_t>(component_of_view.size());
    std::vector<int32_t> sizes;
    for (int32_t c : component_of_view) {
        if (c < 0) {
            ++g.singletons; // a view no component holds stands alone
            ++g.components;
            g.largest = std::max(g.largest, 1);
            continue;
        }
        if (static_cast<size_t>(c) >= sizes.size())
            sizes.resize(static_cast<size_t>(c) + 1, 0);
        ++sizes[static_cast<size_t>(c)];
    }
    for (int32_t n : sizes) {
        if (n == 0)
            continue;
        ++g.components;
        g.singletons += n == 1;
        g.largest = std::max(g.largest, n);
    }
    return g;
}

// The account is handed over as the raw context pointer, so it must stay alive and in place until
// the observer is detached. Returns false when the library exports no setter.
bool attempt_account_attach(const matcher_library& library, attempt_account* account)
{
    const observer_set_fn set = observer_export(library);
    account->attached = set != nullptr;
    if (set)
        set(attempt_account_observe, account);
    return account->attached;
}

void attempt_account_detach(const matcher_library& library, attempt_account* account)
{
    if (const observer_set_fn set = observer_export(library))
        set(nullptr, nullptr);
    account->attached = false;
}

// Leaves views, registrations and the component fields alone, so the results of an enrollment
// survive the attempts that follow it.
void account_begin_attempt(attempt_account* account)
{
    account->passes.clear();
    account->open = attempt_account::pass_state{};
    account->current = pair_chance{};
    account->in_attempt = false;
    account->pending_reject = 0;
    account->enrolling = false;
}

void account_begin_enrollment(attempt_account* account)
{
    // Must come first, since it clears the enrolling flag that is set next.
    account_begin_attempt(account);
    account->enrolling = true;
    account->views.clear();
    account->registrations.clear();
    account->pending = registration_record{};
    account->component_best = pair_chance{};
    account->component_pairs = 0;
}

// Picks the one pair that explains the attempt: the furthest over all passes, or the accepted pair
// of the matching pass when the identification succeeded. Ties between passes keep the earlier.
attempt_record account_attempt(attempt_account* account, const identification& id)
{
    attempt_record r;
    r.level = id.level;
    r.passes = id.passes;
    // Taps after the last pass (none are expected) belong to no pass.
    account->current = pair_chance{};
    account->in_attempt = false;
    const std::vector<attempt_account::pass_state>& passes = account->passes;
    bool compared = false;
    int matched_pass = -1;
    for (size_t k = 0; k < passes.size(); ++k) {
        const attempt_account::pass_state& p = passes[k];
        r.pairs += p.pairs;
        compared = compared || p.compared;
        // Needs both a matched pass and an accepted pair in it. When several passes qualify, the
        // last one is used.
        if (id.level > 0 && p.matched && p.any_accepted)
            matched_pass = static_cast<int>(k);
        if (p.pairs > 0 && (r.best_pass < 0 || chance_further(p.best, r.best))) {
            r.best = p.best;
            r.best_pass = static_cast<int32_t>(k);
        }
    }
    if (matched_pass >= 0) {
        r.best = passes[static_cast<size_t>(matched_pass)].accepted;
        r.best_pass = matched_pass;
    }
    if (!passes.empty()) {
        // With no pair in any pass best_pass is -1, so the mode words come from the first pass.
        const attempt_account::pass_state& p = passes[static_cast<size_t>(std::max(r.best_pass, 0))];
        r.mode_word = p.mode_word;
        r.policy_mode = p.policy_mode;
    }
    if (id.level > 0)
        r.ending = ENDING_MATCHED;
    else if (!passes.empty() && !compared)
        r.ending = ENDING_POLICY;
    else if (r.best_pass < 0)
        r.ending = ENDING_NO_COMPARISON;
    else
        switch (r.best.reach) {
        case REACH_FEW_POINTS: r.ending = ENDING_FEW_POINTS; break;
        case REACH_NO_GAIN: r.ending = ENDING_NO_GAIN; break;
        case REACH_DISSIMILAR: r.ending = ENDING_DISSIMILAR; break;
        case REACH_DECISION: r.ending = ENDING_DECISION; break;
        // The pair itself was accepted, yet the identification gave no level, so the attempt is
        // charged to component fusion.
        case REACH_ACCEPTED: r.ending = ENDING_COMPONENT; break;
        default: r.ending = ENDING_NO_COMPARISON; break;
        }
    return r;
}

std::string decision_label(const pair_chance& c)
{
    const std::string path = c.path == 0 ? "direct accept" : "path " + std::to_string(c.path);
    // Tested before the range check below, which would also catch this step and lose the stage
    // number.
    if (c.step == STEP_FAR_TABLE)
        return path + " accepted; false-accept table (stage " + std::to_string(c.far_code) + ")";
    // Relies on the enum order: steps from STEP_SECOND_STAGE on come after a path has accepted.
    if (c.step >= STEP_SECOND_STAGE)
        return path + " accepted; " + chance_step_name(static_cast<chance_step>(c.step));
    // A count-rule rejection followed by a closed gate reads "count rule, then path 200: path-200
    // gate" after the path number.
    if (c.path200_tried)
        return path + ": " + chance_step_name(static_cast<chance_step>(c.path_step)) + ", then path 200: " +
               chance_step_name(static_cast<chance_step>(c.step));
    return path + ": " + chance_step_name(static_cast<chance_step>(c.step));
}
