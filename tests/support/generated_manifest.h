// The check that committed generated sources are the ones their training
// run wrote: every "generated <sha256> <path>" line of a MANIFEST must name
// a file under the source tree whose SHA-256 is that digest.
#pragma once

#include <string>

namespace kvtest {

// Expects every generated file of the manifest (a path relative to the
// source tree) to match, and `files` of them; a failure names
// `regenerate`, the command that writes them again.
void expect_generated_files_match(const std::string& source_dir, const std::string& manifest, int files,
                                  const std::string& regenerate);

// Expects the manifest's "recipe <path> sha256 <digest>" line to name
// `recipe` with the digest of the committed file (the values were made
// from the recipe as it stands), and every path the manifest names to lie
// in the source tree or under its build/ folder (nothing outside the
// repository, so a checkout can make them again).
void expect_recipe_matches(const std::string& source_dir, const std::string& manifest, const std::string& recipe,
                           const std::string& regenerate);

} // namespace kvtest
