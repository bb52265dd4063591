// The CNG hashing stand-in: known SHA-256 and HMAC-SHA-256 answers, the
// providers and properties it knows, and the sizes it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Takes just the characters of the string, without the terminating zero, so bytes("abc") is three
// bytes long and hashes as the published message does.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each byte becomes exactly two lower-case digits: "%02x" keeps the leading zero, so 0x0b gives
// "0b" and a 32-byte digest gives 64 characters. An empty vector gives an empty string, which is
// how a failed digest() shows up as a mismatch.
std::string hex(const Bytes& b)
{
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char two[3];
    for (UCHAR c : b) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Asks a handle how large a buffer its hash objects need. The checks are EXPECT because ASSERT can
// only be used in a function that returns void; if the query fails without writing, the caller
// gets 0 back along with the reported failure.
ULONG object_length(BCRYPT_HANDLE object)
{
    ULONG length = 0, got = 0;
    EXPECT_EQ(
        BCryptGetProperty(object, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof length);
    return length;
}

// One hash the way a caller of CNG makes it; the message goes in the given
// pieces. Empty on any failure (which the test then reports).
Bytes digest(const Bytes* key, const std::vector<Bytes>& pieces)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    Bytes out(32), object;
    // A copy, because BCryptCreateHash takes the secret through a pointer to non-const bytes while
    // the caller's key is const.
    Bytes secret = key ? *key : Bytes();
    // Whether the hash is keyed is settled here, by the provider's flag, and not when the hash is
    // created. A null key means plain SHA-256; a pointer to an empty key still means HMAC.
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, MS_PRIMITIVE_PROVIDER,
                                          key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0),
              STATUS_SUCCESS);
    // The buffer has to get its size before the hash is created and must stay alive and unmoved
    // until the hash is destroyed, because the hash lives in it.
    object.resize(object_length(alg));
    // From here on ok carries the first failure forward: the && chain skips the later hashing
    // calls, but control still reaches the destroy and close below, so a failed step leaks no
    // handle.
    bool ok = BCryptCreateHash(alg, &hash, object.data(), static_cast<ULONG>(object.size()),
                               key ? secret.data() : nullptr, static_cast<ULONG>(secret.size()), 0) == STATUS_SUCCESS;
    // The piece is taken by value to get a non-const pointer for BCryptHashData. An empty piece
    // passes length 0, perhaps with a null pointer, and that must count as success.
    for (Bytes piece : pieces)
        ok = ok && BCryptHashData(hash, piece.data(), static_cast<ULONG>(piece.size()), 0) == STATUS_SUCCESS;
    ok = ok && BCryptFinishHash(hash, out.data(), 32, 0) == STATUS_SUCCESS;
    // If creation failed, hash is still null and there is nothing to destroy. Otherwise the hash
    // goes first, while its buffer and its provider still exist.
    if (hash) {
        EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    }
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    return ok ? out : Bytes();
}

// SHA-256 from FIPS 180-2's examples, HMAC-SHA-256 from RFC 4231 (cases 1,
// 2, 3 and 6: a key longer than the block is hashed first) and the empty key.
TEST(CngHash, KnownAnswers)
{
    // Whether a row is keyed is held apart from the key, since an empty key is a valid HMAC key:
    // the last row has keyed true and no key bytes, which is not the same as plain SHA-256 of
    // nothing.
    struct row {
        const char* what;
        bool keyed;
        Bytes key;
        Bytes message;
        const char* expected;
    };
    // The "two blocks" message is 56 bytes. With the one padding byte and the eight length bytes
    // SHA-256 appends, that makes 65, one more than a 64-byte block, so the padding spills into a
    // second block. The 131-byte key of case 6 is longer than a block too.
    const row rows[] = {
        {"sha256 abc", false, {}, bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 empty", false, {}, {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256 two blocks",
         false,
         {},
         bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"rfc4231 case 1", true, Bytes(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 case 2", true, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 case 3", true, Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc4231 case 6", true, Bytes(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"hmac empty key", true, {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const row& r : rows) {
        // The whole message in one piece comes first, so a failure here points to the hash itself
        // and not to the splitting below.
        EXPECT_EQ(hex(digest(r.keyed ? &r.key : nullptr, {r.message})), r.expected) << r.what;
        // Fed in two pieces at every split point, the answer is the same.
        for (size_t cut = 0; cut <= r.message.size(); cut += 7) {
            // The cut moves in steps of 7: "Hi There" is cut at 0 and 7, the 56-byte message at 0,
            // 7 and so on up to 56, where the tail is empty. An empty message still gets one
            // round, at cut 0. The empty piece between head and tail checks that a zero-length
            // update changes nothing.
            Bytes head(r.message.begin(), r.message.begin() + cut), tail(r.message.begin() + cut, r.message.end());
            EXPECT_EQ(hex(digest(r.keyed ? &r.key : nullptr, {head, {}, tail})), r.expected)
                << r.what << " cut " << cut;
        }
    }
}

// Walks a table of algorithm, provider and flag combinations. An unknown name is answered with
// "not found", while a missing algorithm or an unaccepted flag is an invalid parameter; a null
// provider name selects the default and succeeds.
TEST(CngHash, OnlyTheSha256OfThePrimitiveProviderOpens)
{
    struct row {
        const char* what;
        LPCWSTR algorithm;
        LPCWSTR provider;
        ULONG flags;
        NTSTATUS expected;
    };
    const row rows[] = {
        {"sha256", u"SHA256", u"Microsoft Primitive Provider", 0, STATUS_SUCCESS},
        {"hmac", u"SHA256", u"Microsoft Primitive Provider", BCRYPT_ALG_HANDLE_HMAC_FLAG, STATUS_SUCCESS},
        {"default provider", u"SHA256", nullptr, 0, STATUS_SUCCESS},
        {"sha1", u"SHA1", u"Microsoft Primitive Provider", 0, STATUS_NOT_FOUND},
        {"sha512", u"SHA512", nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG, STATUS_NOT_FOUND},
        {"another provider", u"SHA256", u"Microsoft Smart Card Key Storage Provider", 0, STATUS_NOT_FOUND},
        {"no algorithm", nullptr, nullptr, 0, STATUS_INVALID_PARAMETER},
        {"reusable-hash flag", u"SHA256", nullptr, 0x20, STATUS_INVALID_PARAMETER},
    };
    for (const row& r : rows) {
        // Starts as a non-null value that is no real handle, so finding null after a refusal
        // proves that the call cleared the output and did not merely leave it alone.
        BCRYPT_ALG_HANDLE alg = reinterpret_cast<BCRYPT_ALG_HANDLE>(1);
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, r.algorithm, r.provider, r.flags), r.expected) << r.what;
        // One comparison covers both directions: a handle must come back on success and must not
        // on a refusal.
        EXPECT_EQ(alg != nullptr, r.expected == STATUS_SUCCESS) << r.what;
        if (r.expected == STATUS_SUCCESS) {
            EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS) << r.what;
        }
    }
    // Stands outside the table because the loop always passes a valid place for the handle.
    EXPECT_EQ(BCryptOpenAlgorithmProvider(nullptr, u"SHA256", nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST(CngHash, PropertiesAndTheirSizes)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    // ASSERT, because everything below would otherwise query a null handle.
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
    ULONG value = 0, got = 0;
    // A null output asks for the size only.
    EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, nullptr, 0, &got, 0), STATUS_SUCCESS);
    EXPECT_EQ(got, 4u);
    // One byte short of the four that a ULONG property needs. The call must refuse it and still
    // report 4, so a caller can retry with the right size.
    UCHAR small[3] = {};
    // Cleared so that the 4 left by the size query above cannot satisfy the next check.
    got = 0;
    EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, small, sizeof small, &got, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, 4u);
    const ULONG length = object_length(alg);
    // Only a lower bound is pinned. The exact object size is the platform's own affair, and a
    // caller has to ask for it.
    EXPECT_GE(length, 16u);
    EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, &got, 0), STATUS_SUCCESS);
    EXPECT_EQ(value, 32u);
    EXPECT_EQ(BCryptGetProperty(alg, u"BlockLength", reinterpret_cast<PUCHAR>(&value), 4, &got, 0),
              STATUS_NOT_SUPPORTED);
    // The place for the returned size is required even when the output buffer is large enough.
    EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGetProperty(nullptr, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, &got, 0),
              STATUS_INVALID_HANDLE);

    // A hash answers the same properties.
    Bytes object(length);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(alg, &hash, object.data(), length, nullptr, 0, 0), STATUS_SUCCESS);
    // Still holds 32 from the provider's answer; clearing it makes sure the hash handle writes the
    // value itself.
    value = 0;
    EXPECT_EQ(BCryptGetProperty(hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, &got, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 32u);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
}

// The hash object buffer is the caller's: one byte short is refused and
// nothing is handed out; an unaligned buffer of the announced size serves;
// none at all lets the platform allocate it.
TEST(CngHash, HashObjectBuffer)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    const ULONG length = object_length(alg);
    // One byte more than announced, so that a buffer starting at offset 1 still has its full
    // length inside the vector.
    Bytes object(length + 1);
    struct row {
        const char* what;
        PUCHAR buffer;
        ULONG size;
        NTSTATUS expected;
    };
    // The rows can share one buffer because each hash is destroyed before the next row begins. A
    // null buffer is accepted only together with size 0; a real buffer with size 0 is just too
    // small.
    const row rows[] = {
        {"one byte short", object.data(), length - 1, STATUS_BUFFER_TOO_SMALL},
        {"empty", object.data(), 0, STATUS_BUFFER_TOO_SMALL},
        {"no buffer with a size", nullptr, length, STATUS_INVALID_PARAMETER},
        {"exact", object.data(), length, STATUS_SUCCESS},
        {"unaligned", object.data() + 1, length, STATUS_SUCCESS},
        {"allocated by the platform", nullptr, 0, STATUS_SUCCESS},
    };
    UCHAR abc[3] = {'a', 'b', 'c'};
    for (const row& r : rows) {
        // A non-null start value, so that null after a refusal shows the call wrote it.
        BCRYPT_HASH_HANDLE hash = reinterpret_cast<BCRYPT_HASH_HANDLE>(1);
        EXPECT_EQ(BCryptCreateHash(alg, &hash, r.buffer, r.size, nullptr, 0, 0), r.expected) << r.what;
        if (r.expected != STATUS_SUCCESS) {
            EXPECT_EQ(hash, nullptr) << r.what;
            continue;
        }
        Bytes out(32);
        EXPECT_EQ(BCryptHashData(hash, abc, 3, 0), STATUS_SUCCESS) << r.what;
        EXPECT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_SUCCESS) << r.what;
        // The same digest as the "sha256 abc" row of the known answers: where the object lies must
        // not change the result.
        EXPECT_EQ(hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << r.what;
        EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS) << r.what;
    }
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
}

// Misuse of a hash is refused with the documented status, never answered
// with a wrong digest: outputs of the wrong size, a secret for a plain hash,
// data after the finish, handles after their release.
TEST(CngHash, RefusesMisuse)
{
    BCRYPT_ALG_HANDLE plain = nullptr, keyed = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&plain, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&keyed, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_SUCCESS);
    // The output really has 33 bytes, so asking for 33 below is refused for its length alone and
    // could not overrun the array.
    UCHAR key[4] = {1, 2, 3, 4}, data[8] = {}, out[33] = {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // None of these four calls creates a hash, so nothing needs destroying before hash is used
    // again. A bad argument is an invalid parameter; a missing provider is an invalid handle.
    EXPECT_EQ(BCryptCreateHash(plain, &hash, nullptr, 0, key, sizeof key, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptCreateHash(keyed, &hash, nullptr, 0, nullptr, 4, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptCreateHash(keyed, nullptr, nullptr, 0, key, 4, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptCreateHash(nullptr, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);

    ASSERT_EQ(BCryptCreateHash(keyed, &hash, nullptr, 0, key, sizeof key, 0), STATUS_SUCCESS);
    // The provider's handle is not a hash, nor the hash a provider.
    EXPECT_EQ(BCryptHashData(keyed, data, 8, 0), STATUS_INVALID_HANDLE);
    // The refused close must leave the hash as it was, since the calls below go on using it.
    EXPECT_EQ(BCryptCloseAlgorithmProvider(hash, 0), STATUS_INVALID_HANDLE);
    // A null pointer is refused only when it claims to have bytes; with length 0, in the next
    // call, it is a valid update that does nothing.
    EXPECT_EQ(BCryptHashData(hash, nullptr, 8, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptHashData(hash, nullptr, 0, 0), STATUS_SUCCESS);
    // A refused finish does not use the hash up: after the lengths 31 and 33 and the null output,
    // the correct call still succeeds.
    EXPECT_EQ(BCryptFinishHash(hash, out, 31, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(hash, out, 33, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(hash, nullptr, 32, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(hash, out, 32, 0), STATUS_SUCCESS);
    // A successful finish ends the hash for both more data and a second finish. The handle still
    // has to be destroyed, and that works.
    EXPECT_EQ(BCryptHashData(hash, data, 8, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptFinishHash(hash, out, 32, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);

    // A destroyed hash in a buffer the caller keeps is refused.
    Bytes object(object_length(plain));
    // The object buffer belongs to the test and outlives the destroy, so the stale handle used
    // below still points to existing memory and the platform can recognise it as released.
    ASSERT_EQ(BCryptCreateHash(plain, &hash, object.data(), static_cast<ULONG>(object.size()), nullptr, 0, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(BCryptHashData(hash, data, 8, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(nullptr), STATUS_INVALID_HANDLE);

    // Non-zero flags are refused before anything is released: the provider is still open, and the
    // next close succeeds.
    EXPECT_EQ(BCryptCloseAlgorithmProvider(plain, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(plain, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(keyed, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_HANDLE);
}

} // namespace
