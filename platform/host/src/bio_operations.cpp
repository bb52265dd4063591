// The service's operations on one unit, slot by slot.
#include "host/bio_operations.h"

#include <mbedtls/md.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "platform/win_biometric_storage.h"
#include "platform/windows.h"

// Runs enrollment, identification, verification and record keeping by calling the plug-in's
// adapter slots in a fixed order. A sample comes from kv_bio_capture, is pushed from the sensor
// adapter to the engine, and is then used by an engine slot. Enrollment and matching clear both
// contexts before the first touch and again at the end, so no sample carries over into the next
// operation. Failures come back as a result together with the name of the step that failed. The
// database functions go straight to the storage table, so they need a plug-in that has one.
const GUID kKvBioDatabaseId = {0x6B1D3A52, 0x0C2E, 0x4F6A, {0x9D, 0x41, 0x7E, 0x55, 0x20, 0xC3, 0x8A, 0x19}};

namespace {

// The data format the unit's database is created with (the engine's vendor
// format is the engine's business; the database only records one).
const GUID kDatabaseFormat = {0x2F0C6E81, 0x5B47, 0x4D3A, {0xA1, 0x6C, 0x33, 0x90, 0x0E, 0x7B, 0x52, 0xD4}};

// The extended enrollment status: 368 bytes, remaining samples at byte 24.
constexpr size_t kExtendedStatusSize = 368;
constexpr size_t kRemainingOffset = 24;

// The SID's binary form: revision 1, five sub-authorities, authority 5
// (NT), then 21 and four words of the name's digest.
constexpr uint32_t kSidSubAuthorities = 5;
// Eight bytes of head and five words of four bytes: 8 + 4 * 5 = 28.
constexpr uint32_t kSidSize = 8 + 4 * kSidSubAuthorities;

PWINBIO_PIPELINE pipeline_of(kv_bio_unit* unit) { return kv_bio_unit_pipeline(unit); }

const mbedtls_md_info_t* sha256() { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256); }

// SHA-256 over the parts one after another.
bool digest(const uint8_t* const* parts, const size_t* sizes, size_t count, uint8_t out[32])
{
    // Init comes before anything that can fail, so the free below is valid on every path, also
    // after a failed setup.
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    bool ok = mbedtls_md_setup(&md, sha256(), 0) == 0 && mbedtls_md_starts(&md) == 0;
    for (size_t i = 0; ok && i < count; i++)
        ok = mbedtls_md_update(&md, parts[i], sizes[i]) == 0;
    ok = ok && mbedtls_md_finish(&md, out) == 0;
    mbedtls_md_free(&md);
    return ok;
}

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
// otherwise be shifted into the sign bit of an int. Bytes 15 00 00 00 (hex) give 21.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool random_bytes(uint8_t* out, size_t size)
{
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
    // An error ends it, and the buffer may then be partly filled.
    while (got < size) {
        ssize_t n = getrandom(out + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The framework clears the engine between two operations of a client.
void clear_context(PWINBIO_PIPELINE p)
{
    p->SensorInterface->ClearContext(p);
    p->EngineInterface->ClearContext(p);
}

// Zero can mean that nothing is left to sample, but also that the engine lacks this slot or the
// query failed, so the number is for progress display and does not end the enrollment.
uint32_t remaining_samples(PWINBIO_PIPELINE p)
{
    alignas(8) uint8_t status[kExtendedStatusSize] = {};
    auto* extended = reinterpret_cast<struct _WINBIO_EXTENDED_ENROLLMENT_STATUS*>(status);
    if (!p->EngineInterface->QueryExtendedEnrollmentStatus ||
        FAILED(p->EngineInterface->QueryExtendedEnrollmentStatus(p, extended, sizeof status)))
        return 0;
    return le32(status + kRemainingOffset);
}

// One touch for an enrollment: capture, push, update. Fills the step.
void enroll_touch(kv_bio_unit* unit, const kv_bio_hand* hand, kv_bio_enroll_step* step)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    // The stage is set before each call, so after an early return it names the call that failed.
    step->stage = "capture";
    step->result = kv_bio_capture(unit, hand, WINBIO_PURPOSE_ENROLL, kKvBioCaptureTimeoutMs, &step->reject);
    if (FAILED(step->result))
        return;
    step->stage = "accept";
    step->result = p->SensorInterface->PushDataToEngine(p, WINBIO_PURPOSE_ENROLL, 0, &step->reject);
    if (FAILED(step->result))
        return;
    step->stage = "update";
    step->result = p->EngineInterface->UpdateEnrollment(p, &step->reject);
    // WINBIO_I_MORE_DATA means the sample was taken and more are needed, S_OK that it was the last
    // one needed. Both count as accepted.
    step->accepted = step->result == S_OK || step->result == WINBIO_I_MORE_DATA;
}

// A refusal the user can answer by touching again; anything else ends the operation.
bool touch_again(HRESULT hr) { return hr == WINBIO_E_BAD_CAPTURE || hr == WINBIO_E_NO_CAPTURE_DATA; }

// Touches until the engine has enough samples, the attempts run out or an error comes that a new
// touch cannot cure. With three attempts that give more data, a bad capture and S_OK, the result
// is S_OK with attempts 3 and accepted 2.
kv_bio_enroll_result offer_samples(kv_bio_unit* unit, const kv_bio_hand* hand, uint32_t max_attempts,
                                   const kv_bio_progress* progress)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    kv_bio_enroll_result r{};
    r.result = WINBIO_I_MORE_DATA;
    r.failed_at = "";
    while (r.result != S_OK && r.attempts < max_attempts) {
        kv_bio_enroll_step step{};
        step.attempt = ++r.attempts;
        enroll_touch(unit, hand, &step);
        // Lifted after each touch, accepted or not, before progress is reported.
        kv_bio_lift(hand);
        r.accepted += step.accepted;
        step.accepted_count = r.accepted;
        step.remaining = remaining_samples(p);
        if (progress && progress->step)
            progress->step(progress->ctx, &step);
        if (step.accepted) {
            // Only an accepted sample or a final error changes the result; after a bad capture it
            // stays at WINBIO_I_MORE_DATA and the loop goes on.
            r.result = step.result;
        } else if (!touch_again(step.result)) {
            r.result = step.result;
            r.failed_at = step.stage;
            return r;
        }
    }
    // The attempts ran out while the engine still wanted samples. WINBIO_I_MORE_DATA is a success
    // code, so it is turned into a failure here; otherwise the caller's FAILED test would let an
    // unfinished enrollment go on to the commit.
    if (r.result != S_OK) {
        r.result = WINBIO_E_BAD_CAPTURE;
        r.failed_at = "update";
    }
    return r;
}

void fail(kv_bio_match* m, const char* slot, HRESULT hr)
{
    m->result = hr;
    m->failed_at = slot;
}

// Touches until the engine takes a sample for `purpose`; false with the
// failure in `m` when it does not within `max_captures` touches.
bool present(kv_bio_unit* unit, const kv_bio_hand* hand, WINBIO_BIR_PURPOSE purpose, uint32_t max_captures,
             kv_bio_match* m)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    // The count lives in the match record, so the caller sees how many touches were used. No lift
    // is needed between rounds, because kv_bio_capture lifts the finger before it starts.
    while (m->captures < max_captures) {
        m->captures++;
        HRESULT hr = kv_bio_capture(unit, hand, purpose, kKvBioCaptureTimeoutMs, &m->reject);
        if (SUCCEEDED(hr)) {
            hr = p->SensorInterface->PushDataToEngine(p, purpose, 0, &m->reject);
            // An earlier refused touch may have left its failure in the record; the callers
            // overwrite result and failed_at after their engine slot has run.
            if (SUCCEEDED(hr))
                return true;
            fail(m, "accept", hr);
        } else {
            fail(m, "capture", hr);
        }
        if (!touch_again(hr))
            return false;
    }
    return false;
}

kv_bio_match new_match()
{
    kv_bio_match m{};
    m.failed_at = "";
    return m;
}

// Clear, touch until a sample is taken, call `slot`, lift, clear.
template <typename Slot>
kv_bio_match match_operation(kv_bio_unit* unit, const kv_bio_hand* hand, WINBIO_BIR_PURPOSE purpose,
                             uint32_t max_captures, const char* name, Slot slot)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    kv_bio_match m = new_match();
    clear_context(p);
    if (present(unit, hand, purpose, max_captures, &m)) {
        // Slots must be given somewhere to put payload and hash; the values are not passed on.
        PUCHAR payload = nullptr, hash = nullptr;
        SIZE_T payload_size = 0, hash_size = 0;
        m.result = slot(p, &m, &payload, &payload_size, &hash, &hash_size);
        m.failed_at = FAILED(m.result) ? name : "";
    }
    // Lift and clear run whether or not a sample was taken. The clear has to come after the slot,
    // which works on the sample held by the engine.
    kv_bio_lift(hand);
    clear_context(p);
    return m;
}

} // namespace

HRESULT kv_bio_open_database(kv_bio_unit* unit)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    GUID id = kKvBioDatabaseId, format = kDatabaseFormat;
    HRESULT hr = p->StorageInterface->OpenDatabase(p, &id, u"", u"");
    // Only a database that cannot be found is created; any other failure goes back to the caller,
    // so an existing database that fails to open is not replaced.
    if (hr == WINBIO_E_DATABASE_CANT_FIND)
        hr = p->StorageInterface->CreateDatabase(p, &id, WINBIO_TYPE_FINGERPRINT, &format, u"", u"", 0, 0);
    return hr;
}

// The same name gives the same SID each time, which is what lets the accounts file be searched by
// identity. The layout is revision, sub-authority count, six authority bytes, then the words in
// little-endian order.
void kv_bio_identity_from_name(const char* name, WINBIO_IDENTITY* identity)
{
    uint8_t name_digest[32] = {};
    mbedtls_md(sha256(), reinterpret_cast<const unsigned char*>(name), strlen(name), name_digest);
    // Clears the whole record first, so the upper authority bytes and the unused tail of the SID
    // are zero.
    memset(identity, 0, sizeof *identity);
    identity->Type = WINBIO_ID_TYPE_SID;
    identity->Value.AccountSid.Size = kSidSize;
    uint8_t* sid = identity->Value.AccountSid.Data;
    sid[0] = 1;
    sid[1] = kSidSubAuthorities;
    sid[7] = 5; // the 48-bit authority, big-endian
    put_le32(sid + 8, 21);
    // Words 1 to 4 come from digest bytes 4 to 19; the first four digest bytes are not used. The
    // mask keeps each word below 2147483648.
    for (uint32_t i = 1; i < kSidSubAuthorities; i++)
        put_le32(sid + 8 + 4 * i, le32(name_digest + 4 * i) & 0x7FFFFFFF);
}

// Writes the usual text form, such as S-1-5-21-a-b-c-d with the words in decimal. An identity that
// is no SID, or whose size does not fit its contents, becomes "type" and its number.
void kv_bio_identity_text(const WINBIO_IDENTITY* identity, char* out, size_t size)
{
    const uint8_t* sid = identity->Value.AccountSid.Data;
    const uint32_t length = identity->Value.AccountSid.Size;
    // The size must cover the head and all the words that byte 1 announces, so the loop below
    // reads only inside the SID. Five sub-authorities need at least 28 bytes.
    if (identity->Type != WINBIO_ID_TYPE_SID || length < 8 || length > SECURITY_MAX_SID_SIZE ||
        length < 8u + 4u * sid[1]) {
        snprintf(out, size, "type %u", static_cast<unsigned>(identity->Type));
        return;
    }
    uint64_t authority = 0;
    // The authority is big-endian, unlike the words after it: bytes 0 0 0 0 0 5 give 5.
    for (int i = 2; i < 8; i++)
        authority = authority << 8 | sid[i];
    int n = snprintf(out, size, "S-%u-%llu", sid[0], static_cast<unsigned long long>(authority));
    // snprintf returns the length it wanted to write, so after a cut text n reaches size and the
    // loop stops before the remaining space could wrap around.
    for (uint32_t i = 0; i < sid[1] && n > 0 && static_cast<size_t>(n) < size; i++)
        n += snprintf(out + n, size - static_cast<size_t>(n), "-%u", le32(sid + 8 + 4 * i));
}

bool kv_bio_identity_equal(const WINBIO_IDENTITY* a, const WINBIO_IDENTITY* b)
{
    if (a->Type != b->Type)
        return false;
    if (a->Type != WINBIO_ID_TYPE_SID)
        return memcmp(&a->Value, &b->Value, sizeof a->Value) == 0;
    // Only the bytes in use are compared, so leftovers after the SID do not matter. The size is
    // checked before memcmp to keep the read inside the array.
    return a->Value.AccountSid.Size == b->Value.AccountSid.Size && a->Value.AccountSid.Size <= SECURITY_MAX_SID_SIZE &&
           memcmp(a->Value.AccountSid.Data, b->Value.AccountSid.Data, a->Value.AccountSid.Size) == 0;
}

kv_bio_enroll_result kv_bio_enroll(kv_bio_unit* unit, const kv_bio_hand* hand, const WINBIO_IDENTITY* identity,
                                   WINBIO_BIOMETRIC_SUBTYPE sub_factor, uint32_t max_attempts,
                                   const kv_bio_progress* progress)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    kv_bio_enroll_result r{};
    r.failed_at = "";
    // The commit slot takes a pointer that is not const, so it gets a copy. The locals stand
    // before the first goto, which may not jump over an initialization.
    WINBIO_IDENTITY id = *identity;
    BOOLEAN duplicate = FALSE;
    clear_context(p);
    HRESULT hr = p->EngineInterface->CreateEnrollment(p);
    if (FAILED(hr)) {
        r.result = hr;
        r.failed_at = "CreateEnrollment";
        // No enrollment was begun, so there is nothing to discard; every failure after this point
        // goes through discard.
        goto exit;
    }
    r = offer_samples(unit, hand, max_attempts, progress);
    if (FAILED(r.result))
        goto discard;
    // Asked after the last sample and before the commit, so that a finger already enrolled does
    // not get a second record. The record found is reported in duplicate_of and
    // duplicate_sub_factor.
    hr = p->EngineInterface->CheckForDuplicate(p, &r.duplicate_of, &r.duplicate_sub_factor, &duplicate);
    if (FAILED(hr) || duplicate) {
        // A duplicate is found by a call that succeeds, so it needs an error code of its own.
        r.result = FAILED(hr) ? hr : WINBIO_E_DUPLICATE_ENROLLMENT;
        r.failed_at = "CheckForDuplicate";
        r.duplicate = duplicate != FALSE;
        goto discard;
    }
    hr = p->EngineInterface->CommitEnrollment(p, &id, sub_factor, nullptr, 0);
    if (FAILED(hr)) {
        r.result = hr;
        r.failed_at = "CommitEnrollment";
        goto discard;
    }
    r.result = S_OK;
    goto exit;
discard:
    // The result is ignored, so the caller still sees the failure that led here.
    p->EngineInterface->DiscardEnrollment(p);
exit:
    clear_context(p);
    return r;
}

kv_bio_match kv_bio_identify(kv_bio_unit* unit, const kv_bio_hand* hand, uint32_t max_captures)
{
    return match_operation(unit, hand, WINBIO_PURPOSE_IDENTIFY, max_captures, "identify",
                           [](PWINBIO_PIPELINE p, kv_bio_match* m, PUCHAR* payload, SIZE_T* payload_size,
                              PUCHAR* hash, SIZE_T* hash_size) {
                               return p->EngineInterface->IdentifyFeatureSet(p, &m->identity, &m->sub_factor, payload,
                                                                             payload_size, hash, hash_size, &m->reject);
                           });
}

kv_bio_match kv_bio_verify(kv_bio_unit* unit, const kv_bio_hand* hand, const WINBIO_IDENTITY* identity,
                           WINBIO_BIOMETRIC_SUBTYPE sub_factor, uint32_t max_captures)
{
    return match_operation(unit, hand, WINBIO_PURPOSE_VERIFY, max_captures, "verify",
                           [&](PWINBIO_PIPELINE p, kv_bio_match* m, PUCHAR* payload, SIZE_T* payload_size,
                               PUCHAR* hash, SIZE_T* hash_size) {
                               // The claimed identity is put into the result beforehand, so its
                               // presence there does not mean that the finger matched; the match
                               // field and the result tell that.
                               m->identity = *identity;
                               m->sub_factor = sub_factor;
                               return p->EngineInterface->VerifyFeatureSet(p, &m->identity, sub_factor, &m->match,
                                                                           payload, payload_size, hash, hash_size,
                                                                           &m->reject);
                           });
}

// Computes HMAC-SHA256 with the key over SHA-256(nonce, separator, SHA-256(SID)). Returns false
// for an identity that is no SID or whose size exceeds the array. The && chain stops at the first
// step that fails, and out is only written by the last one.
bool kv_bio_expected_authorization(const uint8_t* key, size_t key_size, const uint8_t* nonce, size_t nonce_size,
                                   const WINBIO_IDENTITY* identity, uint8_t out[32])
{
    if (identity->Type != WINBIO_ID_TYPE_SID || identity->Value.AccountSid.Size > SECURITY_MAX_SID_SIZE)
        return false;
    static const uint8_t kSeparator[4] = {0xFF, 0xFF, 0xFF, 0xE2};
    uint8_t sid_digest[32], inner[32];
    const uint8_t* sid = identity->Value.AccountSid.Data;
    const size_t sid_size = identity->Value.AccountSid.Size;
    const uint8_t* parts[] = {nonce, kSeparator, sid_digest};
    const size_t sizes[] = {nonce_size, sizeof kSeparator, sizeof sid_digest};
    return digest(&sid, &sid_size, 1, sid_digest) && digest(parts, sizes, 3, inner) &&
           mbedtls_md_hmac(sha256(), key, key_size, inner, sizeof inner, out) == 0;
}

// Identifies with a fresh key and nonce and recomputes the authorization the engine returns. A
// wrong authorization does not turn the result into a failure: it only leaves
// authorization_checks_out false, so callers must look at both.
kv_bio_match kv_bio_secure_identify(kv_bio_unit* unit, const kv_bio_hand* hand, uint32_t max_captures)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    kv_bio_match m = new_match();
    uint8_t key[32], nonce[32], key_id[4] = {};
    SIZE_T key_id_size = 0;
    clear_context(p);
    if (!random_bytes(key, sizeof key) || !random_bytes(nonce, sizeof nonce)) {
        fail(&m, "key", E_UNEXPECTED);
        goto exit;
    }
    // The engine answers with an id for the key and the id's real size, which may be less than the
    // four bytes offered; both go into the identify call.
    m.result = p->EngineInterface->CreateKey(p, key, sizeof key, key_id, sizeof key_id, &key_id_size);
    if (FAILED(m.result)) {
        m.failed_at = "key";
        goto exit;
    }
    if (present(unit, hand, WINBIO_PURPOSE_IDENTIFY, max_captures, &m)) {
        // The authorization comes back through a pointer: one to the
        // engine's own buffer, or this one filled in place.
        PUCHAR authorization = m.authorization;
        m.result = p->EngineInterface->IdentifyFeatureSetSecure(p, nonce, sizeof nonce, key_id, key_id_size,
                                                                &m.identity, &m.sub_factor, &m.reject,
                                                                &authorization, &m.authorization_size);
        m.failed_at = FAILED(m.result) ? "identify" : "";
        // Copy and comparison need the exact size; with any other size or a null pointer the check
        // stays false.
        if (SUCCEEDED(m.result) && authorization && m.authorization_size == sizeof m.authorization) {
            if (authorization != m.authorization)
                memcpy(m.authorization, authorization, sizeof m.authorization);
            // Recomputed from the identity the engine reported, so the comparison ties that
            // identity to this key and this nonce.
            uint8_t expected[32];
            m.authorization_checks_out =
                kv_bio_expected_authorization(key, sizeof key, nonce, sizeof nonce, &m.identity, expected) &&
                memcmp(expected, m.authorization, sizeof expected) == 0;
        }
    }
exit:
    memset(key, 0, sizeof key);
    kv_bio_lift(hand);
    clear_context(p);
    return m;
}

// Fills at most capacity entries but counts all records: with room for 2 and 5 records, two are
// written and *count is 5. A caller can thus see that its array was too small and ask again.
HRESULT kv_bio_list(kv_bio_unit* unit, kv_bio_record* out, size_t capacity, size_t* count)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    const struct _WINBIO_STORAGE_INTERFACE* s = p->StorageInterface;
    *count = 0;
    HRESULT hr = s->QueryByContent(p, WINBIO_SUBTYPE_ANY, nullptr, 0);
    // An empty database is reported as an error by the query, but here it is a success with a
    // count of zero.
    if (hr == WINBIO_E_DATABASE_NO_RESULTS)
        return S_OK;
    // NextRecord's result drives the loop, and running out of records is its normal end, turned
    // into S_OK below. Any other failure is returned, with *count at the records seen so far.
    for (; SUCCEEDED(hr); hr = s->NextRecord(p)) {
        WINBIO_STORAGE_RECORD record{};
        hr = s->GetCurrentRecord(p, &record);
        if (FAILED(hr) || !record.Identity)
            return FAILED(hr) ? hr : E_POINTER;
        // The identity is copied out through the record's pointer, so the entry does not depend on
        // storage memory when the cursor moves on.
        if (*count < capacity)
            out[*count] = kv_bio_record{*record.Identity, record.SubFactor, record.TemplateBlobSize};
        ++*count;
    }
    return hr == WINBIO_E_DATABASE_NO_MORE_RECORDS ? S_OK : hr;
}

HRESULT kv_bio_delete(kv_bio_unit* unit, const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub_factor)
{
    PWINBIO_PIPELINE p = pipeline_of(unit);
    WINBIO_IDENTITY id = *identity;
    // The storage adapter's result is passed on unchanged, so the caller decides what a missing
    // record means.
    return p->StorageInterface->DeleteRecord(p, &id, sub_factor);
}
