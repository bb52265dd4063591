/*
 * Checks that a secret protected for the local machine comes back unchanged, and that damaged
 * blobs, a foreign or missing key and bad arguments are refused. Most tests go through two
 * helpers: one turns a secret into a blob, the other turns a blob back and passes on the status.
 * Both depend on a key file below the test root, which the first protect call creates. Tests that
 * remove the key, loosen its mode or switch the root must therefore protect first. A last test
 * covers the system random source.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<BYTE>;

// Makes a blob with the machine descriptor and copies it out, so the allocated buffer can be freed
// here. Failures are recorded but not returned.
Bytes protect(const Bytes& secret)
{
    NCRYPT_DESCRIPTOR_HANDLE d = nullptr;
    EXPECT_EQ(NCryptCreateProtectionDescriptor(u"LOCAL=machine", 0, &d), 0);
    BYTE* blob = nullptr;
    ULONG size = 0;
    EXPECT_EQ(NCryptProtectSecret(d, 0, secret.data(), static_cast<ULONG>(secret.size()), nullptr, nullptr, &blob, &size),
              0);
    NCryptCloseProtectionDescriptor(d);
    Bytes out(blob, blob + size);
    LocalFree(blob);
    return out;
}

// Writes `secret` just on success, which lets callers check that a refused blob leaves it empty.
// `data` starts as null, so the release at the end also fits a call that allocated nothing.
SECURITY_STATUS unprotect(const Bytes& blob, Bytes& secret)
{
    BYTE* data = nullptr;
    ULONG size = 0;
    SECURITY_STATUS s = NCryptUnprotectSecret(nullptr, 0, blob.data(), static_cast<ULONG>(blob.size()), nullptr,
                                              nullptr, &data, &size);
    if (s == 0)
        secret.assign(data, data + size);
    LocalFree(data);
    return s;
}

const std::string kMachineKey = "/Machine/machine.key";

TEST(ProtectedSecret, RoundTripsUnderAPrivateMachineKey)
{
    Bytes secret(256);
    // Since 7 is odd, the 256 bytes are all different: index 37 gives 259, stored as 3. A shifted
    // or reordered result could not pass as equal.
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<BYTE>(i * 7);
    Bytes blob = protect(secret);
    EXPECT_EQ(kvtest::mode_of(kvtest::root() + kMachineKey), 0600u);
    EXPECT_EQ(kvtest::read_file(kvtest::root() + kMachineKey).size(), 32u);
    Bytes back;
    ASSERT_EQ(unprotect(blob, back), 0);
    EXPECT_EQ(back, secret);
    // No trace of the clear secret in the blob.
    EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin() + 8, secret.begin() + 24), blob.end());
}

TEST(ProtectedSecret, EveryBlobHasAFreshNonce)
{
    Bytes secret(32, 0xAB);
    EXPECT_NE(protect(secret), protect(secret));
}

TEST(ProtectedSecret, DescriptorIsReadableWithoutDecrypting)
{
    Bytes blob = protect(Bytes(16, 1));
    NCRYPT_DESCRIPTOR_HANDLE d = nullptr;
    // With the no-decrypt flag the call gets a place for the descriptor but none for the data, so
    // nothing clear is handed out. The descriptor then belongs to the test and is closed below.
    ASSERT_EQ(NCryptUnprotectSecret(&d, NCRYPT_UNPROTECT_NO_DECRYPT, blob.data(), static_cast<ULONG>(blob.size()),
                                    nullptr, nullptr, nullptr, nullptr),
              0);
    void* info = nullptr;
    ASSERT_EQ(NCryptGetProtectionDescriptorInfo(d, nullptr, NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING, &info), 0);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(info)), u"LOCAL=machine");
    LocalFree(info);
    EXPECT_EQ(NCryptCloseProtectionDescriptor(d), 0);
}

// A named way to damage a good blob in place. The lambdas in the table capture nothing, so they
// fit a plain function pointer.
struct BadBlobCase {
    const char* name;
    void (*spoil)(Bytes& blob);
};

class BadBlob : public ::testing::TestWithParam<BadBlobCase> {};

TEST_P(BadBlob, IsRefused)
{
    // Starting from a freshly made blob means that the damage is the one cause of the refusal.
    Bytes blob = protect(Bytes(256, 0x5A));
    GetParam().spoil(blob);
    Bytes secret;
    EXPECT_NE(unprotect(blob, secret), 0);
    EXPECT_TRUE(secret.empty());
}

// The cases cover cut, altered and replaced blobs. The changed descriptor still reads as a known
// one, since case does not matter there, so the refusal shows that the descriptor is covered by
// the integrity check as well. The length case sets both bytes to 0xFF, claiming 65535 bytes, far
// more than the blob holds. The last case uses a fixed formula, starting 17, 148, 23, so that a
// failure can be repeated.
INSTANTIATE_TEST_SUITE_P(
    Table, BadBlob,
    ::testing::Values(BadBlobCase{"empty", [](Bytes& b) { b.clear(); }},
                      BadBlobCase{"truncated_header", [](Bytes& b) { b.resize(5); }},
                      BadBlobCase{"truncated_tag", [](Bytes& b) { b.pop_back(); }},
                      BadBlobCase{"flipped_ciphertext_bit", [](Bytes& b) { b[b.size() / 2] ^= 1; }},
                      BadBlobCase{"flipped_tag_bit", [](Bytes& b) { b.back() ^= 0x80; }},
                      BadBlobCase{"changed_descriptor", [](Bytes& b) { b[7] ^= 0x20; }}, // 'L' -> 'l' stays known
                      BadBlobCase{"wrong_magic", [](Bytes& b) { b[0] = 'X'; }},
                      BadBlobCase{"huge_descriptor_length", [](Bytes& b) { b[5] = 0xFF, b[6] = 0xFF; }},
                      BadBlobCase{"random_bytes", [](Bytes& b) {
                                      for (size_t i = 0; i < b.size(); ++i)
                                          b[i] = static_cast<BYTE>(i * 131 + 17);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProtectedSecret, ABlobFromAnotherMachineIsRefused)
{
    Bytes blob = protect(Bytes(64, 3));
    // Another machine: another root, hence another machine key.
    std::string other = kvtest::root() + "/other-machine";
    mkdir(other.c_str(), 0700);
    kv_set_root(other.c_str());
    // Without a key here, unprotecting would fail with NTE_BAD_KEYSET, as the next test shows.
    // With one, the error must be about the data.
    protect(Bytes(1, 0)); // makes that machine's key
    Bytes secret;
    EXPECT_EQ(unprotect(blob, secret), NTE_BAD_DATA);
}

TEST(ProtectedSecret, NoMachineKeyMeansNothingCanBeUnprotected)
{
    // Protecting creates the key file, so there is something to remove.
    Bytes blob = protect(Bytes(8, 9));
    remove((kvtest::root() + kMachineKey).c_str());
    Bytes secret;
    EXPECT_EQ(unprotect(blob, secret), NTE_BAD_KEYSET);
    EXPECT_FALSE(kvtest::exists(kvtest::root() + kMachineKey)) << "unprotecting never makes a key";
}

TEST(ProtectedSecret, AMachineKeyOthersMayWriteIsRefused)
{
    Bytes blob = protect(Bytes(8, 9));
    // Adds group write to the usual 0600 and leaves the key bytes alone, so the mode is the sole
    // ground for refusal.
    chmod((kvtest::root() + kMachineKey).c_str(), 0620);
    Bytes secret;
    EXPECT_EQ(unprotect(blob, secret), NTE_BAD_KEYSET);
}

TEST(ProtectedSecret, UnknownDescriptorsAndBadArgumentsAreRefused)
{
    NCRYPT_DESCRIPTOR_HANDLE d = nullptr;
    // The refused descriptor comes first; the accepted one, in mixed case, then supplies the
    // handle for the argument checks below.
    EXPECT_EQ(NCryptCreateProtectionDescriptor(u"SID=S-1-5-18", 0, &d), NTE_NOT_SUPPORTED);
    EXPECT_EQ(NCryptCreateProtectionDescriptor(u"local=MACHINE", 0, &d), 0);
    BYTE* blob = nullptr;
    ULONG size = 0;
    // A null secret with a length of 4 is refused as a parameter, whereas the next call has good
    // data but no descriptor.
    EXPECT_EQ(NCryptProtectSecret(d, 0, nullptr, 4, nullptr, nullptr, &blob, &size), NTE_INVALID_PARAMETER);
    EXPECT_EQ(NCryptProtectSecret(nullptr, 0, reinterpret_cast<const BYTE*>("x"), 1, nullptr, nullptr, &blob, &size),
              NTE_INVALID_HANDLE);
    NCryptCloseProtectionDescriptor(d);
}

TEST(Random, GenRandomFillsFromTheSystemSource)
{
    // Both buffers start as zeros, so a call that reported success without filling them would
    // leave them equal and fail the comparison.
    BYTE a[32] = {}, b[32] = {};
    ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof a, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof a, 0), STATUS_INVALID_PARAMETER);
}

} // namespace
