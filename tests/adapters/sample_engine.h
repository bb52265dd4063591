// An engine context over a stand-in matcher that records the sample record
// it is given and reads every frame byte of it, so that a sample handed on
// outside its buffer shows under AddressSanitizer. The engine adapter's
// sample acceptance runs on it without a sensor, a key file or the matcher.
#pragma once

#include <cstdint>

#include "engine_context.h"

namespace adtest {

struct sample_engine {
    EngineContext context;
    matcher_vx matcher;
    WINBIO_PIPELINE pipeline;
    // What the matcher answers.
    int32_t status;
    int32_t detail;
    // What it saw.
    int calls;
    SampleImage seen;
    uint8_t impression_type;
    uint32_t purpose;
    uint32_t frame_sum;
};

// A context with the right identifier and the stand-in matcher, on
// `sensor` (INVALID_HANDLE_VALUE: the capture time query fails).
void sample_engine_init(sample_engine* e, HANDLE sensor);

} // namespace adtest
