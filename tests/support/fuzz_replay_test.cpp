// Replays a fuzz target's seed corpus and its kept crash seeds through the
// target's entry point, without libFuzzer, so that every sanitizer build
// covers them. The build names the suite and the two folders
// (kivrel_add_fuzz_target in cmake/KivrelTest.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/fuzz_target.h"

namespace {

std::vector<std::filesystem::path> seeds(const char* folder)
{
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() != ".md")
            out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

void replay(const char* folder, size_t at_least)
{
    const auto files = seeds(folder);
    ASSERT_GE(files.size(), at_least) << folder;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

TEST(FUZZ_REPLAY_SUITE, SeedCorpusReplaysClean) { replay(FUZZ_SEED_CORPUS, 1); }

TEST(FUZZ_REPLAY_SUITE, KeptCrashSeedsReplayClean) { replay(FUZZ_CRASH_SEEDS, 0); }

} // namespace
