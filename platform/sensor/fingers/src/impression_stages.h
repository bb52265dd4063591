// The stages of an impression: drawing its parameters, its geometry and
// the rendering pipeline that render_impression runs.
#pragma once

#include "det_math.h"
#include "fingers/fingers.h"
#include "value_noise.h"

constexpr double kWindowCentreX = (kWindowWidth - 1) / 2.0;  // 31.5
constexpr double kWindowCentreY = (kWindowHeight - 1) / 2.0; // 39.5
constexpr double kDistortionScale = 40.0; // pixels per unit of the normalised window coordinates

// Geometry.
void distortion_at(const impression_params* params, double x, double y, double* dx, double* dy);
// Fills the affine transform from centre, rotation and the given scale.
void set_affine(impression_params* params, double scale);

// Per-pixel working arrays of one impression, kWindowHeight x kWindowWidth.
struct impression_planes {
    float master_x[kWindowArea]; // where each pixel lies on the master
    float master_y[kWindowArea];
    float height[kWindowArea];   // ridge height 0..1, then ink 0..1
    float touch[kWindowArea];    // 0 = no contact .. 1 = full contact
    float grey[kWindowArea];
    float texture[kWindowArea];  // scratch for one noise plane at a time
};

// Rendering stages, in order.
void locate_on_master(const impression_params* params, impression_planes* planes);
void sample_master(const finger_master* master, impression_planes* planes);
void press_ridges(const impression_params* params, impression_planes* planes);
void shade(const impression_params* params, impression_planes* planes);
void blur_image(const impression_params* params, impression_planes* planes);
void capture_frames(const impression_params* params, const impression_planes* planes, impression_frames* out);
