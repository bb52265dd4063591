// Ordering rules of the matcher's sorts.
#include <cstring>

#include "features/match_geometry.h"

int32_t compare_bytes_desc(const void* a, const void* b, void*)
{
    return *static_cast<const uint8_t*>(a) > *static_cast<const uint8_t*>(b) ? -1 : 1;
}

int32_t compare_candidate_cost(const void* a, const void* b, void*)
{
    int32_t cost_a, cost_b, seq_a, seq_b;
    memcpy(&cost_a, static_cast<const uint8_t*>(a) + 8, 4);
    memcpy(&cost_b, static_cast<const uint8_t*>(b) + 8, 4);
    if (cost_a != cost_b)
        return cost_a > cost_b ? 1 : -1;
    memcpy(&seq_a, static_cast<const uint8_t*>(a) + 12, 4);
    memcpy(&seq_b, static_cast<const uint8_t*>(b) + 12, 4);
    // The sign of the difference, taken without overflow.
    return (seq_a > seq_b) - (seq_a < seq_b);
}
