// The biometric service's part, played on Linux: loads the framework
// plug-in by name from the machine's plug-in folder, builds one pipeline per
// biometric unit (an open sensor handle and the three adapters' tables and
// contexts), attaches the adapters in the framework's order and detaches
// them in reverse.
//
// Attach order of a unit: sensor, storage (only when the plug-in exports a
// storage table), engine. Detach order: engine, storage, sensor. A unit
// whose attach fails is detached again at once (every adapter whose attach
// was called gets its detach, so that a context left on the pipeline is
// released) and its handle is closed.
#pragma once

#include "platform/win_biometric.h"
#include "platform/win_biometric_engine.h"
#include "platform/win_biometric_sensor.h"

struct kv_bio_service;
struct kv_bio_unit;
struct _WINBIO_STORAGE_INTERFACE;

// "C:\Windows\System32\WinBioPlugIns": where the service finds its plug-ins
// and the plug-ins find the matcher.
#define KV_BIO_PLUGIN_FOLDER "C:\\Windows\\System32\\WinBioPlugIns"
// The system storage adapter's file in that folder: the plug-in's storage
// adapter loads it at its attach, so it must be installed before a unit
// with a storage adapter can attach.
#define KV_BIO_SYSTEM_STORAGE_FILE "WinBioStorageAdapter.dll"

// Places a built module into the plug-in folder under `file_name` (such as
// "KivrelTouchEngine.dll"), as an installer would. FALSE when it cannot.
BOOL kv_bio_install_module(const char* module_path, const char* file_name);

// Loads "<plug-in folder>\<plugin_file>" and asks it for its tables. The
// engine and sensor tables are required; the storage table is taken when
// the plug-in exports `WbioQueryStorageInterface`. Null with *hr on failure:
// HRESULT_FROM_WIN32 of the load error, or the failing query's result.
kv_bio_service* kv_bio_service_load(const char* plugin_file, HRESULT* hr);
// Unloads the plug-in; every unit must be detached first.
void kv_bio_service_unload(kv_bio_service* service);
const WINBIO_ENGINE_INTERFACE* kv_bio_service_engine(kv_bio_service* service);
const WINBIO_SENSOR_INTERFACE* kv_bio_service_sensor(kv_bio_service* service);
// Null when the plug-in has no storage adapter.
const struct _WINBIO_STORAGE_INTERFACE* kv_bio_service_storage(kv_bio_service* service);

// Opens the sensor at its device interface path (overlapped), builds the
// pipeline and attaches the unit. S_OK with *unit, or the failing step's
// result with *unit null.
HRESULT kv_bio_unit_attach(kv_bio_service* service, const char* sensor_path, kv_bio_unit** unit);
// Detaches engine, storage and sensor, closes the sensor handle and frees
// the unit. S_OK, or the first failing detach's result (the others still run).
HRESULT kv_bio_unit_detach(kv_bio_unit* unit);
PWINBIO_PIPELINE kv_bio_unit_pipeline(kv_bio_unit* unit);
// Which step of the last kv_bio_unit_attach failed: "open", "sensor",
// "storage", "engine", or "" when none did.
const char* kv_bio_last_attach_step(void);
