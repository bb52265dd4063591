// The biometric framework's common records, as its adapters see them: the
// pipeline the service hands to every adapter slot, identities, stored
// records, formats and the framework's result codes. The slot tables of the
// three adapter kinds live in win_biometric_engine.h, win_biometric_sensor.h
// and win_biometric_storage.h. Layouts follow the published 64-bit records,
// so the sizes the adapters announce in their tables hold here too.
#pragma once

#include "platform/win_types.h"

// ---- Framework result codes (facility 9, biometric) --------------------------------------
#define WINBIO_E_UNSUPPORTED_FACTOR ((HRESULT)0x80098001)
#define WINBIO_E_INVALID_UNIT ((HRESULT)0x80098002)
#define WINBIO_E_UNKNOWN_ID ((HRESULT)0x80098003)
#define WINBIO_E_CANCELED ((HRESULT)0x80098004)
#define WINBIO_E_NO_MATCH ((HRESULT)0x80098005)
#define WINBIO_E_CAPTURE_ABORTED ((HRESULT)0x80098006)
#define WINBIO_E_ENROLLMENT_IN_PROGRESS ((HRESULT)0x80098007)
#define WINBIO_E_BAD_CAPTURE ((HRESULT)0x80098008)
#define WINBIO_E_INVALID_CONTROL_CODE ((HRESULT)0x80098009)
#define WINBIO_E_DATA_COLLECTION_IN_PROGRESS ((HRESULT)0x8009800B)
#define WINBIO_E_UNSUPPORTED_DATA_FORMAT ((HRESULT)0x8009800C)
#define WINBIO_E_UNSUPPORTED_DATA_TYPE ((HRESULT)0x8009800D)
#define WINBIO_E_UNSUPPORTED_PURPOSE ((HRESULT)0x8009800E)
#define WINBIO_E_INVALID_DEVICE_STATE ((HRESULT)0x8009800F)
#define WINBIO_E_DEVICE_BUSY ((HRESULT)0x80098010)
#define WINBIO_E_DATABASE_CANT_CREATE ((HRESULT)0x80098011)
#define WINBIO_E_DATABASE_CANT_OPEN ((HRESULT)0x80098012)
#define WINBIO_E_DATABASE_CANT_CLOSE ((HRESULT)0x80098013)
#define WINBIO_E_DATABASE_CANT_ERASE ((HRESULT)0x80098014)
#define WINBIO_E_DATABASE_CANT_FIND ((HRESULT)0x80098015)
#define WINBIO_E_DATABASE_ALREADY_EXISTS ((HRESULT)0x80098016)
#define WINBIO_E_DATABASE_FULL ((HRESULT)0x80098018)
#define WINBIO_E_DATABASE_LOCKED ((HRESULT)0x80098019)
#define WINBIO_E_DATABASE_CORRUPTED ((HRESULT)0x8009801A)
#define WINBIO_E_DATABASE_NO_SUCH_RECORD ((HRESULT)0x8009801B)
#define WINBIO_E_DUPLICATE_ENROLLMENT ((HRESULT)0x8009801C)
#define WINBIO_E_DATABASE_READ_ERROR ((HRESULT)0x8009801D)
#define WINBIO_E_DATABASE_WRITE_ERROR ((HRESULT)0x8009801E)
#define WINBIO_E_DATABASE_NO_RESULTS ((HRESULT)0x8009801F)
#define WINBIO_E_DATABASE_NO_MORE_RECORDS ((HRESULT)0x80098020)
#define WINBIO_E_DATABASE_EOF ((HRESULT)0x80098021)
#define WINBIO_E_DATABASE_BAD_INDEX_VECTOR ((HRESULT)0x80098022)
#define WINBIO_E_NO_CAPTURE_DATA ((HRESULT)0x80098026)
#define WINBIO_I_MORE_DATA ((HRESULT)0x00090001)

// ---- Small framework types ------------------------------------------------------------------
typedef ULONG WINBIO_ADAPTER_TYPE;
#define WINBIO_ADAPTER_TYPE_SENSOR 1u
#define WINBIO_ADAPTER_TYPE_ENGINE 2u
#define WINBIO_ADAPTER_TYPE_STORAGE 3u

typedef ULONG WINBIO_BIOMETRIC_TYPE;
#define WINBIO_TYPE_FINGERPRINT 0x00000008u

typedef UCHAR WINBIO_BIOMETRIC_SUBTYPE;
#define WINBIO_SUBTYPE_NO_INFORMATION ((WINBIO_BIOMETRIC_SUBTYPE)0x00)
#define WINBIO_SUBTYPE_ANY ((WINBIO_BIOMETRIC_SUBTYPE)0xFF)

typedef ULONG WINBIO_REJECT_DETAIL;
// Fingerprint reject details: what a refused touch should do differently.
#define WINBIO_FP_TOO_HIGH 1u
#define WINBIO_FP_TOO_LOW 2u
#define WINBIO_FP_TOO_LEFT 3u
#define WINBIO_FP_TOO_RIGHT 4u
#define WINBIO_FP_TOO_FAST 5u
#define WINBIO_FP_TOO_SLOW 6u
#define WINBIO_FP_POOR_QUALITY 7u
#define WINBIO_FP_TOO_SKEWED 8u
#define WINBIO_FP_TOO_SHORT 9u
#define WINBIO_FP_MERGE_FAILURE 10u
typedef UCHAR WINBIO_BIR_PURPOSE;
typedef UCHAR WINBIO_BIR_DATA_FLAGS;

// The version an adapter's slot table announces.
typedef struct _WINBIO_ADAPTER_INTERFACE_VERSION {
    USHORT MajorVersion;
    USHORT MinorVersion;
} WINBIO_ADAPTER_INTERFACE_VERSION;

// A version of the framework, a firmware or a stored data format.
typedef struct _WINBIO_VERSION {
    DWORD MajorVersion;
    DWORD MinorVersion;
} WINBIO_VERSION, *PWINBIO_VERSION;

// A data format: owner and type as registered with the biometric registry.
typedef struct _WINBIO_REGISTERED_FORMAT {
    USHORT Owner;
    USHORT Type;
} WINBIO_REGISTERED_FORMAT;

// ---- Identities ---------------------------------------------------------------------------
#define WINBIO_ID_TYPE_NULL 0u
#define WINBIO_ID_TYPE_WILDCARD 1u
#define WINBIO_ID_TYPE_GUID 2u
#define WINBIO_ID_TYPE_SID 3u
#define WINBIO_ID_TYPE_SECURE_ID 4u
#define WINBIO_IDENTITY_WILDCARD 0x25066282u
#define SECURITY_MAX_SID_SIZE 68
#define WINBIO_SECURE_ID_SIZE 32

typedef struct _WINBIO_IDENTITY {
    ULONG Type;
    union {
        ULONG Null;
        ULONG Wildcard;
        GUID TemplateGuid;
        struct {
            ULONG Size;
            UCHAR Data[SECURITY_MAX_SID_SIZE];
        } AccountSid;
        UCHAR SecureId[WINBIO_SECURE_ID_SIZE];
    } Value;
} WINBIO_IDENTITY, *PWINBIO_IDENTITY;

// ---- A stored template as the storage adapter hands it in and out ------------------------
typedef struct _WINBIO_STORAGE_RECORD {
    PWINBIO_IDENTITY Identity;
    WINBIO_BIOMETRIC_SUBTYPE SubFactor;
    PULONG IndexVector;
    SIZE_T IndexElementCount;
    UCHAR* TemplateBlob;
    SIZE_T TemplateBlobSize;
    UCHAR* PayloadBlob;
    SIZE_T PayloadBlobSize;
} WINBIO_STORAGE_RECORD, *PWINBIO_STORAGE_RECORD;

// ---- The pipeline ------------------------------------------------------------------------
// One per biometric unit: the handles and slot tables of its three adapters
// and the context each adapter hangs on it. The contexts are the adapters'
// own records; the framework only carries the pointers.
struct _WINBIO_SENSOR_INTERFACE;
struct _WINBIO_ENGINE_INTERFACE;
struct _WINBIO_STORAGE_INTERFACE;
struct _WINBIO_FRAMEWORK_INTERFACE;
struct _WINIBIO_SENSOR_CONTEXT;
struct _WINIBIO_ENGINE_CONTEXT;
struct _WINIBIO_STORAGE_CONTEXT;

typedef struct _WINBIO_PIPELINE {
    HANDLE SensorHandle;
    HANDLE EngineHandle;
    HANDLE StorageHandle;
    const struct _WINBIO_SENSOR_INTERFACE* SensorInterface;
    const struct _WINBIO_ENGINE_INTERFACE* EngineInterface;
    const struct _WINBIO_STORAGE_INTERFACE* StorageInterface;
    struct _WINIBIO_SENSOR_CONTEXT* SensorContext;
    struct _WINIBIO_ENGINE_CONTEXT* EngineContext;
    struct _WINIBIO_STORAGE_CONTEXT* StorageContext;
    const struct _WINBIO_FRAMEWORK_INTERFACE* FrameworkInterface;
} WINBIO_PIPELINE, *PWINBIO_PIPELINE;

static_assert(sizeof(WINBIO_IDENTITY) == 76);
static_assert(sizeof(WINBIO_STORAGE_RECORD) == 64);
static_assert(sizeof(WINBIO_PIPELINE) == 80);
