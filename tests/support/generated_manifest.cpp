/*
 * Recomputes SHA-256 digests of files on disk and compares them, as lower-case hexadecimal text,
 * with those a manifest records. Both checks read the manifest line by line, split lines at white
 * space and send file paths through one hashing helper. Each ends by comparing the number of lines
 * it checked with the expected one, so a manifest that lost its entries fails instead of passing
 * with nothing to check.
 */
#include "generated_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <mbedtls/sha256.h>

namespace kvtest {

namespace {

// A file that cannot be opened hashes as no bytes and still gives a well-formed digest, so the
// caller must look at *ok too.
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
        // High half first: byte 0x3f becomes "3f", and the 32 bytes become 64 characters. The
        // comparison is by text, so a manifest digest in capitals would not match.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

} // namespace

void expect_generated_files_match(const std::string& source_dir, const std::string& manifest, int files,
                                  const std::string& regenerate)
{
    std::ifstream in(source_dir + "/" + manifest);
    ASSERT_TRUE(in) << manifest << " is missing; " << regenerate;
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, digest, path;
        if (!(words >> key) || key != "generated")
            continue;
        // A malformed line or a missing file ends the check here, while a differing digest lets it
        // go on to report the remaining files.
        ASSERT_TRUE(words >> digest >> path) << "bad manifest line: " << line;
        bool ok = false;
        const std::string actual = sha256_hex(source_dir + "/" + path, &ok);
        ASSERT_TRUE(ok) << path << " is missing; " << regenerate;
        EXPECT_EQ(actual, digest) << path << " differs from the training run's output; " << regenerate;
        ++found;
    }
    EXPECT_EQ(found, files) << "generated files listed in " << manifest;
}

void expect_recipe_matches(const std::string& source_dir, const std::string& manifest, const std::string& recipe,
                           const std::string& regenerate)
{
    std::ifstream in(source_dir + "/" + manifest);
    ASSERT_TRUE(in) << manifest << " is missing; " << regenerate;
    std::string line;
    int recipes = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string key, word;
        words >> key;
        if (key == "recipe") {
            std::string path, sha, digest;
            ASSERT_TRUE(words >> path >> sha >> digest) << "bad manifest line: " << line;
            EXPECT_EQ(path, recipe) << "the values were made from another recipe; " << regenerate;
            bool ok = false;
            EXPECT_EQ(sha256_hex(source_dir + "/" + recipe, &ok), digest)
                << recipe << " changed after the values were made; " << regenerate;
            EXPECT_TRUE(ok) << recipe << " is missing";
            ++recipes;
        }
        // On a recipe line the path and digest are already taken from the stream, so this loop
        // sees just the words after them. Words without a slash, such as digests, are passed over.
        while (words >> word) {
            if (word.find('/') == std::string::npos)
                continue;
            // rfind from position 0 tests the start of the word alone: "build/a" passes, "../a"
            // and "/a" fail.
            EXPECT_TRUE(word[0] != '/' && word.rfind("../", 0) != 0)
                << manifest << " names a path outside the repository: " << word << " in: " << line;
        }
    }
    EXPECT_EQ(recipes, 1) << "recipe lines in " << manifest;
}

} // namespace kvtest
