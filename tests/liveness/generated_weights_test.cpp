// The committed parameter blocks are the ones the training run wrote: their
// SHA-256 must match the MANIFEST beside the training tool.
#include <gtest/gtest.h>

#include "generated_manifest.h"

namespace {

TEST(GeneratedWeights, MatchTheTrainingManifest)
{
    // The four parameter blocks.
    kvtest::expect_generated_files_match(
        KIVREL_SOURCE_DIR, "tools/train/liveness/MANIFEST", 4,
        "regenerate them with: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF && "
        "cmake --build build/rel --target kivrel_liveness_frames && "
        "/usr/bin/python3 tools/train/liveness/train.py --tool build/rel/bin/kivrel_liveness_frames");
}

} // namespace
