/*
 * Builds a pipeline with made-up handles and an engine context, drives the adapter's calls on it
 * and takes it down again. create() and add() go through the slot table that SetUp puts in the
 * pipeline, so they can be called before attach(), but succeed only after it. TearDown detaches
 * only while a storage context is still set.
 */
#include "plugin_fixture.h"

#include "common/trace.h"
#include "plugin.h"

namespace storagetest {

void PlugIn::SetUp()
{
    trace_register(&g_plugin_trace_provider);
    kv_trace_enable(&g_plugin_trace_provider.control_guid, TRACE_VERBOSE, 1);
    pipeline.SensorHandle = reinterpret_cast<HANDLE>(0x5E);
    pipeline.EngineHandle = INVALID_HANDLE_VALUE;
    pipeline.StorageHandle = INVALID_HANDLE_VALUE;
    pipeline.StorageInterface = &StorageAdapterInterface;
    engine.id = CONTEXT_ID;
    pipeline.EngineContext = &engine;
}

void PlugIn::TearDown()
{
    if (pipeline.StorageContext) {
        EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
    }
    // A Detach that waited for the thread has closed this handle and nulled it; only a handle it
    // left alone is closed here.
    if (engine.dynUpdateThread)
        CloseHandle(engine.dynUpdateThread);
    engine.dynUpdateThread = nullptr;
    trace_unregister();
}

void PlugIn::attach()
{
    ASSERT_TRUE(install_system_adapter());
    ASSERT_EQ(StorageAdapterAttach(&pipeline), S_OK);
}

HRESULT PlugIn::create()
{
    GUID id = kDatabaseId, format = kFormat;
    return slots().CreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, u"", u"", 0, 16);
}

HRESULT PlugIn::add(uint32_t who, UCHAR sub_factor, UCHAR version)
{
    OwnedRecord r = make_record(who, sub_factor, 64, 8, version);
    WINBIO_STORAGE_RECORD v = r.view();
    return slots().AddRecord(&pipeline, &v);
}

std::vector<std::string> PlugIn::lines()
{
    std::vector<std::string> out;
    for (auto& r : kv_trace_captured())
        out.push_back(r.text);
    return out;
}

} // namespace storagetest
