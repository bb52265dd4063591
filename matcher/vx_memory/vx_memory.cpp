// The guarded layer over the memory pool: a size word and a head guard in
// front of every caller's block, four tail guard bytes right behind it.
// The pool sits below the algorithm's debug log, whose texts are all dropped
// anyway: it writes none, and reports broken guards through the reporter.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vx_memory/vx_memory.h"

namespace {

constexpr uint8_t kTailGuard[4] = {0x87, 0x65, 0x43, 0x21};

MemPool& pool() { return g_mem_pool; }

void default_guard_report(vx_guard_fault fault, int32_t line, const char* function, const void* pointer)
{
#if KIVREL_CHECKED_BUILD
    static const char* const kNames[] = {"", "head guard broken", "tail guard broken", "not a pool block",
                                         "block not in use"};
    fprintf(stderr, "vx_memory: %s at %p, called from line %d of %s\n", kNames[fault], pointer, line,
            function ? function : "?");
    abort();
#else
    (void)fault;
    (void)line;
    (void)function;
    (void)pointer;
#endif
}

void report_fault(vx_guard_fault fault, int32_t line, const char* function, const void* pointer)
{
    pool().guard_faults++;
    vx_guard_report_fn report = pool().guard_report ? pool().guard_report : default_guard_report;
    report(fault, line, function, pointer);
}

int32_t read_i32(const uint8_t* at)
{
    int32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

uint32_t read_u32(const uint8_t* at)
{
    uint32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

// The pool block behind a caller's pointer, or the fault that makes it
// unusable. Every read stays inside the pool buffer: the header is checked
// before the size word is trusted, and the size word before the tail is read.
int check_guarded(uint8_t* p, uint8_t** block_out)
{
    const MemPool& mp = pool();
    uint8_t* block = p - 8;
    if (!mp.first || p < mp.buffer_start + kPoolHeaderSize + 8 || p >= mp.buffer_end ||
        (reinterpret_cast<uintptr_t>(block) & (kPoolAlignment - 1)) != 0)
        return VX_GUARD_FOREIGN;
    const auto* header = reinterpret_cast<const pool_block*>(block - kPoolHeaderSize);
    if (header->data != block || header->size < kGuardOverhead || header->size > mp.buffer_end - block)
        return VX_GUARD_FOREIGN;
    int32_t total = read_i32(block);
    if (read_u32(block + 4) != kHeadGuard || total < kGuardOverhead || total > header->size)
        return VX_GUARD_HEAD;
    if (memcmp(block + total - 4, kTailGuard, sizeof kTailGuard) != 0)
        return VX_GUARD_TAIL;
    if (!header->used)
        return VX_GUARD_NOT_IN_USE;
    *block_out = block;
    return 0;
}

void write_guards(uint8_t* block, uint32_t size, bool head)
{
    int32_t total = static_cast<int32_t>(size) + kGuardOverhead;
    memcpy(block, &total, sizeof total);
    if (head)
        memcpy(block + 4, &kHeadGuard, sizeof kHeadGuard);
    memcpy(block + 8 + size, kTailGuard, sizeof kTailGuard);
}

} // namespace

int32_t vx_memory_init(uint8_t* buffer, int32_t size)
{
    mem_pool_reset();
    if (!buffer)
        return -1;
    if (size <= kPoolHeaderSize)
        return -2;
    return mem_pool_init(buffer, static_cast<uint32_t>(size));
}

void* vx_malloc(int32_t /*line*/, const char* /*function*/, uint32_t size, int32_t zero)
{
    // The guarded total must not wrap: a request the pool can never hold fails.
    uint8_t* block = size <= kVxMaxRequest
                         ? mem_pool_alloc(static_cast<int32_t>(size) + kGuardOverhead, zero ? 1 : 0)
                         : nullptr;
    if (!block) {
        pool().refused_requests++;
        return nullptr;
    }
    write_guards(block, size, true);
    return block + 8;
}

void* vx_realloc(int32_t line, const char* function, void* p, uint32_t size, uint8_t zero)
{
    uint8_t* old_block = nullptr;
    uint32_t old_size = 0;
    if (p) {
        int fault = check_guarded(static_cast<uint8_t*>(p), &old_block);
        if (fault) {
            report_fault(static_cast<vx_guard_fault>(fault), line, function, p);
            return nullptr;
        }
        old_size = static_cast<uint32_t>(read_i32(old_block) - kGuardOverhead);
    }
    uint8_t* block = size <= kVxMaxRequest
                         ? mem_pool_realloc(old_block, static_cast<int32_t>(size) + kGuardOverhead, zero)
                         : nullptr;
    if (!block) {
        pool().refused_requests++;
        return nullptr;
    }
    // A moved block carries the old head guard with its bytes.
    write_guards(block, size, old_block == nullptr);
    // Bytes beyond the old size held the old tail guard or spare bytes: clear
    // them when the caller asked for zeroed growth.
    if (zero && old_block && size > old_size)
        memset(block + 8 + old_size, 0, size - old_size);
    return block + 8;
}

void __vx_free_1(int32_t line, const char* function, void* p)
{
    if (!p)
        return;
    uint8_t* block = nullptr;
    int fault = check_guarded(static_cast<uint8_t*>(p), &block);
    if (fault) {
        report_fault(static_cast<vx_guard_fault>(fault), line, function, p);
        return;
    }
    mem_pool_free(block);
}

uint32_t vx_memory_generation(void) { return pool().first ? pool().generation : 0; }

int64_t vx_memory_block_size(const void* p)
{
    uint8_t* block = nullptr;
    if (!p || check_guarded(static_cast<uint8_t*>(const_cast<void*>(p)), &block) != 0)
        return -1;
    return read_i32(block) - kGuardOverhead;
}

int32_t vx_memory_in_use(void) { return pool().bytes_in_use; }

int32_t vx_memory_peak(void) { return pool().peak_bytes_in_use; }

uint32_t vx_memory_refused(void) { return pool().refused_requests; }

vx_guard_report_fn vx_memory_set_guard_report(vx_guard_report_fn report)
{
    vx_guard_report_fn previous = pool().guard_report;
    pool().guard_report = report;
    return previous;
}
