// Smooth random fields for the orientation and period maps.
#include "det_math.h"
#include "master_stages.h"

void make_smooth_field(finger_random* random, double min_wavelength, double max_wavelength, double amplitude,
                       smooth_field* field)
{
    for (int k = 0; k < kWaveCount; ++k) {
        double wavelength = random_range(random, min_wavelength, max_wavelength);
        double direction = random_range(random, 0.0, kPi);
        double phase = random_range(random, 0.0, 2.0 * kPi);
        double scale = amplitude * random_range(random, 0.5, 1.0);
        double fx = 2.0 * kPi / wavelength * det_cos(direction);
        double fy = 2.0 * kPi / wavelength * det_sin(direction);
        // sin(fx x + phase + fy y) = sin(fx x + phase) cos(fy y) + cos(fx x + phase) sin(fy y)
        for (int x = 0; x < kMasterWidth; ++x) {
            field->column_sin[k][x] = static_cast<float>(scale * det_sin(fx * x + phase));
            field->column_cos[k][x] = static_cast<float>(scale * det_cos(fx * x + phase));
        }
        for (int y = 0; y < kMasterHeight; ++y) {
            field->row_sin[k][y] = static_cast<float>(det_sin(fy * y));
            field->row_cos[k][y] = static_cast<float>(det_cos(fy * y));
        }
    }
}
