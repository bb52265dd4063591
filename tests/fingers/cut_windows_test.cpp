// The protocol layout of kivrel_cut_windows, run as the accuracy benchmark
// runs it: a finger gets the thirty windows of its enrollment plan (the
// grid's twelve cells, then the ring that extends the grid to 5 x 6 in the
// finger's seeded order, each row from its impression), the grid's windows
// are those the 3 x 4 grid alone gives, and the benchmark's samples of the
// grid and of the probes do not move when the ring's windows are present.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fingers_fixture.h"
#include "image_files.h"
#include "support/test_support.h"
#include "touch_sources.h"

namespace {

constexpr uint64_t kSeed = 11;
constexpr int kFinger = 7;
constexpr int kFirstRound = kEnrollColumns * kEnrollRows;

// One impression of a synthetic whole finger, darkened a little per
// impression so that a window tells which impression it was cut from.
struct impression_image {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kMasterArea);
    std::vector<uint8_t> mask = std::vector<uint8_t>(kMasterArea);
    std::vector<uint32_t> sums = std::vector<uint32_t>((kMasterWidth + 1) * (kMasterHeight + 1));
    foreground_map map{};
};

void make_impression(int impression, impression_image* f)
{
    render_master_image(&fingertest::master(3), f->pixels.data());
    for (uint8_t& p : f->pixels)
        p = static_cast<uint8_t>(std::max(0, p - 3 * impression));
    f->map = {kMasterWidth, kMasterHeight, f->mask.data(), f->sums.data(), 0, 0, 0};
    find_foreground(f->pixels.data(), kMasterWidth, kMasterHeight, &f->map);
}

std::string name(int impression, const std::string& suffix)
{
    return std::to_string(kFinger) + "_" + std::to_string(impression) + suffix + ".pgm";
}

std::vector<uint8_t> read_window(const std::string& path)
{
    std::vector<uint8_t> w(kWindowArea);
    int width = 0, height = 0;
    EXPECT_EQ(read_pgm(path.c_str(), w.data(), w.size(), &height, &width), kWindowArea) << path;
    EXPECT_EQ(width, kWindowWidth);
    EXPECT_EQ(height, kWindowHeight);
    return w;
}

std::vector<uint8_t> window_at(const impression_image& f, int left, int top)
{
    std::vector<uint8_t> w(kWindowArea);
    copy_window(f.pixels.data(), kMasterWidth, left, top, w.data());
    return w;
}

TEST(CutWindowsProtocol, CutsThePlansThirtyWindowsWithTheGridUnchanged)
{
    const std::string in = kvtest::root() + "/images", out = kvtest::root() + "/windows",
                      first = kvtest::root() + "/first_round";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    std::vector<impression_image> images(5);
    for (int i = 1; i <= 5; ++i) {
        make_impression(i, &images[i - 1]);
        ASSERT_EQ(write_pgm_image((in + "/" + name(i, "")).c_str(), images[i - 1].pixels.data(), kMasterHeight,
                                  kMasterWidth),
                  PGM_OK);
    }
    std::string error;
    ASSERT_TRUE(cut_protocol_windows(KIVREL_CUT_WINDOWS_PATH, in, 500, kSeed, out, &error)) << error;

    // Each impression's jitter is one seeded stream, drawn in plan order: the
    // grid's cells take its first draws, as they did before the ring was
    // cut; the ring's order is the finger's own seed.
    const uint64_t finger_seed = derive_seed(kSeed, kFinger);
    int ring[kEnrollRingCells];
    enrollment_ring_order(enrollment_ring_seed(kSeed, kFinger), ring);
    std::vector<finger_random> streams(4), grid_only(4);
    for (int i = 1; i <= 4; ++i) {
        random_seed(&streams[i - 1], derive_seed(finger_seed, i));
        random_seed(&grid_only[i - 1], derive_seed(finger_seed, i));
    }
    std::vector<std::vector<uint8_t>> offered;
    std::vector<std::pair<int, int>> cells;
    for (int n = 0; n < kEnrollMaxWindows; ++n) {
        int column = 0, row = 0;
        ASSERT_TRUE(enrollment_plan_cell(n, ring, &column, &row));
        cells.emplace_back(column, row);
        const int impression = enrollment_row_impression(row) + 1;
        int left = 0, top = 0;
        ASSERT_TRUE(enrollment_window(&images[impression - 1].map, column, row, &streams[impression - 1], &left, &top))
            << n;
        const std::vector<uint8_t> window = read_window(out + "/" + name(impression, "_e" + std::to_string(n + 1)));
        EXPECT_EQ(window, window_at(images[impression - 1], left, top)) << "offer " << n + 1;
        if (n < kFirstRound) {
            // The 3 x 4 grid alone: impression n / 3 + 1, its stream's first draws.
            int gl = 0, gt = 0;
            ASSERT_TRUE(enrollment_window(&images[n / 3].map, n % 3, n / 3, &grid_only[n / 3], &gl, &gt));
            EXPECT_EQ(impression, n / 3 + 1);
            EXPECT_EQ(window, window_at(images[n / 3], gl, gt)) << "grid cell " << n;
        }
        offered.push_back(window);
    }
    for (int i = 1; i <= 4; ++i) {
        FILE* extra = fopen((out + "/" + name(i, "_e" + std::to_string(kEnrollMaxWindows + 1))).c_str(), "rb");
        EXPECT_EQ(extra, nullptr) << "no offer past the thirtieth";
        if (extra)
            fclose(extra);
    }
    int apart = 0;
    for (int n = kFirstRound; n < kEnrollMaxWindows; ++n)
        apart += std::find(offered.begin(), offered.begin() + kFirstRound, offered[static_cast<size_t>(n)]) ==
                 offered.begin() + kFirstRound;
    EXPECT_EQ(apart, kEnrollRingCells) << "the ring's windows lie outside the grid's";

    // The benchmark reads them in plan order, each with its plan number.
    const std::vector<finger_touches> all = window_fingers(out, {}, nullptr, kSeed);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].offers.size(), static_cast<size_t>(kEnrollMaxWindows));
    ASSERT_EQ(all[0].offer_plan.size(), static_cast<size_t>(kEnrollMaxWindows));
    ASSERT_EQ(all[0].offer_cell.size(), static_cast<size_t>(kEnrollMaxWindows));
    for (int n = 0; n < kEnrollMaxWindows; ++n) {
        EXPECT_EQ(all[0].offer_plan[static_cast<size_t>(n)], n);
        EXPECT_EQ(all[0].offer_cell[static_cast<size_t>(n)], cells[static_cast<size_t>(n)]) << "the cut's own cell";
        const touch& t = all[0].offers[static_cast<size_t>(n)];
        ASSERT_EQ(t.frames, 3);
        double diff = 0;
        for (int i = 0; i < kWindowArea; ++i)
            diff += std::abs(t.pixels[static_cast<size_t>(i)] - offered[static_cast<size_t>(n)][static_cast<size_t>(i)]);
        EXPECT_LT(diff / kWindowArea, 3.0) << "offer " << n + 1 << " is the window plus sensor noise";
    }

    // Without the ring, the grid's and the probes' samples are the very
    // same: the ring draws its noise apart.
    for (int i = 1; i <= 5; ++i)
        for (int k = 1; k <= (i == 5 ? 10 : kFirstRound); ++k) {
            const std::string suffix = i == 5 ? "_p" + std::to_string(k) : "_e" + std::to_string(k);
            const std::string from = out + "/" + name(i, suffix);
            FILE* f = fopen(from.c_str(), "rb");
            if (!f)
                continue;
            fclose(f);
            ASSERT_EQ(rename(from.c_str(), (first + "/" + name(i, suffix)).c_str()), 0);
        }
    const std::vector<finger_touches> alone = window_fingers(first, {}, nullptr, kSeed);
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(alone[0].offers.size(), static_cast<size_t>(kFirstRound));
    ASSERT_FALSE(alone[0].probes.empty());
    for (int n = 0; n < kFirstRound; ++n)
        EXPECT_EQ(alone[0].offers[static_cast<size_t>(n)].pixels, all[0].offers[static_cast<size_t>(n)].pixels) << n;
    ASSERT_EQ(alone[0].probes.size(), all[0].probes.size());
    for (size_t p = 0; p < alone[0].probes.size(); ++p)
        for (size_t s = 0; s < alone[0].probes[p].size(); ++s)
            EXPECT_EQ(alone[0].probes[p][s].pixels, all[0].probes[p][s].pixels) << p;
}

} // namespace
