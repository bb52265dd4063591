// Stage 7 of a master: the skin's own fine texture. Ridge edges are not
// smooth: a fine relief moves them by a pixel or so. Pores, the mouths of
// sweat glands, sit along the ridges about every half millimetre and show as
// pale dots. Both belong to the finger, so every impression shows the same.
#include "master_stages.h"
#include "value_noise.h"

namespace {

constexpr uint64_t kReliefKey = 0x72656C696566ull;
constexpr uint64_t kPoreKey = 0x706F726573ull;
constexpr float kReliefHeight = 0.3f; // of the ridge height, peak to peak
constexpr float kPoreDepth = 0.5f;    // share of the ridge height a pore takes away

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

} // namespace

void add_skin_texture(finger_master* master)
{
    for (int y = 0; y < kMasterHeight; ++y)
        for (int x = 0; x < kMasterWidth; ++x) {
            float fx = static_cast<float>(x), fy = static_cast<float>(y);
            uint8_t& ridge = master->ridges[y * kMasterWidth + x];
            float h = ridge * (1.0f / 255.0f);
            h += kReliefHeight * (value_noise(master->seed ^ kReliefKey, fx, fy, 1.8f) - 0.5f);
            float pore = clamp01((value_noise(master->seed ^ kPoreKey, fx, fy, 2.2f) - 0.7f) / 0.2f);
            h *= 1.0f - kPoreDepth * pore * pore * (3.0f - 2.0f * pore);
            ridge = static_cast<uint8_t>(clamp01(h) * 255.0f + 0.5f);
        }
}
