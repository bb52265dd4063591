// Descriptor distance of a probe point and an enrolled point
// (features/descriptor_cost.h holds the arithmetic).
#include "features/descriptor_cost.h"

int32_t descriptor_cost(const feature_point* p, const feature_point* e, int32_t aux_limit, int32_t* aux)
{
    return descriptor_cost_of_words<false>(descriptor_words_of(p), descriptor_words_of(e), aux_limit, aux);
}
