// Secure identification: the hash operations it computes with, the
// authorization against an independent computation, and the slot's key
// checks on an attached unit.
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "common/trace.h"
#include "engine_secure_identify.h"
#include "hash_operation.h"
#include "platform/win_biometric_storage.h"
#include "plugin.h"

namespace adtest {
namespace {

using Bytes = std::vector<UCHAR>;

// Values step by 31 and wrap at 256: pattern(4, 9) is 9, 40, 71, 102. Neighbouring bytes differ,
// and so do patterns of different small seeds, so a shifted or exchanged input changes the digest.
Bytes pattern(size_t size, unsigned seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = static_cast<UCHAR>(i * 31 + seed);
    return b;
}

// The reference: mbedtls directly, not through the platform's CNG.
Bytes sha256(const Bytes& in)
{
    Bytes out(32);
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), in.data(), in.size(), out.data());
    return out;
}

Bytes hmac_sha256(const Bytes& key, const Bytes& in)
{
    Bytes out(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), in.data(), in.size(),
                    out.data());
    return out;
}

// The copy has no limit of its own, so `sid` must fit the SECURITY_MAX_SID_SIZE bytes of Data.
// Whether the bytes form a real SID is not checked.
WINBIO_IDENTITY sid_identity(const Bytes& sid)
{
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
    memcpy(identity.Value.AccountSid.Data, sid.data(), sid.size());
    return identity;
}

// Every captured trace line of the plug-in, one per line.
std::string traced()
{
    std::string all;
    for (const KvTraceRecord& r : kv_trace_captured())
        all += r.text + "\n";
    return all;
}

// Whether a line at the error level (2) holds `text`.
bool logged_error(const std::string& text)
{
    // rfind from position 0 can match only at the start, so this is a prefix test. It searches all
    // captured lines, so a test that needs the line of one particular call must clear the capture
    // before it.
    for (const KvTraceRecord& r : kv_trace_captured())
        if (r.text.rfind("[ 2]", 0) == 0 && r.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Gives a test the plug-in's trace at verbose level, so that it can check messages as well as
// results. The provider is unregistered only after the base has torn down, so plug-in calls made
// during that step still have it.
class TracedTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        trace_register(&g_plugin_trace_provider);
        kv_trace_enable(&g_plugin_trace_provider.control_guid, TRACE_VERBOSE, 1);
    }
    void TearDown() override
    {
        AdapterTest::TearDown();
        trace_unregister();
    }
};

// ---- Hash operations -----------------------------------------------------------------------

using HashOperation = TracedTest;

// The calls run while the row array is being filled, so all of them are over before the first
// check. They share one zeroed record, and each row breaks one argument rule.
TEST_F(HashOperation, ArgumentErrorsAreRefusedWithTheirTexts)
{
    hash_operation op{};
    UCHAR data[4] = {1, 2, 3, 4}, *digest = nullptr;
    ULONG length = 0;
    struct row {
        const char* what;
        HRESULT result;
        const char* text;
    };
    const row rows[] = {
        {"init without record", hash_init(nullptr, nullptr, 0), "Invalid argument hash_op"},
        {"init with a length but no secret", hash_init(&op, nullptr, 4),
         "Invalid condition ((secret == NULL && secret_length > 0) || (secret != NULL && secret_length == 0))"},
        {"init with a secret of length 0", hash_init(&op, data, 0),
         "Invalid condition ((secret == NULL && secret_length > 0) || (secret != NULL && secret_length == 0))"},
        {"update without record", hash_update(nullptr, data, 4), "Invalid argument hash_op"},
        {"update without data", hash_update(&op, nullptr, 4), "Invalid argument data"},
        {"update with no bytes", hash_update(&op, data, 0), "Invalid argument data_length"},
        {"finalize without record", hash_finalize(nullptr, &digest, &length),
         "Invalid condition (hash_op == NULL || (hash == NULL && hash_length != NULL) || (hash != NULL && "
         "hash_length == NULL))"},
        {"finalize with a buffer but no length", hash_finalize(&op, &digest, nullptr),
         "Invalid condition (hash_op == NULL"},
        {"finalize with a length but no buffer", hash_finalize(&op, nullptr, &length),
         "Invalid condition (hash_op == NULL"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.result, E_INVALIDARG) << r.what;
        EXPECT_TRUE(logged_error(r.text)) << r.what;
    }
    // Nothing was opened by the refused calls.
    EXPECT_EQ(op.provider, nullptr);
    EXPECT_EQ(op.hash, nullptr);
    EXPECT_EQ(op.object, nullptr);
    EXPECT_EQ(digest, nullptr);
}

// Plain and keyed digests equal mbedtls's own, whatever the pieces; the
// record is idle again after the finish.
TEST_F(HashOperation, DigestsMatchTheReference)
{
    struct row {
        const char* what;
        Bytes key;
        std::vector<size_t> pieces;
    };
    // A SHA-256 block is 64 bytes: 20 + 1 + 43 fills exactly one, and 100 + 300 ends 16 bytes into
    // the seventh. The 131-byte key is longer than a block, so HMAC hashes it first.
    const row rows[] = {
        {"sha256 of one byte", {}, {1}},
        {"sha256 of a block in three pieces", {}, {20, 1, 43}},
        {"sha256 across blocks", {}, {100, 300}},
        {"hmac with a short key", pattern(4, 9), {32}},
        {"hmac with a key longer than a block", pattern(131, 3), {5, 50}},
    };
    for (const row& r : rows) {
        hash_operation op{};
        Bytes message;
        // An empty key must go in as null, because a pointer with length 0 is refused. Null with 0
        // selects the plain digest.
        ASSERT_EQ(hash_init(&op, r.key.empty() ? nullptr : r.key.data(), static_cast<ULONG>(r.key.size())), S_OK)
            << r.what;
        EXPECT_NE(op.object, nullptr);
        for (size_t n : r.pieces) {
            // The seed is the length so far: 0, 20 and 21 for the pieces 20, 1 and 43. Pieces
            // therefore differ, and one dropped or taken out of order shows in the digest.
            Bytes piece = pattern(n, static_cast<unsigned>(message.size()));
            message.insert(message.end(), piece.begin(), piece.end());
            EXPECT_EQ(hash_update(&op, piece.data(), piece.size()), S_OK) << r.what;
        }
        PUCHAR digest = nullptr;
        ULONG length = 0;
        ASSERT_EQ(hash_finalize(&op, &digest, &length), S_OK) << r.what;
        ASSERT_EQ(length, 32u) << r.what;
        const Bytes expected = r.key.empty() ? sha256(message) : hmac_sha256(r.key, message);
        EXPECT_EQ(Bytes(digest, digest + length), expected) << r.what;
        // The digest comes from the process heap and belongs to the caller.
        HeapFree(GetProcessHeap(), 0, digest);
        EXPECT_EQ(op.provider, nullptr) << r.what;
        EXPECT_EQ(op.hash, nullptr) << r.what;
        EXPECT_EQ(op.object, nullptr) << r.what;
    }
}

// Finalize with neither output only releases; a released record then fails
// in CNG, whose status comes back as an HRESULT with bit 28 set.
TEST_F(HashOperation, FinalizeWithoutOutputsOnlyReleases)
{
    hash_operation op{};
    UCHAR data[8] = {};
    const UCHAR key[3] = {7, 7, 7};
    ASSERT_EQ(hash_init(&op, key, sizeof key), S_OK);
    ASSERT_EQ(hash_update(&op, data, sizeof data), S_OK);
    // Leaving out both outputs is allowed; leaving out just one is refused as an argument error.
    EXPECT_EQ(hash_finalize(&op, nullptr, nullptr), S_OK);
    EXPECT_EQ(op.provider, nullptr);
    EXPECT_EQ(op.hash, nullptr);
    EXPECT_EQ(op.object, nullptr);

    const HRESULT invalid_handle = static_cast<HRESULT>(0xD0000008); // STATUS_INVALID_HANDLE with bit 28
    EXPECT_EQ(HRESULT_FROM_NT(STATUS_INVALID_HANDLE), invalid_handle);
    EXPECT_EQ(hash_update(&op, data, sizeof data), invalid_handle);
    // Both outputs start as something other than null and 0, so that the checks below show the
    // failed finalize clearing them.
    PUCHAR digest = reinterpret_cast<PUCHAR>(data);
    ULONG length = 5;
    EXPECT_EQ(hash_finalize(&op, &digest, &length), invalid_handle);
    EXPECT_EQ(digest, nullptr);
    EXPECT_EQ(length, 0u);
    // The trace holds the status as CNG gave it, 0xC0000008, without the added bit.
    EXPECT_NE(traced().find("failed. status = 0xC0000008"), std::string::npos);
}

// ---- The authorization --------------------------------------------------------------------------

// HMAC(key, SHA256(nonce ‖ FF FF FF E2 ‖ SHA256(SID bytes))), computed
// independently, for nonces, SIDs and keys of many sizes.
TEST(SecureAuthorization, EqualsTheIndependentComputation)
{
    struct row {
        const char* what;
        size_t nonce, sid, key;
    };
    // A SID takes 8 bytes plus 4 for each sub-authority, so 28 bytes means five, 12 means one and
    // the largest, 68, means fifteen. Only the lengths are real here; the bytes are a pattern.
    const row rows[] = {
        {"one byte each", 1, 1, 1},
        {"a user's SID (28 bytes), 32-byte nonce and key", 32, 28, 32},
        {"the largest SID", 16, SECURITY_MAX_SID_SIZE, 32},
        {"a well-known SID (12 bytes)", 32, 12, 32},
        {"a key of one block", 32, 28, 64},
        {"a key longer than a block, hashed first", 32, 28, 100},
        {"a long nonce", 1000, 28, 32},
    };
    for (const row& r : rows) {
        // Separate seeds keep the three inputs different, so exchanging two of them shows even
        // when their sizes are equal.
        const Bytes nonce = pattern(r.nonce, 1), sid = pattern(r.sid, 2), key = pattern(r.key, 3);
        const WINBIO_IDENTITY identity = sid_identity(sid);
        Bytes message = nonce;
        // With a 32-byte nonce the message is 32 + 4 + 32 = 68 bytes. It is hashed once more
        // before the HMAC, so the HMAC's input is 32 bytes whatever the nonce's size.
        const Bytes separator = {0xFF, 0xFF, 0xFF, 0xE2}, h1 = sha256(sid);
        message.insert(message.end(), separator.begin(), separator.end());
        message.insert(message.end(), h1.begin(), h1.end());
        Bytes authorization(KIVREL_AUTHORIZATION_SIZE);
        ASSERT_EQ(
            secure_authorization(key.data(), key.size(), nonce.data(), nonce.size(), &identity, authorization.data()),
            S_OK)
            << r.what;
        EXPECT_EQ(authorization, hmac_sha256(key, sha256(message))) << r.what;
    }
}

// Input that cannot be hashed gives E_UNEXPECTED and no authorization: an
// empty nonce, an empty SID, a SID whose size runs past its 68 bytes (the
// bytes beyond belong to whatever follows the identity), no key.
TEST(SecureAuthorization, RefusesInputItCannotHash)
{
    const Bytes nonce = pattern(32, 1), key = pattern(32, 3);
    struct row {
        const char* what;
        SIZE_T nonce_size;
        ULONG sid_size;
        const UCHAR* key;
        SIZE_T key_size;
    };
    // One input is spoiled per row. 69 is the first size past the SID's 68 bytes, and 0xFFFFFFFF
    // is the largest a ULONG can hold.
    const row rows[] = {
        {"empty nonce", 0, 28, key.data(), 32},
        {"empty SID", 32, 0, key.data(), 32},
        {"SID one byte too long", 32, SECURITY_MAX_SID_SIZE + 1, key.data(), 32},
        {"SID size from a damaged record", 32, 0xFFFFFFFFu, key.data(), 32},
        {"no key", 32, 28, nullptr, 0},
        {"empty key", 32, 28, key.data(), 0},
    };
    for (const row& r : rows) {
        // The identity is built from 28 bytes that fit and only then given the row's size, so that
        // the helper's own copy stays in bounds.
        WINBIO_IDENTITY identity = sid_identity(pattern(28, 2));
        identity.Value.AccountSid.Size = r.sid_size;
        Bytes authorization(KIVREL_AUTHORIZATION_SIZE, 0xA5);
        EXPECT_EQ(secure_authorization(r.key, r.key_size, nonce.data(), r.nonce_size, &identity, authorization.data()),
                  E_UNEXPECTED)
            << r.what;
        EXPECT_EQ(authorization, Bytes(KIVREL_AUTHORIZATION_SIZE, 0xA5)) << r.what;
    }
}

// ---- The slot -----------------------------------------------------------------------------------

HRESULT g_query_answer = WINBIO_E_DATABASE_NO_RESULTS;

// Gives g_query_answer whatever is asked. The slot is a plain function pointer with no place for a
// test's own data, so the answer is global and a test that changes it must put it back.
HRESULT WINAPI answer_query(PWINBIO_PIPELINE, WINBIO_BIOMETRIC_SUBTYPE, ULONG[], SIZE_T) { return g_query_answer; }

// Attaches an engine, gives the pipeline a storage table of its own and keeps the arguments of a
// secure identification as members. A test gets an identifier from create_key, passes it to
// identify and reads the outputs from the members, whose marker values tell a write from no write.
class SecureIdentification : public TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        attach_engine_on_scripted();
        // A storage adapter whose query answers as the test says, so that an
        // identification stops there.
        storage.QueryByContent = answer_query;
        // The table is otherwise zeroed, so an engine that asked for another storage slot would
        // find a null pointer. It goes in after the attach, so it serves only the calls made from
        // here on.
        pipeline.StorageInterface = &storage;
        // Marks the padding too, because expect_nothing_identified compares whole structures with
        // memcmp.
        memset(&identity, 0xA5, sizeof identity);
    }

    uint32_t create_key()
    {
        const Bytes key = pattern(32, 3);
        uint32_t id = 0;
        SIZE_T size = 0;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(
            EngineAdapterCreateKey(&pipeline, key.data(), key.size(), reinterpret_cast<PUCHAR>(&id), sizeof id, &size),
            S_OK);
        return id;
    }

    HRESULT identify(const void* key_identifier, SIZE_T key_identifier_size)
    {
        return EngineAdapterIdentifyFeatureSetSecure(
            &pipeline, nonce.data(), nonce.size(), static_cast<const UCHAR*>(key_identifier), key_identifier_size,
            &identity, &sub_factor, &reject_detail, &authorization, &authorization_size);
    }

    // Nothing was identified: the outputs an identification writes first
    // (identity zeroed, sub-factor 1, reject detail 0) are as the test left them.
    void expect_nothing_identified(const char* what)
    {
        WINBIO_IDENTITY untouched;
        memset(&untouched, 0xA5, sizeof untouched);
        EXPECT_EQ(memcmp(&identity, &untouched, sizeof identity), 0) << what;
        EXPECT_EQ(sub_factor, 0x77) << what;
        EXPECT_EQ(reject_detail, 0x1234u) << what;
        // Unlike the outputs above, these two are cleared by a refused call: they go from
        // `previous` and 99 to null and 0.
        EXPECT_EQ(authorization, nullptr) << what;
        EXPECT_EQ(authorization_size, 0u) << what;
    }

    WINBIO_STORAGE_INTERFACE storage{};
    Bytes nonce = pattern(32, 1);
    WINBIO_IDENTITY identity;
    WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0x77;
    WINBIO_REJECT_DETAIL reject_detail = 0x1234;
    UCHAR previous[4] = {};
    PUCHAR authorization = previous;
    SIZE_T authorization_size = 99;
};

TEST_F(SecureIdentification, MissingArgumentsAreNamedInOrder)
{
    const uint32_t id = create_key();
    const char* names[] = {"Pipeline",  "Nonce",        "KeyIdentifier", "Identity",
                           "SubFactor", "RejectDetail", "Authorization", "AuthorizationSize"};
    // One argument is null in each round, and `args` must keep the order of `names`. In round 2
    // KeyIdentifier is null while its size is still 4.
    for (int missing = 0; missing < 8; missing++) {
        // Cleared so that a line counts only for the round that caused it.
        kv_trace_clear_capture();
        void* args[8] = {&pipeline,      nonce.data(),   const_cast<uint32_t*>(&id), &identity, &sub_factor,
                         &reject_detail, &authorization, &authorization_size};
        args[missing] = nullptr;
        EXPECT_EQ(EngineAdapterIdentifyFeatureSetSecure(
                      static_cast<PWINBIO_PIPELINE>(args[0]), static_cast<const UCHAR*>(args[1]), nonce.size(),
                      static_cast<const UCHAR*>(args[2]), sizeof id, static_cast<PWINBIO_IDENTITY>(args[3]),
                      static_cast<WINBIO_BIOMETRIC_SUBTYPE*>(args[4]), static_cast<WINBIO_REJECT_DETAIL*>(args[5]),
                      static_cast<PUCHAR*>(args[6]), static_cast<SIZE_T*>(args[7])),
                  E_POINTER)
            << names[missing];
        EXPECT_TRUE(logged_error(std::string("Invalid argument ") + names[missing])) << names[missing];
    }
    EXPECT_EQ(engine()->secureKeyId, id) << "the key is still held";

    // A context without its identifier is refused as an invalid argument, even with the right key
    // identifier. The value is put back so that TearDown meets the context as it was attached.
    engine()->id = 0;
    EXPECT_EQ(identify(&id, sizeof id), E_INVALIDARG);
    engine()->id = CONTEXT_ID;
}

// Right after Attach no key is held, not even one whose identifier is 0.
TEST_F(SecureIdentification, WithoutAKeyNothingIsIdentified)
{
    // Zero is what an identifier field never filled in would hold, so the refusal has to rest on
    // the missing key and not on comparing identifiers.
    const uint32_t zero = 0;
    EXPECT_EQ(identify(&zero, sizeof zero), WINBIO_E_INVALID_KEY_IDENTIFIER);
    expect_nothing_identified("after attach");

    // A key identifier buffer too small for the identifier: no key is kept.
    const UCHAR key[16] = {1};
    // One byte less than an identifier takes. The refused call still reports the 4 bytes it needs.
    UCHAR small[3] = {};
    SIZE_T result_size = 0;
    EXPECT_EQ(EngineAdapterCreateKey(&pipeline, key, sizeof key, small, sizeof small, &result_size),
              WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL);
    EXPECT_EQ(result_size, 4u);
    EXPECT_EQ(engine()->secureKey, nullptr);
    EXPECT_EQ(identify(&zero, sizeof zero), WINBIO_E_INVALID_KEY_IDENTIFIER);
    expect_nothing_identified("after a refused CreateKey");
}

TEST_F(SecureIdentification, AWrongKeyIdentifierIsRefusedBeforeIdentifying)
{
    const uint32_t id = create_key();
    // `other` differs in the lowest bit. `shifted` keeps the lowest byte and changes the next, as
    // 0x00000001 becomes 0x00000101, so comparing one byte alone would accept it.
    const uint32_t other = id ^ 1u, shifted = id + 0x100u;
    UCHAR longer[5] = {};
    // The first four bytes are right, so only the length tells this identifier from the real one.
    memcpy(longer, &id, 4);
    struct row {
        const char* what;
        const void* identifier;
        SIZE_T size;
    };
    const row rows[] = {
        {"3 bytes of the right identifier", &id, 3},
        {"5 bytes", longer, 5},
        {"no bytes", &id, 0},
        {"another identifier", &other, 4},
        {"another identifier in a higher byte", &shifted, 4},
    };
    for (const row& r : rows) {
        EXPECT_EQ(identify(r.identifier, r.size), WINBIO_E_INVALID_KEY_IDENTIFIER) << r.what;
        expect_nothing_identified(r.what);
        // Each refusal must leave the key in place, or the later rows would be refused for having
        // no key.
        EXPECT_NE(engine()->secureKey, nullptr) << r.what;
        EXPECT_EQ(engine()->secureKeyId, id) << r.what;
    }
}

// With the right identifier the slot identifies as IdentifyFeatureSet does
// and passes a failure on as that slot reports it; the key stays held for a
// retry and no authorization is handed out.
TEST_F(SecureIdentification, AFailedIdentificationKeepsTheKey)
{
    const uint32_t id = create_key();
    for (HRESULT query : {WINBIO_E_DATABASE_NO_RESULTS, WINBIO_E_DATABASE_LOCKED}) {
        g_query_answer = query;
        WINBIO_IDENTITY plain_identity{};
        WINBIO_BIOMETRIC_SUBTYPE plain_sub_factor = 0;
        WINBIO_REJECT_DETAIL plain_reject = 0;
        PUCHAR payload = nullptr, hash = nullptr;
        SIZE_T payload_size = 0, hash_size = 0;
        // The plain slot supplies the expected code, so the test does not fix how a query's
        // failure is translated. The check after it makes sure that this is a failure at all.
        const HRESULT expected = EngineAdapterIdentifyFeatureSet(
            &pipeline, &plain_identity, &plain_sub_factor, &payload, &payload_size, &hash, &hash_size, &plain_reject);
        ASSERT_TRUE(FAILED(expected));
        EXPECT_EQ(identify(&id, sizeof id), expected) << std::hex << query;
        // Identity, sub-factor and reject detail are left out here, because an identification that
        // has started may already have written them.
        EXPECT_EQ(authorization, nullptr);
        EXPECT_EQ(authorization_size, 0u);
        EXPECT_NE(engine()->secureKey, nullptr);
        EXPECT_EQ(engine()->secureKeyId, id);
    }
    // The answer outlives this test, so the default is restored for the next one.
    g_query_answer = WINBIO_E_DATABASE_NO_RESULTS;
}

} // namespace
} // namespace adtest
