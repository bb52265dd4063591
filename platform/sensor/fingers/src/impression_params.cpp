// Drawing the parameters of one touch: where the window lands, how it is
// turned and stretched, how the finger is pressed and what the sensor adds.
#include "impression_stages.h"

namespace {

constexpr int kPlacementDraws = 2000;
constexpr double kDistortionLimit = 2.5;  // pixels per coefficient
constexpr double kDistortionSigma2 = 1.1; // pixels, second-order terms
constexpr double kDistortionSigma3 = 0.7; // pixels, third-order terms

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A master point where the finger touches (contact at least half way up its
// ramp), or false when the master has no such point.
bool draw_touch_point(const finger_master* m, finger_random* r, double* x, double* y)
{
    for (int i = 0; i < kPlacementDraws; ++i) {
        double px = random_range(r, 0.0, kMasterWidth - 1.0);
        double py = random_range(r, 0.0, kMasterHeight - 1.0);
        int at = static_cast<int>(py + 0.5) * kMasterWidth + static_cast<int>(px + 0.5);
        if (m->contact[at] >= 128) {
            *x = px;
            *y = py;
            return true;
        }
    }
    return false;
}

// Mostly within +-30 degrees; one touch in eight turned further, up to 75.
double draw_rotation(finger_random* r)
{
    double degrees = random_uniform(r) < 0.875 ? random_range(r, -30.0, 30.0) : random_range(r, 30.0, 75.0);
    if (degrees > 30.0 && random_uniform(r) < 0.5)
        degrees = -degrees;
    return degrees * kPi / 180.0;
}

void draw_distortion(finger_random* r, impression_params* p)
{
    for (int k = 0; k < kDistortionTerms; ++k) {
        double sigma = k < 3 ? kDistortionSigma2 : kDistortionSigma3;
        p->distortion_x[k] = clamp(sigma * random_gaussian(r), -kDistortionLimit, kDistortionLimit);
        p->distortion_y[k] = clamp(sigma * random_gaussian(r), -kDistortionLimit, kDistortionLimit);
    }
}

int draw_frames(finger_random* r, int requested)
{
    if (requested)
        return requested;
    double u = random_uniform(r);
    return u < 0.2 ? 1 : (u < 0.8 ? 3 : 5);
}

void draw_skin(finger_random* r, impression_params* p)
{
    double u = random_uniform(r);
    p->skin = u < 0.7 ? SKIN_NORMAL : (u < 0.85 ? SKIN_DRY : SKIN_WET);
    p->pressure = clamp(0.45 * random_gaussian(r), -1.0, 1.0);
    // Light touches cover less of the finger, heavy ones more.
    p->contact_shrink = clamp(4.0 - 4.0 * p->pressure + random_range(r, -2.0, 2.0), 0.0, kContactRamp - 2.0);
}

void draw_sensor(finger_random* r, bool artefacts, impression_params* p)
{
    // Greys may lie beyond black or white: the sensor then saturates them.
    p->ridge_grey = random_range(r, -10.0, 80.0);
    p->valley_grey = random_range(r, 110.0, 265.0);
    if (p->skin == SKIN_DRY)
        p->ridge_grey += 25.0; // dry skin conducts worse: paler ridges
    p->blur = random_range(r, 0.2, 2.2);
    p->noise = random_range(r, 2.0, 12.0);
    p->grain = random_range(r, 0.0, 90.0);
    p->block_offset_rows = 0;
    p->block_offset_max = 0;
    p->column_line_count = 0;
    if (artefacts && random_uniform(r) < 0.3) {
        p->block_offset_rows = random_uniform(r) < 0.5 ? 8 : 16;
        p->block_offset_max = random_uniform(r) < 0.7 ? 1 : 2;
    }
    if (artefacts && random_uniform(r) < 0.3)
        p->column_line_count = 1 + static_cast<int>(random_uniform(r) * 3);
}

} // namespace

const char* skin_condition_name(skin_condition skin)
{
    switch (skin) {
    case SKIN_NORMAL: return "normal";
    case SKIN_DRY: return "dry";
    case SKIN_WET: return "wet";
    }
    return "unknown";
}

bool draw_impression(const finger_master* master, uint64_t seed, const impression_options* options,
                     impression_params* params)
{
    if (!master || !options || !params)
        return false;
    if (options->frames != 0 && options->frames != 1 && options->frames != 3 && options->frames != 5)
        return false;
    finger_random r;
    random_seed(&r, seed);
    *params = impression_params{};
    params->seed = seed;
    params->master_seed = master->seed;
    if (options->place_at) {
        params->centre_x = options->at_x;
        params->centre_y = options->at_y;
    } else if (!draw_touch_point(master, &r, &params->centre_x, &params->centre_y)) {
        return false;
    }
    params->rotation = draw_rotation(&r);
    set_affine(params, 1.0 + 0.03 * clamp(random_gaussian(&r), -1.5, 1.5));
    draw_distortion(&r, params);
    draw_skin(&r, params);
    draw_sensor(&r, options->artefacts, params);
    params->frames = draw_frames(&r, options->frames);
    return true;
}
