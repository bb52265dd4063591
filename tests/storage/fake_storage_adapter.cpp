// Stand-ins for a broken system storage adapter, built three ways:
// FAKE_NO_EXPORT lacks WbioQueryStorageInterface, FAKE_QUERY_FAILS answers
// the query with E_NOTIMPL, FAKE_PARTIAL_TABLE hands out a table with only
// Attach and Detach.
#include "platform/win_biometric_storage.h"
#include "platform/win_status.h"

#ifndef FAKE_NO_EXPORT
namespace {

HRESULT WINAPI attach(PWINBIO_PIPELINE) { return S_OK; }

WINBIO_STORAGE_INTERFACE partial_table()
{
    WINBIO_STORAGE_INTERFACE t{};
    t.Version = {1, 0};
    t.Type = WINBIO_ADAPTER_TYPE_STORAGE;
    t.Size = sizeof t;
    t.Attach = attach;
    t.Detach = attach;
    return t;
}

WINBIO_STORAGE_INTERFACE g_table = partial_table();

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT WINAPI
WbioQueryStorageInterface(PWINBIO_STORAGE_INTERFACE* StorageInterface)
{
#ifdef FAKE_QUERY_FAILS
    (void)StorageInterface;
    return E_NOTIMPL;
#else
    *StorageInterface = &g_table;
    return S_OK;
#endif
}
#endif

// Something to export, so that the module is a module.
extern "C" __attribute__((visibility("default"))) int fake_storage_adapter_kind(void) { return 1; }
