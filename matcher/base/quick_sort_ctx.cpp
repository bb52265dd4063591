// The quicksort of the classic C library (median of three, "collapse the
// walls" partitioning on an explicit stack, partitions spanning at most four
// element distances left for a final insertion sort). The tie order of every
// result depends on each step below, including the byte-wise rotations.
#include "base/quick_sort_ctx.h"

namespace {

constexpr uint64_t kThreshold = 4; // in elements

struct Partition {
    uint8_t* lo;
    uint8_t* hi;
};

void swap_bytes(uint8_t* a, uint8_t* b, uint64_t size)
{
    for (uint64_t i = 0; i < size; ++i) {
        uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

// Moves the element at `run` down to `to`, shifting the elements between up
// by one, one byte column at a time (offsets, so no pointer leaves the array).
void rotate_down(uint8_t* to, uint8_t* run, uint64_t size)
{
    const uint64_t span = static_cast<uint64_t>(run - to);
    for (uint64_t column = size; column-- > 0;) {
        uint8_t c = run[column];
        uint64_t at = span + column;
        for (; at >= size; at -= size)
            to[at] = to[at - size];
        to[at] = c;
    }
}

void partition_all(uint8_t* base, uint64_t count, uint64_t size, quick_sort_compare compare, void* context)
{
    const uint64_t max_thresh = kThreshold * size; // in bytes
    // The smaller side is always continued, so the depth stays below 64.
    Partition stack[64];
    int top = 0;
    uint8_t* lo = base;
    uint8_t* hi = base + size * (count - 1);
    for (;;) {
        uint8_t* mid = lo + size * ((static_cast<uint64_t>(hi - lo) / size) >> 1);
        if (compare(mid, lo, context) < 0)
            swap_bytes(mid, lo, size);
        if (compare(hi, mid, context) < 0) {
            swap_bytes(mid, hi, size);
            if (compare(mid, lo, context) < 0)
                swap_bytes(mid, lo, size);
        }

        uint8_t* left = lo + size;
        uint8_t* right = hi - size;
        do {
            while (compare(left, mid, context) < 0)
                left += size;
            while (compare(mid, right, context) < 0)
                right -= size;
            if (left < right) {
                swap_bytes(left, right, size);
                // The pivot is compared in place: follow it when it moves.
                if (mid == left)
                    mid = right;
                else if (mid == right)
                    mid = left;
                left += size;
                right -= size;
            } else if (left == right) {
                left += size;
                right -= size;
                break;
            }
        } while (left <= right);

        bool left_small = static_cast<uint64_t>(right - lo) <= max_thresh;
        bool right_small = static_cast<uint64_t>(hi - left) <= max_thresh;
        if (left_small && right_small) {
            if (top == 0)
                break;
            --top;
            lo = stack[top].lo;
            hi = stack[top].hi;
        } else if (left_small) {
            lo = left;
        } else if (right_small) {
            hi = right;
        } else if (right - lo > hi - left) {
            stack[top++] = {lo, right};
            lo = left;
        } else {
            stack[top++] = {left, hi};
            hi = right;
        }
    }
}

void insertion_sort(uint8_t* base, uint64_t count, uint64_t size, quick_sort_compare compare, void* context)
{
    // The smallest of the first five goes first: a sentinel for the inner loop.
    const uint64_t first_run = count - 1 < kThreshold ? count - 1 : kThreshold;
    uint8_t* smallest = base;
    for (uint64_t i = 1; i <= first_run; ++i)
        if (compare(base + i * size, smallest, context) < 0)
            smallest = base + i * size;
    if (smallest != base)
        swap_bytes(smallest, base, size);

    for (uint64_t i = 2; i < count; ++i) {
        uint8_t* run = base + i * size;
        uint8_t* to = run - size;
        while (compare(run, to, context) < 0)
            to -= size;
        to += size;
        if (to != run)
            rotate_down(to, run, size);
    }
}

} // namespace

void quick_sort_ctx(void* base, uint64_t count, uint64_t element_size, quick_sort_compare compare, void* context)
{
    if (!base || count == 0 || element_size == 0 || !compare)
        return;
    auto* bytes = static_cast<uint8_t*>(base);
    if (count > kThreshold)
        partition_all(bytes, count, element_size, compare, context);
    insertion_sort(bytes, count, element_size, compare, context);
}
