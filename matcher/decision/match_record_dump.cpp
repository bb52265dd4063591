// The match-record dump at the decision points. It goes to the algorithm's
// debug sink, which drops every text; it is kept so that a build with a
// sink of its own sees every decision point with its record.
#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/numeric.h"
#include "decision/match_decision.h"

void dump_match_features(int32_t ln, int32_t in, int32_t out, const MatchFeatureVector* v)
{
    alg_log("tm,%x,water,%d,watsum,%d,s0,%d,s1,%d,num1,%d numRe,%d %d %d,pnoverlp,%d src,%d blk,%d en,%d,Wi,%d "
            "Lhs,%d rot,%d phi,%d,mag,%d simin,%d simre,%d fs,%d,ft,%d %d,in,%d,out,%d,ln,%d",
            g_alg.g_td, g_alg.g_water_flag, g_alg.watsum, g_alg.g_stage0_th, g_alg.g_stage1_th, v->num1, v->numRe,
            math_trunc_i32(v->score * 10000.0f), math_trunc_i32(v->overlap * 10000.0f), v->pnoverlp,
            v->src, v->blk, v->en, v->Wi, v->Lhs, v->rot, v->phi, v->mag, v->simin, v->simre, v->fs, v->ft,
            v->path_word, in, out, ln);
}
