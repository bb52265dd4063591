// The values a reject box tests, read once from the match record, and the
// test of the conditions that lists A and B share.
#pragma once

#include <cstdint>

#include "base/match_feature_vector.h"
#include "rules/reject_rule_lists.h"

// The sum and difference of fs and ft are kept in 64 bits, and mag is
// compared in 64 bits, so that no record value, however far out of range,
// wraps into a window it does not lie in.
struct RejectBoxTerms {
    int32_t num1;
    int32_t numRe;
    double score; // widened from the record's float
    int32_t pnoverlp;
    int32_t src;
    int32_t blk;
    int32_t en;
    int32_t Lhs;
    int64_t mag;
    int32_t phi;
    int32_t simre;
    int64_t fsft_sum;
    int64_t fsft_diff;
};

inline RejectBoxTerms reject_box_terms(const MatchFeatureVector* v)
{
    return {v->num1,
            v->numRe,
            static_cast<double>(v->score),
            v->pnoverlp,
            v->src,
            v->blk,
            v->en,
            v->Lhs,
            v->mag,
            v->phi,
            v->simre,
            static_cast<int64_t>(v->fs) + v->ft,
            static_cast<int64_t>(v->fs) - v->ft};
}

// The twelve shared conditions; the cheap count bounds first. A NaN score
// fails the score condition, so such a record lies in no box.
inline bool reject_box_bounds_hold(const RejectBoxBounds* b, const RejectBoxTerms* t)
{
    if (t->num1 > b->num1_le || t->numRe > b->numRe_le)
        return false;
    if (!(t->score > b->score_gt))
        return false;
    if (t->src > b->src_le || t->blk > b->blk_le || t->en > b->en_le || t->Lhs > b->Lhs_le)
        return false;
    if (b->magdev_gt != kNoMagTest && t->mag >= 512 - b->magdev_gt && t->mag <= 512 + b->magdev_gt)
        return false;
    if (t->phi <= b->phi_gt || t->simre > b->simre_le)
        return false;
    if (t->fsft_sum <= b->fsft_sum_gt)
        return false;
    return t->fsft_diff >= -b->fsft_absdiff_le && t->fsft_diff <= b->fsft_absdiff_le;
}
