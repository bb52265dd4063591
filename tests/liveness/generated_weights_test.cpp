// The committed parameter blocks are the ones the training run wrote: their
// SHA-256 must match the MANIFEST beside the training tool.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

namespace {

const char* const kRegenerate =
    "regenerate them with: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF && "
    "cmake --build build/rel --target kivrel_liveness_frames && "
    "/usr/bin/python3 tools/train/liveness/train.py --tool build/rel/bin/kivrel_liveness_frames";

std::string source_path(const std::string& relative) { return std::string(KIVREL_SOURCE_DIR) + "/" + relative; }

std::string sha256_hex(const std::string& path, bool* ok)
{
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest, 0);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TEST(GeneratedWeights, MatchTheTrainingManifest)
{
    std::ifstream manifest(source_path("tools/train/liveness/MANIFEST"));
    ASSERT_TRUE(manifest) << "tools/train/liveness/MANIFEST is missing; " << kRegenerate;
    std::string line;
    int files = 0;
    while (std::getline(manifest, line)) {
        std::istringstream words(line);
        std::string key, digest, path;
        if (!(words >> key) || key != "generated")
            continue;
        ASSERT_TRUE(words >> digest >> path) << "bad manifest line: " << line;
        bool ok = false;
        std::string actual = sha256_hex(source_path(path), &ok);
        ASSERT_TRUE(ok) << path << " is missing; " << kRegenerate;
        EXPECT_EQ(actual, digest) << path << " differs from the training run's output; " << kRegenerate;
        ++files;
    }
    EXPECT_EQ(files, 4) << "the manifest lists the four parameter blocks";
}

} // namespace
