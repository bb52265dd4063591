// The fast angle of the keypoint extractor: an odd polynomial arctangent on
// the smaller of the two ratios, folded into the quadrant. Stored features
// depend on its exact values; it is not replaced by atan2.
#pragma once

#include <cmath>

// Direction of (dx, dy) in degrees, 0 up to 360 (0 for a zero vector).
inline float fast_atan2_deg(float dy, float dx)
{
    const double ax = std::fabs(static_cast<double>(dx));
    const double ay = std::fabs(static_cast<double>(dy));
    const bool flat = ax >= ay;
    const double t = flat ? ay / (ax + 2.220446e-16) : ax / (ay + 2.220446e-16);
    const double t2 = t * t;
    const double p = (((-2.53972459 * t2 + 8.91400051) * t2 - 18.6674461) * t2 + 57.2836266) * t;
    double a = flat ? p : 90.0 - p;
    if (dx < 0)
        a = 180.0 - a;
    if (dy < 0)
        a = 360.0 - a;
    return static_cast<float>(a);
}
