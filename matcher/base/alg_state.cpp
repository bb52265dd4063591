// The one instance of the algorithm state.
#include <cstdlib>

#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "vx_memory/vx_memory.h"

AlgState g_alg;

namespace {
template <typename T> void release(T*& buffer)
{
    free(buffer);
    buffer = nullptr;
}
} // namespace

void* alg_heap_alloc(size_t bytes, int zero)
{
    if (g_alg.heap_alloc)
        return g_alg.heap_alloc(bytes, zero);
    return zero ? calloc(1, bytes) : malloc(bytes);
}

void alg_state_free_buffers(void)
{
    // The pool lives in its buffer: forget it and what lives in it before
    // the buffer goes.
    mem_pool_reset();
    g_alg.probe_feature = nullptr;
    g_alg.g_update_flag = 0;
    g_alg.handover = identify_handover{nullptr, nullptr, nullptr, nullptr, -1};
    release(g_alg.pool_buffer);
    g_alg.pool_buffer_size = 0;
    release(g_alg.image_mask);
    release(g_alg.expanded_image);
    release(g_alg.g_out_detail_common);
    release(g_alg.g_out_detail_enroll);
    release(g_alg.g_out_detail_auth);
    release(g_alg.index_register);
}

void alg_state_reset(void)
{
    alg_state_free_buffers();
    g_alg = AlgState{};
    stage_tap_set(nullptr, nullptr);
    vx_memory_reset_state();
}
