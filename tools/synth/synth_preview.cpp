// Scratch: writes masters of seeds as PNG.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
#include <chrono>
#include "fingers/fingers.h"
#include "png_file.h"

int main(int argc, char** argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 4;
    uint64_t seed0 = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1;
    auto m = std::make_unique<finger_master>();
    auto w = std::make_unique<master_workspace>();
    int cols = count < 4 ? count : 4, rows = (count + 3) / 4;
    int W = cols * (kMasterWidth + 4), H = rows * (kMasterHeight + 4);
    std::vector<uint8_t> sheet(W * H, 128), img(kMasterArea);
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        generate_master(seed0 + i, m.get(), w.get());
        auto t1 = std::chrono::steady_clock::now();
        printf("seed %llu %s %.1f ms\n", (unsigned long long)(seed0 + i), finger_pattern_name(m->pattern),
               std::chrono::duration<double, std::milli>(t1 - t0).count());
        render_master_image(m.get(), img.data());
        int ox = (i % 4) * (kMasterWidth + 4), oy = (i / 4) * (kMasterHeight + 4);
        for (int y = 0; y < kMasterHeight; ++y)
            for (int x = 0; x < kMasterWidth; ++x)
                sheet[(oy + y) * W + ox + x] = img[y * kMasterWidth + x];
    }
    write_grey_png("/tmp/masters.png", sheet.data(), W, H);
}
