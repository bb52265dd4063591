// Scratch: writes masters and impressions of seeds as PNG.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fingers/fingers.h"
#include "png_file.h"

// Generates masters from consecutive seeds and eight impressions of each, and tiles them into two
// grey sheets in memory. The optional arguments are the number of masters and the first seed. Each
// pass reuses the same master, workspace and frame buffers, so a master has to be generated before
// it is rendered or its impressions are drawn. The sheets are written after the loop, and timings
// go to standard output.
int main(int argc, char** argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 4;
    uint64_t seed0 = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1;
    auto m = std::make_unique<finger_master>();
    auto w = std::make_unique<master_workspace>();
    // Rows round up: 5 masters give 4 columns and (5 + 3) / 4 = 2 rows.
    int cols = count < 4 ? count : 4, rows = (count + 3) / 4;
    int W = cols * (kMasterWidth + 4), H = rows * (kMasterHeight + 4);
    std::vector<uint8_t> sheet(W * H, 128), img(kMasterArea);
    int IW = 8 * (kWindowWidth + 4) * 2, IH = count * (kWindowHeight + 4) * 2;
    std::vector<uint8_t> isheet(IW * IH, 128);
    auto frames = std::make_unique<impression_frames>();
    double total = 0;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        generate_master(seed0 + i, m.get(), w.get());
        auto t1 = std::chrono::steady_clock::now();
        printf("seed %llu %s %.1f ms\n", (unsigned long long)(seed0 + i), finger_pattern_name(m->pattern),
               std::chrono::duration<double, std::milli>(t1 - t0).count());
        render_master_image(m.get(), img.data());
        // Master i = 5 lands in column 5 % 4 = 1 and row 5 / 4 = 1.
        int ox = (i % 4) * (kMasterWidth + 4), oy = (i / 4) * (kMasterHeight + 4);
        for (int y = 0; y < kMasterHeight; ++y)
            for (int x = 0; x < kMasterWidth; ++x)
                sheet[(oy + y) * W + ox + x] = img[y * kMasterWidth + x];
        for (int k = 0; k < 8; ++k) {
            impression_options o = {1, true, false, 0, 0};
            impression_params p;
            auto t2 = std::chrono::steady_clock::now();
            draw_impression(m.get(), derive_seed(seed0 + i, k), &o, &p);
            render_impression(m.get(), &p, frames.get());
            auto t3 = std::chrono::steady_clock::now();
            // The timed span covers drawing and rendering, not the copy into the sheet.
            total += std::chrono::duration<double, std::milli>(t3 - t2).count();
            ++n;
            // Halving the target coordinates repeats each source pixel as a 2 x 2 square: columns
            // 6 and 7 both read source column 3.
            for (int y = 0; y < kWindowHeight * 2; ++y)
                for (int x = 0; x < kWindowWidth * 2; ++x)
                    isheet[(i * (kWindowHeight + 4) * 2 + y) * IW + k * (kWindowWidth + 4) * 2 + x] =
                        frames->pixels[0][(y / 2) * kWindowWidth + x / 2];
        }
    }
    printf("impression %.3f ms\n", total / n);
    write_grey_png("/tmp/masters.png", sheet.data(), W, H);
    write_grey_png("/tmp/impressions.png", isheet.data(), IW, IH);
}
