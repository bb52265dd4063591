// The stages of master generation, in the order generate_master runs them.
#pragma once

#include "fingers/fingers.h"

// The outline of the fingertip: a rounded box (superellipse) whose edge
// wobbles a little. Pixels.
struct finger_shape {
    double centre_x, centre_y;
    double half_width, half_height;
    double exponent;            // 2 = ellipse, larger = boxier
    double wobble_amplitude[3]; // relative radius change per harmonic
    double wobble_phase[3];
};

// Stage 1: the fingertip outline and the contact map.
void shape_finger(finger_random* random, finger_shape* shape);
void draw_contact_region(const finger_shape* shape, finger_master* master);
// Stage 2: the pattern class, drawn with its usual frequency, and its cores
// and deltas placed within the outline.
finger_pattern choose_pattern(finger_random* random);
void place_singular_points(const finger_shape* shape, finger_random* random, finger_master* master);
// Stage 3: the ridge orientation from the zero-pole model (arches: a smooth
// hump field), bent by a gentle random field.
void compute_orientation_field(const finger_shape* shape, finger_random* random, finger_master* master);
// Stage 4: the ridge period, 8-11 pixels, varying smoothly.
void compute_period_map(const finger_shape* shape, finger_random* random, finger_master* master);
// Stage 5: ridges grown from noise by iterated oriented Gabor filtering.
void grow_ridges(finger_random* random, finger_master* master, master_workspace* work);
// Stage 6: creases, pale lines where the skin folds, cut across the ridges.
void cut_creases(const finger_shape* shape, finger_random* random, finger_master* master);
// Stage 7: the skin's fine relief (ragged ridge edges) and its pores.
void add_skin_texture(finger_master* master);

// A smooth random field: the sum of a few plane waves, evaluated through
// per-column and per-row tables so that a pixel costs a few multiplications.
constexpr int kWaveCount = 4;
struct smooth_field {
    float column_sin[kWaveCount][kMasterWidth];
    float column_cos[kWaveCount][kMasterWidth];
    float row_sin[kWaveCount][kMasterHeight];
    float row_cos[kWaveCount][kMasterHeight];
};
// Waves of wavelength between the two bounds (pixels), each of amplitude
// `amplitude` times a random factor in [0.5, 1].
void make_smooth_field(finger_random* random, double min_wavelength, double max_wavelength, double amplitude,
                       smooth_field* field);
inline float smooth_field_at(const smooth_field* f, int x, int y)
{
    float sum = 0.0f;
    for (int k = 0; k < kWaveCount; ++k)
        sum += f->column_sin[k][x] * f->row_cos[k][y] + f->column_cos[k][x] * f->row_sin[k][y];
    return sum;
}
