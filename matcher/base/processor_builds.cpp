// The choice between the baseline and the extended builds of the loops
// that have both (base/processor_builds.h).
#include "base/processor_builds.h"

#include <atomic>

namespace {

std::atomic<int32_t> g_choice{PROCESSOR_BUILDS_BY_PROCESSOR};

struct extensions {
    bool popcount;
    bool avx;
};

// The processor's extensions, asked once. __builtin_cpu_supports("avx")
// also requires the operating system to keep the wide registers.
extensions processor_extensions()
{
    extensions e{false, false};
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    e.popcount = __builtin_cpu_supports("popcnt");
    e.avx = __builtin_cpu_supports("avx");
#endif
    return e;
}

const extensions& available()
{
    static const extensions e = processor_extensions();
    return e;
}

bool extended() { return g_choice.load(std::memory_order_relaxed) == PROCESSOR_BUILDS_BY_PROCESSOR; }

} // namespace

bool processor_builds_use(int32_t choice)
{
    if (choice != PROCESSOR_BUILDS_BY_PROCESSOR && choice != PROCESSOR_BUILDS_BASELINE)
        return false;
    g_choice.store(choice, std::memory_order_relaxed);
    return true;
}

bool processor_build_popcount() { return extended() && available().popcount; }

bool processor_build_avx() { return extended() && available().avx; }
