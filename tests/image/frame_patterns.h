// Synthetic sensor frames for the clean-up tests: a sinusoidal ridge
// pattern, the sensor artefacts the clean-up functions remove, seeded noise,
// and the measures the tests compare. Frames are 8-bit grey, row-major,
// stride = width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvimg {

using Frame = std::vector<uint8_t>;

struct Ridges {
    int width = 64;
    int height = 80;
    double period = 8.0;     // pixels between ridges
    double angle = 30.0;     // degrees of the ridge normal from the column axis
    double mean = 128.0;     // grey level
    double amplitude = 50.0; // grey levels
    double phase = 0.0;      // radians
};

// A test-row name made of letters, digits and underscores.
std::string row_name(const char* name);

// The clean ridge pattern, rounded to grey levels.
Frame ridge_pattern(const Ridges& r);

// Seeded generator (SplitMix64), so that frames are the same on every run.
struct Noise {
    uint64_t state;
    double uniform(); // [0, 1)
    double gaussian();
};

// Artefacts, all clamped to 0..255.
void add_pixel_noise(Frame& f, double sigma, Noise& noise);
// An offset for every run of `length` pixels of a row (block artefacts).
void add_block_offsets(Frame& f, int width, int length, double sigma, Noise& noise);
// offsets[x] added to every pixel of column x.
void add_column_offsets(Frame& f, int width, const std::vector<int>& offsets);

double mean_squared_error(const Frame& a, const Frame& b);
// Sum over the length-pixel runs of every row of the squared mean difference
// between the frame and the clean pattern: the energy of block offsets.
double block_offset_energy(const Frame& f, const Frame& clean, int width, int length);
// Mean difference to the clean pattern of every column, rows 1 to the end.
std::vector<double> column_residuals(const Frame& f, const Frame& clean, int width);
// Sum over the columns of the squared deviation of the column residual from
// the average one: the energy of column offsets.
double column_offset_energy(const Frame& f, const Frame& clean, int width);
// How far column x's residual stands out from its two neighbours'.
double line_contrast(const Frame& f, const Frame& clean, int width, int x);
// Amplitude of the clean pattern's ridges in the frame, relative to the clean
// pattern: the least-squares gain of the clean pattern's zero-mean part.
double ridge_gain(const Frame& f, const Frame& clean);

} // namespace kvimg
