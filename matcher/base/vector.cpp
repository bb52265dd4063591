// The algorithm's growable array.
#include <cstring>

#include "base/alg_log.h"
#include "base/vector.h"
#include "vx_memory/vx_memory.h"

namespace {

// Bytes of `count` elements, false when they exceed what the pool can hand out.
bool storage_bytes(int32_t bytes, uint64_t count, uint32_t* out)
{
    // Dividing the limit instead of multiplying the count keeps a huge count from wrapping the
    // product and passing the test. The sign check comes first because the cast would turn a
    // negative size into a large divisor. A count of 0 passes with a total of 0.
    if (bytes <= 0 || count > kVxMaxRequest / static_cast<uint32_t>(bytes))
        return false;
    *out = static_cast<uint32_t>(count * static_cast<uint64_t>(bytes));
    return true;
}

// Grows the storage to `capacity` elements, new slots zeroed: false on failure,
// with the vector unchanged.
bool grow(int32_t line, const char* function, vector* v, uint64_t capacity)
{
    uint32_t total = 0;
    if (!storage_bytes(v->bytes, capacity, &total))
        return false;
    // The result goes into a local first, so that a failed request does not overwrite v->data, the
    // only pointer to the existing elements.
    void* data = vx_realloc(line, function, v->data, total, 1);
    if (!data)
        return false;
    v->data = static_cast<uint8_t*>(data);
    v->size = capacity;
    return true;
}

int32_t push_back(int32_t line, const char* function, vector* v, const void* element, bool quiet)
{
    if (!v || !element)
        return 3;
    if (v->used == v->size) {
        uint64_t capacity = v->size ? v->size * 2 : 1;
        // The first test catches a doubling that wraps: a size of 2^63 would give 0. `quiet`
        // silences only the log below; the result is 3 either way.
        if (capacity < v->size || !grow(line, function, v, capacity)) {
            if (!quiet)
                alg_log("line:%d,func:%s,pv->used=%d,pv->size=%d,pv->data=%x", line, function, v->used, v->size,
                        v->data);
            return 3;
        }
    }
    memcpy(v->data + v->used * static_cast<uint64_t>(v->bytes), element, static_cast<size_t>(v->bytes));
    v->used++;
    return 0;
}

} // namespace

vector* vector_create(int32_t line, const char* function, int32_t bytes, uint64_t capacity)
{
    vector* v = static_cast<vector*>(vx_malloc(line, function, sizeof(vector), 1));
    if (!v)
        return nullptr;
    uint32_t total = 0;
    // An oversized request and a failed allocation both end as null here, so one branch handles
    // them and gives the record back.
    void* data = storage_bytes(bytes, capacity, &total) ? vx_malloc(line, function, total, 1) : nullptr;
    if (!data) {
        alg_log("line:%d,func:%s,malloc err,count=%d", line, function, capacity);
        __vx_free_1(line, function, v);
        return nullptr;
    }
    v->data = static_cast<uint8_t*>(data);
    v->bytes = bytes;
    v->size = capacity;
    v->used = 0;
    return v;
}

vector* vector_create32(int32_t line, const char* function, int32_t bytes)
{
    return vector_create(line, function, bytes, 32);
}

void vector_free(int32_t line, const char* function, vector* v)
{
    if (!v)
        return;
    // The storage goes first, since the record holds the only pointer to it.
    __vx_free_1(line, function, v->data);
    __vx_free_1(line, function, v);
}

void vector_destroy(int32_t line, const char* function, vector* v)
{
    if (!v)
        alg_log("line:%d,func:%s,pv is null", line, function);
    vector_free(line, function, v);
}

int32_t vector_push_back(int32_t line, const char* function, vector* v, const void* element)
{
    return push_back(line, function, v, element, false);
}

int32_t vector_push_back_quiet(int32_t line, const char* function, vector* v, const void* element)
{
    return push_back(line, function, v, element, true);
}

void vector_pop_back(vector* v, void* element)
{
    if (!v || !element || v->used == 0)
        return;
    // Decrementing first makes `used` the index of the last element: with 3 in use, slot 2 is
    // copied out. Its bytes stay in the storage.
    v->used--;
    memcpy(element, v->data + v->used * static_cast<uint64_t>(v->bytes), static_cast<size_t>(v->bytes));
}

void* vector_at(vector* v, uint64_t index)
{
    // The bound is `used`, not `size`, so reserved slots stay out of reach. The pointer leads into
    // the storage, and a later call that grows the vector may replace that block.
    if (!v || index >= v->used)
        return nullptr;
    return v->data + index * static_cast<uint64_t>(v->bytes);
}

int32_t vector_erase(int32_t line, const char* function, vector* v, uint64_t pos)
{
    if (!v) {
        alg_log("line:%d,func:%s, pv=%d,", line, function, v);
        return 3;
    }
    if (pos >= v->used) {
        alg_log("line:%d,func:%s, pos=%d, used=%d,", line, function, pos, v->used);
        return 3;
    }
    uint64_t bytes = static_cast<uint64_t>(v->bytes);
    // The ranges overlap, hence memmove. With used = 5 and pos = 1, three elements move from slot
    // 2 to slot 1; for the last element the length is 0.
    memmove(v->data + pos * bytes, v->data + (pos + 1) * bytes, static_cast<size_t>((v->used - pos - 1) * bytes));
    v->used--;
    return 0;
}

void vector_fill(vector* v, const void* element)
{
    if (!v || !element)
        return;
    for (uint64_t i = 0; i < v->size; ++i)
        memcpy(v->data + i * static_cast<uint64_t>(v->bytes), element, static_cast<size_t>(v->bytes));
    v->used = v->size;
}

int32_t vector_resize(int32_t line, const char* function, vector* v, uint64_t n)
{
    if (!v)
        return 3;
    if (n > v->size && !grow(line, function, v, n)) {
        alg_log("line:%d,func:%s, realloc err, sz=%d, pv.bytes=%d", line, function, n, v->bytes);
        return 3;
    }
    // Shrinking leaves the dropped bytes in place. Going from 10 to 4 and then to 8 exposes the
    // old contents of slots 4 to 7, not zeros.
    v->used = n;
    return 0;
}

void vector_assign(vector* dst, vector* src)
{
    if (!dst || !src || dst == src || dst->bytes != src->bytes)
        return;
    // Sized by the source's capacity, because the copy below takes its whole storage. This sets
    // `used` to that capacity for the moment, and the last line corrects it. A larger dst keeps
    // its own capacity.
    if (vector_resize(__LINE__, __func__, dst, src->size) != 0) {
        alg_log("line:%d,func:%s, ret err", __LINE__, __func__);
        return;
    }
    memcpy(dst->data, src->data, static_cast<size_t>(src->size * static_cast<uint64_t>(src->bytes)));
    dst->used = src->used;
}

uint64_t vector_size(const vector* v) { return v ? v->used : 0; }

int32_t vector_empty(const vector* v) { return !v || v->used == 0 ? 1 : 0; }

void vector_clear(vector* v)
{
    // The storage is kept, so later pushes reuse it without allocating until the capacity is
    // reached.
    if (v)
        v->used = 0;
}
