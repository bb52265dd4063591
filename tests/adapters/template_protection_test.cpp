// The template cipher and the template key: round trips, refusal of every
// changed or foreign blob, fresh nonces, argument checks, the derivation's
// dependence on the key table, and the wipe of the secrets at release.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "template_protection.h"

namespace {

struct cipher_context {
    std::unique_ptr<EngineContext> context = std::make_unique<EngineContext>();
    explicit cipher_context(uint8_t key_seed)
    {
        for (uint32_t i = 0; i < KIVREL_TEMPLATE_KEY_SIZE; i++)
            context->templateKey[i] = static_cast<uint8_t>(key_seed + i * 7);
        InitializeCriticalSection(&context->updateLock);
        EXPECT_EQ(template_cipher_setup(context.get()), 0);
    }
    ~cipher_context() { engine_context_release(context.get()); }
    EngineContext* get() { return context.get(); }
};

// A packed template: its length word, then bytes.
std::vector<uint8_t> packed(uint32_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n + 4);
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    for (uint32_t i = 0; i < n; i++)
        p[4 + i] = static_cast<uint8_t>(seed + i * 13);
    return p;
}

std::vector<uint8_t> encrypt(EngineContext* c, const std::vector<uint8_t>& plain)
{
    std::vector<uint8_t> blob(template_blob_size(static_cast<uint32_t>(plain.size())));
    uint32_t size = 0;
    EXPECT_EQ(EncryptDecryptTemplate(c, plain.data(), static_cast<uint32_t>(plain.size()), blob.data(),
                                     static_cast<uint32_t>(blob.size()), &size, KIVREL_ENCRYPT),
              0);
    EXPECT_EQ(size, blob.size());
    return blob;
}

} // namespace

TEST(TemplateCipher, RoundTripInPlace)
{
    cipher_context c(1);
    for (uint32_t n : {1u, 15u, 16u, 17u, 4096u}) {
        const std::vector<uint8_t> plain = packed(n, 3);
        std::vector<uint8_t> blob = encrypt(c.get(), plain);
        ASSERT_EQ(blob.size(), plain.size() + 32) << "header, nonce and tag";
        EXPECT_EQ(blob[0], 'K');
        EXPECT_EQ(blob[3], KIVREL_TEMPLATE_VERSION);
        EXPECT_NE(std::vector<uint8_t>(blob.begin() + 16, blob.end() - 16), plain) << "the template is not in the clear";
        uint32_t size = 0;
        // Decrypted in the stored blob's own buffer, as identification does.
        ASSERT_EQ(EncryptDecryptTemplate(c.get(), blob.data(), static_cast<uint32_t>(blob.size()), blob.data(),
                                         static_cast<uint32_t>(blob.size()), &size, KIVREL_DECRYPT),
                  0);
        ASSERT_EQ(size, plain.size());
        EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + size), plain);
    }
}

TEST(TemplateCipher, EveryEncryptionDrawsAFreshNonce)
{
    cipher_context c(2);
    const std::vector<uint8_t> plain = packed(64, 9);
    std::set<std::vector<uint8_t>> nonces, ciphertexts;
    for (int i = 0; i < 200; i++) {
        std::vector<uint8_t> blob = encrypt(c.get(), plain);
        nonces.insert(std::vector<uint8_t>(blob.begin() + 4, blob.begin() + 16));
        ciphertexts.insert(std::vector<uint8_t>(blob.begin() + 16, blob.end()));
    }
    EXPECT_EQ(nonces.size(), 200u);
    EXPECT_EQ(ciphertexts.size(), 200u) << "equal templates give unequal blobs";
}

// Every byte of a blob is covered: a change anywhere is refused, and the
// caller's output buffer is left as it was.
TEST(TemplateCipher, ChangedBlobIsRefusedAndNothingIsWritten)
{
    cipher_context c(3);
    const std::vector<uint8_t> plain = packed(40, 5);
    const std::vector<uint8_t> blob = encrypt(c.get(), plain);
    struct row {
        const char* what;
        size_t offset;
        int expected;
    };
    const row rows[] = {
        {"header", 1, KIVREL_TEMPLATE_NOT_A_BLOB},
        {"version", 3, KIVREL_TEMPLATE_NOT_A_BLOB},
        {"nonce", 4, MBEDTLS_ERR_GCM_AUTH_FAILED},
        {"nonce end", 15, MBEDTLS_ERR_GCM_AUTH_FAILED},
        {"length word", 16, MBEDTLS_ERR_GCM_AUTH_FAILED},
        {"template", 30, MBEDTLS_ERR_GCM_AUTH_FAILED},
        {"tag", blob.size() - 16, MBEDTLS_ERR_GCM_AUTH_FAILED},
        {"tag end", blob.size() - 1, MBEDTLS_ERR_GCM_AUTH_FAILED},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> changed = blob;
        changed[r.offset] ^= 0x01;
        std::vector<uint8_t> out(blob.size(), 0xEE);
        uint32_t size = 77;
        EXPECT_EQ(EncryptDecryptTemplate(c.get(), changed.data(), static_cast<uint32_t>(changed.size()), out.data(),
                                         static_cast<uint32_t>(out.size()), &size, KIVREL_DECRYPT),
                  r.expected)
            << r.what;
        EXPECT_EQ(size, 0u) << r.what;
        EXPECT_EQ(out, std::vector<uint8_t>(blob.size(), 0xEE)) << r.what << ": nothing reaches the caller";
    }
}

TEST(TemplateCipher, BlobOfAnotherKeyOrCutShortIsRefused)
{
    cipher_context c(4), other(5);
    const std::vector<uint8_t> plain = packed(40, 6);
    std::vector<uint8_t> blob = encrypt(other.get(), plain);
    std::vector<uint8_t> out(blob.size());
    uint32_t size = 0;
    EXPECT_EQ(EncryptDecryptTemplate(c.get(), blob.data(), static_cast<uint32_t>(blob.size()), out.data(),
                                     static_cast<uint32_t>(out.size()), &size, KIVREL_DECRYPT),
              MBEDTLS_ERR_GCM_AUTH_FAILED);
    blob = encrypt(c.get(), plain);
    for (uint32_t cut : {1u, 16u, 33u}) {
        EXPECT_NE(EncryptDecryptTemplate(c.get(), blob.data(), static_cast<uint32_t>(blob.size() - cut), out.data(),
                                         static_cast<uint32_t>(out.size()), &size, KIVREL_DECRYPT),
                  0)
            << "cut by " << cut;
    }
    // Header, nonce and tag alone: no template in it.
    EXPECT_EQ(EncryptDecryptTemplate(c.get(), blob.data(), KIVREL_TEMPLATE_OVERHEAD, out.data(),
                                     static_cast<uint32_t>(out.size()), &size, KIVREL_DECRYPT),
              KIVREL_TEMPLATE_NOT_A_BLOB);
}

TEST(TemplateCipher, BadArgumentsTouchNothing)
{
    cipher_context c(6);
    std::vector<uint8_t> in = packed(8, 1);
    std::vector<uint8_t> out(in.size() + 32, 0xAB);
    const std::vector<uint8_t> untouched = out;
    uint32_t size = 0;
    const uint32_t n = static_cast<uint32_t>(in.size());
    const uint32_t room = static_cast<uint32_t>(out.size());
    struct row {
        const char* what;
        EngineContext* context;
        const uint8_t* in;
        uint32_t size;
        uint8_t* out;
        uint32_t room;
        uint32_t* out_size;
        int mode;
    };
    const row rows[] = {
        {"no context", nullptr, in.data(), n, out.data(), room, &size, KIVREL_ENCRYPT},
        {"no buffer", c.get(), nullptr, n, out.data(), room, &size, KIVREL_ENCRYPT},
        {"size 0", c.get(), in.data(), 0, out.data(), room, &size, KIVREL_ENCRYPT},
        {"mode 2", c.get(), in.data(), n, out.data(), room, &size, 2},
        {"no output", c.get(), in.data(), n, nullptr, room, &size, KIVREL_ENCRYPT},
        {"no output size", c.get(), in.data(), n, out.data(), room, nullptr, KIVREL_ENCRYPT},
        {"output too small for the blob", c.get(), in.data(), n, out.data(), room - 1, &size, KIVREL_ENCRYPT},
    };
    for (const row& r : rows) {
        EXPECT_EQ(EncryptDecryptTemplate(r.context, r.in, r.size, r.out, r.room, r.out_size, r.mode),
                  KIVREL_TEMPLATE_BAD_ARGUMENT)
            << r.what;
        EXPECT_EQ(out, untouched) << r.what;
    }
}

// The key depends on key-table bytes 0-19, 76-95 and 134-153 and on no
// other byte.
TEST(TemplateKey, DependsOnTheThreeSlicesOnly)
{
    uint8_t area[256];
    for (int i = 0; i < 256; i++)
        area[i] = static_cast<uint8_t>(i * 37 + 11);
    auto derive = [&area] {
        std::vector<uint8_t> key(32);
        derive_template_key(area, area + 64, area + 128, 32, key.data(), 32);
        return key;
    };
    const std::vector<uint8_t> base = derive();
    for (int i = 0; i < 256; i++) {
        area[i] ^= 0x40;
        const bool used = i < 20 || (i >= 76 && i < 96) || (i >= 134 && i < 154);
        EXPECT_EQ(derive() != base, used) << "byte " << i;
        area[i] ^= 0x40;
    }
}

TEST(TemplateKey, FollowsTheDerivationSteps)
{
    uint8_t s1[32], s2[32], s3[32];
    for (int i = 0; i < 32; i++) {
        s1[i] = static_cast<uint8_t>(i);
        s2[i] = static_cast<uint8_t>(0x80 + i);
        s3[i] = static_cast<uint8_t>(0x40 + 3 * i);
    }
    uint8_t key[32];
    derive_template_key(s1, s2, s3, 32, key, 32);
    // Y = S2[12..31] with its bytes swapped pairwise; key[i] = X[i] ^ Y[19-i] ^ Z[i].
    uint8_t y[20];
    for (int i = 0; i < 20; i++)
        y[i] = s2[12 + (i ^ 1)];
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(key[i], s1[i] ^ y[19 - i] ^ s3[6 + i]) << i;
    for (int i = 20; i < 32; i++)
        EXPECT_EQ(key[i], key[i - 20] ^ key[i - 1]) << i;
}

TEST(TemplateKey, ReleaseWipesKeyAndKeyArea)
{
    auto context = std::make_unique<EngineContext>();
    memset(context->templateKey, 0x5A, sizeof context->templateKey);
    memset(context->keyArea, 0xA5, sizeof context->keyArea);
    InitializeCriticalSection(&context->updateLock);
    ASSERT_EQ(template_cipher_setup(context.get()), 0);
    engine_context_release(context.get());
    EXPECT_EQ(std::vector<uint8_t>(context->templateKey, context->templateKey + 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(std::vector<uint8_t>(context->keyArea, context->keyArea + KEY_AREA_SIZE),
              std::vector<uint8_t>(KEY_AREA_SIZE, 0));
}
