// The algorithm's sort: an in-place quicksort with a comparator that receives
// a context. Equal elements end in the order this procedure leaves them, and
// callers depend on that order, so the procedure is fixed (see the source).
#pragma once

#include <cstdint>

// Negative: a before b. It must be a consistent order (compare(x, x) = 0,
// transitive): the scans rely on it to stop inside the array.
typedef int32_t (*quick_sort_compare)(const void* a, const void* b, void* context);

void quick_sort_ctx(void* base, uint64_t count, uint64_t element_size, quick_sort_compare compare, void* context);
