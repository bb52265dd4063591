// The biometric service's part: the plug-in, its tables and the pipelines.
#include "host/bio_host.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "platform/win_biometric_storage.h"
#include "platform/windows.h"

namespace {

// The head that every adapter table starts with: version, type, size,
// identifier, then Attach and Detach. The storage table is only attached and
// detached here, so the host reads it through this head and needs nothing
// else of the storage adapter's record.
typedef HRESULT (*adapter_pipeline_fn)(PWINBIO_PIPELINE Pipeline);
struct adapter_table_head {
    WINBIO_ADAPTER_INTERFACE_VERSION Version;
    WINBIO_ADAPTER_TYPE Type;
    SIZE_T Size;
    GUID AdapterId;
    // Attach and Detach are called through this head, so their offsets must agree with the real
    // tables; the assertions below tie them to the engine's and the sensor's.
    adapter_pipeline_fn Attach;
    adapter_pipeline_fn Detach;
};
static_assert(offsetof(adapter_table_head, Attach) == offsetof(WINBIO_ENGINE_INTERFACE, Attach));
static_assert(offsetof(adapter_table_head, Detach) == offsetof(WINBIO_SENSOR_INTERFACE, Detach));

// Points at string literals only, so the pointer handed out stays valid; each thread sees the step
// of its own last attach.
thread_local const char* t_last_step = "";

std::string plugin_path(const char* file_name) { return std::string(KV_BIO_PLUGIN_FOLDER) + "\\" + file_name; }

} // namespace

// A loaded plug-in with its adapter tables. Units keep a pointer to this record and detach through
// its tables, so each unit must be detached before the service is unloaded.
struct kv_bio_service {
    HMODULE module;
    const WINBIO_ENGINE_INTERFACE* engine;
    const WINBIO_SENSOR_INTERFACE* sensor;
    // Null when the plug-in does not export a storage query; units then attach without a storage
    // adapter.
    const struct _WINBIO_STORAGE_INTERFACE* storage;
};

// One opened sensor with its pipeline. Attaching goes handle, sensor, storage, engine, and
// detaching goes back the other way. The two flags record which adapters must be detached; the
// engine has none, because its context pointer in the pipeline tells.
struct kv_bio_unit {
    kv_bio_service* service;
    WINBIO_PIPELINE pipeline;
    bool sensor_attached;
    bool storage_attached;
};

BOOL kv_bio_install_module(const char* module_path, const char* file_name)
{
    char folder[MAX_PATH];
    if (!module_path || !file_name || !kv_map_path(KV_BIO_PLUGIN_FOLDER, folder, sizeof folder))
        return FALSE;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // copy_file sets the error code anew, so the result is that of the copy. A folder that could
    // not be made shows up as a failed copy.
    std::filesystem::copy_file(module_path, std::filesystem::path(folder) / file_name,
                               std::filesystem::copy_options::overwrite_existing, error);
    return error ? FALSE : TRUE;
}

// Returns the service, or null with the reason in hr, which may itself be null. Every failure goes
// through the exit label, which frees the module and the record as far as they exist.
kv_bio_service* kv_bio_service_load(const char* plugin_file, HRESULT* hr)
{
    HRESULT result = S_OK;
    kv_bio_service* service = new (std::nothrow) kv_bio_service{};
    if (!service) {
        result = E_OUTOFMEMORY;
        goto exit;
    }
    service->module = LoadLibraryA(plugin_path(plugin_file).c_str());
    if (!service->module) {
        result = HRESULT_FROM_WIN32(GetLastError());
        goto exit;
    }
    {
        // The braces around this block end the scope of the query pointers before the exit label,
        // since a goto may not jump forward past an initialization into its scope.
        auto query_engine = reinterpret_cast<PWIBIO_QUERY_ENGINE_INTERFACE_FN>(
            GetProcAddress(service->module, "WbioQueryEngineInterface"));
        auto query_sensor = reinterpret_cast<PWIBIO_QUERY_SENSOR_INTERFACE_FN>(
            GetProcAddress(service->module, "WbioQuerySensorInterface"));
        // Each query function is called through its own type: a call through
        // a pointer of another function type is undefined, and the sanitizer
        // of the fuzz configuration stops the host there.
        auto query_storage = reinterpret_cast<PIBIO_QUERY_STORAGE_INTERFACE_FN>(
            GetProcAddress(service->module, "WbioQueryStorageInterface"));
        if (!query_engine || !query_sensor) {
            result = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
            goto exit;
        }
        result = query_engine(&service->engine);
        if (SUCCEEDED(result))
            result = query_sensor(&service->sensor);
        // A missing storage query is accepted, but one that is exported and fails makes the whole
        // load fail.
        if (SUCCEEDED(result) && query_storage) {
            PWINBIO_STORAGE_INTERFACE storage = nullptr;
            result = query_storage(&storage);
            service->storage = storage;
        }
        // A query can report success and still leave its table null; the units call through both
        // tables without a further check.
        if (SUCCEEDED(result) && (!service->engine || !service->sensor))
            result = E_POINTER;
    }
exit:
    if (FAILED(result) && service) {
        if (service->module)
            FreeLibrary(service->module);
        delete service;
        service = nullptr;
    }
    if (hr)
        *hr = result;
    return service;
}

void kv_bio_service_unload(kv_bio_service* service)
{
    if (!service)
        return;
    FreeLibrary(service->module);
    delete service;
}

const WINBIO_ENGINE_INTERFACE* kv_bio_service_engine(kv_bio_service* service) { return service->engine; }
const WINBIO_SENSOR_INTERFACE* kv_bio_service_sensor(kv_bio_service* service) { return service->sensor; }
const struct _WINBIO_STORAGE_INTERFACE* kv_bio_service_storage(kv_bio_service* service) { return service->storage; }

namespace {

const adapter_table_head* storage_head(const kv_bio_unit* unit)
{
    return reinterpret_cast<const adapter_table_head*>(unit->service->storage);
}

// Detaches what is attached, engine first; the first failure is the result.
HRESULT detach_unit(kv_bio_unit* unit)
{
    HRESULT first = S_OK;
    // Keeps the first failure and lets the later steps run, so one adapter that fails to detach
    // does not keep the others attached or the handle open.
    auto note = [&first](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    };
    PWINBIO_PIPELINE p = &unit->pipeline;
    // The pipeline starts zeroed, so a context that is not null means the engine's attach has set
    // one, even if that attach then failed.
    if (p->EngineContext)
        note(unit->service->engine->Detach(p));
    if (unit->storage_attached) {
        note(storage_head(unit)->Detach(p));
        unit->storage_attached = false;
    }
    if (unit->sensor_attached) {
        note(unit->service->sensor->Detach(p));
        unit->sensor_attached = false;
    }
    // Closed last, because the adapters above still have the handle in the pipeline while they
    // detach.
    if (p->SensorHandle != INVALID_HANDLE_VALUE)
        CloseHandle(p->SensorHandle);
    p->SensorHandle = INVALID_HANDLE_VALUE;
    return first;
}

} // namespace

// On success the caller owns the unit and gives it back through kv_bio_unit_detach. On failure
// *unit is null, unless unit, service or sensor_path was null, in which case nothing is written.
// kv_bio_last_attach_step then names the step that failed, or is empty if no step was reached.
HRESULT kv_bio_unit_attach(kv_bio_service* service, const char* sensor_path, kv_bio_unit** unit)
{
    HRESULT hr = S_OK;
    t_last_step = "";
    if (!unit || !service || !sensor_path)
        return E_POINTER;
    *unit = nullptr;
    kv_bio_unit* u = new (std::nothrow) kv_bio_unit{};
    if (!u)
        return E_OUTOFMEMORY;
    u->service = service;
    PWINBIO_PIPELINE p = &u->pipeline;
    p->EngineHandle = INVALID_HANDLE_VALUE;
    p->StorageHandle = INVALID_HANDLE_VALUE;
    p->SensorInterface = service->sensor;
    p->EngineInterface = service->engine;
    p->StorageInterface = service->storage;
    // Share mode 0 asks for exclusive use of the sensor, and the overlapped flag lets a capture be
    // waited for and cancelled.
    p->SensorHandle = CreateFileA(sensor_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (p->SensorHandle == INVALID_HANDLE_VALUE) {
        t_last_step = "open";
        hr = HRESULT_FROM_WIN32(GetLastError());
        goto exit;
    }
    hr = service->sensor->Attach(p);
    if (FAILED(hr)) {
        t_last_step = "sensor";
        goto exit;
    }
    u->sensor_attached = true;
    // The storage adapter comes between sensor and engine, as in the
    // framework: the engine's attach may already read the database.
    if (service->storage) {
        hr = storage_head(u)->Attach(p);
        u->storage_attached = SUCCEEDED(hr); // a failed attach leaves nothing behind
        if (FAILED(hr)) {
            t_last_step = "storage";
            goto exit;
        }
    }
    hr = service->engine->Attach(p);
    if (FAILED(hr))
        t_last_step = "engine";
exit:
    if (FAILED(hr)) {
        // Undoes only what was reached: after a failed sensor attach, for example, just the handle
        // is closed. Its own result is dropped so that the caller gets the error that stopped the
        // attach.
        detach_unit(u);
        delete u;
        return hr;
    }
    *unit = u;
    return S_OK;
}

HRESULT kv_bio_unit_detach(kv_bio_unit* unit)
{
    if (!unit)
        return E_POINTER;
    // The unit is freed even when an adapter reports a failure, so the pointer must not be used
    // again whatever the result.
    HRESULT hr = detach_unit(unit);
    delete unit;
    return hr;
}

PWINBIO_PIPELINE kv_bio_unit_pipeline(kv_bio_unit* unit) { return &unit->pipeline; }

const char* kv_bio_last_attach_step(void) { return t_last_step; }
