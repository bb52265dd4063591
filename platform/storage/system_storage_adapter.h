// WinBioStorageAdapter, the system storage adapter: the framework plug-in
// loads it from the biometric plug-in folder and takes its table of storage
// slots from its one export.
#pragma once

#include "platform/win_biometric_storage.h"

// Hands out the adapter's table (version 1.0, the 19 slots of the SQLite
// template database); E_POINTER for a null argument.
extern "C" __attribute__((visibility("default"))) HRESULT WINAPI
WbioQueryStorageInterface(PWINBIO_STORAGE_INTERFACE* StorageInterface);
