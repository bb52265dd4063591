// The biometric framework's engine side: the slot table an engine adapter
// hands to the service (version 4.0 of the interface, 360 bytes) and the
// records its slots exchange. Layouts follow the published 64-bit records.
#pragma once

#include "platform/win_biometric.h"
#include "platform/win_biometric_sensor.h"

// Results of the key slots of secure identification.
#define WINBIO_E_INVALID_KEY_IDENTIFIER ((HRESULT)0x80098052)
#define WINBIO_E_KEY_CREATION_FAILED ((HRESULT)0x80098053)
// The top bit is set, so this is a failing HRESULT. The size it complains of is the one CreateKey
// takes for its identifier buffer.
#define WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL ((HRESULT)0x80098054)

// What QueryExtendedInfo reports: nine 32-bit words.
typedef struct _WINBIO_EXTENDED_ENGINE_INFO {
    // The words are all 32 bits wide and leave no padding: 4 + 4 + 8 + 4 + 16 = 36 bytes, the size
    // pinned at the end.
    ULONG GenericEngineCapabilities;
    ULONG Factor;
    ULONG FingerprintSpecific[2]; // [0] 1; [1] the samples an enrollment takes
    ULONG GeneralSamples;         // the same count
    ULONG Reserved[4];
} WINBIO_EXTENDED_ENGINE_INFO, *PWINBIO_EXTENDED_ENGINE_INFO;

// Power events that NotifyPowerChange hears of.
#define PBT_APMSUSPEND 0x4u
#define PBT_APMPOWERSTATUSCHANGE 0xAu
#define PBT_APMRESUMEAUTOMATIC 0x12u

// Records of the enrollment, presence and policy slots; their layouts
// belong to the slots that read them.
struct _WINBIO_EXTENDED_ENROLLMENT_STATUS;
// These types stay incomplete here. Pointers to them can be passed through the table, but code
// that needs their size or fields must see the full definition first.
struct _WINBIO_EXTENDED_ENROLLMENT_PARAMETERS;
struct _WINBIO_PRESENCE;
struct _WINBIO_ACCOUNT_POLICY;

// ---- The engine adapter's slot table ------------------------------------------------------------
// Every slot gets the unit's pipeline first and returns an HRESULT. The
// service calls the slots of one unit one at a time.
typedef HRESULT (*PIBIO_ENGINE_ATTACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_ENGINE_DETACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_ENGINE_CLEAR_CONTEXT_FN)(PWINBIO_PIPELINE Pipeline);
// The two outputs name a format in two ways, as a registered owner and type and as a GUID.
// WINBIO_CAPTURE_PARAMETERS carries the same pair to the sensor in Format and VendorFormat.
typedef HRESULT (*PIBIO_ENGINE_QUERY_PREFERRED_FORMAT_FN)(PWINBIO_PIPELINE Pipeline,
                                                          WINBIO_REGISTERED_FORMAT* StandardFormat,
                                                          GUID* VendorFormat);
// The result counts elements, not bytes. A storage record's IndexVector holds ULONGs, so a count
// of 2 stands for 8 bytes.
typedef HRESULT (*PIBIO_ENGINE_QUERY_INDEX_VECTOR_SIZE_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T* IndexElementCount);
// AlgorithmBuffer is a pointer to a pointer: the engine hands out the address of a list instead of
// filling a buffer of the caller's. AlgorithmBufferSize measures that list, AlgorithmCount its
// entries.
typedef HRESULT (*PIBIO_ENGINE_QUERY_HASH_ALGORITHMS_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T* AlgorithmCount,
                                                         SIZE_T* AlgorithmBufferSize, PUCHAR* AlgorithmBuffer);
typedef HRESULT (*PIBIO_ENGINE_SET_HASH_ALGORITHM_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T AlgorithmBufferSize,
                                                      PUCHAR AlgorithmBuffer);
typedef HRESULT (*PIBIO_ENGINE_QUERY_SAMPLE_HINT_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T* SampleHint);
// The sample stays the caller's; the engine reads (and the matcher may
// overwrite) it only during the call.
typedef HRESULT (*PIBIO_ENGINE_ACCEPT_SAMPLE_DATA_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR SampleBuffer,
                                                      SIZE_T SampleSize, WINBIO_BIR_PURPOSE Purpose,
                                                      WINBIO_REJECT_DETAIL* RejectDetail);
// Block offsets inside a WINBIO_BIR count from the start of the record, so the SampleSize bytes
// can be copied as one piece without adjusting them.
typedef HRESULT (*PIBIO_ENGINE_EXPORT_ENGINE_DATA_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_DATA_FLAGS Flags,
                                                      PWINBIO_BIR* SampleBuffer, SIZE_T* SampleSize);
// Identity and SubFactor are the claim to be tested, so SubFactor comes by value. The answer goes
// to Match, apart from the HRESULT, which tells whether the comparison could be carried out.
typedef HRESULT (*PIBIO_ENGINE_VERIFY_FEATURE_SET_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, BOOLEAN* Match,
                                                      PUCHAR* PayloadBlob, SIZE_T* PayloadBlobSize,
                                                      PUCHAR* HashValue, SIZE_T* HashSize,
                                                      WINBIO_REJECT_DETAIL* RejectDetail);
// Here Identity and SubFactor are outputs in storage the caller provides, while the payload and
// hash come back as addresses with sizes. There is no Match flag, so a finger that fits nobody has
// to be reported through the HRESULT, as WINBIO_E_NO_MATCH.
typedef HRESULT (*PIBIO_ENGINE_IDENTIFY_FEATURE_SET_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                        WINBIO_BIOMETRIC_SUBTYPE* SubFactor, PUCHAR* PayloadBlob,
                                                        SIZE_T* PayloadBlobSize, PUCHAR* HashValue,
                                                        SIZE_T* HashSize, WINBIO_REJECT_DETAIL* RejectDetail);
// An enrollment spans several calls, and the pipeline is the one argument they all share. What has
// been gathered so far must therefore be kept by the adapter between calls, for which
// Pipeline->EngineContext is the place.
typedef HRESULT (*PIBIO_ENGINE_CREATE_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_ENGINE_UPDATE_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail);
// WINBIO_I_MORE_DATA (0x00090001) has its top bit clear and so counts as success. A caller that
// tests just for failure would take an unfinished enrollment for a complete one; it must compare
// the code itself.
typedef HRESULT (*PIBIO_ENGINE_GET_ENROLLMENT_STATUS_FN)(PWINBIO_PIPELINE Pipeline,
                                                         WINBIO_REJECT_DETAIL* RejectDetail);
typedef HRESULT (*PIBIO_ENGINE_GET_ENROLLMENT_HASH_FN)(PWINBIO_PIPELINE Pipeline, PUCHAR* HashValue,
                                                       SIZE_T* HashSize);
typedef HRESULT (*PIBIO_ENGINE_CHECK_FOR_DUPLICATE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                       WINBIO_BIOMETRIC_SUBTYPE* SubFactor, BOOLEAN* Duplicate);
// All arguments are inputs. The payload given here is the kind of blob that VerifyFeatureSet and
// IdentifyFeatureSet later hand back, hence the plain pointer here and the pointer to a pointer
// there.
typedef HRESULT (*PIBIO_ENGINE_COMMIT_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                     WINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR PayloadBlob,
                                                     SIZE_T PayloadBlobSize);
typedef HRESULT (*PIBIO_ENGINE_DISCARD_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline);
// ReceiveBufferSize is the room the caller offers, ReceiveDataSize the bytes actually filled in.
// OperationStatus carries a status of its own beside the returned HRESULT.
typedef HRESULT (*PIBIO_ENGINE_CONTROL_UNIT_FN)(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                                SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                                SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                                ULONG* OperationStatus);
typedef HRESULT (*PIBIO_ENGINE_NOTIFY_POWER_CHANGE_FN)(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
typedef HRESULT (*PIBIO_ENGINE_RESERVED_1_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity);
// Shared by PipelineInit, PipelineCleanup, Activate, Deactivate and RefreshCache. As their types
// are the same, the compiler accepts a table in which two of them are swapped.
typedef HRESULT (*PIBIO_ENGINE_PIPELINE_FN)(PWINBIO_PIPELINE Pipeline);
// EngineInfoSize states how much room the caller has, 36 bytes for the record above, so an engine
// can refuse a shorter buffer before it writes.
typedef HRESULT (*PIBIO_ENGINE_QUERY_EXTENDED_INFO_FN)(PWINBIO_PIPELINE Pipeline,
                                                       PWINBIO_EXTENDED_ENGINE_INFO EngineInfo,
                                                       SIZE_T EngineInfoSize);
typedef HRESULT (*PIBIO_ENGINE_IDENTIFY_ALL_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T* PresenceCount,
                                                struct _WINBIO_PRESENCE** PresenceArray);
typedef HRESULT (*PIBIO_ENGINE_SET_ENROLLMENT_SELECTOR_FN)(PWINBIO_PIPELINE Pipeline, ULONGLONG SelectorValue);
typedef HRESULT (*PIBIO_ENGINE_SET_ENROLLMENT_PARAMETERS_FN)(PWINBIO_PIPELINE Pipeline,
                                                             struct _WINBIO_EXTENDED_ENROLLMENT_PARAMETERS* Parameters);
typedef HRESULT (*PIBIO_ENGINE_QUERY_EXTENDED_ENROLLMENT_STATUS_FN)(
    PWINBIO_PIPELINE Pipeline, struct _WINBIO_EXTENDED_ENROLLMENT_STATUS* EnrollmentStatus,
    SIZE_T EnrollmentStatusSize);
// FormatCount counts GUIDs, not bytes. MaxBufferSize is an output here and an input by value in
// QueryCalibrationData, where it limits what may be written.
typedef HRESULT (*PIBIO_ENGINE_SELECT_CALIBRATION_FORMAT_FN)(PWINBIO_PIPELINE Pipeline, GUID* FormatArray,
                                                             SIZE_T FormatCount, GUID* SelectedFormat,
                                                             SIZE_T* MaxBufferSize);
typedef HRESULT (*PIBIO_ENGINE_QUERY_CALIBRATION_DATA_FN)(PWINBIO_PIPELINE Pipeline,
                                                          BOOLEAN* DiscardAndRepeatCapture,
                                                          PUCHAR CalibrationBuffer, SIZE_T* CalibrationBufferSize,
                                                          SIZE_T MaxBufferSize);
typedef HRESULT (*PIBIO_ENGINE_SET_ACCOUNT_POLICY_FN)(PWINBIO_PIPELINE Pipeline,
                                                      struct _WINBIO_ACCOUNT_POLICY* PolicyItemArray,
                                                      SIZE_T PolicyItemCount);
// The caller owns the identifier buffer: KeyIdentifierSize is its capacity and ResultSize receives
// the length that applies. Key is const, so the engine must not alter the caller's copy.
typedef HRESULT (*PIBIO_ENGINE_CREATE_KEY_FN)(PWINBIO_PIPELINE Pipeline, const UCHAR* Key, SIZE_T KeySize,
                                              PUCHAR KeyIdentifier, SIZE_T KeyIdentifierSize, SIZE_T* ResultSize);
// KeyIdentifier names a key made earlier through CreateKey, so that call comes first. Nonce is
// supplied per request, and the Authorization comes back by address with its size.
typedef HRESULT (*PIBIO_ENGINE_IDENTIFY_FEATURE_SET_SECURE_FN)(
    PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize, const UCHAR* KeyIdentifier,
    SIZE_T KeyIdentifierSize, PWINBIO_IDENTITY Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
    WINBIO_REJECT_DETAIL* RejectDetail, PUCHAR* Authorization, SIZE_T* AuthorizationSize);
// Slots of later framework versions that this system leaves empty.
typedef HRESULT (*PIBIO_ENGINE_UNUSED_FN)(PWINBIO_PIPELINE Pipeline);

// The service finds each function by its position, so the order of members is the contract.
// Inserting, removing or reordering a slot makes callers built against the old layout jump to the
// wrong function.
typedef struct _WINBIO_ENGINE_INTERFACE {
    WINBIO_ADAPTER_INTERFACE_VERSION Version;
    WINBIO_ADAPTER_TYPE Type;
    // Version and Type fill the first 8 bytes, so this 8-byte field needs no padding before it. It
    // announces the table's length in bytes, 360 for this layout.
    SIZE_T Size;
    GUID AdapterId;
    PIBIO_ENGINE_ATTACH_FN Attach;
    PIBIO_ENGINE_DETACH_FN Detach;
    PIBIO_ENGINE_CLEAR_CONTEXT_FN ClearContext;
    PIBIO_ENGINE_QUERY_PREFERRED_FORMAT_FN QueryPreferredFormat;
    PIBIO_ENGINE_QUERY_INDEX_VECTOR_SIZE_FN QueryIndexVectorSize;
    PIBIO_ENGINE_QUERY_HASH_ALGORITHMS_FN QueryHashAlgorithms;
    PIBIO_ENGINE_SET_HASH_ALGORITHM_FN SetHashAlgorithm;
    PIBIO_ENGINE_QUERY_SAMPLE_HINT_FN QuerySampleHint;
    PIBIO_ENGINE_ACCEPT_SAMPLE_DATA_FN AcceptSampleData;
    PIBIO_ENGINE_EXPORT_ENGINE_DATA_FN ExportEngineData;
    PIBIO_ENGINE_VERIFY_FEATURE_SET_FN VerifyFeatureSet;
    PIBIO_ENGINE_IDENTIFY_FEATURE_SET_FN IdentifyFeatureSet;
    PIBIO_ENGINE_CREATE_ENROLLMENT_FN CreateEnrollment;
    PIBIO_ENGINE_UPDATE_ENROLLMENT_FN UpdateEnrollment;
    PIBIO_ENGINE_GET_ENROLLMENT_STATUS_FN GetEnrollmentStatus;
    PIBIO_ENGINE_GET_ENROLLMENT_HASH_FN GetEnrollmentHash;
    PIBIO_ENGINE_CHECK_FOR_DUPLICATE_FN CheckForDuplicate;
    PIBIO_ENGINE_COMMIT_ENROLLMENT_FN CommitEnrollment;
    PIBIO_ENGINE_DISCARD_ENROLLMENT_FN DiscardEnrollment;
    PIBIO_ENGINE_CONTROL_UNIT_FN ControlUnit;
    // Same signature as ControlUnit but a slot of its own, so an adapter can accept different
    // control codes in each.
    PIBIO_ENGINE_CONTROL_UNIT_FN ControlUnitPrivileged;
    PIBIO_ENGINE_NOTIFY_POWER_CHANGE_FN NotifyPowerChange;
    // Holds slot 22, counted from 0, at offset 32 + 22 * 8 = 208. Without it PipelineInit and all
    // later slots would move down by 8 bytes.
    PIBIO_ENGINE_RESERVED_1_FN Reserved_1;
    PIBIO_ENGINE_PIPELINE_FN PipelineInit;
    PIBIO_ENGINE_PIPELINE_FN PipelineCleanup;
    PIBIO_ENGINE_PIPELINE_FN Activate;
    PIBIO_ENGINE_PIPELINE_FN Deactivate;
    PIBIO_ENGINE_QUERY_EXTENDED_INFO_FN QueryExtendedInfo;
    PIBIO_ENGINE_IDENTIFY_ALL_FN IdentifyAll;
    PIBIO_ENGINE_SET_ENROLLMENT_SELECTOR_FN SetEnrollmentSelector;
    PIBIO_ENGINE_SET_ENROLLMENT_PARAMETERS_FN SetEnrollmentParameters;
    PIBIO_ENGINE_QUERY_EXTENDED_ENROLLMENT_STATUS_FN QueryExtendedEnrollmentStatus;
    PIBIO_ENGINE_PIPELINE_FN RefreshCache;
    PIBIO_ENGINE_SELECT_CALIBRATION_FORMAT_FN SelectCalibrationFormat;
    PIBIO_ENGINE_QUERY_CALIBRATION_DATA_FN QueryCalibrationData;
    PIBIO_ENGINE_SET_ACCOUNT_POLICY_FN SetAccountPolicy;
    PIBIO_ENGINE_CREATE_KEY_FN CreateKey;
    PIBIO_ENGINE_IDENTIFY_FEATURE_SET_SECURE_FN IdentifyFeatureSetSecure;
    // These last three slots bring the table to its full length; without them it would end at 336
    // bytes. Their type is a placeholder, so a real function needs its proper signature declared
    // first.
    PIBIO_ENGINE_UNUSED_FN AcceptPrivateSensorTypeInfo;
    PIBIO_ENGINE_UNUSED_FN CreateEnrollmentAuthenticated;
    PIBIO_ENGINE_UNUSED_FN IdentifyFeatureSetAuthenticated;
} WINBIO_ENGINE_INTERFACE, *PWINBIO_ENGINE_INTERFACE;

// The plug-in's export: stores the address of its engine table.
typedef HRESULT (*PWIBIO_QUERY_ENGINE_INTERFACE_FN)(const WINBIO_ENGINE_INTERFACE** EngineInterface);

static_assert(sizeof(WINBIO_EXTENDED_ENGINE_INFO) == 36);
// A 32-byte head and 41 pointers of 8 bytes: 32 + 41 * 8 = 360. A build with 4-byte pointers stops
// here.
static_assert(sizeof(WINBIO_ENGINE_INTERFACE) == 360);
// The head is 4 (Version) + 4 (Type) + 8 (Size) + 16 (AdapterId) = 32 bytes.
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, Attach) == 32);
// Slot 37, at offset 328. Together with the total size this catches a slot added or lost before or
// after it, but not two earlier slots that changed places.
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, IdentifyFeatureSetSecure) == 32 + 37 * 8);
