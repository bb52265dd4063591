// Stage 5 of a master: ridges grown from noise.
//
// Each round filters the field with a Gabor filter tuned to the local ridge
// orientation and period and then saturates it. The filter is applied as
// two one-dimensional passes in the rotated frame: a cosine-modulated
// Gaussian across the ridges (it sets the spacing) and a Gaussian along them
// (it joins them up). Where neighbouring regions grow ridges of different
// phase, the rounds settle on an ending or a bifurcation between them, as on
// a real finger.
//
// The growing rounds run at half resolution (ridges 4-6 pixels apart there,
// a quarter of the work); the field is then enlarged and one round at full
// resolution gives the ridges their final profile.
#include "det_math.h"
#include "master_stages.h"

namespace {

constexpr int kOrientationBins = 64; // of 180 degrees; 4 orientation units each
constexpr int kPeriodBins = 21;      // 6.5 to 11.5 pixels in steps of 0.25
constexpr double kPeriodFirst = 6.5;
constexpr double kPeriodStep = 0.25;
constexpr double kAcrossReach = 0.9;  // times the period, each side
constexpr double kAcrossSigma = 0.42; // times the period
constexpr double kAlongSigma = 3.2;   // full-resolution pixels
constexpr double kAlongReach = 2.0;   // times the sigma, each side
constexpr int kMaxSteps = 25;         // samples of one pass
constexpr int kRounds = 8;
constexpr float kGain = 2.5f;         // growth per round before saturation
constexpr float kFinalGain = 1.4f;

// The field of one resolution: an image with a margin on every side, so
// that filter taps may reach outside it.
struct grid {
    int width, height, stride, margin;
    int scale; // master pixels per grid pixel
    float* cells;
    int at(int x, int y) const { return (y + margin) * stride + x + margin; }
};

constexpr int kCoarseWidth = kMasterWidth / 2;
constexpr int kCoarseHeight = kMasterHeight / 2;
constexpr int kCoarseMargin = 8;
constexpr int kCoarseStride = kCoarseWidth + 2 * kCoarseMargin;
static_assert(kCoarseStride * (kCoarseHeight + 2 * kCoarseMargin) <= kGrowArea, "coarse field fits the workspace");

struct tap {
    int offset; // in the grid
    float weight;
};

// Taps of one pass: samples at unit steps along the line's dominant axis,
// each interpolated linearly between the two nearest pixels across it (a
// digital line of single pixels would leave the two diagonal sublattices
// of the image uncoupled, and they would grow a checkerboard).
struct line_kernel {
    int count;
    tap taps[2 * kMaxSteps];
};

struct kernel_tables {
    line_kernel across[kOrientationBins][kPeriodBins];
    line_kernel along[kOrientationBins];
};

// The samples of the line through the origin in direction (dx, dy), up to
// `reach` pixels: for each, its two pixels (offsets), their interpolation
// weights and the sample's distance along the direction. Returns the count
// of samples.
int line_samples(double dx, double dy, double reach, int stride, int offsets[][2], double weights[][2],
                 double* distances)
{
    bool x_major = std::fabs(dx) >= std::fabs(dy);
    double major = x_major ? dx : dy;
    double minor = x_major ? dy : dx;
    int steps = static_cast<int>(reach * std::fabs(major) + 0.5);
    steps = steps > kMaxSteps / 2 ? kMaxSteps / 2 : steps;
    int count = 0;
    for (int i = -steps; i <= steps; ++i) {
        double j = i * minor / major;
        int j0 = static_cast<int>(std::floor(j));
        double f = j - j0;
        for (int side = 0; side < 2; ++side) {
            int px = x_major ? i : j0 + side;
            int py = x_major ? j0 + side : i;
            offsets[count][side] = py * stride + px;
        }
        weights[count][0] = 1.0 - f;
        weights[count][1] = f;
        distances[count] = i / major;
        ++count;
    }
    return count;
}

// Turns per-sample weights into taps, dropping pixels of weight zero.
void set_taps(line_kernel* k, int count, const int offsets[][2], const double weights[][2], const double* sample_weight)
{
    k->count = 0;
    for (int t = 0; t < count; ++t)
        for (int side = 0; side < 2; ++side)
            if (weights[t][side] > 0.0)
                k->taps[k->count++] = {offsets[t][side], static_cast<float>(sample_weight[t] * weights[t][side])};
}

// Period in grid pixels.
void build_across(double angle, double period, int stride, line_kernel* k)
{
    int offsets[kMaxSteps][2];
    double w[kMaxSteps][2], d[kMaxSteps];
    int count = line_samples(-det_sin(angle), det_cos(angle), kAcrossReach * period, stride, offsets, w, d);
    double sigma = kAcrossSigma * period;
    double g[kMaxSteps], c[kMaxSteps], sample[kMaxSteps];
    double sum_g = 0, sum_gc = 0;
    for (int t = 0; t < count; ++t) {
        g[t] = det_exp(-d[t] * d[t] / (2 * sigma * sigma));
        c[t] = det_cos(2 * kPi * d[t] / period);
        sum_g += g[t];
        sum_gc += g[t] * c[t];
    }
    // No response to a flat field; response 1 to a unit ridge wave.
    double dc = sum_gc / sum_g;
    double response = 0;
    for (int t = 0; t < count; ++t)
        response += g[t] * (c[t] - dc) * c[t];
    for (int t = 0; t < count; ++t)
        sample[t] = g[t] * (c[t] - dc) / response;
    set_taps(k, count, offsets, w, sample);
}

// Sigma in grid pixels.
void build_along(double angle, double sigma, int stride, line_kernel* k)
{
    int offsets[kMaxSteps][2];
    double w[kMaxSteps][2], d[kMaxSteps], g[kMaxSteps];
    int count = line_samples(det_cos(angle), det_sin(angle), kAlongReach * sigma, stride, offsets, w, d);
    double sum = 0;
    for (int t = 0; t < count; ++t) {
        g[t] = det_exp(-d[t] * d[t] / (2 * sigma * sigma));
        sum += g[t];
    }
    for (int t = 0; t < count; ++t)
        g[t] /= sum;
    set_taps(k, count, offsets, w, g);
}

kernel_tables make_kernel_tables(int scale, int stride)
{
    kernel_tables tables{};
    for (int o = 0; o < kOrientationBins; ++o) {
        double angle = kPi * o / kOrientationBins;
        build_along(angle, kAlongSigma / scale, stride, &tables.along[o]);
        for (int p = 0; p < kPeriodBins; ++p)
            build_across(angle, (kPeriodFirst + kPeriodStep * p) / scale, stride, &tables.across[o][p]);
    }
    return tables;
}

// Built once, on first use; they depend on nothing but the constants.
const kernel_tables& kernels(int scale)
{
    static const kernel_tables fine = make_kernel_tables(1, kGrowStride);
    static const kernel_tables coarse = make_kernel_tables(2, kCoarseStride);
    return scale == 1 ? fine : coarse;
}

int orientation_bin(uint8_t units) { return ((units + 2) >> 2) & (kOrientationBins - 1); }

int period_bin(uint8_t tenths)
{
    int bin = static_cast<int>((tenths / 10.0 - kPeriodFirst) / kPeriodStep + 0.5);
    return bin < 0 ? 0 : (bin >= kPeriodBins ? kPeriodBins - 1 : bin);
}

float apply(const line_kernel& k, const float* field, int at)
{
    float sum = 0.0f;
    for (int t = 0; t < k.count; ++t)
        sum += k.taps[t].weight * field[at + k.taps[t].offset];
    return sum;
}

// One round: across pass from `field` into `scratch`, along pass back into
// `field`, then gain and saturation at +-1. Orientation and period come
// from the master pixel under each grid pixel.
void filter_round(const finger_master* m, const grid& field, const grid& scratch, float gain)
{
    const kernel_tables& k = kernels(field.scale);
    for (int y = 0; y < field.height; ++y)
        for (int x = 0; x < field.width; ++x) {
            int i = y * field.scale * kMasterWidth + x * field.scale;
            const line_kernel& across = k.across[orientation_bin(m->orientation[i])][period_bin(m->period[i])];
            scratch.cells[scratch.at(x, y)] = apply(across, field.cells, field.at(x, y));
        }
    for (int y = 0; y < field.height; ++y)
        for (int x = 0; x < field.width; ++x) {
            int i = y * field.scale * kMasterWidth + x * field.scale;
            float v = gain * apply(k.along[orientation_bin(m->orientation[i])], scratch.cells, scratch.at(x, y));
            field.cells[field.at(x, y)] = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
        }
}

void clear(const grid& g)
{
    for (int i = 0; i < g.stride * (g.height + 2 * g.margin); ++i)
        g.cells[i] = 0.0f;
}

// Bilinear enlargement of the coarse field onto the fine one.
void enlarge(const grid& coarse, const grid& fine)
{
    for (int y = 0; y < fine.height; ++y) {
        int cy = y / 2;
        float fy = (y % 2) * 0.5f;
        for (int x = 0; x < fine.width; ++x) {
            int cx = x / 2;
            float fx = (x % 2) * 0.5f;
            const float* c = coarse.cells + coarse.at(cx, cy);
            float top = c[0] + (c[1] - c[0]) * fx;
            float bottom = c[coarse.stride] + (c[coarse.stride + 1] - c[coarse.stride]) * fx;
            fine.cells[fine.at(x, y)] = top + (bottom - top) * fy;
        }
    }
}

} // namespace

void grow_ridges(finger_random* random, finger_master* master, master_workspace* work)
{
    grid coarse = {kCoarseWidth, kCoarseHeight, kCoarseStride, kCoarseMargin, 2, work->a};
    grid coarse_scratch = coarse;
    coarse_scratch.cells = work->b;
    clear(coarse);
    clear(coarse_scratch);
    for (int y = 0; y < coarse.height; ++y)
        for (int x = 0; x < coarse.width; ++x)
            coarse.cells[coarse.at(x, y)] = static_cast<float>(random_range(random, -1.0, 1.0));
    for (int round = 0; round < kRounds; ++round)
        filter_round(master, coarse, coarse_scratch, kGain);

    grid fine = {kMasterWidth, kMasterHeight, kGrowStride, kGrowMargin, 1, work->b};
    grid fine_scratch = fine;
    fine_scratch.cells = work->a;
    clear(fine);
    enlarge(coarse, fine);
    clear(fine_scratch);
    // A gentle last round rounds the ridge profile off instead of squaring it.
    filter_round(master, fine, fine_scratch, kFinalGain);
    for (int y = 0; y < kMasterHeight; ++y)
        for (int x = 0; x < kMasterWidth; ++x)
            master->ridges[y * kMasterWidth + x] = static_cast<uint8_t>((fine.cells[fine.at(x, y)] + 1.0f) * 127.5f + 0.5f);
}
