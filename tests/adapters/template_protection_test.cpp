// The template cipher and the template key: round trips, refusal of every
// changed or foreign blob and of a blob moved to another record, fresh
// nonces, argument checks, the older formats read for their rewrite, the
// derivation's dependence on the key table, and the wipe of the secrets at
// release.
#include <gtest/gtest.h>

#include <mbedtls/gcm.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "older_templates.h"
#include "template_protection.h"

namespace {

// An engine context ready for the cipher, with its key and legacy IV filled from one seed.
// Distinct seeds give distinct keys, which the foreign-key test relies on. The unique_ptr keeps
// owning the memory, and the destructor body runs before that memory is freed, so the release
// still works on a live context.
struct cipher_context {
    std::unique_ptr<EngineContext> context = std::make_unique<EngineContext>();
    explicit cipher_context(uint8_t key_seed)
    {
        // The sum wraps modulo 256, which is harmless here. Seed 1 gives the key bytes 1, 8, 15
        // and so on, and the loop below gives the legacy IV 3, 4, 5 and so on.
        for (uint32_t i = 0; i < KIVREL_TEMPLATE_KEY_SIZE; i++)
            context->templateKey[i] = static_cast<uint8_t>(key_seed + i * 7);
        for (uint32_t i = 0; i < KIVREL_LEGACY_IV_SIZE; i++)
            context->legacyIv[i] = static_cast<uint8_t>(key_seed * 3 + i);
        InitializeCriticalSection(&context->updateLock);
        // EXPECT rather than ASSERT, because ASSERT macros return from the function and a
        // constructor does not allow that. A failed setup is therefore recorded while the test
        // body still runs.
        EXPECT_EQ(template_cipher_setup(context.get()), 0);
    }
    ~cipher_context() { engine_context_release(context.get()); }
    EngineContext* get() { return context.get(); }
};

// A packed template: its length word, then bytes.
std::vector<uint8_t> packed(uint32_t n, uint8_t seed)
{
    // The vector starts zeroed, and only the low two bytes of the little-endian length word are
    // written, so n must stay below 65536. For n = 4096 the word is 00 10 00 00, and the whole
    // template is 4100 bytes long.
    std::vector<uint8_t> p(n + 4);
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    for (uint32_t i = 0; i < n; i++)
        p[4 + i] = static_cast<uint8_t>(seed + i * 13);
    return p;
}

// Only the first GUID field varies, so two identities made here with different arguments differ in
// their first four bytes alone.
WINBIO_IDENTITY guid(uint32_t who)
{
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_GUID;
    id.Value.TemplateGuid = {who, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    return id;
}

// Size is stored as given, even when it is 0 or larger than the array, so that tests can build
// identities that must be refused. The bytes only count up from fill; they do not form a
// well-formed SID.
WINBIO_IDENTITY sid(uint32_t size, uint8_t fill)
{
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_SID;
    id.Value.AccountSid.Size = size;
    // The second bound keeps an oversized request from writing past Data.
    for (uint32_t i = 0; i < size && i < SECURITY_MAX_SID_SIZE; i++)
        id.Value.AccountSid.Data[i] = static_cast<uint8_t>(fill + i);
    return id;
}

const WINBIO_IDENTITY kOwner = guid(7);
// Holds the address of kOwner, which must be defined first and outlive every use. Both are at
// namespace scope, so the default arguments below can refer to them.
const template_binding kRecord{&kOwner, 1};

std::vector<uint8_t> encrypt(EngineContext* c, const std::vector<uint8_t>& plain,
                             const template_binding& binding = kRecord)
{
    // The buffer has exactly the predicted size, so a template_blob_size that is too small shows
    // up as a failed encryption, and one that is too large as a size mismatch below.
    std::vector<uint8_t> blob(template_blob_size(static_cast<uint32_t>(plain.size())));
    uint32_t size = 0;
    EXPECT_EQ(EncryptDecryptTemplate(c, &binding, plain.data(), static_cast<uint32_t>(plain.size()), blob.data(),
                                     static_cast<uint32_t>(blob.size()), &size, KIVREL_ENCRYPT),
              0);
    EXPECT_EQ(size, blob.size());
    return blob;
}

// Decrypts into a buffer of 0xEE: the result, and the buffer, which stays
// untouched on any failure.
int decrypt(EngineContext* c, const std::vector<uint8_t>& blob, std::vector<uint8_t>* out,
            const template_binding& binding = kRecord)
{
    out->assign(blob.size(), 0xEE);
    // A value no failure should leave behind: the check for 0 below then proves that the call
    // itself cleared the size.
    uint32_t size = 77;
    const int ret = EncryptDecryptTemplate(c, &binding, blob.data(), static_cast<uint32_t>(blob.size()), out->data(),
                                           static_cast<uint32_t>(out->size()), &size, KIVREL_DECRYPT);
    // On success the buffer shrinks to the reported size, so callers can compare it with the plain
    // template. On failure it keeps its full length, so callers can compare it with a run of 0xEE.
    if (ret == 0)
        out->resize(size);
    else
        EXPECT_EQ(size, 0u);
    return ret;
}

} // namespace

TEST(TemplateCipher, RoundTripInPlace)
{
    cipher_context c(1);
    // With the length word the plaintexts are 5, 19, 20, 21 and 4100 bytes. None is a multiple of
    // 16, so each ends in a partial AES block, and the blobs are 37, 51, 52, 53 and 4132 bytes
    // long.
    for (uint32_t n : {1u, 15u, 16u, 17u, 4096u}) {
        const std::vector<uint8_t> plain = packed(n, 3);
        std::vector<uint8_t> blob = encrypt(c.get(), plain);
        // GCM does not pad, so the growth is fixed: 4 bytes of header, 12 of nonce and 16 of tag.
        ASSERT_EQ(blob.size(), plain.size() + 32) << "header, nonce and tag";
        EXPECT_EQ(blob[0], 'K');
        EXPECT_EQ(blob[3], KIVREL_TEMPLATE_VERSION);
        EXPECT_EQ(template_format_of(blob.data(), static_cast<uint32_t>(blob.size())), KIVREL_TEMPLATE_VERSION);
        EXPECT_NE(std::vector<uint8_t>(blob.begin() + 16, blob.end() - 16), plain) << "the template is not in the clear";
        uint32_t size = 0;
        // Decrypted in the stored blob's own buffer, as identification does.
        ASSERT_EQ(EncryptDecryptTemplate(c.get(), &kRecord, blob.data(), static_cast<uint32_t>(blob.size()),
                                         blob.data(), static_cast<uint32_t>(blob.size()), &size, KIVREL_DECRYPT),
                  0);
        ASSERT_EQ(size, plain.size());
        // The plaintext lands at offset 0 although the ciphertext began at offset 16, so input and
        // output overlap without being aligned. Bytes past size are not checked.
        EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + size), plain);
    }
}

// Two GCM messages under one key and nonce would reveal the XOR of their plaintexts and undermine
// the tag, so a repeat is a serious failure. With random 12-byte nonces, a chance repeat among 200
// is negligible.
TEST(TemplateCipher, EveryEncryptionDrawsAFreshNonce)
{
    cipher_context c(2);
    const std::vector<uint8_t> plain = packed(64, 9);
    std::set<std::vector<uint8_t>> nonces, ciphertexts;
    for (int i = 0; i < 200; i++) {
        std::vector<uint8_t> blob = encrypt(c.get(), plain);
        nonces.insert(std::vector<uint8_t>(blob.begin() + 4, blob.begin() + 16));
        // This slice holds the ciphertext and the tag. The nonce is left out, so the second count
        // does not pass merely because the nonces differ.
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
    // The 40-byte template packs to 44 bytes and the blob is 76: header at 0, nonce at 4,
    // ciphertext at 16, tag at 60 to 75. Damage to the header fails the format check, while damage
    // behind it is found only by the tag.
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
        // Flipping one bit guarantees a real change whatever the byte was. On the version byte it
        // turns 2 into 3, a version the reader does not know.
        changed[r.offset] ^= 0x01;
        std::vector<uint8_t> out;
        EXPECT_EQ(decrypt(c.get(), changed, &out), r.expected) << r.what;
        // mbedtls clears its output when the tag does not match, so a caller's buffer handed
        // straight to it would come back as zeros. Finding 0xEE shows that plaintext reaches the
        // caller only after the tag has been verified.
        EXPECT_EQ(out, std::vector<uint8_t>(blob.size(), 0xEE)) << r.what << ": nothing reaches the caller";
    }
}

// The tag binds the blob to its record: the same bytes under any other
// identity type, identity or sub-factor are refused.
TEST(TemplateCipher, BlobMovedToAnotherRecordIsRefused)
{
    cipher_context c(8);
    const WINBIO_IDENTITY owner = sid(28, 0x20);
    const std::vector<uint8_t> blob = encrypt(c.get(), packed(40, 5), template_binding{&owner, 3});
    std::vector<uint8_t> out;
    // The blob must open under its own record first; otherwise the refusals below could come from
    // a bad blob instead of the changed binding.
    ASSERT_EQ(decrypt(c.get(), blob, &out, template_binding{&owner, 3}), 0);
    EXPECT_EQ(out, packed(40, 5));

    WINBIO_IDENTITY secure_id{};
    secure_id.Type = WINBIO_ID_TYPE_SECURE_ID;
    memcpy(secure_id.Value.SecureId, owner.Value.AccountSid.Data, WINBIO_SECURE_ID_SIZE);
    // Only the type changes and the union keeps its content. Read as a GUID, that content is the
    // SID's size word followed by its first 12 bytes.
    WINBIO_IDENTITY as_guid = owner;
    as_guid.Type = WINBIO_ID_TYPE_GUID;
    struct row {
        const char* what;
        WINBIO_IDENTITY identity;
        uint8_t sub_factor;
    };
    // The shorter SID shares its first 27 bytes with the owner's, and the finger row differs in
    // the sub-factor alone, so each of these fields has to be covered by the tag for its row to
    // pass.
    const row rows[] = {
        {"another person", sid(28, 0x21), 3},
        {"another finger of the owner", owner, 4},
        {"a SID one byte shorter", sid(27, 0x20), 3},
        {"the same bytes as a GUID", as_guid, 3},
        {"the same bytes as a secure id", secure_id, 3},
        {"a GUID identity", guid(7), 3},
    };
    for (const row& r : rows) {
        EXPECT_EQ(decrypt(c.get(), blob, &out, template_binding{&r.identity, r.sub_factor}),
                  MBEDTLS_ERR_GCM_AUTH_FAILED)
            << r.what;
        // decrypt refills the buffer with 0xEE on each call, so the plaintext of the successful
        // decryption above cannot linger here.
        EXPECT_EQ(out, std::vector<uint8_t>(blob.size(), 0xEE)) << r.what;
    }
}

// What the tag covers besides the ciphertext, byte for byte, as the format
// states it: checked with mbedtls directly over a blob the cipher made.
TEST(TemplateCipher, TagCoversHeaderIdentityAndSubFactorAsTheFormatStates)
{
    cipher_context c(9);
    struct row {
        const char* what;
        WINBIO_IDENTITY identity;
        std::vector<uint8_t> value; // the identity's bytes in the tag
    };
    WINBIO_IDENTITY secure{};
    secure.Type = WINBIO_ID_TYPE_SECURE_ID;
    for (int i = 0; i < 32; i++)
        secure.Value.SecureId[i] = static_cast<uint8_t>(0x90 + i);
    std::vector<uint8_t> secure_bytes(secure.Value.SecureId, secure.Value.SecureId + 32);
    std::vector<uint8_t> sid_bytes;
    for (int i = 0; i < 12; i++)
        sid_bytes.push_back(static_cast<uint8_t>(0x40 + i));
    // The first three GUID fields are expected in little-endian order: 0x01020304 becomes 4, 3, 2,
    // 1 and 0x1234 becomes 0x34, 0x12. The SID row lists only the SID's bytes, without the size
    // word stored in front of them.
    const row rows[] = {
        {"GUID", guid(0x01020304), {4, 3, 2, 1, 0x34, 0x12, 0x78, 0x56, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"SID", sid(12, 0x40), sid_bytes},
        {"secure id", secure, secure_bytes},
    };
    const std::vector<uint8_t> plain = packed(20, 1);
    for (const row& r : rows) {
        const std::vector<uint8_t> blob = encrypt(c.get(), plain, template_binding{&r.identity, 0x2A});
        std::vector<uint8_t> aad = {'K', 'V', 'T', 2};
        // Type and value length follow the header as 4-byte little-endian words, so a GUID's
        // length of 16 is written 10 00 00 00. With the value and the sub-factor byte, the covered
        // data is 29 bytes for the GUID, 25 for this SID and 45 for the secure id.
        for (uint32_t v : {static_cast<uint32_t>(r.identity.Type), static_cast<uint32_t>(r.value.size())})
            for (int i = 0; i < 4; i++)
                aad.push_back(static_cast<uint8_t>(v >> (8 * i)));
        aad.insert(aad.end(), r.value.begin(), r.value.end());
        aad.push_back(0x2A);
        uint8_t binding[KIVREL_TEMPLATE_BINDING_MAX];
        const uint32_t n = template_binding_bytes(template_binding{&r.identity, 0x2A}, binding);
        // template_binding_bytes yields everything behind the 4-byte header, hence the offset. A
        // change to this layout makes blobs already stored in this format unreadable.
        EXPECT_EQ(std::vector<uint8_t>(binding, binding + n), std::vector<uint8_t>(aad.begin() + 4, aad.end()))
            << r.what;
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, c.get()->templateKey, 256), 0);
        std::vector<uint8_t> out(plain.size());
        // The packed template is 24 bytes, so the nonce is read at 4, the ciphertext at 16 and the
        // tag at 40. Decrypting without the cipher under test catches an error that its own
        // encryption and decryption would share.
        EXPECT_EQ(mbedtls_gcm_auth_decrypt(&gcm, plain.size(), blob.data() + 4, 12, aad.data(), aad.size(),
                                           blob.data() + 16 + plain.size(), 16, blob.data() + 16, out.data()),
                  0)
            << r.what;
        mbedtls_gcm_free(&gcm);
        EXPECT_EQ(out, plain) << r.what;
    }
}

// A record whose identity cannot be stored gets no blob.
TEST(TemplateCipher, IdentityThatCannotBeBoundIsRefused)
{
    cipher_context c(10);
    WINBIO_IDENTITY wildcard{};
    wildcard.Type = WINBIO_ID_TYPE_WILDCARD;
    wildcard.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
    WINBIO_IDENTITY null_identity{};
    // The two SIDs sit just outside the accepted sizes: one is empty, the other is one byte longer
    // than SECURITY_MAX_SID_SIZE. The zeroed identity has type 0, the null type.
    const WINBIO_IDENTITY identities[] = {wildcard, null_identity, sid(0, 1), sid(SECURITY_MAX_SID_SIZE + 1, 1)};
    const std::vector<uint8_t> plain = packed(8, 1);
    for (const WINBIO_IDENTITY& identity : identities) {
        std::vector<uint8_t> blob(template_blob_size(static_cast<uint32_t>(plain.size())), 0xAB);
        // Starts nonzero so that the check for 0 shows the refusal clears it.
        uint32_t size = 5;
        const template_binding binding{&identity, 1};
        EXPECT_EQ(EncryptDecryptTemplate(c.get(), &binding, plain.data(), static_cast<uint32_t>(plain.size()),
                                         blob.data(), static_cast<uint32_t>(blob.size()), &size, KIVREL_ENCRYPT),
                  KIVREL_TEMPLATE_UNBOUND)
            << "type " << identity.Type;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(blob, std::vector<uint8_t>(blob.size(), 0xAB));
    }
}

TEST(TemplateCipher, BlobOfAnotherKeyOrCutShortIsRefused)
{
    // Seeds 4 and 5 give keys that differ in every byte.
    cipher_context c(4), other(5);
    const std::vector<uint8_t> plain = packed(40, 6);
    std::vector<uint8_t> blob = encrypt(other.get(), plain);
    std::vector<uint8_t> out;
    EXPECT_EQ(decrypt(c.get(), blob, &out), MBEDTLS_ERR_GCM_AUTH_FAILED);
    blob = encrypt(c.get(), plain);
    // The blob is 76 bytes, so 75, 60 and 43 remain. Each is still longer than the 32 bytes of
    // overhead, but its last 16 bytes are no longer the real tag. The test requires a failure
    // without fixing which code is returned.
    for (uint32_t cut : {1u, 16u, 33u}) {
        EXPECT_NE(decrypt(c.get(), std::vector<uint8_t>(blob.begin(), blob.end() - cut), &out), 0) << "cut by " << cut;
    }
    // Header, nonce and tag alone: no template in it.
    EXPECT_EQ(decrypt(c.get(), std::vector<uint8_t>(blob.begin(), blob.begin() + KIVREL_TEMPLATE_OVERHEAD), &out),
              KIVREL_TEMPLATE_NOT_A_BLOB);
}

// The current reader takes the current format only; the older ones are
// read for their rewrite alone.
TEST(TemplateCipher, OlderFormatsAreReadOnlyForTheirRewrite)
{
    cipher_context c(11);
    const std::vector<uint8_t> plain = packed(50, 2);
    const std::vector<uint8_t> format1 = adtest::format1_blob(c.get(), plain);
    const std::vector<uint8_t> untagged = adtest::untagged_blob(c.get(), plain);
    ASSERT_FALSE(format1.empty());
    ASSERT_EQ(untagged.size(), plain.size()) << "the untagged format is as long as the template";
    std::vector<uint8_t> unknown = encrypt(c.get(), plain);
    unknown[3] = 3;
    struct row {
        const char* what;
        std::vector<uint8_t> blob;
        uint32_t format;
        int older_result; // of decrypt_older_template
    };
    // Each blob is accepted by one reader at most: decrypt takes the current format,
    // decrypt_older_template takes format 1 and the untagged one, and a later version is refused
    // by both.
    const row rows[] = {
        {"current", encrypt(c.get(), plain), KIVREL_TEMPLATE_VERSION, KIVREL_TEMPLATE_NOT_A_BLOB},
        {"format 1", format1, KIVREL_TEMPLATE_VERSION_UNBOUND, 0},
        {"untagged", untagged, KIVREL_TEMPLATE_UNTAGGED, 0},
        {"a later version", unknown, KIVREL_TEMPLATE_UNKNOWN, KIVREL_TEMPLATE_NOT_A_BLOB},
    };
    for (const row& r : rows) {
        const auto size = static_cast<uint32_t>(r.blob.size());
        EXPECT_EQ(template_format_of(r.blob.data(), size), r.format) << r.what;
        std::vector<uint8_t> out;
        if (r.format != KIVREL_TEMPLATE_VERSION) {
            EXPECT_EQ(decrypt(c.get(), r.blob, &out), KIVREL_TEMPLATE_NOT_A_BLOB) << r.what << ": not read as current";
        }
        // Needed for the current row above all: decrypt was skipped there, so out is still empty
        // and could not hold the size bytes promised to the next call.
        out.assign(r.blob.size(), 0xEE);
        uint32_t got = 0;
        EXPECT_EQ(decrypt_older_template(c.get(), r.blob.data(), size, out.data(), size, &got), r.older_result)
            << r.what;
        if (r.older_result == 0) {
            out.resize(got);
            EXPECT_EQ(out, plain) << r.what;
        }
    }
    // Format 1 still has its tag; the untagged format has nothing to check.
    std::vector<uint8_t> changed = format1;
    changed[20] ^= 1;
    std::vector<uint8_t> out(changed.size());
    uint32_t got = 0;
    EXPECT_EQ(decrypt_older_template(c.get(), changed.data(), static_cast<uint32_t>(changed.size()), out.data(),
                                     static_cast<uint32_t>(out.size()), &got),
              MBEDTLS_ERR_GCM_AUTH_FAILED);
}

TEST(TemplateCipher, BadArgumentsTouchNothing)
{
    cipher_context c(6);
    std::vector<uint8_t> in = packed(8, 1);
    // Exactly the room needed: 12 bytes of packed template plus 32 of overhead make 44. The last
    // row offers 43 and must be refused.
    std::vector<uint8_t> out(in.size() + 32, 0xAB);
    const std::vector<uint8_t> untouched = out;
    uint32_t size = 0;
    const uint32_t n = static_cast<uint32_t>(in.size());
    const uint32_t room = static_cast<uint32_t>(out.size());
    struct row {
        const char* what;
        EngineContext* context;
        const template_binding* binding;
        const uint8_t* in;
        uint32_t size;
        uint8_t* out;
        uint32_t room;
        uint32_t* out_size;
        int mode;
    };
    // Each row departs from a valid call in one argument, so a missing check cannot hide behind
    // another. The row without an output size also shows that the pointer is tested before it is
    // written through.
    const row rows[] = {
        {"no context", nullptr, &kRecord, in.data(), n, out.data(), room, &size, KIVREL_ENCRYPT},
        {"no record", c.get(), nullptr, in.data(), n, out.data(), room, &size, KIVREL_ENCRYPT},
        {"no buffer", c.get(), &kRecord, nullptr, n, out.data(), room, &size, KIVREL_ENCRYPT},
        {"size 0", c.get(), &kRecord, in.data(), 0, out.data(), room, &size, KIVREL_ENCRYPT},
        {"mode 2", c.get(), &kRecord, in.data(), n, out.data(), room, &size, 2},
        {"no output", c.get(), &kRecord, in.data(), n, nullptr, room, &size, KIVREL_ENCRYPT},
        {"no output size", c.get(), &kRecord, in.data(), n, out.data(), room, nullptr, KIVREL_ENCRYPT},
        {"output too small for the blob", c.get(), &kRecord, in.data(), n, out.data(), room - 1, &size,
         KIVREL_ENCRYPT},
    };
    for (const row& r : rows) {
        EXPECT_EQ(EncryptDecryptTemplate(r.context, r.binding, r.in, r.size, r.out, r.room, r.out_size, r.mode),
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
    // The factor 37 is odd, so each of the 256 byte values occurs exactly once and no two
    // positions look alike.
    for (int i = 0; i < 256; i++)
        area[i] = static_cast<uint8_t>(i * 37 + 11);
    auto derive = [&area] {
        std::vector<uint8_t> key(32);
        // The slices start at 0, 64 and 128 and are 32 bytes long. Bytes 76 to 95 are therefore
        // offsets 12 to 31 of the second slice, and bytes 134 to 153 are offsets 6 to 25 of the
        // third.
        derive_template_key(area, area + 64, area + 128, 32, key.data(), 32);
        return key;
    };
    const std::vector<uint8_t> base = derive();
    for (int i = 0; i < 256; i++) {
        area[i] ^= 0x40;
        const bool used = i < 20 || (i >= 76 && i < 96) || (i >= 134 && i < 154);
        // Compared with the flag instead of simply expected to differ, so the test fails both when
        // a used byte is ignored and when an unused byte leaks into the key. The second flip
        // restores the table for the next round.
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
    // i ^ 1 swaps neighbours: y[0] is s2[13], y[1] is s2[12] and y[19] is s2[30].
    for (int i = 0; i < 20; i++)
        y[i] = s2[12 + (i ^ 1)];
    // For i = 0 this is 0x00 ^ 0x9E ^ 0x52 = 0xCC, and for i = 19 it is 0x13 ^ 0x8D ^ 0x8B = 0x15.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(key[i], s1[i] ^ y[19 - i] ^ s3[6 + i]) << i;
    // The last 12 bytes follow from the first 20, each from the byte 20 places back and the one
    // just before it. key[20] is 0xCC ^ 0x15 = 0xD9.
    for (int i = 20; i < 32; i++)
        EXPECT_EQ(key[i], key[i - 20] ^ key[i - 1]) << i;
}

TEST(TemplateKey, ReleaseWipesKeyAndKeyArea)
{
    // Built by hand because cipher_context would release the context a second time in its
    // destructor.
    auto context = std::make_unique<EngineContext>();
    // The three fields get nonzero fills, so zeros found afterwards can only come from the
    // release.
    memset(context->templateKey, 0x5A, sizeof context->templateKey);
    memset(context->keyArea, 0xA5, sizeof context->keyArea);
    memset(context->legacyIv, 0x3C, sizeof context->legacyIv);
    InitializeCriticalSection(&context->updateLock);
    ASSERT_EQ(template_cipher_setup(context.get()), 0);
    engine_context_release(context.get());
    // Reading after the release is valid because engine_context_release leaves the structure
    // itself allocated; the unique_ptr frees it at the end of the test.
    EXPECT_EQ(std::vector<uint8_t>(context->templateKey, context->templateKey + 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(std::vector<uint8_t>(context->keyArea, context->keyArea + KEY_AREA_SIZE),
              std::vector<uint8_t>(KEY_AREA_SIZE, 0));
    EXPECT_EQ(std::vector<uint8_t>(context->legacyIv, context->legacyIv + KIVREL_LEGACY_IV_SIZE),
              std::vector<uint8_t>(KIVREL_LEGACY_IV_SIZE, 0));
}
