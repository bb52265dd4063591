// Work buffers of the image functions, taken from the algorithm's memory
// pool with the caller's line and function (which the pool's failure log
// names). Element counts are computed in 64 bits: a count whose byte size
// does not fit a pool request gives null, like an exhausted pool, instead of
// a wrapped size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx_memory/vx_memory.h"

inline void* work_buffer(int32_t line, const char* function, int64_t count, size_t element_size, int32_t zero)
{
    if (count < 0 || static_cast<uint64_t>(count) > kVxMaxRequest / element_size)
        return nullptr;
    return vx_malloc(line, function, static_cast<uint32_t>(static_cast<uint64_t>(count) * element_size), zero);
}

// `count` elements of `type`, uninitialised / zero-filled; release with VX_FREE.
#define WORK_ALLOC(type, count) static_cast<type*>(work_buffer(__LINE__, __func__, (count), sizeof(type), 0))
#define WORK_CALLOC(type, count) static_cast<type*>(work_buffer(__LINE__, __func__, (count), sizeof(type), 1))

// Pixel count of a rows x cols image in 64 bits (callers check both sides > 0).
inline int64_t image_area(int32_t rows, int32_t cols) { return static_cast<int64_t>(rows) * cols; }
