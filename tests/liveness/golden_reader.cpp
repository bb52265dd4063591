/*
 * Parses a text file of expected results and rebuilds, from seeds, the weights and images they
 * belong to. read_golden expects the segment count, the segment lines, the case count and the case
 * lines in that order, and stops with a message at a line it can't parse. golden_params walks the
 * parsed segments, so it needs a file that has been read. Each draw advances the generator, so one
 * draw more or less changes all that follow.
 */
#include "golden_reader.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace lvtest {

uint64_t split_mix::next()
{
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float split_mix::unit()
{
    // The top 24 bits, shifted to be centred on zero: 0 gives -1.0, 2^23 gives 0.0, and 1.0 is
    // never reached. Each such integer fits a float exactly.
    auto v = static_cast<int32_t>(next() >> 40) - (1 << 23);
    return static_cast<float>(v) / static_cast<float>(1 << 23);
}

std::vector<uint8_t> split_mix::image(int rows, int cols)
{
    std::vector<uint8_t> out(static_cast<size_t>(rows) * cols);
    for (auto& p : out)
        p = static_cast<uint8_t>(next() >> 56);
    return out;
}

namespace {

float float_of_bits(const std::string& hex)
{
    uint32_t bits = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    float f;
    // Copies the bit pattern, so 3f800000 becomes exactly 1.0 with no decimal rounding.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The next line that is not a comment.
bool next_line(std::istream& in, std::istringstream* line)
{
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        // str() leaves the end-of-line and failure flags set, so clear() is needed for a reused
        // stream.
        line->clear();
        line->str(text);
        return true;
    }
    return false;
}

bool read_count(std::istream& in, const char* key, int* count)
{
    std::istringstream line;
    std::string word;
    return next_line(in, &line) && (line >> word >> *count) && word == key && *count >= 0;
}

} // namespace

bool read_golden(const std::string& name, golden_file* out, std::string* error)
{
    std::string path = std::string(KIVREL_LIVENESS_GOLDEN_DIR) + "/" + name + ".txt";
    std::ifstream in(path);
    int segments = 0, cases = 0;
    if (!in || !read_count(in, "segments", &segments)) {
        *error = "cannot read " + path;
        return false;
    }
    for (int k = 0; k < segments; ++k) {
        std::istringstream line;
        golden_segment s{};
        std::string scale, offset;
        if (!next_line(in, &line) || !(line >> s.count >> scale >> offset)) {
            *error = "bad segment line in " + path;
            return false;
        }
        s.scale = float_of_bits(scale);
        s.offset = float_of_bits(offset);
        // Entries are appended, so the caller passes an empty golden_file.
        out->segments.push_back(s);
    }
    if (!read_count(in, "cases", &cases)) {
        *error = "no case count in " + path;
        return false;
    }
    for (int k = 0; k < cases; ++k) {
        std::istringstream line;
        golden_case c{};
        if (!next_line(in, &line) || !(line >> c.rows >> c.cols >> c.image_seed >> c.status >> c.score)) {
            *error = "bad case line in " + path;
            return false;
        }
        std::string bits;
        // Takes whatever is left on the line; a case without probabilities gets an empty list.
        while (line >> bits)
            c.probabilities.push_back(float_of_bits(bits));
        out->cases.push_back(c);
    }
    return true;
}

std::vector<float> golden_params(const golden_file& file, uint64_t seed)
{
    split_mix rng(seed);
    std::vector<float> out;
    // One stream runs through all segments in file order; reordering them changes the weights.
    for (const golden_segment& s : file.segments)
        for (int k = 0; k < s.count; ++k)
            out.push_back(rng.unit() * s.scale + s.offset);
    return out;
}

} // namespace lvtest
