// 3 x 3 transform arithmetic: inverse, product and the frame coverage test.
#include "features/match_geometry.h"

namespace {
// Inverts and multiplies row-major 3 x 3 matrices and finds where a frame lands under one. The
// inverse and the product use all nine entries, while the bounds and the pixel count read only the
// first two rows and so treat the transform as affine.
constexpr double kSingularDet = 1e-6;
constexpr float kSingularScale = 1e6f;
} // namespace

float mat3_inverse(const float* m, float* d)
{
    float det = m[0] * m[4] * m[8] + m[1] * m[5] * m[6] + m[2] * m[3] * m[7] - m[5] * m[0] * m[7] -
                m[3] * m[1] * m[8] - m[2] * m[4] * m[6];
    double magnitude = det < 0.0f ? -static_cast<double>(det) : static_cast<double>(det);
    // A (nearly) singular matrix gets the adjugate times 1e6, whatever the
    // sign of det: callers then see a huge transform that their range tests
    // refuse instead of a division by zero.
    float s = magnitude < kSingularDet ? kSingularScale : 1.0f / det;
    // The results are written while m is still being read, so d must not overlap m.
    d[0] = (m[4] * m[8] - m[5] * m[7]) * s;
    d[1] = -(m[1] * m[8] - m[2] * m[7]) * s;
    d[2] = (m[1] * m[5] - m[2] * m[4]) * s;
    d[3] = -(m[3] * m[8] - m[5] * m[6]) * s;
    d[4] = (m[0] * m[8] - m[2] * m[6]) * s;
    d[5] = -(m[0] * m[5] - m[2] * m[3]) * s;
    d[6] = (m[3] * m[7] - m[4] * m[6]) * s;
    d[7] = -(m[0] * m[7] - m[1] * m[6]) * s;
    d[8] = (m[0] * m[4] - m[1] * m[3]) * s;
    // The return value is the last entry of the inverse, not the determinant. For a matrix with
    // last row 0, 0, 1 it is about 1 in the regular case and below 1 in magnitude in the nearly
    // singular one.
    return d[8];
}

// out must be neither a nor b, because their entries are read again after the first results are
// stored.
void mat3_multiply(const float* a, const float* b, float* out)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

FrameBounds warped_frame_bounds(const float* t, int32_t h, int32_t w)
{
    const float cx[4] = {0.0f, static_cast<float>(w - 1), 0.0f, static_cast<float>(w - 1)};
    const float cy[4] = {0.0f, 0.0f, static_cast<float>(h - 1), static_cast<float>(h - 1)};
    FrameBounds b{};
    for (int k = 0; k < 4; ++k) {
        float x = t[0] * cx[k] + t[1] * cy[k] + t[2];
        float y = t[3] * cx[k] + t[4] * cy[k] + t[5];
        // The first corner seeds all four bounds; otherwise the initial zeros would count as a
        // point, and a frame spanning 50 to 90 would get a minimum of 0.
        b.min_x = k == 0 || x < b.min_x ? x : b.min_x;
        b.max_x = k == 0 || x > b.max_x ? x : b.max_x;
        b.min_y = k == 0 || y < b.min_y ? y : b.min_y;
        b.max_y = k == 0 || y > b.max_y ? y : b.max_y;
    }
    return b;
}

// Visits every pixel, so the cost grows with h * w. Failing the test on one axis is enough to
// leave a pixel uncovered.
int32_t count_uncovered_pixels(int32_t h, int32_t w, const float* m)
{
    if (h <= 0)
        return h * w;
    int32_t covered = 0;
    for (int32_t y = 0; y < h; ++y) {
        float fy = static_cast<float>(y);
        for (int32_t x = 0; x < w; ++x) {
            float fx = static_cast<float>(x);
            float mx = (fx * m[0]) + (fy * m[1] + m[2]);
            float my = (fx * m[3]) + (fy * m[4] + m[5]);
            if (truncates_into(mx, w) && truncates_into(my, h))
                ++covered;
        }
    }
    return h * w - covered;
}
