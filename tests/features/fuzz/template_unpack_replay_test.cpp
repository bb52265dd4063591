// Replays the unpacker's seed corpus (real packed templates) and every kept
// crash seed through the fuzz target, so that the sanitizer build covers them
// without libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/alg_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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

TEST(TemplateUnpackSeeds, CorpusOfRealTemplatesReplaysClean) { replay(TEMPLATE_SEED_CORPUS, 4); }

TEST(TemplateUnpackSeeds, KeptCrashSeedsReplayClean) { replay(TEMPLATE_CRASH_SEEDS, 0); }

} // namespace
