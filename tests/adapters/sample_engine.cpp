/*
 * Fills an engine context whose matcher callback records into the engine set up last, found
 * through one global pointer, so only one engine records at a time.
 */
#include "sample_engine.h"

#include <cstring>

#include "engine_adapter.h"

namespace adtest {

namespace {

sample_engine* g_engine;

int32_t recording_accept(matcher_vx*, uint8_t impression_type, SampleImage* sample, uint32_t purpose,
                         int32_t* reject_detail)
{
    sample_engine* e = g_engine;
    e->calls++;
    // Copies the descriptor only: seen.frames still points into the caller's buffer and is valid
    // no longer than that.
    e->seen = *sample;
    e->impression_type = impression_type;
    e->purpose = purpose;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < sample->data_size; i++)
        sum += sample->frames[i];
    e->frame_sum = sum;
    *reject_detail = e->detail;
    return e->status;
}

} // namespace

void sample_engine_init(sample_engine* e, HANDLE sensor)
{
    // Also zeroes the counter and the answers, so set status and detail after this call.
    memset(e, 0, sizeof *e);
    e->context.id = CONTEXT_ID;
    e->matcher.accept_sample_data = recording_accept;
    e->context.matcherRecord = &e->matcher;
    e->pipeline.SensorHandle = sensor;
    e->pipeline.EngineHandle = INVALID_HANDLE_VALUE;
    e->pipeline.StorageHandle = INVALID_HANDLE_VALUE;
    e->pipeline.EngineInterface = &EngineAdapterInterface;
    e->pipeline.EngineContext = &e->context;
    g_engine = e;
}

} // namespace adtest
