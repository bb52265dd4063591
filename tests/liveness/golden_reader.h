// Reference results of the training tool's model (tools/train/liveness/
// make_golden.py) and the random stream that rebuilds their weights and
// images: splitmix64, u = ((z >> 40) - 2^23) / 2^23 in float, a weight is
// u x scale + offset per segment of the parameter block, a pixel is z >> 56.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lvtest {

struct golden_segment {
    int count;
    float scale;
    float offset;
};

struct golden_case {
    int rows;
    int cols;
    uint64_t image_seed;
    int status;      // 0 when the network runs, -1 when the size is refused
    int score;
    std::vector<float> probabilities;
};

struct golden_file {
    std::vector<golden_segment> segments;
    std::vector<golden_case> cases;
};

class split_mix {
public:
    explicit split_mix(uint64_t seed) : state_(seed) {}
    uint64_t next();
    float unit();
    std::vector<uint8_t> image(int rows, int cols);

private:
    uint64_t state_;
};

// Reads tests/liveness/golden/NAME.txt; false with a message on a bad file.
bool read_golden(const std::string& name, golden_file* out, std::string* error);
// The parameter block of a golden file, rebuilt from `seed`.
std::vector<float> golden_params(const golden_file& file, uint64_t seed);

// Seed of the weight stream of model k (spoof 0, a 1, b 2, c 3).
constexpr uint64_t kGoldenSeed = 20261214;

} // namespace lvtest
