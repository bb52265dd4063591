// Stage 3 of a master: the ridge orientation field.
//
// Loops, whorls and tented arches use the zero-pole model: the doubled ridge
// angle at z is the argument of prod(z - core) / prod(z - delta), so that
// the field turns by 180 degrees around a core and by -180 degrees around a
// delta. Plain arches have no singular point; their ridges follow a hump
// that flattens towards the bottom of the finger. A gentle random field
// bends either a little, as no real finger follows a formula.
#include "det_math.h"
#include "master_stages.h"

namespace {

constexpr double kBendAmplitude = 0.18; // radians per wave

// The angle of (x, y) in [0, 2 pi) as a float, to 1e-5 radians: a rational
// approximation of atan on [0, 1] and octant folding, plain arithmetic only.
float fast_angle(float y, float x)
{
    float ax = x < 0 ? -x : x;
    float ay = y < 0 ? -y : y;
    float lo = ax < ay ? ax : ay;
    float hi = ax < ay ? ay : ax;
    if (hi == 0.0f)
        return 0.0f;
    float t = lo / hi;
    float t2 = t * t;
    // atan(t) on [0, 1], error below 1e-5
    float a = t * (0.99997726f + t2 * (-0.33262347f + t2 * (0.19354346f + t2 * (-0.11643287f + t2 * (0.05265332f + t2 * -0.01172120f)))));
    if (ay > ax)
        a = static_cast<float>(kPi / 2) - a;
    if (x < 0)
        a = static_cast<float>(kPi) - a;
    if (y < 0)
        a = static_cast<float>(2 * kPi) - a;
    return a;
}

// Ridge angle (radians, any multiple of pi) of the pole model at (x, y).
float pole_model_angle(const finger_master* m, float x, float y)
{
    // Doubled angle as a complex number; deltas enter conjugated.
    float re = 1.0f, im = 0.0f;
    for (int k = 0; k < m->core_count + m->delta_count; ++k) {
        bool core = k < m->core_count;
        const singular_point& p = core ? m->cores[k] : m->deltas[k - m->core_count];
        float dx = x - p.x, dy = core ? y - p.y : p.y - y;
        float r = re * dx - im * dy;
        im = re * dy + im * dx;
        re = r;
        // Keeps the product in range far from the points.
        float size = (re < 0 ? -re : re) + (im < 0 ? -im : im);
        if (size > 1e6f) {
            re /= size;
            im /= size;
        }
    }
    return 0.5f * fast_angle(im, re);
}

// Ridge angle of a plain arch: slope of a hump over the finger's middle,
// strongest above the middle, flat at the bottom.
float arch_angle(const finger_shape* s, float x, float y, double height)
{
    float u = static_cast<float>((x - s->centre_x) / s->half_width);
    float v = static_cast<float>((y - (s->centre_y - 0.2 * s->half_height)) / s->half_height);
    float strength = static_cast<float>(height) * (v < -0.2f ? 1.0f : (v > 1.0f ? 0.0f : (1.0f - v) / 1.2f));
    float slope = strength * 2.0f * u / (1.0f + 3.0f * u * u);
    return fast_angle(slope, 1.0f);
}

} // namespace

void compute_orientation_field(const finger_shape* shape, finger_random* random, finger_master* master)
{
    smooth_field bend;
    make_smooth_field(random, 120.0, 360.0, kBendAmplitude, &bend);
    double arch_height = random_range(random, 0.5, 1.1);
    bool arch = master->core_count == 0;
    for (int y = 0; y < kMasterHeight; ++y) {
        for (int x = 0; x < kMasterWidth; ++x) {
            float fx = static_cast<float>(x), fy = static_cast<float>(y);
            float angle = arch ? arch_angle(shape, fx, fy, arch_height) : pole_model_angle(master, fx, fy);
            angle += smooth_field_at(&bend, x, y);
            // 256 units per pi; the fractional unit rounds, the integer wraps.
            int units = static_cast<int>(std::floor(angle * static_cast<float>(256.0 / kPi) + 0.5f));
            master->orientation[y * kMasterWidth + x] = static_cast<uint8_t>(units & 255);
        }
    }
}
