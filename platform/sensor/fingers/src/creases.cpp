// Stage 6 of a master: creases. Most fingers carry a few thin folds of the
// skin, pale lines a few pixels wide that cut across the ridges, most of
// them roughly across the finger.
#include "det_math.h"
#include "master_stages.h"

namespace {

constexpr int kMostCreases = 6;

struct crease {
    double x, y;     // a point on the line, pixels
    double nx, ny;   // unit normal
    double half_width;
    double half_length;
    double depth;    // 0..1, share of the ridge height taken away at the centre line
};

crease draw_crease(const finger_shape* s, finger_random* r)
{
    crease c;
    c.x = s->centre_x + random_range(r, -0.7, 0.7) * s->half_width;
    c.y = s->centre_y + random_range(r, -0.6, 0.9) * s->half_height;
    double angle = random_range(r, -0.5, 0.5); // draws in separate statements: a fixed order
    if (random_uniform(r) < 0.2)
        angle += kPi / 2;
    c.nx = -det_sin(angle);
    c.ny = det_cos(angle);
    c.half_width = random_range(r, 0.8, 2.2);
    c.half_length = random_range(r, 30.0, 140.0);
    c.depth = random_range(r, 0.5, 1.0);
    return c;
}

// Lowers the ridge height around the line, smoothly across it and fading
// towards the ends.
void cut(const crease& c, finger_master* m)
{
    double reach = c.half_length + 4;
    int x0 = static_cast<int>(c.x - reach), x1 = static_cast<int>(c.x + reach);
    int y0 = static_cast<int>(c.y - reach), y1 = static_cast<int>(c.y + reach);
    for (int y = y0 < 0 ? 0 : y0; y <= y1 && y < kMasterHeight; ++y)
        for (int x = x0 < 0 ? 0 : x0; x <= x1 && x < kMasterWidth; ++x) {
            double across = (x - c.x) * c.nx + (y - c.y) * c.ny;
            double along = (x - c.x) * c.ny - (y - c.y) * c.nx;
            double a = std::fabs(across) / (c.half_width + 1.0);
            double b = std::fabs(along) / c.half_length;
            if (a >= 1.0 || b >= 1.0)
                continue;
            double strength = c.depth * (1.0 - a * a) * (1.0 - b * b * b * b);
            uint8_t& h = m->ridges[y * kMasterWidth + x];
            h = static_cast<uint8_t>(h * (1.0 - strength) + 0.5);
        }
}

} // namespace

void cut_creases(const finger_shape* shape, finger_random* random, finger_master* master)
{
    int count = static_cast<int>(random_uniform(random) * (kMostCreases + 1));
    for (int k = 0; k < count; ++k)
        cut(draw_crease(shape, random), master);
}
