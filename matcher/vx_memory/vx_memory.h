// The algorithm's memory pool and its guarded allocator.
//
// Every allocation of the algorithm core comes from one pool laid over a
// single buffer handed over at initialisation; the core never calls the
// system allocator itself. Two layers:
//  - the block allocator (mem_pool_*): address-ordered first fit over a
//    circular physical list of blocks, each behind a 48-byte header, with
//    splitting and coalescing of neighbours;
//  - the guarded layer (vx_malloc, vx_realloc, __vx_free_1) that every
//    caller uses. Inside a pool block it lays out
//        int32 total (= requested + 12) | uint32 head guard 0x12345678 |
//        requested bytes (the caller's pointer) | tail guard 87 65 43 21
//    and checks both guards before a block is resized or freed.
//
// Block sizes are multiples of 8 and the pool starts on an 8-byte boundary,
// so every header and every caller's pointer is 8-byte aligned: blocks may
// hold pointers and doubles.
//
// Use the macros at the bottom; they pass the caller's line and function,
// which the failure logs name. Not thread-safe: the algorithm is serialised
// by its callers.
#pragma once

#include <cstdint>

// Header in front of every pool block.
struct pool_block {
    uint8_t* data;          // the block's bytes: header + 48
    pool_block* prev_phys;  // previous block in address order (the first block's is the last)
    pool_block* next_phys;  // next block in address order (the last block's is the first)
    pool_block* prev_free;  // free list, ascending addresses, circular; only while free
    pool_block* next_free;
    int32_t size;           // usable bytes behind the header
    int32_t used;           // 1 allocated, 0 free
};
static_assert(sizeof(pool_block) == 48);

constexpr int32_t kPoolHeaderSize = 48;
constexpr int32_t kPoolAlignment = 8;
// Size word + head guard in front of the caller's bytes, tail guard behind them.
constexpr int32_t kGuardOverhead = 12;
constexpr uint32_t kHeadGuard = 0x12345678u;
// Largest request the guarded layer accepts: the guarded total, rounded up to
// the alignment, must still be a positive int32.
constexpr uint32_t kVxMaxRequest = 0x7FFFFFFFu - kGuardOverhead - (kPoolAlignment - 1);

// What the guarded layer found wrong with a pointer it was given.
enum vx_guard_fault {
    VX_GUARD_HEAD = 1,   // size word or head guard overwritten (underrun)
    VX_GUARD_TAIL = 2,   // tail guard overwritten (overrun)
    VX_GUARD_FOREIGN = 3, // not a block of the pool
    VX_GUARD_NOT_IN_USE = 4, // a block already freed (double free, or use after free)
};
// Called on every guard fault, after which the block is left as it is. The
// default does nothing in a product build; in a checked build it writes the
// fault to stderr and aborts, so that a test that corrupts the pool fails.
typedef void (*vx_guard_report_fn)(vx_guard_fault fault, int32_t line, const char* function, const void* pointer);

// Pool state: one instance, g_mem_pool. It is the pool's part of the
// algorithm's global state, kept apart so that the pool depends on nothing
// above it.
struct MemPool {
    pool_block* first;       // block at the start of the buffer; null while no pool is set up
    pool_block* free_head;   // free block of lowest address; null when none is free
    uint8_t* buffer_start;   // aligned start of the buffer
    uint8_t* buffer_end;     // one past its last byte
    int32_t buffer_size;     // bytes from buffer_start to buffer_end
    int32_t bytes_in_use;    // sum of size + 48 over the used blocks
    int32_t peak_bytes_in_use;
    uint32_t guard_faults;   // faults found since the process started or the state was reset
    uint32_t refused_requests; // requests the pool could not serve since it was set up
    vx_guard_report_fn guard_report; // null: the build's default
    uint32_t generation;     // pools set up in this process; names the current one
};

extern MemPool g_mem_pool;

// Returns the pool's record to its initial state: no pool, no faults, the
// default reporter. The caller frees the buffer. The generation count goes
// on, so that no later pool takes the name of an earlier one.
void vx_memory_reset_state(void);

// Block allocator. Only the guarded layer calls these.
int32_t mem_pool_init(uint8_t* buffer, uint32_t size);
void mem_pool_reset(void);
uint8_t* mem_pool_alloc(int32_t request, uint8_t zero);
void mem_pool_free(uint8_t* data);
uint8_t* mem_pool_realloc(uint8_t* data, int32_t request, uint8_t zero);

// Forgets any earlier pool and sets one up over the buffer: 0, -1 for a null
// buffer, -2 for a size of 48 or less.
int32_t vx_memory_init(uint8_t* buffer, int32_t size);
// A guarded block of `size` bytes (zero-filled when `zero` is set), 8-byte
// aligned; null when the pool cannot serve it or the size is above kVxMaxRequest.
void* vx_malloc(int32_t line, const char* function, uint32_t size, int32_t zero);
// Resizes a guarded block, or allocates one for a null pointer. When `zero` is
// set, bytes beyond the old size are zero. Null on a guard fault or when the
// pool cannot serve the size; the old block then stays valid and unchanged.
void* vx_realloc(int32_t line, const char* function, void* p, uint32_t size, uint8_t zero);
// Frees a guarded block; null is ignored, a block with a guard fault is kept.
void __vx_free_1(int32_t line, const char* function, void* p);

// The generation of the pool set up now (every set-up takes a new one), 0
// while no pool is set up. A record stamped with it at allocation belongs to
// a torn-down pool once the two differ.
uint32_t vx_memory_generation(void);
// The caller's byte count of `p` when it is a block in use of the pool set
// up now; -1 for anything else (null, a freed block, a pointer into a block,
// memory of no pool). Reads nothing outside the pool's buffer and reports no
// guard fault: a way to vouch for a pointer before it is read.
int64_t vx_memory_block_size(const void* p);

// Pool counters for logs and tests.
int32_t vx_memory_in_use(void);
int32_t vx_memory_peak(void);
// Requests the pool could not serve (full, or a size above kVxMaxRequest)
// since it was set up: tells an allocation failure from other refusals.
uint32_t vx_memory_refused(void);
// Installs the guard-fault reporter (null: the build's default); returns the previous one.
vx_guard_report_fn vx_memory_set_guard_report(vx_guard_report_fn report);

#define VX_MALLOC(size) vx_malloc(__LINE__, __func__, (size), 0)
#define VX_CALLOC(size) vx_malloc(__LINE__, __func__, (size), 1)
#define VX_REALLOC(p, size, zero) vx_realloc(__LINE__, __func__, (p), (size), (zero))
#define VX_FREE(p) __vx_free_1(__LINE__, __func__, (p))
