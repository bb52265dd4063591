// The biometric service's operations on one unit, in the order in which the
// framework calls the adapters: enrollment, identification, verification,
// secure identification, and the template database's records. Every
// operation starts and ends with the engine's ClearContext, as the service
// clears a unit between two client operations. The host only calls slots
// and reports what they answer; the decisions are the adapters'.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/bio_capture.h"

// The unit's template database, the one the service configures for the
// sensor: opened after the attach, created when it does not exist yet.
extern const GUID kKvBioDatabaseId;
HRESULT kv_bio_open_database(kv_bio_unit* unit);

// An account identity (type 3, a security identifier) made from a name:
// S-1-5-21-a-b-c-r with a, b, c and r taken from the SHA-256 of the name,
// the same for the same name on every run.
void kv_bio_identity_from_name(const char* name, WINBIO_IDENTITY* identity);
// "S-1-5-21-...", or "type N" for an identity that is no SID.
void kv_bio_identity_text(const WINBIO_IDENTITY* identity, char* out, size_t size);
bool kv_bio_identity_equal(const WINBIO_IDENTITY* a, const WINBIO_IDENTITY* b);

// How long a capture waits for the driver's image request and the finger.
constexpr DWORD kKvBioCaptureTimeoutMs = 10000;

// ---- Enrollment --------------------------------------------------------------------
// What happened to one offered sample.
struct kv_bio_enroll_step {
    uint32_t attempt;             // 1 for the first touch
    HRESULT result;               // of the capture, AcceptSampleData or UpdateEnrollment
    const char* stage;            // "capture", "accept" or "update": where the result came from
    WINBIO_REJECT_DETAIL reject;  // the reason of a refused sample
    bool accepted;                // the engine took the sample
    uint32_t accepted_count;      // samples taken so far
    uint32_t remaining;           // samples the engine still needs (its extended status)
};
struct kv_bio_progress {
    void (*step)(void* ctx, const kv_bio_enroll_step* step);
    void* ctx;
};

struct kv_bio_enroll_result {
    HRESULT result;               // S_OK when committed; the failing slot's result otherwise
    const char* failed_at;        // the slot that failed ("" on success)
    uint32_t attempts;            // touches offered
    uint32_t accepted;            // samples taken
    bool duplicate;               // the finger is already enrolled: nothing committed
    WINBIO_IDENTITY duplicate_of; // whose, when duplicate
    WINBIO_BIOMETRIC_SUBTYPE duplicate_sub_factor;
};

// CreateEnrollment, then capture, PushDataToEngine and UpdateEnrollment for
// each touch until the engine reports the enrollment complete (at most
// `max_attempts` touches), CheckForDuplicate, and CommitEnrollment with
// `identity` and `sub_factor` unless the finger is already enrolled (then
// DiscardEnrollment). `progress` may have a null step.
kv_bio_enroll_result kv_bio_enroll(kv_bio_unit* unit, const kv_bio_hand* hand, const WINBIO_IDENTITY* identity,
                                   WINBIO_BIOMETRIC_SUBTYPE sub_factor, uint32_t max_attempts,
                                   const kv_bio_progress* progress);

// ---- Identification and verification ------------------------------------------------
struct kv_bio_match {
    HRESULT result;               // the engine's answer (or the capture's failure)
    const char* failed_at;        // "capture", "accept", "identify", "verify", "key", or ""
    WINBIO_REJECT_DETAIL reject;
    WINBIO_IDENTITY identity;     // the matched record's, on success
    WINBIO_BIOMETRIC_SUBTYPE sub_factor;
    BOOLEAN match;                // verification's answer
    uint32_t captures;            // touches it took (a bad capture is touched again)
    // Secure identification: the authorization the engine returned and
    // whether the host, recomputing it as the service does, got the same.
    uint8_t authorization[32];
    SIZE_T authorization_size;
    bool authorization_checks_out;
};

// A touch, taken again when the capture or the sample is refused (at most
// `max_captures` touches), then IdentifyFeatureSet.
kv_bio_match kv_bio_identify(kv_bio_unit* unit, const kv_bio_hand* hand, uint32_t max_captures);
// The same with VerifyFeatureSet for `identity` and `sub_factor`.
kv_bio_match kv_bio_verify(kv_bio_unit* unit, const kv_bio_hand* hand, const WINBIO_IDENTITY* identity,
                           WINBIO_BIOMETRIC_SUBTYPE sub_factor, uint32_t max_captures);
// CreateKey with a fresh random key, then the touch and
// IdentifyFeatureSetSecure with a fresh random nonce; the authorization is
// recomputed here from the key, the nonce and the matched identity.
kv_bio_match kv_bio_secure_identify(kv_bio_unit* unit, const kv_bio_hand* hand, uint32_t max_captures);

// HMAC-SHA-256 under `key` of SHA-256(nonce, FF FF FF E2, SHA-256(SID)):
// what the service expects from a secure identification of `identity`.
bool kv_bio_expected_authorization(const uint8_t* key, size_t key_size, const uint8_t* nonce, size_t nonce_size,
                                   const WINBIO_IDENTITY* identity, uint8_t out[32]);

// ---- Records ------------------------------------------------------------------------
struct kv_bio_record {
    WINBIO_IDENTITY identity;
    WINBIO_BIOMETRIC_SUBTYPE sub_factor;
    SIZE_T template_size; // the stored (encrypted) template's bytes
};
// Every stored record through the plug-in's storage adapter (a query for
// any sub-factor and a walk); at most `capacity` are written, *count says
// how many there are. S_OK, also for an empty database (*count 0).
HRESULT kv_bio_list(kv_bio_unit* unit, kv_bio_record* out, size_t capacity, size_t* count);
// DeleteRecord of the storage adapter.
HRESULT kv_bio_delete(kv_bio_unit* unit, const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub_factor);
