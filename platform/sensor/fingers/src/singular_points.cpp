// Stage 2 of a master: the pattern class and its cores and deltas.
#include "master_stages.h"

namespace {

// Shares of the classes among fingers, per thousand (the proportions
// reported for large fingerprint collections: loops about two thirds,
// whorls about a quarter, arches rare).
struct class_share {
    finger_pattern pattern;
    int per_thousand;
};
constexpr class_share kClassShares[] = {
    {FINGER_ARCH, 37}, {FINGER_TENTED_ARCH, 29}, {FINGER_LEFT_LOOP, 338}, {FINGER_RIGHT_LOOP, 317}, {FINGER_WHORL, 279},
};

singular_point point(double x, double y) { return {static_cast<float>(x), static_cast<float>(y)}; }

// A point at a random offset from (x, y): dx in [dx_lo, dx_hi) times
// `side`, dy in [dy_lo, dy_hi). The two draws are separate statements:
// the order in which a call's arguments are evaluated differs between
// compilers, and with it the stream.
singular_point offset_point(finger_random* r, double x, double y, double side, double dx_lo, double dx_hi,
                            double dy_lo, double dy_hi)
{
    double dx = side * random_range(r, dx_lo, dx_hi);
    double dy = random_range(r, dy_lo, dy_hi);
    return point(x + dx, y + dy);
}

} // namespace

finger_pattern choose_pattern(finger_random* random)
{
    int draw = static_cast<int>(random_uniform(random) * 1000.0);
    for (const class_share& share : kClassShares) {
        if (draw < share.per_thousand)
            return share.pattern;
        draw -= share.per_thousand;
    }
    return FINGER_WHORL;
}

// Positions follow the usual geometry of each class: the core a little above
// the middle of the fingertip, a loop's delta below it on the side the loop
// does not open to, a whorl's two deltas below on both sides.
void place_singular_points(const finger_shape* shape, finger_random* random, finger_master* master)
{
    double cx = shape->centre_x + random_range(random, -18.0, 18.0);
    double cy = shape->centre_y - 0.15 * shape->half_height + random_range(random, -22.0, 22.0);
    master->core_count = 0;
    master->delta_count = 0;
    switch (master->pattern) {
    case FINGER_ARCH:
        break;
    case FINGER_TENTED_ARCH:
        master->cores[0] = point(cx, cy);
        master->deltas[0] = offset_point(random, cx, cy, 1.0, -6.0, 6.0, 28.0, 45.0);
        master->core_count = master->delta_count = 1;
        break;
    case FINGER_LEFT_LOOP:
    case FINGER_RIGHT_LOOP: {
        double side = master->pattern == FINGER_LEFT_LOOP ? 1.0 : -1.0; // the delta's side
        master->cores[0] = point(cx - side * 12.0, cy);
        master->deltas[0] = offset_point(random, cx, cy, side, 55.0, 95.0, 65.0, 105.0);
        master->core_count = master->delta_count = 1;
        break;
    }
    case FINGER_WHORL: {
        double gap = random_range(random, 12.0, 30.0);
        double tilt = random_range(random, -10.0, 10.0);
        master->cores[0] = point(cx - tilt, cy - gap / 2);
        master->cores[1] = point(cx + tilt, cy + gap / 2);
        master->deltas[0] = offset_point(random, cx, cy, -1.0, 65.0, 100.0, 70.0, 105.0);
        master->deltas[1] = offset_point(random, cx, cy, 1.0, 65.0, 100.0, 70.0, 105.0);
        master->core_count = master->delta_count = 2;
        break;
    }
    }
}
