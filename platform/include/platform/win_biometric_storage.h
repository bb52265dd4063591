// The storage adapter's slot table, as the biometric service and the engine
// adapter call it: a header (version, adapter type, the table's byte size,
// the adapter's identifier) and 30 slots with the published argument lists.
// An adapter that implements an older version leaves the later slots null.
// Every slot gets the unit's pipeline first; an adapter finds its own context
// in Pipeline->StorageContext and its open database in Pipeline->StorageHandle
// (INVALID_HANDLE_VALUE while none is open).
#pragma once

#include "platform/win_biometric.h"

typedef UCHAR* PUCHAR;

typedef GUID WINBIO_UUID, *PWINBIO_UUID;

// What QueryExtendedInfo fills; no adapter of this system implements it.
struct _WINBIO_EXTENDED_STORAGE_INFO;
typedef struct _WINBIO_EXTENDED_STORAGE_INFO* PWINBIO_EXTENDED_STORAGE_INFO;

typedef HRESULT(WINAPI* PIBIO_STORAGE_ATTACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_DETACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_CLEAR_CONTEXT_FN)(PWINBIO_PIPELINE Pipeline);
// Makes a new database file and leaves it open. FilePath may be null or
// empty (the adapter's own place); ConnectString is the adapter's to read.
typedef HRESULT(WINAPI* PIBIO_STORAGE_CREATE_DATABASE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                                          WINBIO_BIOMETRIC_TYPE Factor, PWINBIO_UUID Format,
                                                          LPCWSTR FilePath, LPCWSTR ConnectString,
                                                          SIZE_T IndexElementCount, SIZE_T InitialSize);
typedef HRESULT(WINAPI* PIBIO_STORAGE_ERASE_DATABASE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                                         LPCWSTR FilePath, LPCWSTR ConnectString);
typedef HRESULT(WINAPI* PIBIO_STORAGE_OPEN_DATABASE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                                        LPCWSTR FilePath, LPCWSTR ConnectString);
typedef HRESULT(WINAPI* PIBIO_STORAGE_CLOSE_DATABASE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_DATA_FORMAT_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID FormatId,
                                                          PWINBIO_VERSION Version);
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_DATABASE_SIZE_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T* AvailableRecordCount,
                                                            SIZE_T* TotalRecordCount);
// The adapter copies what the record points to; the caller keeps its buffers.
typedef HRESULT(WINAPI* PIBIO_STORAGE_ADD_RECORD_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents);
typedef HRESULT(WINAPI* PIBIO_STORAGE_DELETE_RECORD_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                        WINBIO_BIOMETRIC_SUBTYPE SubFactor);
// The two queries replace the result set and put its cursor on the first
// record; WINBIO_E_DATABASE_NO_RESULTS when nothing matches.
typedef HRESULT(WINAPI* PIBIO_STORAGE_QUERY_BY_SUBJECT_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                           WINBIO_BIOMETRIC_SUBTYPE SubFactor);
typedef HRESULT(WINAPI* PIBIO_STORAGE_QUERY_BY_CONTENT_FN)(PWINBIO_PIPELINE Pipeline,
                                                           WINBIO_BIOMETRIC_SUBTYPE SubFactor, ULONG IndexVector[],
                                                           SIZE_T IndexElementCount);
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_RECORD_COUNT_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T* RecordCount);
typedef HRESULT(WINAPI* PIBIO_STORAGE_FIRST_RECORD_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_NEXT_RECORD_FN)(PWINBIO_PIPELINE Pipeline);
// Fills the record with pointers into buffers the adapter owns.
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_CURRENT_RECORD_FN)(PWINBIO_PIPELINE Pipeline,
                                                             PWINBIO_STORAGE_RECORD RecordContents);
typedef HRESULT(WINAPI* PIBIO_STORAGE_CONTROL_UNIT_FN)(PWINBIO_PIPELINE Pipeline, ULONG ControlCode,
                                                       PUCHAR SendBuffer, SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                                       SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                                       PULONG OperationStatus);
typedef PIBIO_STORAGE_CONTROL_UNIT_FN PIBIO_STORAGE_CONTROL_UNIT_PRIVILEGED_FN;
// Version 2.0 and later.
typedef HRESULT(WINAPI* PIBIO_STORAGE_NOTIFY_POWER_CHANGE_FN)(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
typedef HRESULT(WINAPI* PIBIO_STORAGE_PIPELINE_INIT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_PIPELINE_CLEANUP_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_ACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_DEACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_QUERY_EXTENDED_INFO_FN)(PWINBIO_PIPELINE Pipeline,
                                                              PWINBIO_EXTENDED_STORAGE_INFO StorageInfo,
                                                              SIZE_T StorageInfoSize);
typedef HRESULT(WINAPI* PIBIO_STORAGE_NOTIFY_DATABASE_CHANGE_FN)(PWINBIO_PIPELINE Pipeline, BOOLEAN RecordsAdded);
typedef HRESULT(WINAPI* PIBIO_STORAGE_RESERVED_1_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                     ULONGLONG* Reserved1, ULONGLONG* Reserved2);
typedef HRESULT(WINAPI* PIBIO_STORAGE_RESERVED_2_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity);
// Version 3.0 and later.
typedef HRESULT(WINAPI* PIBIO_STORAGE_UPDATE_RECORD_BEGIN_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                              WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                              PWINBIO_STORAGE_RECORD RecordContents);
typedef HRESULT(WINAPI* PIBIO_STORAGE_UPDATE_RECORD_COMMIT_FN)(PWINBIO_PIPELINE Pipeline,
                                                               PWINBIO_STORAGE_RECORD RecordContents);

typedef struct _WINBIO_STORAGE_INTERFACE {
    WINBIO_ADAPTER_INTERFACE_VERSION Version;
    WINBIO_ADAPTER_TYPE Type; // WINBIO_ADAPTER_TYPE_STORAGE
    SIZE_T Size;              // sizeof(WINBIO_STORAGE_INTERFACE)
    GUID AdapterId;

    PIBIO_STORAGE_ATTACH_FN Attach;
    PIBIO_STORAGE_DETACH_FN Detach;
    PIBIO_STORAGE_CLEAR_CONTEXT_FN ClearContext;
    PIBIO_STORAGE_CREATE_DATABASE_FN CreateDatabase;
    PIBIO_STORAGE_ERASE_DATABASE_FN EraseDatabase;
    PIBIO_STORAGE_OPEN_DATABASE_FN OpenDatabase;
    PIBIO_STORAGE_CLOSE_DATABASE_FN CloseDatabase;
    PIBIO_STORAGE_GET_DATA_FORMAT_FN GetDataFormat;
    PIBIO_STORAGE_GET_DATABASE_SIZE_FN GetDatabaseSize;
    PIBIO_STORAGE_ADD_RECORD_FN AddRecord;
    PIBIO_STORAGE_DELETE_RECORD_FN DeleteRecord;
    PIBIO_STORAGE_QUERY_BY_SUBJECT_FN QueryBySubject;
    PIBIO_STORAGE_QUERY_BY_CONTENT_FN QueryByContent;
    PIBIO_STORAGE_GET_RECORD_COUNT_FN GetRecordCount;
    PIBIO_STORAGE_FIRST_RECORD_FN FirstRecord;
    PIBIO_STORAGE_NEXT_RECORD_FN NextRecord;
    PIBIO_STORAGE_GET_CURRENT_RECORD_FN GetCurrentRecord;
    PIBIO_STORAGE_CONTROL_UNIT_FN ControlUnit;
    PIBIO_STORAGE_CONTROL_UNIT_PRIVILEGED_FN ControlUnitPrivileged;

    PIBIO_STORAGE_NOTIFY_POWER_CHANGE_FN NotifyPowerChange;
    PIBIO_STORAGE_PIPELINE_INIT_FN PipelineInit;
    PIBIO_STORAGE_PIPELINE_CLEANUP_FN PipelineCleanup;
    PIBIO_STORAGE_ACTIVATE_FN Activate;
    PIBIO_STORAGE_DEACTIVATE_FN Deactivate;
    PIBIO_STORAGE_QUERY_EXTENDED_INFO_FN QueryExtendedInfo;
    PIBIO_STORAGE_NOTIFY_DATABASE_CHANGE_FN NotifyDatabaseChange;
    PIBIO_STORAGE_RESERVED_1_FN Reserved1;
    PIBIO_STORAGE_RESERVED_2_FN Reserved2;

    PIBIO_STORAGE_UPDATE_RECORD_BEGIN_FN UpdateRecordBegin;
    PIBIO_STORAGE_UPDATE_RECORD_COMMIT_FN UpdateRecordCommit;
} WINBIO_STORAGE_INTERFACE, *PWINBIO_STORAGE_INTERFACE;

// What a storage adapter module exports by this name.
typedef HRESULT(WINAPI* PIBIO_QUERY_STORAGE_INTERFACE_FN)(PWINBIO_STORAGE_INTERFACE* StorageInterface);

static_assert(sizeof(WINBIO_VERSION) == 8);
static_assert(offsetof(WINBIO_STORAGE_INTERFACE, Attach) == 32);
static_assert(offsetof(WINBIO_STORAGE_INTERFACE, NotifyPowerChange) == 32 + 19 * 8);
static_assert(sizeof(WINBIO_STORAGE_INTERFACE) == 272);
