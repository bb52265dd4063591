// Drawing the parameters of one touch: where the window lands, how it is
// turned and stretched, how the finger is pressed and what the sensor adds.
#include "impression_stages.h"

namespace {

constexpr int kPlacementDraws = 2000;
constexpr double kDistortionLimit = 2.5;  // pixels per coefficient
constexpr double kDistortionSigma2 = 1.1; // pixels, second-order terms
constexpr double kDistortionSigma3 = 0.7; // pixels, third-order terms

// Sensor units (draw_sensor_unit) and how one touch differs from its unit.
// The ranges were set against real touches (FVC2002 DB1-DB3, training
// fingers, docs/synthetic-vs-real-pairs.md): the noise range spans the fine
// noise of real windows (their 90th percentile, on the capacitive set, is
// about 20 grey levels); greys stay where the sensor's gain control puts a
// full-contact frame (mean about 125-140); touches on one unit differ
// little, as two real touches on one sensor do.
constexpr uint64_t kSensorKey = 0x73656E736F72ull;
constexpr double kUnitRidgeGrey[2] = {0.0, 50.0};    // grey of a full ridge
constexpr double kUnitValleyGrey[2] = {160.0, 250.0}; // grey of a valley
constexpr double kUnitBlur[2] = {0.2, 2.2};          // passes of the 3 x 3 blur
constexpr double kUnitNoise[2] = {2.0, 20.0};        // grey levels, frame noise deviation
constexpr double kUnitGrain[2] = {0.0, 90.0};        // grey levels, grain amplitude
constexpr double kTouchGreyShift = 8.0;              // grey levels, deviation per touch
constexpr double kTouchBlurShift = 0.15;             // passes, either way
constexpr double kTouchNoiseShare = 0.15;            // of the unit's noise, either way

// Fingers (draw_finger_habit) and how one touch differs from its finger:
// real touches of one finger change their ridge share far less than
// independent draws of skin and pressure did.
constexpr uint64_t kHabitKey = 0x6861626974ull;
constexpr double kFingerPressureSigma = 0.35; // habitual pressure across fingers
constexpr double kTouchPressureSigma = 0.28;  // around the habit, per touch (0.45 overall)
constexpr double kSkinChange = 0.3;           // share of touches whose skin condition is drawn afresh

// How a touch is turned on the sensor. A finger's owner lays it at much the
// same angle every time (the finger's habit, within +-30 degrees for seven
// fingers in eight, up to 75 for the rest); a touch turns a few degrees from
// it, and one touch in ten further. Two real touches of one finger turn by a
// median 2.5 degrees (uareu_sample, 90th percentile 7) to 3.7 (FVC2002,
// whose volunteers turned some touches on purpose: 90th percentile 30);
// angles drawn afresh for every touch turned two touches by a median 23
// degrees (90th percentile 58), and their enrolled views seldom registered
// to each other.
constexpr double kTouchTurnSigma = 3.0; // degrees around the finger's habit
constexpr double kWideTurnShare = 0.1;  // touches turned further
constexpr double kWideTurn = 30.0;      // degrees either way around the habit, those touches
constexpr double kMostTurn = 75.0;      // degrees, no touch beyond

// How large a touch shows the finger: a finger's scale on the sensor varies
// across fingers (deviation 3 %, at most 4.5 %), but two real touches of one
// finger differ by about 1 % at most (uareu_sample: five in six pairs of
// touches within 1.5 %, against three in ten when every touch drew its own).
constexpr double kFingerScaleSigma = 0.03;
constexpr double kTouchScaleSigma = 0.007; // around the finger's scale, per touch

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

// A finger's usual angle on the sensor, degrees: mostly within +-30; one
// finger in eight turned further, up to 75.
double draw_usual_angle(finger_random* r)
{
    double degrees = random_uniform(r) < 0.875 ? random_range(r, -30.0, 30.0) : random_range(r, 30.0, 75.0);
    if (degrees > 30.0 && random_uniform(r) < 0.5)
        degrees = -degrees;
    return degrees;
}

// A touch's angle, radians: the finger's usual angle and how far this touch
// turns from it.
double draw_rotation(finger_random* r, double usual_degrees)
{
    const double wide = random_uniform(r);
    const double near_turn = kTouchTurnSigma * random_gaussian(r); // both drawn either way: a fixed order of draws
    const double wide_turn = random_range(r, -kWideTurn, kWideTurn);
    const double degrees = usual_degrees + (wide < kWideTurnShare ? wide_turn : near_turn);
    return clamp(degrees, -kMostTurn, kMostTurn) * kPi / 180.0;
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

// Skin conditions of fingers (and of touches that draw theirs afresh):
// normal, dry (broken, paler ridges), wet. Dry fingers are the ones whose
// two touches most often fail to reach a consensus; with 15 % of them,
// synthetic genuine pairs filled a match record more often (47 %) than the
// real sets' pairs, pooled with every sensor weighing the same (37 %; the
// six sets run from 12 to 50 %), and 25 % bring them to 42 %
// (docs/synthetic-vs-real-pairs.md, "Genuine pairs as the protocol cuts
// them").
constexpr double kNormalSkin = 0.60;
constexpr double kDrySkin = 0.25; // wet: the rest, 15 %

skin_condition skin_of(double u)
{
    return u < kNormalSkin ? SKIN_NORMAL : (u < kNormalSkin + kDrySkin ? SKIN_DRY : SKIN_WET);
}

// What a finger keeps from touch to touch: how dry or wet its skin usually
// is, how hard its owner usually presses and at what angle they usually lay
// it on the sensor. Drawn from the finger's own stream, so every touch of
// the finger agrees on them.
struct finger_habit {
    skin_condition skin;
    double pressure;
    double angle; // degrees
    double scale;
};

finger_habit draw_finger_habit(uint64_t master_seed)
{
    finger_random r;
    random_seed(&r, derive_seed(master_seed ^ kHabitKey, 0));
    finger_habit h;
    h.skin = skin_of(random_uniform(&r));
    h.pressure = kFingerPressureSigma * random_gaussian(&r);
    h.angle = draw_usual_angle(&r);
    h.scale = 1.0 + kFingerScaleSigma * clamp(random_gaussian(&r), -1.5, 1.5);
    return h;
}

// The skin keeps the finger's usual condition but for a share of touches
// (another day, washed hands); the pressure varies around the habit.
void draw_skin(finger_random* r, const finger_habit& h, impression_params* p)
{
    const double change = random_uniform(r);
    const double condition = random_uniform(r); // drawn either way: a fixed order of draws
    p->skin = change < kSkinChange ? skin_of(condition) : h.skin;
    p->pressure = clamp(h.pressure + kTouchPressureSigma * random_gaussian(r), -1.0, 1.0);
    // Light touches cover less of the finger, heavy ones more.
    p->contact_shrink = clamp(4.0 - 4.0 * p->pressure + random_range(r, -2.0, 2.0), 0.0, kContactRamp - 2.0);
}

// What one sensor unit keeps from touch to touch: its point spread, the
// amplitude of its grain, its noise level and where its gain control puts
// ridges and valleys. Two touches on one sensor differ only by a
// little around these; they are drawn from the unit's own stream, so every
// touch of a unit agrees on them.
struct sensor_unit {
    double blur, grain, noise, ridge_grey, valley_grey;
};

sensor_unit draw_sensor_unit(uint64_t sensor_seed)
{
    finger_random r;
    random_seed(&r, sensor_seed);
    sensor_unit u;
    // Greys may lie beyond black or white: the sensor then saturates them.
    u.ridge_grey = random_range(&r, kUnitRidgeGrey[0], kUnitRidgeGrey[1]);
    u.valley_grey = random_range(&r, kUnitValleyGrey[0], kUnitValleyGrey[1]);
    u.blur = random_range(&r, kUnitBlur[0], kUnitBlur[1]);
    u.noise = random_range(&r, kUnitNoise[0], kUnitNoise[1]);
    u.grain = random_range(&r, kUnitGrain[0], kUnitGrain[1]);
    return u;
}

void draw_sensor(finger_random* r, uint64_t sensor_seed, bool artefacts, impression_params* p)
{
    const sensor_unit u = draw_sensor_unit(sensor_seed);
    p->sensor_seed = sensor_seed;
    // The gain control settles a little differently on every touch.
    p->ridge_grey = u.ridge_grey + kTouchGreyShift * random_gaussian(r);
    p->valley_grey = u.valley_grey + kTouchGreyShift * random_gaussian(r);
    if (p->skin == SKIN_DRY)
        p->ridge_grey += 25.0; // dry skin conducts worse: paler ridges
    p->blur = clamp(u.blur + random_range(r, -kTouchBlurShift, kTouchBlurShift), 0.0, 3.0);
    p->noise = u.noise * random_range(r, 1.0 - kTouchNoiseShare, 1.0 + kTouchNoiseShare);
    p->grain = u.grain;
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

uint64_t finger_sensor(const finger_master* master) { return derive_seed(master->seed ^ kSensorKey, 0); }

bool draw_impression(const finger_master* master, uint64_t seed, const impression_options* options,
                     impression_params* params)
{
    return master && draw_impression_on_sensor(master, seed, finger_sensor(master), options, params);
}

bool draw_impression_on_sensor(const finger_master* master, uint64_t seed, uint64_t sensor,
                               const impression_options* options, impression_params* params)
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
    const finger_habit habit = draw_finger_habit(master->seed);
    params->rotation = draw_rotation(&r, habit.angle);
    set_affine(params, habit.scale * (1.0 + kTouchScaleSigma * clamp(random_gaussian(&r), -2.0, 2.0)));
    draw_distortion(&r, params);
    draw_skin(&r, habit, params);
    draw_sensor(&r, sensor, options->artefacts, params);
    params->frames = draw_frames(&r, options->frames);
    return true;
}
