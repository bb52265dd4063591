// Ground truth of an impression: where each window pixel lies on the master.
//
// A window pixel (x, y) is first displaced by the elastic distortion, a
// smooth polynomial of the normalised window coordinates without constant or
// linear terms (those belong to the placement), then carried onto the
// master by the affine transform (rotation, a slight scale, translation).
#include "impression_stages.h"

namespace {

constexpr int kInverseIterations = 60;
constexpr double kInverseTolerance = 1e-9; // pixels

void distortion_basis(double x, double y, double basis[kDistortionTerms])
{
    double s = (x - kWindowCentreX) / kDistortionScale;
    double t = (y - kWindowCentreY) / kDistortionScale;
    basis[0] = s * s;
    basis[1] = s * t;
    basis[2] = t * t;
    basis[3] = s * s * s;
    basis[4] = s * s * t;
    basis[5] = s * t * t;
    basis[6] = t * t * t;
}

} // namespace

void distortion_at(const impression_params* p, double x, double y, double* dx, double* dy)
{
    double basis[kDistortionTerms];
    distortion_basis(x, y, basis);
    double sx = 0, sy = 0;
    for (int k = 0; k < kDistortionTerms; ++k) {
        sx += p->distortion_x[k] * basis[k];
        sy += p->distortion_y[k] * basis[k];
    }
    *dx = sx;
    *dy = sy;
}

void set_affine(impression_params* p, double scale)
{
    double c = scale * det_cos(p->rotation);
    double s = scale * det_sin(p->rotation);
    p->affine[0] = c;
    p->affine[1] = -s;
    p->affine[3] = s;
    p->affine[4] = c;
    p->affine[2] = p->centre_x - c * kWindowCentreX + s * kWindowCentreY;
    p->affine[5] = p->centre_y - s * kWindowCentreX - c * kWindowCentreY;
}

void turn_impression(impression_params* p, double rotation)
{
    const double scale = std::sqrt(p->affine[0] * p->affine[0] + p->affine[3] * p->affine[3]);
    p->rotation = rotation;
    set_affine(p, scale);
}

void impression_to_master(const impression_params* p, double x, double y, double* master_x, double* master_y)
{
    double dx, dy;
    distortion_at(p, x, y, &dx, &dy);
    double u = x + dx, v = y + dy;
    *master_x = p->affine[0] * u + p->affine[1] * v + p->affine[2];
    *master_y = p->affine[3] * u + p->affine[4] * v + p->affine[5];
}

// Undoes the affine part exactly, then solves w + d(w) = u by fixed-point
// iteration; the distortion's slope is kept well below 1 when it is drawn,
// so the iteration contracts.
bool master_to_impression(const impression_params* p, double master_x, double master_y, double* x, double* y)
{
    const double* a = p->affine;
    double det = a[0] * a[4] - a[1] * a[3];
    if (det == 0.0)
        return false;
    double mx = master_x - a[2], my = master_y - a[5];
    double u = (a[4] * mx - a[1] * my) / det;
    double v = (a[0] * my - a[3] * mx) / det;
    double wx = u, wy = v;
    for (int i = 0; i < kInverseIterations; ++i) {
        double dx, dy;
        distortion_at(p, wx, wy, &dx, &dy);
        double nx = u - dx, ny = v - dy;
        double change = std::fabs(nx - wx) + std::fabs(ny - wy);
        wx = nx;
        wy = ny;
        if (!(change < 1e6)) // diverged (NaN or runaway)
            return false;
        if (change < kInverseTolerance) {
            *x = wx;
            *y = wy;
            return true;
        }
    }
    return false;
}

bool impression_to_impression(const impression_params* a, const impression_params* b, double x, double y,
                              double* bx, double* by)
{
    if (a->master_seed != b->master_seed)
        return false;
    double mx, my;
    impression_to_master(a, x, y, &mx, &my);
    return master_to_impression(b, mx, my, bx, by);
}
