// Border modes of the neighbourhood filters.
#include "image/filters.h"

int32_t border_interpolate(int32_t index, int32_t length, int32_t border_type)
{
    if (length <= 0)
        return -1;
    if (index >= 0 && index < length)
        return index;
    // Positions are widened so that reflecting an index near the int32
    // limits cannot overflow.
    int64_t p = index;
    const int64_t n = length;
    switch (border_type) {
    case BORDER_REPLICATE:
        return p < 0 ? 0 : length - 1;
    case BORDER_REFLECT:
    case BORDER_REFLECT_101: {
        if (length == 1)
            return 0;
        const int64_t delta = border_type == BORDER_REFLECT_101 ? 1 : 0;
        // The reflection repeats until the index falls inside; one period of
        // the reflected sequence is 2n - 2 delta long, so reduce first.
        const int64_t period = 2 * n - 2 * delta;
        if (p < -period || p >= n + period)
            p = ((p % period) + period) % period;
        while (p < 0 || p >= n)
            p = p < 0 ? -p - 1 + delta : n - 1 - (p - n) - delta;
        return static_cast<int32_t>(p);
    }
    case BORDER_WRAP:
        return static_cast<int32_t>(((p % n) + n) % n);
    default:
        return -1;
    }
}

void border_index_table(int32_t* table, int32_t length, int32_t pad, int32_t border_type)
{
    for (int32_t k = 0; k < length + 2 * pad; ++k)
        table[k] = border_interpolate(k - pad, length, border_type);
}
