// Reject rule list A: the last veto of the match decision, consulted for a
// decision that list B let pass.
#include "rules/reject_box_terms.h"
#include "rules/reject_rule_lists.h"

bool reject_box_a_holds(const RejectBox* box, const MatchFeatureVector* v)
{
    const RejectBoxTerms t = reject_box_terms(v);
    return t.pnoverlp > box->pnoverlp_gt && reject_box_bounds_hold(&box->bounds, &t);
}

int32_t reject_rule_list_a(const MatchFeatureVector* v, int32_t decision)
{
    if (decision == 0)
        return 0;
    const RejectBoxTerms t = reject_box_terms(v);
    for (int32_t k = 0; k < kRejectBoxesACount; ++k) {
        const RejectBox* box = &reject_boxes_a[k];
        if (t.pnoverlp > box->pnoverlp_gt && reject_box_bounds_hold(&box->bounds, &t))
            return 0;
    }
    return decision;
}
