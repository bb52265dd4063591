// The block allocator of the algorithm's memory pool: address-ordered first
// fit over one buffer, a 48-byte header in front of every block, splitting
// of large free blocks and coalescing of freed blocks with free neighbours.
#include <cstring>

#include "vx_memory/vx_memory.h"

MemPool g_mem_pool;

namespace {

MemPool& pool() { return g_mem_pool; }

pool_block* header_of(uint8_t* data) { return reinterpret_cast<pool_block*>(data - kPoolHeaderSize); }

// Requests are rounded up to the alignment; -1 when the rounded size leaves int32.
int32_t round_request(int32_t request)
{
    int64_t rounded = (static_cast<int64_t>(request) + (kPoolAlignment - 1)) & ~int64_t{kPoolAlignment - 1};
    return rounded > INT32_MAX ? -1 : static_cast<int32_t>(rounded);
}

// ---- Free list (circular, doubly linked, ascending addresses) -----------------

void free_list_make_only(pool_block* b)
{
    b->prev_free = b;
    b->next_free = b;
    pool().free_head = b;
}

void free_list_insert_before(pool_block* position, pool_block* b)
{
    b->next_free = position;
    b->prev_free = position->prev_free;
    position->prev_free->next_free = b;
    position->prev_free = b;
}

void free_list_remove(pool_block* b)
{
    if (b->next_free == b) {
        pool().free_head = nullptr;
    } else {
        b->prev_free->next_free = b->next_free;
        b->next_free->prev_free = b->prev_free;
        if (pool().free_head == b)
            pool().free_head = b->next_free;
    }
    b->prev_free = nullptr;
    b->next_free = nullptr;
}

// `b` takes the place of `old` in the free list (and as its head).
void free_list_replace(pool_block* old, pool_block* b)
{
    if (old->next_free == old) {
        free_list_make_only(b);
    } else {
        b->prev_free = old->prev_free;
        b->next_free = old->next_free;
        old->prev_free->next_free = b;
        old->next_free->prev_free = b;
        if (pool().free_head == old)
            pool().free_head = b;
    }
    old->prev_free = nullptr;
    old->next_free = nullptr;
}

// Inserts `b` before the first free block of higher address; a block below the
// head becomes the head, and with no higher block it goes to the end.
void free_list_insert_ordered(pool_block* b)
{
    pool_block* head = pool().free_head;
    if (!head) {
        free_list_make_only(b);
        return;
    }
    pool_block* f = head;
    do {
        if (f > b) {
            free_list_insert_before(f, b);
            if (f == head)
                pool().free_head = b;
            return;
        }
        f = f->next_free;
    } while (f != head);
    free_list_insert_before(head, b);
}

// ---- Physical list --------------------------------------------------------------

// `b` absorbs its physical successor (which must not be the first block).
void absorb_next(pool_block* b)
{
    pool_block* next = b->next_phys;
    b->size += next->size + kPoolHeaderSize;
    b->next_phys = next->next_phys;
    next->next_phys->prev_phys = b;
}

} // namespace

int32_t mem_pool_init(uint8_t* buffer, uint32_t size)
{
    MemPool& p = pool();
    int32_t result = 0;
    // The pool hands out pointers and doubles: start on an aligned address and
    // keep the size within int32.
    uint32_t skip = buffer ? static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(buffer) & (kPoolAlignment - 1)) : 0;
    uint32_t usable = size > skip ? size - skip : 0;
    if (usable > INT32_MAX)
        usable = INT32_MAX;

    // A pool in use keeps its blocks and its counters.
    if (buffer && p.first && size > static_cast<uint32_t>(kPoolHeaderSize))
        return -1;
    if (!buffer) {
        result = -1;
    } else if (size <= static_cast<uint32_t>(kPoolHeaderSize) || usable <= static_cast<uint32_t>(kPoolHeaderSize)) {
        result = -2;
    } else {
        auto* b = reinterpret_cast<pool_block*>(buffer + skip);
        b->data = buffer + skip + kPoolHeaderSize;
        b->size = static_cast<int32_t>(usable) - kPoolHeaderSize;
        b->used = 0;
        b->prev_phys = b;
        b->next_phys = b;
        free_list_make_only(b);
        p.first = b;
        if (++p.generation == 0) // 0 names no pool
            p.generation = 1;
        p.buffer_start = buffer + skip;
        p.buffer_end = buffer + skip + usable;
        p.buffer_size = static_cast<int32_t>(usable);
    }
    p.bytes_in_use = 0;
    p.peak_bytes_in_use = 0;
    p.refused_requests = 0;
    return result;
}

void mem_pool_reset(void)
{
    MemPool& p = pool();
    p.first = nullptr;
    p.free_head = nullptr;
    p.buffer_start = nullptr;
    p.buffer_end = nullptr;
    p.buffer_size = 0;
    p.bytes_in_use = 0;
    p.peak_bytes_in_use = 0;
    p.refused_requests = 0;
}

uint8_t* mem_pool_alloc(int32_t request, uint8_t zero)
{
    MemPool& p = pool();
    if (request <= 0 || !p.free_head)
        return nullptr;
    int32_t rounded = round_request(request);
    if (rounded < 0)
        return nullptr;

    pool_block* b = p.free_head;
    while (b->size < rounded) {
        b = b->next_free;
        if (b == p.free_head)
            return nullptr;
    }

    if (b->size - rounded > kPoolHeaderSize) {
        auto* rest = reinterpret_cast<pool_block*>(b->data + rounded);
        rest->data = b->data + rounded + kPoolHeaderSize;
        rest->size = b->size - rounded - kPoolHeaderSize;
        rest->used = 0;
        rest->prev_phys = b;
        rest->next_phys = b->next_phys;
        b->next_phys->prev_phys = rest;
        b->next_phys = rest;
        free_list_replace(b, rest);
        b->size = rounded;
    } else {
        free_list_remove(b); // taken whole, with up to 48 spare bytes
    }

    b->used = 1;
    if (zero)
        memset(b->data, 0, static_cast<size_t>(b->size));
    p.bytes_in_use += b->size + kPoolHeaderSize;
    if (p.bytes_in_use > p.peak_bytes_in_use)
        p.peak_bytes_in_use = p.bytes_in_use;
    return b->data;
}

void mem_pool_free(uint8_t* data)
{
    MemPool& p = pool();
    if (!data)
        return;
    pool_block* b = header_of(data);
    if (!b->used)
        return;
    p.bytes_in_use -= b->size + kPoolHeaderSize;
    b->used = 0;

    pool_block* prev = b->prev_phys;
    pool_block* next = b->next_phys;
    bool is_first = b == p.first;
    bool is_last = next == p.first;

    if (next == b) {
        free_list_make_only(b); // the only block of the pool
    } else if (prev->used && next->used) {
        free_list_insert_ordered(b);
    } else if (is_first) {
        // The wrap to the last block is not a neighbour in memory.
        if (!next->used) {
            absorb_next(b);
            free_list_replace(next, b);
        } else if (p.free_head) {
            free_list_insert_before(p.free_head, b);
        } else {
            free_list_make_only(b);
        }
        p.free_head = b;
    } else if (is_last) {
        if (!prev->used)
            absorb_next(prev);
        else
            free_list_insert_before(p.free_head, b); // highest address: the end of the list
    } else if (!prev->used && next->used) {
        absorb_next(prev);
    } else if (prev->used && !next->used) {
        absorb_next(b);
        free_list_replace(next, b);
    } else {
        free_list_remove(next);
        absorb_next(prev);
        absorb_next(prev);
    }
}

uint8_t* mem_pool_realloc(uint8_t* data, int32_t request, uint8_t zero)
{
    if (data && request == 0)
        return nullptr;
    if (!data)
        return mem_pool_alloc(request, zero);
    pool_block* b = header_of(data);
    int32_t rounded = round_request(request);
    if (rounded >= 0 && rounded <= b->size)
        return data; // a block never shrinks
    uint8_t* moved = mem_pool_alloc(request, zero);
    if (!moved)
        return nullptr;
    pool_block* nb = header_of(moved);
    memcpy(moved, data, static_cast<size_t>(b->size < nb->size ? b->size : nb->size));
    mem_pool_free(data);
    return moved;
}

void vx_memory_reset_state(void)
{
    const uint32_t generation = g_mem_pool.generation;
    g_mem_pool = MemPool{};
    g_mem_pool.generation = generation;
}
