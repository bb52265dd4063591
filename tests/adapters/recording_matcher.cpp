// A matcher module for the whole-stack tests: the built matcher, loaded by
// path, whose record first keeps a copy of every sample the engine hands to
// its sample acceptance (the frames, their count, the purpose) and then
// passes the sample on unchanged. A test reads the copies through the
// module's own exports.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "matcher/DllVxMatcher.h"

namespace {

using new_matcher_fn = matcher_vx* (*)(uint8_t, const timing_cb*, event_log_cb*);
using accept_fn = int32_t (*)(matcher_vx*, uint8_t, SampleImage*, uint32_t, int32_t*);

struct kept_sample {
    std::vector<uint8_t> frames;
    uint32_t buffers, purpose;
};

std::vector<kept_sample> g_samples;
accept_fn g_accept = nullptr;

int32_t keep_and_accept(matcher_vx* m, uint8_t impression_type, SampleImage* sample, uint32_t purpose,
                        int32_t* reject_detail)
{
    if (sample && sample->frames)
        g_samples.push_back({std::vector<uint8_t>(sample->frames, sample->frames + sample->data_size),
                             sample->number_of_buffers, purpose});
    return g_accept(m, impression_type, sample, purpose, reject_detail);
}

} // namespace

extern "C" __attribute__((visibility("default"))) matcher_vx* new_matcher_vx(uint8_t sensor_type,
                                                                              const timing_cb* timing,
                                                                              event_log_cb* event_log)
{
    static void* real = dlopen(REAL_MATCHER_PATH, RTLD_NOW | RTLD_LOCAL);
    auto create = real ? reinterpret_cast<new_matcher_fn>(dlsym(real, "new_matcher_vx")) : nullptr;
    matcher_vx* m = create ? create(sensor_type, timing, event_log) : nullptr;
    if (m) {
        g_accept = m->accept_sample_data;
        m->accept_sample_data = keep_and_accept;
    }
    return m;
}

// How many samples were kept, and sample k's frames (null past the last).
extern "C" __attribute__((visibility("default"))) size_t kivrel_kept_samples(void) { return g_samples.size(); }
extern "C" __attribute__((visibility("default"))) const uint8_t* kivrel_kept_sample(size_t k, uint32_t* bytes,
                                                                                     uint32_t* buffers,
                                                                                     uint32_t* purpose)
{
    if (k >= g_samples.size())
        return nullptr;
    *bytes = static_cast<uint32_t>(g_samples[k].frames.size());
    *buffers = g_samples[k].buffers;
    *purpose = g_samples[k].purpose;
    return g_samples[k].frames.data();
}
