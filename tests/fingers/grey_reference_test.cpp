// The committed grey-level reference of the simulated sensor is the one its
// generator wrote: its SHA-256 must match the MANIFEST beside the tool.
#include <gtest/gtest.h>

#include "generated_manifest.h"

namespace {

TEST(GreyReference, MatchesTheManifest)
{
    kvtest::expect_generated_files_match(
        KIVREL_SOURCE_DIR, "tools/synth/MANIFEST", 1,
        "regenerate it with: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF && "
        "cmake --build build/rel --target kivrel_pair_records && build/rel/bin/kivrel_pair_records reference "
        "--out tools/synth/sensor_grey_reference.txt --touches 4000 --seed 1, and put its SHA-256 in the MANIFEST");
}

} // namespace
