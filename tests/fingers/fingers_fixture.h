// Shared helpers of the finger tests: masters are costly under the
// sanitizers, so each seed is grown once per test program and kept.
#pragma once

#include <cstdint>
#include <vector>

#include "fingers/fingers.h"

namespace fingertest {

// The master of a seed, grown on first use.
const finger_master& master(uint64_t seed);
// FNV-1a over bytes, for pinning outputs.
uint64_t fnv1a(const uint8_t* bytes, size_t count, uint64_t hash = 0xCBF29CE484222325ull);
// An impression drawn with the given options and rendered.
struct touch {
    impression_params params;
    impression_frames frames;
};
touch press(const finger_master& m, uint64_t seed, int frames = 1, bool artefacts = false);
// Renders with parameters that the caller has adjusted.
void render(const finger_master& m, touch* t);

} // namespace fingertest
