/*
 * Checks the fusion of several noisy frames into one, using small hand-computed frames for exact
 * results and synthetic ridges for the noise decision. The frames lie end to end in one buffer,
 * which joined builds and frame_of cuts apart again. Fusion may denoise that buffer in place, so
 * tests that need the input afterwards keep their own copy. MultiAntiNoise is called with explicit
 * thresholds to test votes and rejects, while Multi_Frame_Average first judges the noise and may
 * return the first frame instead of an average.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ostream>
#include <vector>

#include "image/frame_cleanup.h"
#include "frame_patterns.h"

namespace {

using kvimg::Frame;
using kvimg::row_name;

Frame uniform(int w, int h, int level) { return Frame(static_cast<size_t>(w) * h, static_cast<uint8_t>(level)); }

// The mean is halfway between a and b: 80 and 120 average 100, so a uniform frame of 100 beside it
// differs in contrast but not in brightness.
Frame checker(int w, int h, int a, int b)
{
    Frame f(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + y) % 2 ? b : a);
    return f;
}

// One row: `head` for the first pixel, `split` at pixel 8, `tail` after it.
Frame step_row(int head, int split, int tail)
{
    // The step falls between pixels 7 and 8, the border of two 8-pixel blocks, which is where
    // denoising looks for block artefacts.
    Frame f(16, static_cast<uint8_t>(tail));
    std::fill(f.begin(), f.begin() + 8, static_cast<uint8_t>(head));
    f[8] = static_cast<uint8_t>(split);
    return f;
}

Frame joined(const std::vector<Frame>& frames)
{
    Frame all;
    for (const Frame& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

// Returns a copy of frame k, counted from 0, as the buffer stands now: called after a fusion it
// gives the denoised frame. k must lie inside the buffer, as nothing checks it.
Frame frame_of(const Frame& all, size_t size, int k)
{
    return Frame(all.begin() + static_cast<ptrdiff_t>(size * k), all.begin() + static_cast<ptrdiff_t>(size * (k + 1)));
}

// ---- argument checks ----

struct ArgumentCase {
    const char* name;
    bool null_out, null_frames;
    int n, w, h;
};
// Makes gtest print the case name on failure rather than the bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class FusionArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(FusionArguments, FailBeforeAnyFrameIsTouched)
{
    const ArgumentCase& c = GetParam();
    // Block artefacts that any denoising would change.
    Frame frames(64 * 80 * 9);
    kvimg::Noise noise{5};
    kvimg::add_block_offsets(frames, 64, 8, 40.0, noise);
    // Maps 0..255 to 60..187, which keeps the block steps but stays below the 220 limit for bright
    // frames.
    std::transform(frames.begin(), frames.end(), frames.begin(), [](uint8_t v) { return static_cast<uint8_t>(v / 2 + 60); });
    const Frame before = frames;
    Frame out(64 * 80, 7);
    uint8_t* o = c.null_out ? nullptr : out.data();
    uint8_t* f = c.null_frames ? nullptr : frames.data();
    EXPECT_EQ(Multi_Frame_Average(o, f, c.n, c.w, c.h), -1);
    // A frame is left alone when its measure is below the threshold, so 0 gives denoising every
    // chance to run. If the arguments were checked too late, the comparison of frames below would
    // show it.
    EXPECT_EQ(MultiAntiNoise(o, f, c.n, c.w, c.h, 0, 0), -1);
    EXPECT_EQ(frames, before);
    EXPECT_EQ(out, Frame(64 * 80, 7));
}

// Two to eight frames are accepted, so 1 and 9 sit just outside the range. The names contain
// spaces, which gtest does not allow in test names, hence row_name.
INSTANTIATE_TEST_SUITE_P(Cases, FusionArguments,
    ::testing::Values(ArgumentCase{"one frame", false, false, 1, 64, 80},
                      ArgumentCase{"nine frames", false, false, 9, 64, 80},
                      ArgumentCase{"no frames", false, false, 0, 64, 80},
                      ArgumentCase{"zero width", false, false, 3, 0, 80},
                      ArgumentCase{"negative width", false, false, 3, -64, 80},
                      ArgumentCase{"zero height", false, false, 3, 64, 0},
                      ArgumentCase{"null output", true, false, 3, 64, 80},
                      ArgumentCase{"null frames", false, true, 3, 64, 80}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- votes and frame rejects ----

struct FusionCase {
    const char* name;
    int w, h;
    std::vector<Frame> frames;
    int threshold; // both denoise thresholds; INT_MAX never denoises
    Frame expected;
};
void PrintTo(const FusionCase& c, std::ostream* os) { *os << c.name; }

class FusionVotes : public ::testing::TestWithParam<FusionCase> {};

TEST_P(FusionVotes, AveragesTheFramesThatVotedAndWereNotRejected)
{
    const FusionCase& c = GetParam();
    // The parameter is const and shared, while the call may rewrite its frames, so it works on a
    // joined copy.
    Frame frames = joined(c.frames);
    Frame out(c.expected.size(), 0);
    EXPECT_EQ(MultiAntiNoise(out.data(), frames.data(), static_cast<int>(c.frames.size()), c.w, c.h, c.threshold,
                             c.threshold),
              0);
    EXPECT_EQ(out, c.expected);
}

// Averages drop the fraction: (247 + 200) / 2 gives 223. Each reject case is built so that keeping
// the frame would change the result: with 221 included, the second case would give 207 instead of
// 200. With eight frames only the last survives, so a lost eighth vote would show as the plain
// average of 226. In the last case, halving the steps of 255, 250 and 240 leaves heads of 128, 125
// and 120, which average 124, while the raised tails are all held at 255.
INSTANTIATE_TEST_SUITE_P(Cases, FusionVotes,
    ::testing::Values(
        FusionCase{"frames that agree are averaged", 16, 2,
                   {uniform(16, 2, 100), uniform(16, 2, 110), uniform(16, 2, 121)}, INT_MAX, uniform(16, 2, 110)},
        FusionCase{"a frame brighter than 220 is left out", 16, 2,
                   {uniform(16, 2, 221), uniform(16, 2, 200), uniform(16, 2, 200)}, INT_MAX, uniform(16, 2, 200)},
        FusionCase{"a frame far from the mean brightness is left out", 16, 2,
                   {uniform(16, 2, 100), uniform(16, 2, 100), uniform(16, 2, 100), uniform(16, 2, 20)}, INT_MAX,
                   uniform(16, 2, 100)},
        FusionCase{"a low-contrast frame is left out", 16, 2,
                   {checker(16, 2, 80, 120), checker(16, 2, 80, 120), uniform(16, 2, 100)}, INT_MAX,
                   checker(16, 2, 80, 120)},
        FusionCase{"all frames rejected: average of all", 16, 2,
                   {uniform(16, 2, 230), uniform(16, 2, 240), uniform(16, 2, 251)}, INT_MAX, uniform(16, 2, 240)},
        FusionCase{"eight frames use every bit", 16, 2,
                   {uniform(16, 2, 230), uniform(16, 2, 230), uniform(16, 2, 230), uniform(16, 2, 230),
                    uniform(16, 2, 230), uniform(16, 2, 230), uniform(16, 2, 230), uniform(16, 2, 200)},
                   INT_MAX, uniform(16, 2, 200)},
        FusionCase{"fewer columns than a block", 3, 2, {uniform(3, 2, 10), uniform(3, 2, 20), uniform(3, 2, 30)},
                   INT_MAX, uniform(3, 2, 20)},
        FusionCase{"width not a multiple of the block", 20, 3,
                   {uniform(20, 3, 100), uniform(20, 3, 110), uniform(20, 3, 121)}, INT_MAX, uniform(20, 3, 110)},
        // Frame 0 denoises to 128 | 127, 255...: both of its cells moved by
        // more than a quarter, so only frames 1 and 2 (untouched) vote.
        FusionCase{"blocks changed by denoising do not vote", 16, 1,
                   {step_row(255, 0, 255), step_row(120, 119, 247), step_row(100, 99, 200)}, 1,
                   step_row(110, 109, 223)},
        // Every frame moves in both cells: the average of all denoised frames.
        FusionCase{"cells without a vote take all frames", 16, 1,
                   {step_row(255, 0, 255), step_row(250, 0, 250), step_row(240, 0, 240)}, 1,
                   step_row(124, 124, 255)}),
    [](const auto& info) { return row_name(info.param.name); });

TEST(MultiAntiNoise, DenoisesTheCallersFramesInPlace)
{
    Frame frames = joined({step_row(255, 0, 255), step_row(120, 119, 247)});
    Frame out(16);
    ASSERT_EQ(MultiAntiNoise(out.data(), frames.data(), 2, 16, 1, 1, 1), 0);
    // The step of 255 is shared by both blocks, 127 each: the head falls to 128, the split pixel
    // rises to 127, and the tail would pass 255 and is held there.
    EXPECT_EQ(frame_of(frames, 16, 0), step_row(128, 127, 255));
    EXPECT_EQ(frame_of(frames, 16, 1), step_row(120, 119, 247)) << "measure 0 is below the thresholds";
}

// ---- the first-frame decision ----

TEST(MultiFrameAverage, TwoIdenticalQuietFramesNeedNoFusion)
{
    kvimg::Ridges r;
    r.angle = 90;
    r.amplitude = 30;
    r.period = 10;
    const Frame clean = kvimg::ridge_pattern(r);
    Frame frames = joined({clean, clean});
    Frame out(clean.size());
    EXPECT_EQ(Multi_Frame_Average(out.data(), frames.data(), 2, 64, 80), 1);
    // Compared with the buffer after the call and not with clean, so the check is about which
    // frame was returned, whether or not it was denoised on the way.
    EXPECT_EQ(out, frame_of(frames, clean.size(), 0));
}

struct TripletCase {
    const char* name;
    double block_sigma; // grey levels of the per-block offsets
    uint64_t seed;
    // Return value: 0 means the output is a fusion; with 1 or 2 it is the first frame as the
    // buffer holds it after the call.
    int expected;
};
void PrintTo(const TripletCase& c, std::ostream* os) { *os << c.name; }

class FusionTriplets : public ::testing::TestWithParam<TripletCase> {};

// Three frames of one touch: the same ridges, independent sensor noise.
TEST_P(FusionTriplets, NoiseOfTheFirstFrameDecides)
{
    const TripletCase& c = GetParam();
    const int w = 64;
    const int h = 80;
    kvimg::Ridges r;
    r.angle = 90;
    r.amplitude = 30;
    r.period = 10;
    const Frame clean = kvimg::ridge_pattern(r);
    // One generator serves all three frames, so their noise differs but repeats exactly for a
    // given seed. Reordering the two noise calls below would change every pattern.
    kvimg::Noise noise{c.seed};
    std::vector<Frame> noisy;
    for (int k = 0; k < 3; ++k) {
        Frame f = clean;
        kvimg::add_block_offsets(f, w, 8, c.block_sigma, noise);
        kvimg::add_pixel_noise(f, 1.0, noise);
        noisy.push_back(f);
    }
    // The call may denoise this joined copy; noisy keeps the originals, and the error checks need
    // both.
    Frame frames = joined(noisy);
    Frame out(clean.size());
    ASSERT_EQ(Multi_Frame_Average(out.data(), frames.data(), 3, w, h), c.expected);
    if (c.expected != 0) {
        EXPECT_EQ(out, frame_of(frames, clean.size(), 0));
        return;
    }
    // Averaging three frames with independent noise cuts its variance to about a third. The result
    // must therefore beat each denoised frame as well as each noisy one, or the averaging would
    // add nothing to the denoising.
    const double fused = kvimg::mean_squared_error(out, clean);
    for (int k = 0; k < 3; ++k) {
        EXPECT_LT(fused, kvimg::mean_squared_error(noisy[k], clean)) << "noisy frame " << k;
        EXPECT_LT(fused, kvimg::mean_squared_error(frame_of(frames, clean.size(), k), clean)) << "denoised frame " << k;
    }
}

// The three block noise levels, 1, 5 and 12, give results 1, 2 and 0 in turn. Each is tried with
// three seeds, so a decision that hangs on one lucky pattern does not pass.
INSTANTIATE_TEST_SUITE_P(Triplets, FusionTriplets,
    ::testing::Values(TripletCase{"quiet 1", 1.0, 1, 1}, TripletCase{"quiet 2", 1.0, 2, 1},
                      TripletCase{"quiet 3", 1.0, 3, 1}, TripletCase{"moderate 1", 5.0, 1, 2},
                      TripletCase{"moderate 2", 5.0, 2, 2}, TripletCase{"moderate 3", 5.0, 3, 2},
                      TripletCase{"noisy 1", 12.0, 1, 0}, TripletCase{"noisy 2", 12.0, 2, 0},
                      TripletCase{"noisy 3", 12.0, 3, 0}),
    [](const auto& info) { return row_name(info.param.name); });

} // namespace
