// Window measures (see window_measures.h).
#include "window_measures.h"

#include <cmath>

#include "fingers/fingers.h"

namespace {

// Measures a window by first separating the foreground and then looking only at blocks that lie
// wholly inside it. Small blocks give an orientation coherence from their structure tensor.
// Larger, overlapping blocks use the same tensor to find the direction across the ridges, and are
// then compared with a table of tapered waves to find the period. Results are appended to the
// caller's vectors, so one window_measures can gather many windows.
constexpr double kPi = 3.14159265358979323846;
constexpr int kPeriodBlock = 32;
constexpr int kCoherenceBlock = 16;
constexpr double kProfileStep = 0.5;  // pixels per profile bin
constexpr int kProfileBins = 92;      // covers the block's diagonal
constexpr double kPeriodLow = 4.0;    // pixels
constexpr double kPeriodHigh = 20.0;
constexpr double kPeriodStep = 0.1;
// (20 - 4) / 0.1 is 160 steps; the added one includes both ends, giving 161 candidates.
constexpr int kPeriodCandidates = static_cast<int>((kPeriodHigh - kPeriodLow) / kPeriodStep) + 1;

// Tapered waves of every candidate period over the profile bins.
struct wave_table {
    double re[kPeriodCandidates][kProfileBins];
    double im[kPeriodCandidates][kProfileBins];
};

void fill_waves(wave_table* t)
{
    for (int k = 0; k < kPeriodCandidates; ++k)
        for (int b = 0; b < kProfileBins; ++b) {
            // The distance of the bin's middle from the block's centre: bin 0 gives -22.75 pixels
            // and bin 91 gives 22.75.
            double d = (b - kProfileBins / 2 + 0.5) * kProfileStep;
            double taper = 0.5 + 0.5 * std::cos(kPi * d / (kProfileBins / 2 * kProfileStep)); // Hann
            double phase = 2 * kPi * d / (kPeriodLow + k * kPeriodStep);
            t->re[k][b] = taper * std::cos(phase);
            t->im[k][b] = taper * std::sin(phase);
        }
}

const wave_table& waves()
{
    static wave_table table;
    // The initialiser of a function's static runs once, so the first call fills the table and
    // later calls only return it.
    static const bool filled = (fill_waves(&table), true);
    (void)filled;
    return table;
}

struct tensor {
    double xx, yy, xy;
};

// Structure tensor of central-difference gradients over a block.
tensor block_tensor(const uint8_t* w, int x0, int y0, int size)
{
    tensor t = {0, 0, 0};
    for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x) {
            // At the window's edge the missing neighbour is replaced by the pixel itself, and the
            // divisor drops from 2 to 1. Inside the window the gradient may read one pixel beyond
            // the block.
            int xl = x > 0 ? x - 1 : x, xr = x < kWindowWidth - 1 ? x + 1 : x;
            int yu = y > 0 ? y - 1 : y, yd = y < kWindowHeight - 1 ? y + 1 : y;
            double gx = (w[y * kWindowWidth + xr] - w[y * kWindowWidth + xl]) / double(xr - xl);
            double gy = (w[yd * kWindowWidth + x] - w[yu * kWindowWidth + x]) / double(yd - yu);
            t.xx += gx * gx;
            t.yy += gy * gy;
            t.xy += gx * gy;
        }
    return t;
}

// Gives 1 when all gradients lie along one line (xx = 9, yy = xy = 0 gives 9 / 9) and 0 when no
// direction prevails (xx = yy, xy = 0). A flat block has no gradient and returns 0 instead of
// dividing by zero.
double coherence(const tensor& t)
{
    double sum = t.xx + t.yy;
    return sum > 0 ? std::sqrt((t.xx - t.yy) * (t.xx - t.yy) + 4 * t.xy * t.xy) / sum : 0.0;
}

// The period of the ridges in a block: the grey levels are averaged into a
// profile along the gradient direction (across the ridges), and the period
// is the one whose wave correlates best with the profile.
double block_period(const uint8_t* w, int x0, int y0)
{
    tensor t = block_tensor(w, x0, y0, kPeriodBlock);
    // The tensor works with the doubled angle, so the opposite gradients on a ridge's two sides
    // add up instead of cancelling. Vertical ridges give atan2(0, xx) = 0, a profile along x;
    // horizontal ones give half of pi.
    double angle = 0.5 * std::atan2(2 * t.xy, t.xx - t.yy); // gradient direction
    double nx = std::cos(angle), ny = std::sin(angle);
    double sum[kProfileBins] = {}, count[kProfileBins] = {};
    double c = (kPeriodBlock - 1) / 2.0;
    for (int y = 0; y < kPeriodBlock; ++y)
        for (int x = 0; x < kPeriodBlock; ++x) {
            double d = (x - c) * nx + (y - c) * ny;
            // The corner pixels lie about 21.9 pixels from the centre, so the bins used stay
            // between 2 and 89.
            int bin = static_cast<int>(std::floor(d / kProfileStep)) + kProfileBins / 2;
            if (bin >= 0 && bin < kProfileBins) {
                sum[bin] += w[(y0 + y) * kWindowWidth + x0 + x];
                count[bin] += 1;
            }
        }
    double mean = 0, n = 0;
    for (int b = 0; b < kProfileBins; ++b)
        if (count[b] > 0) {
            sum[b] /= count[b];
            mean += sum[b];
            n += 1;
        }
    mean /= n;
    // Without removing the mean, the block's brightness would add to the correlation. Empty bins
    // are set to 0 and so have no weight.
    for (int b = 0; b < kProfileBins; ++b)
        sum[b] = count[b] > 0 ? sum[b] - mean : 0.0;
    const wave_table& table = waves();
    // A flat block has no power at any candidate and returns 0, outside the 4 to 20 range. On a
    // tie the shorter period stays.
    double best = 0, best_period = 0;
    for (int k = 0; k < kPeriodCandidates; ++k) {
        double re = 0, im = 0;
        for (int b = 0; b < kProfileBins; ++b) {
            re += table.re[k][b] * sum[b];
            im += table.im[k][b] * sum[b];
        }
        // Adding the squares of both parts makes the score independent of where the ridges sit in
        // the block.
        double power = re * re + im * im;
        if (power > best) {
            best = power;
            best_period = kPeriodLow + k * kPeriodStep;
        }
    }
    return best_period;
}

bool block_inside(const uint8_t* mask, int x0, int y0, int size)
{
    for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x)
            if (!mask[y * kWindowWidth + x])
                return false;
    return true;
}

} // namespace

void measure_window(const uint8_t* window, window_measures* out)
{
    uint8_t mask[kWindowArea];
    uint32_t sums[(kWindowWidth + 1) * (kWindowHeight + 1)];
    foreground_map map = {kWindowWidth, kWindowHeight, mask, sums, 0, 0, 0};
    find_foreground(window, kWindowWidth, kWindowHeight, &map);
    out->shares.push_back(static_cast<double>(map.count) / kWindowArea);
    for (int i = 0; i < kWindowArea; ++i)
        if (mask[i])
            out->grey_levels.push_back(window[i]);
    for (int y = 0; y + kCoherenceBlock <= kWindowHeight; y += kCoherenceBlock)
        for (int x = 0; x + kCoherenceBlock <= kWindowWidth; x += kCoherenceBlock)
            if (block_inside(mask, x, y, kCoherenceBlock))
                out->coherences.push_back(coherence(block_tensor(window, x, y, kCoherenceBlock)));
    // Steps of half a block make neighbours overlap: a side of 80 pixels has starts 0, 16, 32 and
    // 48, and a side of 64 has 0, 16 and 32, so a window adds at most 12 periods.
    for (int y = 0; y + kPeriodBlock <= kWindowHeight; y += 16)
        for (int x = 0; x + kPeriodBlock <= kWindowWidth; x += 16)
            if (block_inside(mask, x, y, kPeriodBlock))
                out->periods.push_back(block_period(window, x, y));
}
