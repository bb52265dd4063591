// The rule list of path 200: fourteen reject boxes that screen a weak accept
// of the path-200 network, active in mode 1 of g_td only.
#include <cstdint>

#include "base/alg_state.h"
#include "decision/match_decision.h"

namespace {

// The values the boxes test, read once. Counts and the sum are signed
// integers; score and overlap are widened to double and compared with the
// decimal constants as doubles.
struct Path200Terms {
    int32_t numRe, en, Lhs, blk, src, phi, mag;
    int64_t sum; // fs + ft
    double score, overlap;
};

// mag below lo or above hi.
bool mag_outside(int32_t mag, int32_t lo, int32_t hi) { return mag < lo || mag > hi; }

// The fourteen boxes, in table order. A comparison with a NaN is false, so
// a NaN score or overlap holds no box that tests it.
bool some_box_holds(const Path200Terms& t)
{
    const int32_t r = t.numRe;
    const double s = t.score, ov = t.overlap;
    return (r <= 5 && s >= 0.34 && ov >= 0.5 && t.sum <= 85 && t.en <= 220 && t.Lhs <= 82 && t.phi > 1649) ||
           (r <= 5 && ov >= 0.25 && ov < 0.5 && t.sum > 149 && t.phi > 19999) ||
           (r <= 5 && ov >= 0.25 && ov < 0.5 && t.sum > 179 && t.blk <= 200) ||
           (r <= 7 && s >= 0.2 && t.sum > 109 && t.phi > 7999) ||
           (r <= 20 && s > 0.13 && ov >= 0.6 && t.sum > 184 && t.en <= 229 && t.Lhs <= 142 && t.blk <= 205 &&
            t.src <= 214 && t.phi > 10999 && mag_outside(t.mag, 496, 528)) ||
           (r <= 19 && s > 0.108 && ov >= 0.6 && t.sum > 184 && t.en <= 229 && t.Lhs <= 142 && t.blk <= 206 &&
            t.src <= 217 && t.phi > 10999 && mag_outside(t.mag, 496, 528)) ||
           (r <= 17 && s > 0.11 && ov >= 0.5 && t.sum > 184 && t.en <= 229 && t.Lhs <= 154 && t.blk <= 212 &&
            t.src <= 217 && t.phi > 8399 && mag_outside(t.mag, 496, 528)) ||
           (r <= 16 && s > 0.105 && ov >= 0.36 && t.sum > 184 && t.en <= 223 && t.Lhs <= 164 && t.blk <= 215 &&
            t.src <= 213 && t.phi > 8999 && mag_outside(t.mag, 496, 529)) ||
           (r <= 24 && s > 0.19 && ov >= 0.64 && t.sum > 164 && t.en <= 225 && t.Lhs <= 116 && t.blk <= 206 &&
            t.src <= 220 && t.phi > 1199) ||
           (r <= 15 && s >= 0.18 && ov >= 0.56 && t.sum > 164 && t.en <= 222 && t.Lhs <= 128 && t.blk <= 205 &&
            t.src <= 220) ||
           (r <= 14 && s >= 0.24 && ov >= 0.4 && t.sum > 119 && t.en <= 221 && t.Lhs <= 108 && t.blk <= 213 &&
            t.src <= 221 && t.phi > 3899) ||
           (r <= 16 && s > 0.21 && ov >= 0.27 && t.sum > 149 && t.en <= 218 && t.Lhs <= 100 && t.blk <= 207 &&
            t.src <= 208 && t.phi > 1699 && mag_outside(t.mag, 481, 539)) ||
           (r <= 20 && s > 0.15 && ov >= 0.21 && t.sum > 164 && t.en <= 212 && t.Lhs <= 144 && t.blk <= 209 &&
            t.src <= 213 && t.phi > 7999 && mag_outside(t.mag, 481, 539)) ||
           (r <= 21 && s > 0.12 && ov >= 0.5 && t.sum > 179 && t.en <= 224 && t.Lhs <= 156 && t.blk <= 212 &&
            t.src <= 213 && t.phi > 2999 && mag_outside(t.mag, 496, 528));
}

} // namespace

int32_t path200_rule_list(const MatchFeatureVector* v)
{
    const int32_t mode = g_alg.g_td;
    if ((mode & 0xFF) != 1 || (mode >> 8) == 1)
        return 2;
    const Path200Terms t = {v->numRe,
                            v->en,
                            v->Lhs,
                            v->blk,
                            v->src,
                            v->phi,
                            v->mag,
                            static_cast<int64_t>(v->fs) + v->ft,
                            static_cast<double>(v->score),
                            static_cast<double>(v->overlap)};
    return some_box_holds(t) ? 0 : 2;
}
