// Frames from a synthetic finger.
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "fingers/fingers.h"
#include "sensor/finger_sources.h"

namespace {

constexpr uint64_t kPlaceStream = 0x706c616365ull; // the placement's draws, apart from the touch's own
constexpr double kCellAcross = 32, kCellDown = 40, kJitter = 8;
constexpr double kSigmaAcross = 24, kSigmaDown = 30;

} // namespace

struct sensor_synthetic_finger {
    finger_master master;
    uint64_t impression_seed;
    bool artefacts;
    std::atomic<int> placement{SENSOR_PLACE_ANYWHERE};
    std::atomic<bool> refused{false}; // an enrollment touch was refused: the screen asks to move outwards
    // The touch under way: its number and what was drawn for it.
    bool has_touch = false;
    uint32_t touch = 0;
    impression_params params{};
    // The enrollment plan: each planned offer's number and whether it was made.
    int plan[kEnrollMaxWindows];
    bool offered[kEnrollMaxWindows];
};

namespace {

int frames_for(int count) { return (count == 1 || count == 3) ? count : kMaxFrames; }

// Where the touch's window centre goes: false leaves it to the finger
// (anywhere it touches). Enrollment: the plan's next offer (the grid, the
// ring after a refusal), jittered; identification: around the centre,
// within the grid's area.
bool place(sensor_synthetic_finger* f, uint64_t seed, double* x, double* y)
{
    const int mode = f->placement.load();
    if (mode == SENSOR_PLACE_ANYWHERE)
        return false;
    finger_random r;
    random_seed(&r, derive_seed(seed, kPlaceStream));
    const double cx = kMasterWidth / 2.0, cy = kMasterHeight / 2.0;
    if (mode == SENSOR_PLACE_IDENTIFY) {
        const double reach_x = kCellAcross + kJitter, reach_y = 1.5 * kCellDown + kJitter;
        *x = cx + std::fmax(-reach_x, std::fmin(reach_x, kSigmaAcross * random_gaussian(&r)));
        *y = cy + std::fmax(-reach_y, std::fmin(reach_y, kSigmaDown * random_gaussian(&r)));
        return true;
    }
    const int k = enrollment_next_offer(f->plan, f->offered, kEnrollMaxWindows, f->refused.load());
    if (k < 0)
        return false; // every offer made: the user touches where the finger lands
    f->offered[k] = true;
    int ring[kEnrollRingCells], column = 0, row = 0;
    enrollment_ring_order(derive_seed(f->impression_seed, kPlaceStream), ring);
    enrollment_plan_cell(f->plan[k], ring, &column, &row);
    *x = cx + kCellAcross * (column - 1) + random_range(&r, -kJitter, kJitter);
    *y = cy + kCellDown * (row - 1.5) + random_range(&r, -kJitter, kJitter);
    return true;
}

bool synthetic_frames(void* ctx, uint32_t touch, uint32_t capture, int count, uint8_t* out, uint16_t width,
                      uint16_t height)
{
    auto* f = static_cast<sensor_synthetic_finger*>(ctx);
    if (width != kWindowWidth || height != kWindowHeight || count < 1 || count > kMaxFrames)
        return false;
    if (!f->has_touch || f->touch != touch) {
        impression_options options{};
        // The renderer makes 1, 3 or 5 frames; other counts take the first of five.
        options.frames = frames_for(count);
        options.artefacts = f->artefacts;
        const uint64_t seed = derive_seed(derive_seed(f->impression_seed, touch), 0);
        options.place_at = place(f, seed, &options.at_x, &options.at_y);
        if (!draw_impression(&f->master, seed, &options, &f->params))
            return false;
        f->has_touch = true;
        f->touch = touch;
    }
    // A further capture of the touch: the finger lies where it lay, and the
    // sensor takes new frames of it.
    impression_params params = f->params;
    params.frames = frames_for(count);
    if (capture > 0)
        params.seed = derive_seed(params.seed, capture);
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
    for (int k = 0; k < kEnrollMaxWindows; ++k) {
        finger->plan[k] = k;
        finger->offered[k] = false;
    }
    return finger.release();
}

void sensor_synthetic_finger_destroy(sensor_synthetic_finger* finger) { delete finger; }

sensor_frame_source sensor_synthetic_finger_source(sensor_synthetic_finger* finger)
{
    return sensor_frame_source{synthetic_frames, finger};
}

void sensor_synthetic_finger_place(sensor_synthetic_finger* finger, sensor_finger_placement placement)
{
    finger->placement = placement;
}

void sensor_synthetic_finger_refused(sensor_synthetic_finger* finger) { finger->refused = true; }

bool sensor_synthetic_finger_touch_centre(const sensor_synthetic_finger* finger, double* x, double* y)
{
    if (!finger->has_touch)
        return false;
    *x = finger->params.centre_x;
    *y = finger->params.centre_y;
    return true;
}
