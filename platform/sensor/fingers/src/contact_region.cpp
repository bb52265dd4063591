// Stage 1 of a master: the fingertip outline and where it touches.
#include "det_math.h"
#include "master_stages.h"

void shape_finger(finger_random* random, finger_shape* shape)
{
    shape->half_width = random_range(random, 108.0, 135.0);
    shape->half_height = random_range(random, 140.0, 168.0);
    shape->centre_x = kMasterWidth / 2.0 + random_range(random, -6.0, 6.0);
    // The finger reaches past the bottom edge more often than the top one:
    // a sensor sees the tip, the rest runs on towards the joint.
    shape->centre_y = kMasterHeight / 2.0 + random_range(random, 0.0, 14.0);
    shape->exponent = random_range(random, 2.0, 2.8);
    for (int k = 0; k < 3; ++k) {
        shape->wobble_amplitude[k] = random_range(random, 0.0, 0.025);
        shape->wobble_phase[k] = random_range(random, 0.0, 2.0 * kPi);
    }
}

// Signed distance inside the outline, in pixels along the half width. The
// outline is |u|^p + |v|^p = 1 in coordinates normalised by the half sizes,
// with a radius that wobbles with the angle; the lower half is boxier (the
// finger's sides run on), the upper half rounder (the tip).
static double inside_distance(const finger_shape* shape, double x, double y)
{
    double v = (y - shape->centre_y) / shape->half_height;
    double u = (x - shape->centre_x) / shape->half_width;
    double p = v > 0 ? shape->exponent + 1.0 : shape->exponent;
    double r = det_pow(det_pow(std::fabs(u), p) + det_pow(std::fabs(v), p), 1.0 / p);
    double angle = det_atan2(v, u);
    double wobble = 1.0;
    for (int k = 0; k < 3; ++k)
        wobble += shape->wobble_amplitude[k] * det_sin((k + 2) * angle + shape->wobble_phase[k]);
    return (wobble - r) * shape->half_width;
}

// Contact is the distance inside the outline, 255 at kContactRamp pixels and
// deeper. The distance is smooth, so it is computed on a coarse grid and
// interpolated.
void draw_contact_region(const finger_shape* shape, finger_master* master)
{
    constexpr int kStep = 4;
    constexpr int kGridWidth = (kMasterWidth + kStep - 1) / kStep + 1;
    constexpr int kGridHeight = (kMasterHeight + kStep - 1) / kStep + 1;
    static_assert(kGridWidth * kGridHeight < 8000, "coarse grid fits the stack");
    float grid[kGridHeight][kGridWidth];
    for (int gy = 0; gy < kGridHeight; ++gy)
        for (int gx = 0; gx < kGridWidth; ++gx)
            grid[gy][gx] = static_cast<float>(inside_distance(shape, gx * kStep, gy * kStep));
    for (int y = 0; y < kMasterHeight; ++y) {
        int gy = y / kStep;
        float fy = static_cast<float>(y % kStep) / kStep;
        for (int x = 0; x < kMasterWidth; ++x) {
            int gx = x / kStep;
            float fx = static_cast<float>(x % kStep) / kStep;
            float top = grid[gy][gx] + (grid[gy][gx + 1] - grid[gy][gx]) * fx;
            float bottom = grid[gy + 1][gx] + (grid[gy + 1][gx + 1] - grid[gy + 1][gx]) * fx;
            float c = (top + (bottom - top) * fy) / static_cast<float>(kContactRamp);
            c = c < 0 ? 0 : (c > 1 ? 1 : c);
            master->contact[y * kMasterWidth + x] = static_cast<uint8_t>(c * 255.0f + 0.5f);
        }
    }
}
