/*
 * Plays the matcher and sits in front of the storage adapter, so that engine tests choose what
 * each side answers and see what it was asked. scripted_matcher_init fills a record with the s_
 * functions, which find their script through the record's address, and scripted_engine_context
 * builds a context around it. The t_ functions first ask refused(), which counts the call in g_tap
 * and may answer in its place, and otherwise call the plug-in's storage function. g_tap is shared
 * by the whole program, so its counts and failures last until they are reset.
 */
#include "scripted_matcher.h"

#include <algorithm>
#include <cstring>

#include "engine_adapter.h"
#include "platform/windows.h"
#include "storage_fixture.h"
#include "template_protection.h"

namespace adtest {

storage_tap g_tap;

namespace {

// The operations get only the record's address. It is also the script's address because `record`
// is the first member; moving that member would break this cast.
scripted_matcher* script_of(matcher_vx* m) { return reinterpret_cast<scripted_matcher*>(m); }

// Marks the matcher in use for one operation; a second thread inside it
// is counted.
struct InUse {
    explicit InUse(matcher_vx* m) : s(script_of(m))
    {
        // exchange sets the flag and reads its old value in one step, so two threads entering
        // together cannot both find it clear.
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
    // With two answers, calls 0, 1 and 2 take entries 0, 1 and 1. The list must not be empty, or
    // size() - 1 wraps and the index runs outside it.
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
    // The callback runs inside this operation, with `busy` still set, so a marked matcher
    // operation called from it would count as an overlap. The template is lent from `committed`;
    // the callback's result is kept for the test and returned as the matcher's own.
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
    // Each enroll_run call counts as a sample whatever its answer, up to 12. After 5 calls 7
    // remain and progress is 500 / 12 = 41; from the 12th call on, done is 1.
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
    // A refused pass is not added to `seen`, so the script does not move on and the next accepted
    // pass gets the answer this one would have had.
    if (count > s->record_limit) {
        s->refused_calls++;
        *decision = 0;
        return -2;
    }
    for (uint16_t i = 0; i < count; ++i) {
        packed_template* data = nullptr;
        uint64_t size = 0;
        seen.fetch_status = cb->get_cur_rec(storage, static_cast<uint8_t>(i), &data, &size);
        if (seen.fetch_status != 0)
            break;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        seen.fetched.emplace_back(bytes, bytes + size);
        // The cursor is moved after the last record too. A non-zero return ends the loop but
        // leaves fetch_status at 0, which speaks of the fetch alone.
        if (cb->next_rec(storage) != 0)
            break;
    }
    // The number of passes already seen picks the answer: the first pass takes entry 0, and passes
    // beyond the list repeat its last entry. `passes` must not be empty. A failed fetch does not
    // change the answer.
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
    // The wait falls inside the operation, with `busy` set, which gives another thread time to
    // arrive and be counted.
    if (s->update_delay_ms)
        Sleep(static_cast<DWORD>(s->update_delay_ms));
    int32_t status = s->update_status;
    // As the matcher: the size is known before the template is packed.
    if (status != -6)
        *size = static_cast<int32_t>(s->updated.size());
    // Only status 0 hands out the template. It points into `updated`, so the test must not resize
    // that vector while the engine uses it.
    if (status == 0)
        *packed = reinterpret_cast<packed_template*>(s->updated.data());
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

// Counts the release without marking a use, so it neither sets `busy` nor adds an overlap.
void s_release(matcher_vx* m) { script_of(m)->release_calls++; }

// ---- The storage tap ----------------------------------------------------------------------

bool refused(storage_slot slot, HRESULT* hr)
{
    // The call is counted even when it is refused. With fail_from 2 and fail_until 3, call 1 goes
    // through, calls 2 and 3 fail and call 4 goes through again. `hr` is written only on a
    // refusal, so callers may read it only then.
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
    // With the flag set, the storage is asked for every sub-factor of the identity, so a test sees
    // what the engine does with records it did not ask for.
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
    // Only the record is cleared; the script and the counters keep their values. Operations not
    // assigned below stay null.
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
    // Failures stay armed. They go by call number, so clearing the counts starts them afresh: with
    // fail_from 1, the very next call fails.
    for (auto& c : calls)
        c = 0;
}

void storage_tap::reset()
{
    reset_counts();
    for (int i = 0; i < SLOT_COUNT; ++i) {
        // A test that sets fail_from must set the failure as well: with S_OK left here, the slot
        // reports success without reaching the storage.
        failure[i] = S_OK;
        fail_from[i] = 0;
        fail_until[i] = 0;
    }
    ignore_sub_factor_in_subject_query = false;
}

EngineContext* scripted_engine_context(scripted_matcher* m)
{
    auto* c = static_cast<EngineContext*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(EngineContext)));
    if (!c)
        return nullptr;
    c->id = CONTEXT_ID;
    InitializeCriticalSection(&c->updateLock);
    // The bytes run 1, 8, 15 and so on, cut to 8 bits, so each context made here has the same key.
    // They are written before the cipher setup, which is given nothing but the context.
    for (uint32_t i = 0; i < sizeof c->templateKey; ++i)
        c->templateKey[i] = static_cast<uint8_t>(i * 7 + 1);
    if (template_cipher_setup(c) != 0) {
        engine_context_release(c);
        HeapFree(GetProcessHeap(), 0, c);
        return nullptr;
    }
    // The context only points at the matcher, which must therefore outlive it.
    c->matcherRecord = &m->record;
    c->imageWidth = 64;
    c->imageHeight = 80;
    c->horizontalResolution = 500;
    c->verticalResolution = 500;
    c->NumberOfImages = 3;
    return c;
}

const WINBIO_STORAGE_INTERFACE* tapped_storage()
{
    // Built once, on the first call, as a copy of the plug-in's table; slots not replaced below
    // keep going straight to the plug-in.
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

std::vector<uint8_t> packed_of(uint8_t tag, size_t bytes)
{
    std::vector<uint8_t> p(bytes, tag);
    // The word counts the bytes after itself: 60 in all gives 56. `bytes` must be at least 4, or
    // the subtraction wraps and the copy runs past the vector.
    const uint32_t length = static_cast<uint32_t>(bytes - 4);
    memcpy(p.data(), &length, 4);
    return p;
}

std::vector<uint8_t> protect(EngineContext* context, const std::vector<uint8_t>& packed)
{
    std::vector<uint8_t> blob(template_blob_size(static_cast<uint32_t>(packed.size())));
    uint32_t size = 0;
    if (blob.empty() ||
        EncryptDecryptTemplate(context, packed.data(), static_cast<uint32_t>(packed.size()), blob.data(),
                               static_cast<uint32_t>(blob.size()), &size, KIVREL_ENCRYPT) != 0)
        return {};
    blob.resize(size);
    return blob;
}

std::vector<uint8_t> unprotect(EngineContext* context, const std::vector<uint8_t>& blob)
{
    // The blob's own size is the room given for the plain template; the result is then cut to the
    // size reported.
    std::vector<uint8_t> out(blob.size());
    uint32_t size = 0;
    if (blob.empty() || EncryptDecryptTemplate(context, blob.data(), static_cast<uint32_t>(blob.size()), out.data(),
                                               static_cast<uint32_t>(out.size()), &size, KIVREL_DECRYPT) != 0)
        return {};
    out.resize(size);
    return out;
}

HRESULT add_record(PWINBIO_PIPELINE pipeline, uint32_t who, UCHAR sub_factor, const std::vector<uint8_t>& blob,
                   const std::vector<uint8_t>& payload)
{
    WINBIO_IDENTITY identity = storagetest::guid_identity(who);
    // Copied because the record takes pointers to non-const data. The call below goes straight to
    // the adapter, so g_tap neither counts nor refuses it.
    std::vector<uint8_t> template_blob(blob), payload_copy(payload);
    WINBIO_STORAGE_RECORD r{};
    r.Identity = &identity;
    r.SubFactor = sub_factor;
    r.TemplateBlob = template_blob.data();
    r.TemplateBlobSize = template_blob.size();
    r.PayloadBlob = payload_copy.empty() ? nullptr : payload_copy.data();
    r.PayloadBlobSize = payload_copy.size();
    return StorageAdapterAddRecord(pipeline, &r);
}

HRESULT identify_slot(PWINBIO_PIPELINE p)
{
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    return EngineAdapterIdentifyFeatureSet(p, &identity, &sub_factor, &payload, &payload_size, &hash, &hash_size,
                                           &detail);
}

HRESULT verify_slot(PWINBIO_PIPELINE p, uint32_t who)
{
    WINBIO_IDENTITY identity = storagetest::guid_identity(who);
    BOOLEAN match = FALSE;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    return EngineAdapterVerifyFeatureSet(p, &identity, WINBIO_SUBTYPE_ANY, &match, &payload, &payload_size, &hash,
                                         &hash_size, &detail);
}

HRESULT update_enrollment_slot(PWINBIO_PIPELINE p)
{
    WINBIO_REJECT_DETAIL detail = 0;
    return EngineAdapterUpdateEnrollment(p, &detail);
}

HRESULT commit_slot(PWINBIO_PIPELINE p, uint32_t who)
{
    WINBIO_IDENTITY identity = storagetest::guid_identity(who);
    // The enrollment is committed under sub-factor 1, with no payload.
    return EngineAdapterCommitEnrollment(p, &identity, 1, nullptr, 0);
}

HRESULT extended_status_slot(PWINBIO_PIPELINE p)
{
    uint8_t status[368] = {};
    return EngineAdapterQueryExtendedEnrollmentStatus(p, reinterpret_cast<_WINBIO_EXTENDED_ENROLLMENT_STATUS*>(status),
                                                      sizeof status);
}

HRESULT duplicate_check_slot(PWINBIO_PIPELINE p)
{
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
    BOOLEAN duplicate = FALSE;
    return EngineAdapterCheckForDuplicate(p, &identity, &sub_factor, &duplicate);
}

} // namespace adtest
