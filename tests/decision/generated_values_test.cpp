// The committed trained values of the decision are the ones the training
// run wrote: their SHA-256 must match the MANIFEST beside the training tool,
// which names the committed recipe they were made from.
#include <gtest/gtest.h>

#include "generated_manifest.h"

namespace {

const char* const make_again = "make them again with: /usr/bin/python3 tools/train/decision/make_values.py";

TEST(DecisionGeneratedValues, MatchTheTrainingManifest)
{
    // The four generated sources and the values file the reference reads.
    kvtest::expect_generated_files_match(KIVREL_SOURCE_DIR, "tools/train/decision/MANIFEST", 5, make_again);
}

TEST(DecisionGeneratedValues, WereMadeFromTheCommittedRecipe)
{
    kvtest::expect_recipe_matches(KIVREL_SOURCE_DIR, "tools/train/decision/MANIFEST",
                                  "tools/train/decision/recipe.json", make_again);
}

} // namespace
