// Measures of 80 x 64 fingerprint windows, the same for synthetic and real
// ones: ridge period and orientation coherence of blocks inside the
// foreground, grey levels of foreground pixels, and the foreground share.
#pragma once

#include <cstdint>
#include <vector>

struct window_measures {
    std::vector<double> periods;     // pixels, one per 32 x 32 block (16-pixel steps) fully in the foreground
    std::vector<double> coherences;  // 0..1, one per 16 x 16 block fully in the foreground
    std::vector<int> grey_levels;    // one per foreground pixel
    std::vector<double> shares;      // foreground share, one per window
};

// Adds the measures of one window (kWindowHeight x kWindowWidth).
void measure_window(const uint8_t* window, window_measures* out);
