// Stage 4 of a master: the ridge period. Ridges are 7-10 pixels apart at
// 500 dpi (0.35-0.5 mm; FVC2002 windows have a median of 8.7); the period varies across a finger by a pixel or two,
// here as a smooth random field around a per-finger mean, a little wider
// towards the bottom of the fingertip.
#include "master_stages.h"

void compute_period_map(const finger_shape* shape, finger_random* random, finger_master* master)
{
    double mean = random_range(random, 7.3, 9.3);
    double slope = random_range(random, 0.0, 1.0); // pixels wider from top to bottom of the outline
    smooth_field field;
    make_smooth_field(random, 120.0, 320.0, 0.55, &field);
    for (int y = 0; y < kMasterHeight; ++y) {
        double trend = slope * (y - shape->centre_y) / (2.0 * shape->half_height);
        for (int x = 0; x < kMasterWidth; ++x) {
            double period = mean + trend + smooth_field_at(&field, x, y);
            period = period < 6.6 ? 6.6 : (period > 11.5 ? 11.5 : period);
            master->period[y * kMasterWidth + x] = static_cast<uint8_t>(period * 10.0 + 0.5);
        }
    }
}
