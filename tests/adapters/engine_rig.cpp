#include "engine_rig.h"

#include <algorithm>
#include <cstring>

#include "common/eventlog.h"
#include "common/trace.h"
#include "kivrel_touch_fp.h"
#include "template_protection.h"

namespace adtest {

storage_tap g_tap;

namespace {

scripted_matcher* script_of(matcher_vx* m) { return reinterpret_cast<scripted_matcher*>(m); }

// Marks the matcher in use for one operation; a second thread inside it
// is counted.
struct InUse {
    explicit InUse(matcher_vx* m) : s(script_of(m))
    {
        if (s->busy.exchange(true))
            s->overlaps++;
    }
    ~InUse() { s->busy = false; }
    scripted_matcher* s;
};

int32_t s_accept(matcher_vx* m, uint8_t, SampleImage*, uint32_t, int32_t* detail)
{
    InUse use(m);
    use.s->accept_calls++;
    *detail = 0;
    return use.s->accept_status;
}

int32_t s_start(matcher_vx* m)
{
    InUse use(m);
    use.s->start_calls++;
    return use.s->start_status;
}

int32_t s_enroll(matcher_vx* m, int32_t* detail, uint8_t* coverage)
{
    InUse use(m);
    scripted_matcher* s = use.s;
    const size_t i = std::min<size_t>(s->enroll_calls++, s->enroll_answers.size() - 1);
    *detail = 0;
    *coverage = 50;
    return s->enroll_answers[i];
}

int32_t s_commit(matcher_vx* m, void* context, commit_store_cb store)
{
    InUse use(m);
    scripted_matcher* s = use.s;
    s->commit_calls++;
    s->commit_result = store(context, reinterpret_cast<packed_template*>(s->committed.data()),
                             static_cast<uint32_t>(s->committed.size()));
    return s->commit_result;
}

int32_t s_finish(matcher_vx* m)
{
    InUse use(m);
    use.s->finish_calls++;
    return 0;
}

int32_t s_status(matcher_vx* m, uint8_t* done, int32_t* remaining, int32_t* progress, uint8_t* samples)
{
    InUse use(m);
    const int taken = std::min(use.s->enroll_calls, 12);
    *samples = static_cast<uint8_t>(taken);
    *remaining = 12 - taken;
    *done = taken >= 12;
    *progress = taken * 100 / 12;
    return 0;
}

uint8_t s_sample_count(void) { return 12; }

int32_t s_identify(matcher_vx* m, uint16_t count, uint8_t retry, void* storage, stor_cb* cb, int32_t* matched,
                   int32_t* decision)
{
    InUse use(m);
    scripted_matcher* s = use.s;
    scripted_matcher::pass_seen seen{count, retry, 0, {}};
    for (uint16_t i = 0; i < count; ++i) {
        packed_template* data = nullptr;
        uint64_t size = 0;
        seen.fetch_status = cb->get_cur_rec(storage, static_cast<uint8_t>(i), &data, &size);
        if (seen.fetch_status != 0)
            break;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        seen.fetched.emplace_back(bytes, bytes + size);
        if (cb->next_rec(storage) != 0)
            break;
    }
    const auto& answer = s->passes[std::min(s->seen.size(), s->passes.size() - 1)];
    s->seen.push_back(seen);
    *decision = answer.decision;
    *matched = answer.matched;
    return answer.status;
}

int32_t s_updated(matcher_vx* m, void*, packed_template** packed, int32_t* size)
{
    InUse use(m);
    scripted_matcher* s = use.s;
    s->update_calls++;
    if (s->update_delay_ms)
        Sleep(static_cast<DWORD>(s->update_delay_ms));
    int32_t status = s->update_status;
    if (status == 0) {
        *packed = reinterpret_cast<packed_template*>(s->updated.data());
        *size = static_cast<int32_t>(s->updated.size());
    }
    s->update_done = true;
    return status;
}

void s_post_identify(matcher_vx* m)
{
    InUse use(m);
    use.s->post_identify_calls++;
}

void s_abort(matcher_vx* m)
{
    InUse use(m);
    use.s->abort_calls++;
}

void s_release(matcher_vx* m) { script_of(m)->release_calls++; }

// ---- The storage tap ----------------------------------------------------------------------

bool refused(storage_slot slot, HRESULT* hr)
{
    const int n = ++g_tap.calls[slot];
    if (g_tap.fail_from[slot] && n >= g_tap.fail_from[slot] &&
        (!g_tap.fail_until[slot] || n <= g_tap.fail_until[slot])) {
        *hr = g_tap.failure[slot];
        return true;
    }
    return false;
}

HRESULT WINAPI t_add(PWINBIO_PIPELINE p, PWINBIO_STORAGE_RECORD r)
{
    HRESULT hr;
    return refused(SLOT_ADD, &hr) ? hr : StorageAdapterAddRecord(p, r);
}

HRESULT WINAPI t_delete(PWINBIO_PIPELINE p, PWINBIO_IDENTITY id, WINBIO_BIOMETRIC_SUBTYPE sf)
{
    HRESULT hr;
    return refused(SLOT_DELETE, &hr) ? hr : StorageAdapterDeleteRecord(p, id, sf);
}

HRESULT WINAPI t_by_subject(PWINBIO_PIPELINE p, PWINBIO_IDENTITY id, WINBIO_BIOMETRIC_SUBTYPE sf)
{
    HRESULT hr;
    if (refused(SLOT_QUERY_BY_SUBJECT, &hr))
        return hr;
    return StorageAdapterQueryBySubject(p, id, g_tap.ignore_sub_factor_in_subject_query ? WINBIO_SUBTYPE_ANY : sf);
}

HRESULT WINAPI t_by_content(PWINBIO_PIPELINE p, WINBIO_BIOMETRIC_SUBTYPE sf, ULONG v[], SIZE_T n)
{
    HRESULT hr;
    return refused(SLOT_QUERY_BY_CONTENT, &hr) ? hr : StorageAdapterQueryByContent(p, sf, v, n);
}

HRESULT WINAPI t_count(PWINBIO_PIPELINE p, SIZE_T* count)
{
    HRESULT hr;
    if (refused(SLOT_GET_RECORD_COUNT, &hr)) {
        *count = 77; // what a failed count must not be taken for
        return hr;
    }
    return StorageAdapterGetRecordCount(p, count);
}

HRESULT WINAPI t_first(PWINBIO_PIPELINE p)
{
    HRESULT hr;
    return refused(SLOT_FIRST, &hr) ? hr : StorageAdapterFirstRecord(p);
}

HRESULT WINAPI t_next(PWINBIO_PIPELINE p)
{
    HRESULT hr;
    return refused(SLOT_NEXT, &hr) ? hr : StorageAdapterNextRecord(p);
}

HRESULT WINAPI t_current(PWINBIO_PIPELINE p, PWINBIO_STORAGE_RECORD r)
{
    HRESULT hr;
    return refused(SLOT_GET_CURRENT, &hr) ? hr : StorageAdapterGetCurrentRecord(p, r);
}

HRESULT WINAPI t_privileged(PWINBIO_PIPELINE p, ULONG code, PUCHAR send, SIZE_T send_size, PUCHAR receive,
                            SIZE_T receive_size, SIZE_T* received, PULONG status)
{
    HRESULT hr;
    if (refused(SLOT_CONTROL_PRIVILEGED, &hr))
        return hr;
    return StorageAdapterControlUnitPrivileged(p, code, send, send_size, receive, receive_size, received, status);
}

} // namespace

void scripted_matcher_init(scripted_matcher* m)
{
    memset(&m->record, 0, sizeof m->record);
    m->record.accept_sample_data = s_accept;
    m->record.start_enrollment = s_start;
    m->record.enroll_run = s_enroll;
    m->record.commit_enrollment = s_commit;
    m->record.finish_enrollment = s_finish;
    m->record.query_enrollment_status = s_status;
    m->record.get_enroll_sample_count = s_sample_count;
    m->record.identify = s_identify;
    m->record.get_updated_template = s_updated;
    m->record.post_identify = s_post_identify;
    m->record.abort_enrollment = s_abort;
    m->record.release_matcher = s_release;
}

int storage_tap::total() const
{
    int n = 0;
    for (const auto& c : calls)
        n += c.load();
    return n;
}

void storage_tap::reset_counts()
{
    for (auto& c : calls)
        c = 0;
}

const WINBIO_STORAGE_INTERFACE* tapped_storage()
{
    static const WINBIO_STORAGE_INTERFACE table = [] {
        WINBIO_STORAGE_INTERFACE t = StorageAdapterInterface;
        t.AddRecord = t_add;
        t.DeleteRecord = t_delete;
        t.QueryBySubject = t_by_subject;
        t.QueryByContent = t_by_content;
        t.GetRecordCount = t_count;
        t.FirstRecord = t_first;
        t.NextRecord = t_next;
        t.GetCurrentRecord = t_current;
        t.ControlUnitPrivileged = t_privileged;
        return t;
    }();
    return &table;
}

void EngineRig::SetUp()
{
    AdapterTest::SetUp();
    trace_register();
    kv_trace_enable(&g_trace_control_guid, TRACE_VERBOSE, 1);
    EventLogStart();
    kv_eventlog_reset();
    g_tap.reset_counts();
    for (int i = 0; i < SLOT_COUNT; ++i) {
        g_tap.failure[i] = S_OK;
        g_tap.fail_from[i] = 0;
        g_tap.fail_until[i] = 0;
    }
    g_tap.ignore_sub_factor_in_subject_query = false;
    scripted_matcher_init(&script);
    start_scripted();
    scripted->answer(IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, {STATUS_SUCCESS, {4}});
    ASSERT_TRUE(storagetest::install_system_adapter());
    pipeline.StorageInterface = tapped_storage();
    ASSERT_EQ(StorageAdapterAttach(&pipeline), S_OK);
    GUID id = storagetest::kDatabaseId, format = storagetest::kFormat;
    ASSERT_EQ(StorageAdapterCreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, u"", u"", 0, 16), S_OK);
}

void EngineRig::TearDown()
{
    if (pipeline.EngineContext)
        EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    if (pipeline.StorageContext)
        EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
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
    auto* c = static_cast<EngineContext*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(EngineContext)));
    ASSERT_NE(c, nullptr);
    c->id = CONTEXT_ID;
    InitializeCriticalSection(&c->updateLock);
    for (uint32_t i = 0; i < sizeof c->templateKey; ++i)
        c->templateKey[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(template_cipher_setup(c), 0);
    c->matcherRecord = &script.record;
    c->imageWidth = kFrameWidth;
    c->imageHeight = kFrameHeight;
    c->horizontalResolution = 500;
    c->verticalResolution = 500;
    c->NumberOfImages = 3;
    pipeline.EngineContext = c;
}

void EngineRig::store(uint32_t who, UCHAR sub_factor, const std::vector<uint8_t>& packed, bool encrypt,
                      const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> blob(packed);
    if (encrypt) {
        blob.resize(template_blob_size(static_cast<uint32_t>(packed.size())));
        uint32_t size = 0;
        ASSERT_EQ(EncryptDecryptTemplate(pipeline.EngineContext, packed.data(), static_cast<uint32_t>(packed.size()),
                                         blob.data(), static_cast<uint32_t>(blob.size()), &size, KIVREL_ENCRYPT),
                  0);
    }
    WINBIO_IDENTITY identity = storagetest::guid_identity(who);
    WINBIO_STORAGE_RECORD r{};
    r.Identity = &identity;
    r.SubFactor = sub_factor;
    r.TemplateBlob = blob.data();
    r.TemplateBlobSize = blob.size();
    std::vector<uint8_t> p(payload);
    r.PayloadBlob = p.empty() ? nullptr : p.data();
    r.PayloadBlobSize = p.size();
    ASSERT_EQ(StorageAdapterAddRecord(&pipeline, &r), S_OK);
}

std::vector<storagetest::OwnedRecord> EngineRig::stored(uint32_t who, UCHAR sub_factor)
{
    std::vector<storagetest::OwnedRecord> out;
    WINBIO_IDENTITY identity = storagetest::guid_identity(who);
    if (StorageAdapterQueryBySubject(&pipeline, &identity, sub_factor) != S_OK)
        return out;
    EXPECT_EQ(StorageAdapterFirstRecord(&pipeline), S_OK);
    do {
        WINBIO_STORAGE_RECORD r{};
        if (StorageAdapterGetCurrentRecord(&pipeline, &r) != S_OK)
            break;
        storagetest::OwnedRecord o;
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
    if (StorageAdapterQueryByContent(&pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0) != S_OK)
        return 0;
    SIZE_T count = 0;
    EXPECT_EQ(StorageAdapterGetRecordCount(&pipeline, &count), S_OK);
    return count;
}

std::vector<uint8_t> EngineRig::decrypt(const std::vector<uint8_t>& blob)
{
    std::vector<uint8_t> out(blob.size());
    uint32_t size = 0;
    if (blob.empty() ||
        EncryptDecryptTemplate(pipeline.EngineContext, blob.data(), static_cast<uint32_t>(blob.size()), out.data(),
                               static_cast<uint32_t>(out.size()), &size, KIVREL_DECRYPT) != 0)
        return {};
    out.resize(size);
    return out;
}

std::vector<uint8_t> EngineRig::packed_of(uint8_t tag, size_t bytes)
{
    std::vector<uint8_t> p(bytes, tag);
    const uint32_t length = static_cast<uint32_t>(bytes - 4);
    memcpy(p.data(), &length, 4);
    return p;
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
