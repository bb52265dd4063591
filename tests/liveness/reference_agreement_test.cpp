// The matcher's networks against the training tool's reference model, on
// random weights and random images at every size the models take, and the
// sizes each refuses. The reference mirrors every float operation, so the
// networks are expected to agree to the bit (model C's softmax uses the C
// library's exp, which may differ in a last bit from numpy's).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "golden_reader.h"
#include "liveness/anti_spoof_cnn.h"
#include "liveness/liveness.h"
#include "liveness/liveness_network.h"

namespace {

constexpr int32_t kUntouched = -7777;
// Largest difference of a class probability that counts as agreement.
constexpr float kProbabilityTolerance = 1e-6f;

struct model_row {
    const char* name;
    uint64_t seed_offset;
};

using pixels = std::vector<uint8_t>;

// The network on random weights: the entry's own preparation steps, then
// the network. Returns its status and fills the probabilities.
int run_spoof(const std::vector<float>& params, const pixels& image, int rows, int cols, std::vector<float>* p)
{
    anti_spoof_cnn_records records;
    anti_spoof_cnn_model model;
    anti_spoof_cnn_records_from(params.data(), &records, &model);
    std::vector<int32_t> wide(image.begin(), image.end());
    p->assign(2, 0.0f);
    return anti_spoof_cnn_classify(wide.data(), rows, cols, &model, p->data());
}

int run_a(const std::vector<float>& params, const pixels& image, int rows, int cols, std::vector<float>* p)
{
    const uint8_t* source = image.data();
    uint8_t* widened = nullptr;
    if (cols == 32 && rows == 160 && ImageExpansion(source, &rows, &cols, 0, 0, 2, 2, &widened) == 0)
        source = widened;
    std::vector<float> plane(static_cast<size_t>(rows / 2) * cols);
    liveness_half_rows(source, rows, cols, plane.data());
    free(widened);
    int32_t score = 0;
    p->assign(3, 0.0f);
    return liveness_net_run(&kLivenessNetA, params.data(), plane.data(), static_cast<int16_t>(rows / 2),
                            static_cast<int16_t>(cols), &score, p->data());
}

int run_b(const std::vector<float>& params, const pixels& image, int rows, int cols, std::vector<float>* p)
{
    pixels resized(32 * 128);
    resize_bilinear_u8(image.data(), cols, rows, 32, 128, resized.data());
    std::vector<float> plane(resized.begin(), resized.end());
    int32_t score = 0;
    p->assign(2, 0.0f);
    return liveness_net_run(&kLivenessNetB, params.data(), plane.data(), 128, 32, &score, p->data());
}

int run_c(const std::vector<float>& params, const pixels& image, int rows, int cols, std::vector<float>* p)
{
    std::vector<float> plane(image.begin(), image.end());
    int32_t score = 0;
    p->assign(2, 0.0f);
    return liveness_net_run(&kLivenessNetC, params.data(), plane.data(), static_cast<int16_t>(rows),
                            static_cast<int16_t>(cols), &score, p->data());
}

// The shipped entry on the same image: it takes exactly the sizes the
// reference takes and leaves the score alone when it refuses.
int run_entry(const std::string& name, const pixels& image, int rows, int cols, int32_t* score)
{
    if (name == "spoof") {
        int32_t before = *score;
        anti_spoof_cnn(image.data(), cols, rows, score);
        return *score == before ? -1 : 0;
    }
    if (name == "a")
        return AntiFingerCheck(image.data(), cols, rows, score);
    if (name == "b")
        return anti_finger_check_b(image.data(), cols, rows, score);
    return AntiFingerCheck50(image.data(), cols, rows, score);
}

class ReferenceAgreement : public ::testing::TestWithParam<model_row> {};

TEST_P(ReferenceAgreement, NetworkMatchesTheReferenceAtEverySize)
{
    std::string name = GetParam().name;
    lvtest::golden_file file;
    std::string error;
    ASSERT_TRUE(lvtest::read_golden(name, &file, &error)) << error;
    std::vector<float> params = lvtest::golden_params(file, lvtest::kGoldenSeed + GetParam().seed_offset);

    float largest = 0.0f;
    int largest_score = 0;
    for (const lvtest::golden_case& c : file.cases) {
        SCOPED_TRACE(name + " " + std::to_string(c.rows) + " rows x " + std::to_string(c.cols) + " columns");
        pixels image = lvtest::split_mix(c.image_seed).image(c.rows, c.cols);
        int32_t score = kUntouched;
        int entry = run_entry(name, image, c.rows, c.cols, &score);
        EXPECT_EQ(entry < 0 ? -1 : 0, c.status);
        if (c.status != 0) {
            EXPECT_EQ(score, kUntouched);
            continue;
        }
        EXPECT_GE(score, 0);
        EXPECT_LE(score, 65536);

        std::vector<float> p;
        int status = name == "spoof" ? run_spoof(params, image, c.rows, c.cols, &p)
                     : name == "a"   ? run_a(params, image, c.rows, c.cols, &p)
                     : name == "b"   ? run_b(params, image, c.rows, c.cols, &p)
                                     : run_c(params, image, c.rows, c.cols, &p);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(p.size(), c.probabilities.size());
        for (size_t k = 0; k < p.size(); ++k) {
            float d = std::fabs(p[k] - c.probabilities[k]);
            EXPECT_LE(d, kProbabilityTolerance) << "class " << k;
            largest = std::max(largest, d);
        }
        int s = liveness_score_of(p[0]);
        EXPECT_NEAR(s, c.score, 1);
        largest_score = std::max(largest_score, std::abs(s - c.score));
    }
    RecordProperty("largest_probability_difference", std::to_string(largest));
    printf("%s: largest probability difference %.3g, largest score difference %d\n", name.c_str(), largest,
           largest_score);
}

INSTANTIATE_TEST_SUITE_P(Models, ReferenceAgreement,
                         ::testing::Values(model_row{"spoof", 0}, model_row{"a", 1}, model_row{"b", 2},
                                           model_row{"c", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
