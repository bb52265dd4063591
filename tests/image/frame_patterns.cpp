#include "frame_patterns.h"

#include <cctype>
#include <cmath>
#include <numbers>

namespace kvimg {
namespace {

uint8_t clamp_grey(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : std::lround(v))); }

double mean_of(const Frame& f)
{
    double sum = 0;
    for (uint8_t v : f)
        sum += v;
    return sum / static_cast<double>(f.size());
}

} // namespace

std::string row_name(const char* name)
{
    std::string s(name);
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

Frame ridge_pattern(const Ridges& r)
{
    Frame f(static_cast<size_t>(r.width) * r.height);
    const double a = r.angle * std::numbers::pi / 180.0;
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const double t = (x * std::cos(a) + y * std::sin(a)) * 2.0 * std::numbers::pi / r.period + r.phase;
            f[static_cast<size_t>(y) * r.width + x] = clamp_grey(r.mean + r.amplitude * std::sin(t));
        }
    }
    return f;
}

double Noise::uniform()
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double Noise::gaussian()
{
    const double u = 1.0 - uniform(); // (0, 1]
    const double v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
}

void add_pixel_noise(Frame& f, double sigma, Noise& noise)
{
    for (uint8_t& v : f)
        v = clamp_grey(v + sigma * noise.gaussian());
}

void add_block_offsets(Frame& f, int width, int length, double sigma, Noise& noise)
{
    for (size_t row = 0; row < f.size(); row += width) {
        for (int x0 = 0; x0 < width; x0 += length) {
            const double offset = sigma * noise.gaussian();
            for (int x = x0; x < x0 + length && x < width; ++x)
                f[row + x] = clamp_grey(f[row + x] + offset);
        }
    }
}

void add_column_offsets(Frame& f, int width, const std::vector<int>& offsets)
{
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = clamp_grey(static_cast<double>(f[i]) + offsets[i % width]);
}

double mean_squared_error(const Frame& a, const Frame& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

double block_offset_energy(const Frame& f, const Frame& clean, int width, int length)
{
    double energy = 0;
    for (size_t row = 0; row < f.size(); row += width) {
        for (int x0 = 0; x0 < width; x0 += length) {
            double sum = 0;
            int n = 0;
            for (int x = x0; x < x0 + length && x < width; ++x, ++n)
                sum += f[row + x] - clean[row + x];
            energy += (sum / n) * (sum / n);
        }
    }
    return energy;
}

std::vector<double> column_residuals(const Frame& f, const Frame& clean, int width)
{
    const size_t rows = f.size() / width;
    std::vector<double> column(width, 0.0);
    for (size_t y = 1; y < rows; ++y)
        for (int x = 0; x < width; ++x)
            column[x] += f[y * width + x] - clean[y * width + x];
    for (double& c : column)
        c /= static_cast<double>(rows - 1);
    return column;
}

double column_offset_energy(const Frame& f, const Frame& clean, int width)
{
    const std::vector<double> column = column_residuals(f, clean, width);
    double average = 0;
    for (double c : column)
        average += c / width;
    double energy = 0;
    for (double c : column)
        energy += (c - average) * (c - average);
    return energy;
}

double line_contrast(const Frame& f, const Frame& clean, int width, int x)
{
    const std::vector<double> column = column_residuals(f, clean, width);
    return column[x] - (column[x - 1] + column[x + 1]) / 2;
}

double ridge_gain(const Frame& f, const Frame& clean)
{
    const double mf = mean_of(f);
    const double mc = mean_of(clean);
    double cross = 0;
    double power = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        cross += (f[i] - mf) * (clean[i] - mc);
        power += (clean[i] - mc) * (clean[i] - mc);
    }
    return cross / power;
}

} // namespace kvimg
