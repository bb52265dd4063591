// Reject rule list B: the first final reject list of the match decision.
#include "rules/reject_box_terms.h"
#include "rules/reject_rule_lists.h"

bool reject_box_b_holds(const RejectBoxB* box, const MatchFeatureVector* v)
{
    const RejectBoxTerms t = reject_box_terms(v);
    return t.pnoverlp <= box->pnoverlp_le && reject_box_bounds_hold(&box->bounds, &t);
}

int32_t reject_rule_list_b(const MatchFeatureVector* v, int32_t decision)
{
    const RejectBoxTerms t = reject_box_terms(v);
    for (int32_t k = 0; k < kRejectBoxesBCount; ++k) {
        const RejectBoxB* box = &reject_boxes_b[k];
        if (t.pnoverlp <= box->pnoverlp_le && reject_box_bounds_hold(&box->bounds, &t))
            return 0;
    }
    return decision;
}
