/*
 * Builds the pipeline the engine tests run on, and offers short ways to fill it and inspect the
 * outcome. SetUp starts tracing and the event log, prepares the matcher script and the device,
 * then attaches storage and creates a database. It leaves the engine out: a test picks one of the
 * two attach methods, which fill pipeline.EngineContext, before it stores an encrypted template or
 * identifies. Storing and reading back go through the storage adapter, while the trace, event-log
 * and request helpers search what was captured.
 */
#include "engine_rig.h"

#include <algorithm>
#include <cstring>

#include "common/eventlog.h"
#include "common/trace.h"
#include "kivrel_touch_fp.h"
#include "plugin.h"
#include "template_protection.h"

namespace adtest {

void EngineRig::SetUp()
{
    AdapterTest::SetUp();
    trace_register(&g_plugin_trace_provider);
    kv_trace_enable(&g_plugin_trace_provider.control_guid, TRACE_VERBOSE, 1);
    EventLogStart();
    kv_eventlog_reset();
    g_tap.reset();
    scripted_matcher_init(&script);
    start_scripted();
    // Scripted before any engine exists, because attaching asks the device for its sensor type and
    // fails if the request is refused.
    scripted->answer(IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, {STATUS_SUCCESS, {4}});
    ASSERT_TRUE(storagetest::install_system_adapter());
    // The StorageAdapter calls in this class are made by name, so they do not go through this
    // table pointer.
    pipeline.StorageInterface = tapped_storage();
    ASSERT_EQ(StorageAdapterAttach(&pipeline), S_OK);
    GUID id = storagetest::kDatabaseId, format = storagetest::kFormat;
    // The 0 is the count of index elements, in step with the index vector size of 0 that the
    // engine reports.
    ASSERT_EQ(StorageAdapterCreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, u"", u"", 0, 16), S_OK);
}

void EngineRig::TearDown()
{
    // TearDown also runs after a fatal assertion in SetUp, so each context is tested before its
    // adapter is detached.
    if (pipeline.EngineContext) {
        EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    }
    if (pipeline.StorageContext) {
        EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
    }
    AdapterTest::TearDown();
    EventLogStop();
    trace_unregister();
}

bool EngineRig::traced(const std::string& text)
{
    for (const KvTraceRecord& r : kv_trace_captured())
        if (r.text.find(text) != std::string::npos)
            return true;
    return false;
}

bool EngineRig::event_logged(WORD type, const std::string& text)
{
    for (const KvEventRecord& e : kv_eventlog_captured())
        for (const std::string& s : e.strings)
            if (e.type == type && s.find(text) != std::string::npos)
                return true;
    return false;
}

void EngineRig::attach_engine()
{
    write_key_file();
    install_matcher();
    ASSERT_EQ(EngineAdapterAttach(&pipeline), S_OK);
}

void EngineRig::attach_scripted_engine()
{
    pipeline.EngineContext = scripted_engine_context(&script);
    ASSERT_NE(pipeline.EngineContext, nullptr);
}

void EngineRig::store(uint32_t who, UCHAR sub_factor, const std::vector<uint8_t>& packed, bool encrypt,
                      const std::vector<uint8_t>& payload)
{
    // An empty blob stops the test before the database is touched, so with encrypt false the
    // packed bytes must not be empty either.
    const std::vector<uint8_t> blob = encrypt ? protect(pipeline.EngineContext, packed) : packed;
    ASSERT_FALSE(blob.empty());
    ASSERT_EQ(add_record(&pipeline, who, sub_factor, blob, payload), S_OK);
}

std::vector<storagetest::OwnedRecord> EngineRig::stored(uint32_t who, UCHAR sub_factor)
{
    std::vector<storagetest::OwnedRecord> out;
    WINBIO_IDENTITY identity = storagetest::guid_identity(who);
    // A failed query and an identity without records both give an empty vector.
    if (StorageAdapterQueryBySubject(&pipeline, &identity, sub_factor) != S_OK)
        return out;
    EXPECT_EQ(StorageAdapterFirstRecord(&pipeline), S_OK);
    // FirstRecord has already placed the cursor, so each record is copied before NextRecord moves
    // on.
    do {
        WINBIO_STORAGE_RECORD r{};
        if (StorageAdapterGetCurrentRecord(&pipeline, &r) != S_OK)
            break;
        storagetest::OwnedRecord o;
        // The record only points at its data, hence the copies.
        o.identity = *r.Identity;
        o.sub_factor = r.SubFactor;
        o.template_blob.assign(r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize);
        if (r.PayloadBlob)
            o.payload.assign(r.PayloadBlob, r.PayloadBlob + r.PayloadBlobSize);
        out.push_back(o);
    } while (StorageAdapterNextRecord(&pipeline) == S_OK);
    return out;
}

size_t EngineRig::stored_count()
{
    // No index vector means no filter, so all records count; a query that finds nothing gives 0.
    if (StorageAdapterQueryByContent(&pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0) != S_OK)
        return 0;
    SIZE_T count = 0;
    EXPECT_EQ(StorageAdapterGetRecordCount(&pipeline, &count), S_OK);
    return count;
}

std::vector<uint8_t> EngineRig::decrypt(const std::vector<uint8_t>& blob)
{
    return unprotect(pipeline.EngineContext, blob);
}

size_t EngineRig::requests_with(DWORD code)
{
    size_t n = 0;
    for (const seen_request& r : scripted->requests())
        n += r.code == code;
    return n;
}

HRESULT EngineRig::identify(WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* sub_factor, PUCHAR* payload,
                            SIZE_T* payload_size)
{
    // The engine gets a valid pointer for each output even where the caller passed null.
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    PUCHAR p = nullptr, hash = nullptr;
    SIZE_T p_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    HRESULT hr = EngineAdapterIdentifyFeatureSet(&pipeline, &id, &sf, &p, &p_size, &hash, &hash_size, &detail);
    if (identity)
        *identity = id;
    if (sub_factor)
        *sub_factor = sf;
    if (payload)
        *payload = p;
    if (payload_size)
        *payload_size = p_size;
    return hr;
}

} // namespace adtest
