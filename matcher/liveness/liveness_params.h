// The trained parameter blocks of the liveness networks. They are generated
// by tools/train/liveness (see its MANIFEST) into generated/*.cpp; nobody
// edits them by hand.
#pragma once

#include <cstdint>

constexpr int32_t kLivenessParamCountA = 29580;
constexpr int32_t kLivenessParamCountB = 27318;
constexpr int32_t kLivenessParamCountC = 26854;

// Stem, blocks 0..7 and head of the anti-spoof network, in record order.
extern const float g_anti_spoof_params[105390];
// Models A, B and C, each in the order its network reads them.
extern const float g_liveness_params_a[kLivenessParamCountA];
extern const float g_liveness_params_b[kLivenessParamCountB];
extern const float g_liveness_params_c[kLivenessParamCountC];
