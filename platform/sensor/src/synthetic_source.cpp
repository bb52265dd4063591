// Frames from a synthetic finger.
#include <cstring>
#include <memory>

#include "fingers/fingers.h"
#include "sensor/finger_sources.h"

struct sensor_synthetic_finger {
    finger_master master;
    uint64_t impression_seed;
    bool artefacts;
};

namespace {

bool synthetic_frames(void* ctx, uint32_t touch, uint32_t capture, int count, uint8_t* out, uint16_t width,
                      uint16_t height)
{
    auto* f = static_cast<sensor_synthetic_finger*>(ctx);
    if (width != kWindowWidth || height != kWindowHeight || count < 1 || count > kMaxFrames)
        return false;
    impression_options options{};
    // The renderer makes 1, 3 or 5 frames; other counts take the first of five.
    options.frames = (count == 1 || count == 3) ? count : kMaxFrames;
    options.artefacts = f->artefacts;
    uint64_t seed = derive_seed(derive_seed(f->impression_seed, touch), capture);
    impression_params params;
    if (!draw_impression(&f->master, seed, &options, &params))
        return false;
    auto frames = std::make_unique<impression_frames>();
    render_impression(&f->master, &params, frames.get());
    for (int i = 0; i < count; i++)
        memcpy(out + static_cast<size_t>(i) * kWindowArea, frames->pixels[i], kWindowArea);
    return true;
}

} // namespace

sensor_synthetic_finger* sensor_synthetic_finger_create(uint64_t master_seed, uint64_t impression_seed, bool artefacts)
{
    auto finger = std::make_unique<sensor_synthetic_finger>();
    auto work = std::make_unique<master_workspace>();
    generate_master(master_seed, &finger->master, work.get());
    finger->impression_seed = impression_seed;
    finger->artefacts = artefacts;
    return finger.release();
}

void sensor_synthetic_finger_destroy(sensor_synthetic_finger* finger) { delete finger; }

sensor_frame_source sensor_synthetic_finger_source(sensor_synthetic_finger* finger)
{
    return sensor_frame_source{synthetic_frames, finger};
}
