// Loops that come in two builds with the same results: one for the x86-64
// baseline the library targets, and one compiled for an instruction-set
// extension (a function with a target attribute, into which the shared
// loop body is inlined). The extended build runs where the processor has
// the extension, unless the baseline builds were asked for.
//
// Both builds do the same integer operations, or the same single-precision
// operations lane by lane in the same order; the extension changes only how
// many lanes one instruction works on, or counts bits in one instruction.
// No build names an extension that fuses a product into a sum ("fma"): the
// matcher rounds every product (-ffp-contract=off holds in every build).
#pragma once

#include <cstdint>

enum { PROCESSOR_BUILDS_BY_PROCESSOR = 0, PROCESSOR_BUILDS_BASELINE = 1 };

// Sets which builds later calls in this process run (tests run each);
// false, and nothing changed, for an unknown choice. Any thread may call
// it; a call running meanwhile finishes in the build it started with.
bool processor_builds_use(int32_t choice);

// Whether the build for the population-count instruction runs.
bool processor_build_popcount();

// Whether the build for AVX (eight single-precision lanes) runs.
bool processor_build_avx();

// The target attribute of an extended build, e.g. PROCESSOR_TARGET("avx");
// on processors other than x86 nothing, the extended build then being a
// second baseline build that never runs.
#if defined(__x86_64__) || defined(__i386__)
#define PROCESSOR_TARGET(extension) [[gnu::target(extension)]]
#else
#define PROCESSOR_TARGET(extension)
#endif
