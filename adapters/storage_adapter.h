// The plug-in's storage adapter. It keeps no records of its own: Attach
// loads the system storage adapter ("WinBioStorageAdapter.dll" in the
// biometric plug-in folder) and every slot passes its call on to it, with
// the adapter's private copy of the pipeline in place of the framework's.
// The system adapter keeps its context and database handle in that copy, so
// the framework's pipeline never sees them: its StorageHandle stays
// INVALID_HANDLE_VALUE while the unit is attached.
#pragma once

#include "platform/win_biometric_storage.h"
#include "platform/windows.h"

// One per attached pipeline, zeroed from the process heap by Attach, hung on
// Pipeline->StorageContext and freed by Detach.
struct _WINIBIO_STORAGE_CONTEXT {
    HMODULE SysStorageModule;                      // the loaded system adapter
    PWINBIO_STORAGE_INTERFACE SysStorageInterface; // its own slot table
    PWINBIO_PIPELINE PipelineForLowerAdapter;      // the copy it is called with
};
typedef struct _WINIBIO_STORAGE_CONTEXT StorageContext;

// The table WbioQueryStorageInterface hands out: version 1.0, 19 slots, the
// 11 later ones empty.
extern const WINBIO_STORAGE_INTERFACE StorageAdapterInterface;

// Where the system adapter is loaded from (a Windows path; the platform maps
// it into the machine folder).
#define SYS_STORAGE_ADAPTER_PATH "C:\\Windows\\System32\\WinBioPlugIns\\WinBioStorageAdapter.dll"

extern "C" __attribute__((visibility("default"))) HRESULT WINAPI
WbioQueryStorageInterface(PWINBIO_STORAGE_INTERFACE* StorageInterface);

HRESULT WINAPI StorageAdapterAttach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageAdapterDetach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageAdapterClearContext(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageAdapterCreateDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                            WINBIO_BIOMETRIC_TYPE Factor, PWINBIO_UUID Format, LPCWSTR FilePath,
                                            LPCWSTR ConnectString, SIZE_T IndexElementCount, SIZE_T InitialSize);
HRESULT WINAPI StorageAdapterEraseDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                           LPCWSTR ConnectString);
HRESULT WINAPI StorageAdapterOpenDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                          LPCWSTR ConnectString);
HRESULT WINAPI StorageAdapterCloseDatabase(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageAdapterGetDataFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID FormatId, PWINBIO_VERSION Version);
HRESULT WINAPI StorageAdapterGetDatabaseSize(PWINBIO_PIPELINE Pipeline, SIZE_T* AvailableRecordCount,
                                             SIZE_T* TotalRecordCount);
HRESULT WINAPI StorageAdapterAddRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents);
HRESULT WINAPI StorageAdapterDeleteRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                          WINBIO_BIOMETRIC_SUBTYPE SubFactor);
HRESULT WINAPI StorageAdapterQueryBySubject(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                            WINBIO_BIOMETRIC_SUBTYPE SubFactor);
HRESULT WINAPI StorageAdapterQueryByContent(PWINBIO_PIPELINE Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                            ULONG IndexVector[], SIZE_T IndexElementCount);
HRESULT WINAPI StorageAdapterGetRecordCount(PWINBIO_PIPELINE Pipeline, SIZE_T* RecordCount);
HRESULT WINAPI StorageAdapterFirstRecord(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageAdapterNextRecord(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageAdapterGetCurrentRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents);
HRESULT WINAPI StorageAdapterControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                         SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                         SIZE_T* ReceiveDataSize, PULONG OperationStatus);
HRESULT WINAPI StorageAdapterControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                                   SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                                   SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                                   PULONG OperationStatus);

// Traces CreateDatabase's arguments (level 4).
void DumpDatabase(PWINBIO_UUID DatabaseId, WINBIO_BIOMETRIC_TYPE Factor, PWINBIO_UUID Format, LPCWSTR FilePath,
                  LPCWSTR ConnectString, SIZE_T IndexElementCount, SIZE_T InitialSize);
