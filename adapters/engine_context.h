// The engine adapter's per-pipeline context and the routines its slots
// share: the device control call to the sensor driver (its private control
// codes come from the driver's kivrel_touch_codes.h) and the template cipher.
#pragma once

#include <mbedtls/gcm.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/keyfile.h"
#include "kivrel_touch_codes.h"
#include "matcher/DllVxMatcher.h"
#include "platform/win_biometric_engine.h"
#include "platform/windows.h"

#define CONTEXT_ID 0x46311100u

#define KIVREL_MODULE_INFO_SIZE 128u
#define KIVREL_TEMPLATE_KEY_SIZE 32u
#define KIVREL_AUTHORIZATION_SIZE 32u // an HMAC-SHA-256

typedef matcher_vx* (*new_matcher_fn)(uint8_t sensor_type, const timing_cb* timing, event_log_cb* event_log);
// The matcher's check of a packed template (its check_packed_template
// export): 0 when the template decoder reads it.
typedef int32_t (*check_template_fn)(const packed_template* packed, uint64_t size);

// Key-area bytes 192 to 203: the initialisation vector of the first, untagged
// stored format, kept from the key table to read such templates once.
#define KIVREL_LEGACY_IV_OFFSET 192u
#define KIVREL_LEGACY_IV_SIZE 12u

struct reported_records;

// One per pipeline, zero-filled from the process heap by Attach and freed by
// Detach; the pipeline's EngineContext points at it in between.
typedef struct _WINIBIO_ENGINE_CONTEXT {
    uint32_t id;                  // CONTEXT_ID; every slot compares it first
    matcher_vx* matcherRecord;    // from new_matcher_vx, released by Detach
    uint8_t identifyOverride;     // 1 while the duplicate check identifies
    uint8_t isEnrolling;          // 1 while an enrollment is open
    uint8_t enrollCoverage;       // written by the matcher's enroll_run
    uint8_t enrollSubFactor;      // sub-factor of the open enrollment
    uint8_t* secureKey;           // heap copy of the key given to CreateKey
    uint64_t secureKeySize;
    uint32_t secureKeyId;         // the identifier handed out for it
    CRITICAL_SECTION updateLock;  // held by the dynamic update thread only
    HMODULE matcherModule;        // DllVxMatcher
    new_matcher_fn newMatcherEntry;
    event_log_cb eventLogCallback; // EventLogMsg; its address goes to the matcher
    uint16_t imageWidth;
    uint16_t imageHeight;
    uint16_t verticalResolution;
    uint16_t horizontalResolution;
    uint32_t retryRejectDetail;
    uint32_t NumberOfImages;      // only the low byte is written
    uint8_t templateKey[KIVREL_TEMPLATE_KEY_SIZE]; // AES-256 key, derived at Attach, wiped at Detach
    uint8_t keyArea[KEY_AREA_SIZE];                // the key table is read into it, then wiped
    mbedtls_gcm_context gcmContext;                // keyed with templateKey at the end of Attach
    // The context's most recent template update thread (null when none runs
    // or it was waited for): written by identification on the service's
    // thread after it waited, closed by the wait that sees the thread end.
    HANDLE dynUpdateThread;
    // The authorization of the last successful secure identification. The
    // slot hands the service a pointer to it (the framework's out pointer
    // names a buffer the engine owns), valid until the next secure
    // identification or Detach, which wipes it with the context.
    uint8_t authorization[KIVREL_AUTHORIZATION_SIZE];
    // The untagged format's initialisation vector (from the key table at
    // Attach, wiped at Detach) and the matcher's template check: what reading
    // the records of older formats once needs (stored_templates.h).
    uint8_t legacyIv[KIVREL_LEGACY_IV_SIZE];
    check_template_fn checkTemplateEntry;
    // 1 once this attach has brought the database's records to the current
    // stored format (or found them there); until then every slot that reads
    // the records tries again first.
    uint8_t storedTemplatesReady;
    // Records already reported in the event log during this attach, so that
    // each is reported once (process heap, freed at Detach; null until the
    // first report).
    struct reported_records* reportedRecords;
} EngineContext;

static_assert(offsetof(EngineContext, matcherRecord) == 8);
static_assert(offsetof(EngineContext, identifyOverride) == 16);
static_assert(offsetof(EngineContext, enrollSubFactor) == 19);
static_assert(offsetof(EngineContext, secureKey) == 24);
static_assert(offsetof(EngineContext, secureKeySize) == 32);
static_assert(offsetof(EngineContext, secureKeyId) == 40);
static_assert(offsetof(EngineContext, updateLock) == 48);
static_assert(offsetof(EngineContext, matcherModule) == 88);
static_assert(offsetof(EngineContext, eventLogCallback) == 104);
static_assert(offsetof(EngineContext, imageWidth) == 112);
static_assert(offsetof(EngineContext, retryRejectDetail) == 120);
static_assert(offsetof(EngineContext, NumberOfImages) == 124);
static_assert(offsetof(EngineContext, templateKey) == 128);
static_assert(offsetof(EngineContext, keyArea) == 160);
static_assert(offsetof(EngineContext, gcmContext) == 160 + KEY_AREA_SIZE);
static_assert(offsetof(EngineContext, dynUpdateThread) == 160 + KEY_AREA_SIZE + sizeof(mbedtls_gcm_context));
static_assert(offsetof(EngineContext, authorization) == offsetof(EngineContext, dynUpdateThread) + sizeof(HANDLE));

// A pointer argument of a slot and its name.
struct named_pointer {
    const void* value;
    const char* name;
};
// E_POINTER, with "Invalid argument <name>" logged under the slot's name,
// for the first null pointer in parameter order; S_OK when none is null.
HRESULT check_pointers(const char* slot, std::initializer_list<named_pointer> pointers);

// A slot's pointer argument, named as the slot writes it.
#define SLOT_ARGUMENT(name) named_pointer{(name), #name}

// The engine context of a pipeline: S_OK with *context set, E_POINTER for
// a null pipeline, WINBIO_E_INVALID_DEVICE_STATE when none is attached, and
// E_INVALIDARG (logged) when its identifier is wrong.
HRESULT engine_context_of(PWINBIO_PIPELINE Pipeline, EngineContext** context);

// The opening of an engine slot, in this order: Pipeline and then the
// slot's other pointer `arguments` checked (check_pointers), the slot's own
// steps before its context (`own_steps`: setting its out arguments to their
// empty values, checking sizes; S_OK or the failure), then the slot's
// context taken by `context_of` (engine_context_of, or a stricter lookup of
// the slot's file). The first failure is returned, with *context null.
template <typename OwnSteps>
HRESULT open_engine_slot(const char* slot, PWINBIO_PIPELINE Pipeline, std::initializer_list<named_pointer> arguments,
                         OwnSteps own_steps, HRESULT (*context_of)(PWINBIO_PIPELINE, EngineContext**),
                         EngineContext** context)
{
    *context = nullptr;
    HRESULT hr = check_pointers(slot, {SLOT_ARGUMENT(Pipeline)});
    if (SUCCEEDED(hr))
        hr = check_pointers(slot, arguments);
    if (SUCCEEDED(hr))
        hr = own_steps();
    if (SUCCEEDED(hr))
        hr = context_of(Pipeline, context);
    return hr;
}

// open_engine_slot for a slot with no steps of its own before its context.
inline HRESULT open_engine_slot(const char* slot, PWINBIO_PIPELINE Pipeline,
                                std::initializer_list<named_pointer> arguments,
                                HRESULT (*context_of)(PWINBIO_PIPELINE, EngineContext**), EngineContext** context)
{
    return open_engine_slot(slot, Pipeline, arguments, [] { return S_OK; }, context_of, context);
}

// A synchronous device control call on the pipeline's sensor handle, with
// the checks and result mapping of the ControlUnit slot; every code is
// passed on. Used for the driver's private codes; the framework's own
// control-unit codes go through the slot's allow-list first.
HRESULT engine_device_control(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize,
                              PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                              ULONG* OperationStatus);

// The capture time of the last capture, in milliseconds (0 when the driver
// does not answer): the device control call's result.
HRESULT GetCaptureTime(PWINBIO_PIPELINE Pipeline, uint32_t* pCaptime);

// Wipes and frees the key CreateKey took and clears its identifier.
void engine_forget_secure_key(EngineContext* context);

// Frees what a context holds (cipher, matcher record and library, secure
// key, lock) and wipes its secrets; the context itself stays allocated.
void engine_context_release(EngineContext* context);
