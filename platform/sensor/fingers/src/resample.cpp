// Resampling grey images between resolutions.
#include <cmath>

#include "fingers/fingers.h"

namespace {

// Mean of the source over the footprint [x0, x1) x [y0, y1) of one output
// pixel (source pixels, fractional edges weighted by their cover).
double area_mean(const uint8_t* src, int width, int height, double x0, double x1, double y0, double y1)
{
    double sum = 0.0, weight = 0.0;
    for (int y = static_cast<int>(std::floor(y0)); y < static_cast<int>(std::ceil(y1)); ++y) {
        double wy = std::fmin(y1, y + 1.0) - std::fmax(y0, static_cast<double>(y));
        int sy = y < 0 ? 0 : (y >= height ? height - 1 : y);
        for (int x = static_cast<int>(std::floor(x0)); x < static_cast<int>(std::ceil(x1)); ++x) {
            double wx = std::fmin(x1, x + 1.0) - std::fmax(x0, static_cast<double>(x));
            int sx = x < 0 ? 0 : (x >= width ? width - 1 : x);
            sum += wx * wy * src[sy * width + sx];
            weight += wx * wy;
        }
    }
    return weight > 0 ? sum / weight : 255.0;
}

// Bilinear value at a source point, edges repeated.
double bilinear(const uint8_t* src, int width, int height, double x, double y)
{
    x = x < 0 ? 0 : (x > width - 1 ? width - 1 : x);
    y = y < 0 ? 0 : (y > height - 1 ? height - 1 : y);
    int ix = static_cast<int>(x), iy = static_cast<int>(y);
    int ix1 = ix + 1 < width ? ix + 1 : ix, iy1 = iy + 1 < height ? iy + 1 : iy;
    double fx = x - ix, fy = y - iy;
    double top = src[iy * width + ix] + (src[iy * width + ix1] - src[iy * width + ix]) * fx;
    double bottom = src[iy1 * width + ix] + (src[iy1 * width + ix1] - src[iy1 * width + ix]) * fx;
    return top + (bottom - top) * fy;
}

} // namespace

bool resample_image(const uint8_t* source, int width, int height, double from_dpi, double to_dpi,
                    uint8_t* destination, size_t capacity, int* out_width, int* out_height)
{
    if (!source || !destination || !out_width || !out_height || width < 1 || height < 1 || !(from_dpi > 0) ||
        !(to_dpi > 0))
        return false;
    double scale = to_dpi / from_dpi; // output pixels per source pixel
    double w = std::floor(width * scale + 0.5), h = std::floor(height * scale + 0.5);
    if (w < 1 || h < 1 || w * h > static_cast<double>(capacity))
        return false;
    int ow = static_cast<int>(w), oh = static_cast<int>(h);
    double step = 1.0 / scale; // source pixels per output pixel
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            double v;
            if (scale < 1.0) // shrinking: average the footprint, no aliasing of fine ridges
                v = area_mean(source, width, height, x * step, (x + 1) * step, y * step, (y + 1) * step);
            else // pixel centres map onto source centres
                v = bilinear(source, width, height, (x + 0.5) * step - 0.5, (y + 0.5) * step - 0.5);
            destination[y * ow + x] = static_cast<uint8_t>(v + 0.5);
        }
    *out_width = ow;
    *out_height = oh;
    return true;
}
