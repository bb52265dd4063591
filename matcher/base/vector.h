// The algorithm's growable array of fixed-size elements, kept in the memory
// pool. Elements are plain bytes, copied in and out; slots between `used` and
// `size` are zero when they are first exposed. Capacity never shrinks.
//
// Functions that allocate take the caller's source line and function name
// (__LINE__, __func__), which the pool's failure logs name.
#pragma once

#include <cstdint>

struct vector {
    uint8_t* data;  // size x bytes bytes, a guarded pool block
    int32_t bytes;  // element size
    uint64_t size;  // capacity in elements
    uint64_t used;  // elements in use, 0..size
};
static_assert(sizeof(vector) == 32);

// A vector of `capacity` zeroed elements of `bytes` bytes; null when the
// pool cannot hold it or the element size is not positive.
vector* vector_create(int32_t line, const char* function, int32_t bytes, uint64_t capacity);
// The same with capacity 32.
vector* vector_create32(int32_t line, const char* function, int32_t bytes);
// Frees storage and record; null is ignored (vector_destroy logs it).
void vector_free(int32_t line, const char* function, vector* v);
void vector_destroy(int32_t line, const char* function, vector* v);

// Appends a copy of the element, doubling the capacity when full (a capacity
// of 0 becomes 1): 0, or 3 with the vector unchanged when it cannot grow.
int32_t vector_push_back(int32_t line, const char* function, vector* v, const void* element);
int32_t vector_push_back_quiet(int32_t line, const char* function, vector* v, const void* element);
// Copies the last element out and drops it; nothing when empty.
void vector_pop_back(vector* v, void* element);
// The element at `index`, or null for a null vector or an index >= used.
void* vector_at(vector* v, uint64_t index);
// Removes the element at `pos`, moving the later ones down: 0, or 3.
int32_t vector_erase(int32_t line, const char* function, vector* v, uint64_t pos);
// Copies the element into every slot up to the capacity; used = capacity.
void vector_fill(vector* v, const void* element);
// used = n, growing the capacity to exactly n (zeroed slots) when n exceeds
// it: 0, or 3 with the vector unchanged.
int32_t vector_resize(int32_t line, const char* function, vector* v, uint64_t n);
// dst becomes a copy of src (capacity, storage and used); nothing when either
// is null or the element sizes differ.
void vector_assign(vector* dst, vector* src);
uint64_t vector_size(const vector* v);
int32_t vector_empty(const vector* v); // 1 for null or empty
void vector_clear(vector* v);

// Typed view of an element.
template <typename T> inline T* vector_item(vector* v, uint64_t index)
{
    return static_cast<T*>(vector_at(v, index));
}
