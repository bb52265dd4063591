// The committed trained values of the decision are the ones the training
// run wrote: their SHA-256 must match the MANIFEST beside the training tool.
#include <gtest/gtest.h>

#include "generated_manifest.h"

namespace {

TEST(DecisionGeneratedValues, MatchTheTrainingManifest)
{
    // The four generated sources and the values file the reference reads.
    kvtest::expect_generated_files_match(
        KIVREL_SOURCE_DIR, "tools/train/decision/MANIFEST", 5,
        "regenerate them with: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF && "
        "/usr/bin/python3 tools/train/decision/staged.py");
}

} // namespace
