// The four liveness entries with the trained weights: the sizes they take,
// the arguments they refuse (score left alone), the preparation steps of
// models A and B and the anti-spoof network's shapes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "liveness/anti_spoof_cnn.h"
#include "liveness/liveness.h"

namespace {

// Runs the four entries over a table of sizes and arguments, then checks the steps beneath them on
// inputs with computable results: widening and row halving for model A, resizing for model B, and
// the tensor shapes and refusals of the anti-spoof network. The table test calls each entry
// through one function type, with an adapter for the entry whose return value carries no status.
// Scores lie between 0 and 65536, so this negative marker cannot be mistaken for one, and finding
// it intact proves that a refusal wrote nothing.
constexpr int32_t kUntouched = -7777;

using entry_fn = int (*)(const uint8_t*, int, int, int*);

// Turns the entry into one that reports refusal like the others, by watching whether the score
// changed. This needs a starting score that no run can produce, such as kUntouched; a null score
// counts as refused.
int spoof_entry(const uint8_t* image, int width, int height, int* score)
{
    int32_t before = score ? *score : 0;
    EXPECT_EQ(anti_spoof_cnn(image, width, height, score), 0) << "the anti-spoof entry always returns 0";
    return !score || *score == before ? -1 : 0;
}

// One call and its outcome. Width comes before height, as in the entries' signatures, while names
// such as c_160x36 give the height first.
struct entry_row {
    const char* name;
    entry_fn entry;
    int width;
    int height;
    bool null_image;
    bool null_score;
    int expected; // 0 runs and scores, -1 or -2 refuses
};

// Lets googletest print a failing row by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const entry_row& r) { return os << r.name; }

class Entries : public ::testing::TestWithParam<entry_row> {};

TEST_P(Entries, RunOrRefuseWithoutTouchingTheScore)
{
    const entry_row& r = GetParam();
    // Enough pixels for every size that runs; refused sizes are never read.
    std::vector<uint8_t> image(200 * 200);
    // The pattern varies from pixel to pixel and is the same on every run.
    for (size_t k = 0; k < image.size(); ++k)
        image[k] = static_cast<uint8_t>((k * 7919) >> 3);
    std::vector<uint8_t> before = image;
    int score = kUntouched;
    // With null_score set the local score is never passed on, so its check below holds trivially
    // and the return value is what counts.
    int result = r.entry(r.null_image ? nullptr : image.data(), r.width, r.height, r.null_score ? nullptr : &score);
    EXPECT_EQ(result, r.expected);
    // The weights are the trained ones, so for accepted sizes the range of the score is checked
    // rather than a particular value.
    if (r.expected == 0) {
        EXPECT_GE(score, 0);
        EXPECT_LE(score, 65536);
    } else {
        EXPECT_EQ(score, kUntouched);
    }
    EXPECT_EQ(image, before) << "the caller's image is never written";
}

// Several refusals sit right beside an accepted size: 33 against 32 for the spoof entry, 64 x 80
// against 63 x 80 and 64 x 79 for model C. The 20000 x 20000 row needs 15 floats per pixel,
// 6,000,000,000 in all, and 40000 rows exceed the 32767 of a signed 16-bit integer. Both claim far
// more pixels than the buffer holds, so they must be refused before the image is read.
INSTANTIATE_TEST_SUITE_P(
    Liveness, Entries,
    ::testing::Values(
        entry_row{"spoof_frame", spoof_entry, 64, 80, false, false, 0},
        entry_row{"spoof_transposed_frame", spoof_entry, 80, 64, false, false, 0},
        entry_row{"spoof_smallest", spoof_entry, 33, 33, false, false, 0},
        entry_row{"spoof_side_below_33", spoof_entry, 32, 160, false, false, -1},
        entry_row{"spoof_zero_width", spoof_entry, 0, 80, false, false, -1},
        entry_row{"spoof_negative_height", spoof_entry, 64, -80, false, false, -1},
        entry_row{"spoof_work_area_beyond_32_bits", spoof_entry, 20000, 20000, false, false, -1},
        entry_row{"spoof_null_image", spoof_entry, 64, 80, true, false, -1},
        entry_row{"spoof_null_score", spoof_entry, 64, 80, false, true, -1},
        entry_row{"c_frame", AntiFingerCheck50, 64, 80, false, false, 0},
        entry_row{"c_160x36", AntiFingerCheck50, 36, 160, false, false, 0},
        entry_row{"c_160x32", AntiFingerCheck50, 32, 160, false, false, 0},
        entry_row{"c_dense_input_not_80", AntiFingerCheck50, 63, 80, false, false, -1},
        entry_row{"c_one_row_short", AntiFingerCheck50, 64, 79, false, false, -1},
        entry_row{"c_beyond_16_bits", AntiFingerCheck50, 16, 40000, false, false, -1},
        entry_row{"c_zero_width", AntiFingerCheck50, 0, 80, false, false, -1},
        entry_row{"c_zero_height", AntiFingerCheck50, 64, 0, false, false, -1},
        entry_row{"c_null_image", AntiFingerCheck50, 64, 80, true, false, -1},
        entry_row{"c_null_score", AntiFingerCheck50, 64, 80, false, true, -1},
        entry_row{"a_36x160", AntiFingerCheck, 36, 160, false, false, 0},
        entry_row{"a_32x160_widened", AntiFingerCheck, 32, 160, false, false, 0},
        entry_row{"a_frame_size", AntiFingerCheck, 64, 80, false, false, -1},
        entry_row{"a_32_wide_other_height", AntiFingerCheck, 32, 150, false, false, -1},
        entry_row{"a_too_short", AntiFingerCheck, 36, 158, false, false, -1},
        entry_row{"a_zero_width", AntiFingerCheck, 0, 160, false, false, -1},
        entry_row{"a_null_score", AntiFingerCheck, 36, 160, false, true, -1},
        entry_row{"b_32x160", anti_finger_check_b, 32, 160, false, false, 0},
        entry_row{"b_smallest", anti_finger_check_b, 2, 2, false, false, 0},
        entry_row{"b_frame", anti_finger_check_b, 64, 80, false, false, 0},
        entry_row{"b_one_column", anti_finger_check_b, 1, 100, false, false, -1},
        entry_row{"b_one_row", anti_finger_check_b, 100, 1, false, false, -1},
        entry_row{"b_zero_height", anti_finger_check_b, 32, 0, false, false, -1},
        entry_row{"b_null_image", anti_finger_check_b, 32, 160, true, false, -1},
        entry_row{"b_null_score", anti_finger_check_b, 32, 160, false, true, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelA, WideningAddsWhiteColumnsToACopy)
{
    std::vector<uint8_t> image(32 * 160);
    // Pixel values stay below 200, so an added white pixel of 255 cannot be confused with a copied
    // one.
    for (size_t k = 0; k < image.size(); ++k)
        image[k] = static_cast<uint8_t>(k % 200);
    int height = 160, width = 32;
    uint8_t* widened = nullptr;
    // Height and width are both input and output: the call replaces 32 by 32 + 2 + 2 = 36. The
    // result is a new block that the caller owns.
    ASSERT_EQ(ImageExpansion(image.data(), &height, &width, 0, 0, 2, 2, &widened), 0);
    ASSERT_NE(widened, nullptr);
    EXPECT_EQ(height, 160);
    EXPECT_EQ(width, 36);
    for (int r = 0; r < 160; ++r) {
        for (int c : {0, 1, 34, 35})
            EXPECT_EQ(widened[r * 36 + c], 255) << r << "," << c;
        // Every source column moves right by two, and rows are now 36 bytes apart instead of 32.
        for (int c = 2; c < 34; ++c)
            ASSERT_EQ(widened[r * 36 + c], image[r * 32 + c - 2]) << r << "," << c;
    }
    // The widened image comes from the C allocator and is released with free, not delete.
    free(widened);

    int h = 10, w = 10;
    // A negative margin and a null image are both refused, and the height passed in keeps its
    // value.
    EXPECT_EQ(ImageExpansion(image.data(), &h, &w, 0, -1, 0, 0, &widened), -1);
    EXPECT_EQ(ImageExpansion(nullptr, &h, &w, 0, 0, 0, 0, &widened), -1);
    EXPECT_EQ(h, 10);
}

TEST(ModelA, HalfRowsCountBackFromTheLastRow)
{
    std::vector<uint8_t> image(160 * 3);
    // Each pixel holds its row number, so the output reveals directly which source row was taken.
    for (int r = 0; r < 160; ++r)
        for (int c = 0; c < 3; ++c)
            image[r * 3 + c] = static_cast<uint8_t>(r);
    std::vector<float> plane(80 * 3);
    ASSERT_EQ(liveness_half_rows(image.data(), 160, 3, plane.data()), 0);
    // Counting back in steps of two from row 159 ends at row 1, so output row j is source row 2j +
    // 1; counting forward from 0 would give the even rows.
    for (int j = 0; j < 80; ++j)
        EXPECT_EQ(plane[j * 3 + 1], static_cast<float>(2 * j + 1)) << "row " << j;

    // An odd count shows the rule better: 5 rows give 5 / 2 = 2 output rows, taken from rows 2 and
    // 4, and row 0 is dropped.
    ASSERT_EQ(liveness_half_rows(image.data(), 5, 3, plane.data()), 0);
    EXPECT_EQ(plane[0], 2.0f);
    EXPECT_EQ(plane[3], 4.0f);
    EXPECT_EQ(liveness_half_rows(nullptr, 5, 3, plane.data()), -1);
    EXPECT_EQ(liveness_half_rows(image.data(), 0, 3, plane.data()), -1);
}

TEST(ModelB, ResizeOf32x160BlendsRowsAndClampsColumns)
{
    std::vector<uint8_t> src(32 * 160);
    // Going one row down adds 1 and one column right adds 7, modulo 256, so a wrong neighbour in
    // either direction changes the value.
    for (int r = 0; r < 160; ++r)
        for (int c = 0; c < 32; ++c)
            src[r * 32 + c] = static_cast<uint8_t>((r + 7 * c) & 0xFF);
    std::vector<uint8_t> dst(32 * 128);
    resize_bilinear_u8(src.data(), 32, 160, 32, 128, dst.data());
    auto at = [&](int r, int c) { return static_cast<int>(src[r * 32 + c]); };
    // Row weights add up to 2048 and the column weight is a full 2048, hence the shift by 22. The
    // largest product, 255 * 2048 * 2048, still fits in 32 bits. The shift truncates.
    auto blend = [](int a, int b, int wa, int wb) { return ((a * wa + b * wb) * 2048) >> 22; };
    // Rows shrink by 160 / 128 = 1.25. The centre of row 0 maps to 0.5 * 1.25 - 0.5 = 0.125, so
    // the second row weighs 0.125 * 2048 = 256.
    EXPECT_EQ(dst[5], blend(at(0, 5), at(1, 5), 1792, 256)) << "row 0 from rows 0 and 1";
    // The centre of row 127 maps to 158.875. The pixels are 193 and 194, the blend is 193.875 and
    // the result 193; rounding to nearest would give 194.
    EXPECT_EQ(dst[127 * 32 + 5], blend(at(158, 5), at(159, 5), 256, 1792)) << "row 127 from rows 158 and 159";
    // The last column is clamped so that a right-hand neighbour exists. In source row 50, column
    // 30 holds 260 & 0xFF = 4 while column 31 holds 11, so the two are easy to tell apart.
    EXPECT_EQ(dst[40 * 32 + 30], dst[40 * 32 + 31]) << "columns 30 and 31 both take source column 30";
    EXPECT_EQ(dst[40 * 32 + 31], blend(at(50, 30), at(51, 30), 1536, 512));
}

TEST(ModelB, ResizeOf32x128CopiesExceptTheLastRowAndColumn)
{
    std::vector<uint8_t> src(32 * 128);
    for (size_t k = 0; k < src.size(); ++k)
        src[k] = static_cast<uint8_t>((k * 131) >> 2);
    std::vector<uint8_t> dst(32 * 128);
    resize_bilinear_u8(src.data(), 32, 128, 32, 128, dst.data());
    for (int r = 0; r < 128; ++r) {
        for (int c = 0; c < 32; ++c) {
            // Even at equal size the base row and column stop one short of the edge, with no
            // weight on the neighbour, so the last row repeats row 126 and the last column repeats
            // column 30.
            int sr = r == 127 ? 126 : r;
            int sc = c == 31 ? 30 : c;
            ASSERT_EQ(dst[r * 32 + c], src[sr * 32 + sc]) << r << "," << c;
        }
    }
}

struct shape {
    int32_t channels, height, width;
};

// Pushes a constant image through the stem and then block by block, recording the shape after each
// stage. The pixel values do not matter; what counts is the geometry.
void expect_shapes(int rows, int cols, const std::vector<shape>& expected)
{
    int32_t n = rows * cols;
    // The work area holds 15 floats per pixel. The image lies at its start, and the stem gets its
    // second area from the aligned offset of 6 floats per pixel.
    std::vector<float> work(static_cast<size_t>(15 * n), 0.5f);
    anti_spoof_cnn_model model;
    anti_spoof_cnn_model_init(&model);
    cnn_tensor x = {work.data(), rows, cols, 1, cnn_align16(n)};
    x = cnn_stem_forward(x, model.stem, work.data() + cnn_align16(6 * n));
    std::vector<shape> got = {{x.channels, x.height, x.width}};
    for (int b = 0; b < kAntiSpoofBlocks; ++b) {
        // Each block consumes the tensor the previous one returned, so the order of the blocks is
        // fixed.
        x = cnn_block_forward(x, model.blocks[b]);
        got.push_back({x.channels, x.height, x.width});
    }
    // This must stop the test on a mismatch, because the loop below indexes both lists with the
    // same k.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].channels, expected[k].channels) << "stage " << k;
        EXPECT_EQ(got[k].height, expected[k].height) << "stage " << k;
        EXPECT_EQ(got[k].width, expected[k].width) << "stage " << k;
    }
}

TEST(AntiSpoofNetwork, ShapesOfBothFrameOrientations)
{
    // The stem's sides fit n / 4 + 1: 64 gives 17 and 80 gives 21. Each later reduction halves
    // rounding up, 17 to 9 to 5 to 3 to 2 and 21 to 11 to 6 to 3 to 2, so swapping the sides swaps
    // the shapes until both reach 3.
    expect_shapes(64, 80, {{16, 17, 21}, {24, 9, 11}, {24, 9, 11}, {32, 5, 6}, {32, 5, 6},
                           {48, 3, 3}, {48, 3, 3}, {48, 2, 2}, {48, 2, 2}});
    expect_shapes(80, 64, {{16, 21, 17}, {24, 11, 9}, {24, 11, 9}, {32, 6, 5}, {32, 6, 5},
                           {48, 3, 3}, {48, 3, 3}, {48, 2, 2}, {48, 2, 2}});
}

TEST(AntiSpoofNetwork, RunRefusesWithoutTouchingTheScore)
{
    // The network takes 32-bit pixels, rows before columns, unlike the entries, which take bytes
    // and width first.
    std::vector<int32_t> pixels(80 * 64, 128);
    anti_spoof_cnn_model model;
    anti_spoof_cnn_model_init(&model);
    int32_t score = kUntouched;
    EXPECT_EQ(anti_spoof_cnn_run(nullptr, 80, 64, &model, &score), -1);
    EXPECT_EQ(anti_spoof_cnn_run(pixels.data(), 80, 64, &model, nullptr), -1);
    EXPECT_EQ(anti_spoof_cnn_run(pixels.data(), 0, 64, &model, &score), -1);
    EXPECT_EQ(anti_spoof_cnn_run(pixels.data(), 80, 32, &model, &score), -1);
    EXPECT_EQ(score, kUntouched);
    // The same buffer and model now succeed, which shows that the refusals above came from the one
    // argument changed in each call.
    EXPECT_EQ(anti_spoof_cnn_run(pixels.data(), 80, 64, &model, &score), 0);
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 65536);
}

} // namespace
