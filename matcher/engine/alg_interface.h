// Internals of the algorithm interface shared with the rest of the core.
#pragma once

#include <cstdint>

// Detail block sizes (getAuthDetail).
constexpr int32_t kDetailCommonBytes = 128;
constexpr int32_t kDetailEnrollBytes = 36;
constexpr int32_t kDetailAuthBytes = 44;

// Largest pool the 32-bit size arithmetic allows, in MiB.
constexpr int32_t kMaxTemplateNum = 2047;

// The performance counter in milliseconds, read each call.
int64_t alg_now_ms(void);

// Rewrites the common detail block from the algorithm state (little-endian
// int32 fields); nothing before algInit allocated it.
void alg_fill_common_detail(void);
