// The results the algorithm core's functions return besides 0. The vx_*
// functions (engine/alg_api.h) hand them to the algorithm interface, which
// passes some of them on (TemplateUnPack).
#pragma once

#include <cstdint>

// No memory for a finger object's record (vx_create_template only).
constexpr int32_t kAlgNoRecordMemory = 1;
// A missing, empty or refused argument.
constexpr int32_t kAlgBadParameter = 2;
// A pool or heap allocation failed; nothing of the step is held.
constexpr int32_t kAlgNoMemory = 3;
