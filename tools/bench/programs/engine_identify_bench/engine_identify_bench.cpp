// Times the engine adapter's identification slot over N stored templates in
// a fresh temporary machine: the plug-in's storage adapter over the system
// storage adapter (SQLite), an engine context around the shipped matcher
// (loaded by path, keyed with a fixed template key), one synthetic finger
// enrolled through the matcher and stored N times under N identities
// (encrypted), then probes of that finger: each probe accepted by the
// matcher and identified through EngineAdapterIdentifyFeatureSet (one pass,
// as for a one-frame sample), its template update waited for and timed
// apart.
//   kivrel_engine_identify_bench [--records 1,10,50,100] [--probes 8]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "engine_adapter.h"
#include "engine_identify.h"
#include "matcher_client.h"
#include "storage_adapter.h"
#include "template_protection.h"
#include "tool_cli.h"
#include "touch_sources.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each entry of `records` becomes one output row with its own database. The probes are drawn once
// and reused for every row, so rows differ in the stored count and not in the touches.
struct Options {
    std::vector<uint32_t> records{1, 10, 50, 100};
    int probes = 8;
};

// On false, main ends at once and returns *exit_code.
bool parse(int argc, char** argv, Options& o, int* exit_code)
{
    CLI::App app{"Times the engine adapter's identification slot over N stored templates.",
                 "kivrel_engine_identify_bench"};
    tool_numbers<uint32_t>(app, "--records", &o.records, 1, 100, "stored template counts to time");
    tool_number(app, "--probes", &o.probes, 1, 100, "probes identified per count");
    return tool_parse(app, argc, argv, exit_code);
}

// `who` fills the first GUID field and the rest is constant, so different numbers give different
// identities.
WINBIO_IDENTITY identity_of(uint32_t who)
{
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_GUID;
    id.Value.TemplateGuid = {who, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    return id;
}

// Encrypts the packed template and adds it as one record. The binding uses the same identity and
// sub-factor 1 as the record, so keep the two in step. The buffer is sized by template_blob_size,
// but the record carries the size the encryption reported. The record only points at `id` and
// `blob`, which live until AddRecord has returned.
bool store(WINBIO_PIPELINE& p, uint32_t who, const std::vector<uint8_t>& packed)
{
    std::vector<uint8_t> blob(template_blob_size(static_cast<uint32_t>(packed.size())));
    uint32_t size = 0;
    WINBIO_IDENTITY id = identity_of(who);
    const template_binding binding{&id, 1};
    if (EncryptDecryptTemplate(p.EngineContext, &binding, packed.data(), static_cast<uint32_t>(packed.size()),
                               blob.data(), static_cast<uint32_t>(blob.size()), &size, KIVREL_ENCRYPT) != 0)
        return false;
    WINBIO_STORAGE_RECORD r{};
    r.Identity = &id;
    r.SubFactor = 1;
    r.TemplateBlob = blob.data();
    r.TemplateBlobSize = size;
    return p.StorageInterface->AddRecord(&p, &r) == S_OK;
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values, so 1, 2,
// 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int exit_code = 0;
    if (!parse(argc, argv, o, &exit_code))
        return exit_code;
    const std::string root = bench_machine("kivrel-engine-bench", SYSTEM_STORAGE_ADAPTER_PATH);
    if (root.empty())
        return 1;

    matcher_library library;
    std::string why;
    if (!matcher_library_open(DLLVXMATCHER_PATH, &library, &why)) {
        fprintf(stderr, "matcher: %s\n", why.c_str());
        return 1;
    }
    matcher_vx* m = library.create(4, nullptr, nullptr);
    const finger_touches finger = synthetic_finger(91, 0, 30, o.probes);
    enrollment e;
    enroll_touches(m, finger.offers, 30, &e);
    if (!m || !e.enrolled) {
        fprintf(stderr, "the synthetic finger did not enroll\n");
        return 1;
    }

    // Allocated zeroed on the process heap, to match the HeapFree at the end. One context serves
    // every row, so all templates are encrypted under the same key.
    auto* context = static_cast<EngineContext*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(EngineContext)));
    context->id = CONTEXT_ID;
    InitializeCriticalSection(&context->updateLock);
    // A fixed pattern that wraps at 256: bytes 0, 1 and 2 are 3, 14 and 25. It is filled in before
    // template_cipher_setup runs on the context.
    for (uint32_t i = 0; i < sizeof context->templateKey; ++i)
        context->templateKey[i] = static_cast<uint8_t>(i * 11 + 3);
    template_cipher_setup(context);
    // The context shares main's matcher, so a touch accepted through `m` is what the engine
    // adapter then identifies. Main still owns it.
    context->matcherRecord = m;
    context->NumberOfImages = 1;

    printf("records  probes  matched  identify_median_ms  identify_max_ms  update_median_ms\n");
    for (uint32_t records : o.records) {
        WINBIO_PIPELINE p{};
        p.SensorHandle = p.EngineHandle = p.StorageHandle = INVALID_HANDLE_VALUE;
        p.StorageInterface = &StorageAdapterInterface;
        p.EngineInterface = &EngineAdapterInterface;
        p.EngineContext = context;
        // The record count is part of the database id, so different counts get different
        // databases, each filled with fresh copies of the enrolled template.
        GUID id = {records, 7, 7, {1, 2, 3, 4, 5, 6, 7, 8}},
             format = {0x7A23C065, 0x7884, 0x45A4, {0x9F, 0x01, 0xCB, 0xA7, 0xFB, 0xCB, 0x01, 0x79}};
        if (StorageAdapterAttach(&p) != S_OK ||
            StorageAdapterCreateDatabase(&p, &id, WINBIO_TYPE_FINGERPRINT, &format, nullptr, nullptr, 0, 0) != S_OK)
            return 1;
        for (uint32_t who = 1; who <= records; ++who)
            if (!store(p, who, e.packed))
                return 1;
        std::vector<double> identify_ms, update_ms;
        int matched = 0;
        // Only the first touch of each probe is used. A refused touch is skipped before timing, so
        // the probes column counts identifications made and can be lower than --probes.
        for (const auto& probe : finger.probes) {
            if (accept_touch(m, probe[0], WINBIO_PURPOSE_IDENTIFY).status != 0)
                continue;
            WINBIO_IDENTITY who{};
            WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
            PUCHAR payload = nullptr, hash = nullptr;
            SIZE_T payload_size = 0, hash_size = 0;
            WINBIO_REJECT_DETAIL detail = 0;
            const Clock::time_point start = Clock::now();
            const HRESULT hr = EngineAdapterIdentifyFeatureSet(&p, &who, &sub_factor, &payload, &payload_size, &hash,
                                                               &hash_size, &detail);
            // Recorded whatever the result, so the identify times include probes that matched
            // nothing.
            identify_ms.push_back(ms_since(start));
            const Clock::time_point update = Clock::now();
            // Waits for the template update that a match starts, which keeps it out of the next
            // probe's identify time. It runs after every probe, but its time is kept only for
            // matches.
            EngineAdapterDeactivate(&p);
            // Success alone counts as a match, whichever identity came back: every record holds
            // the same finger.
            if (hr == S_OK) {
                ++matched;
                update_ms.push_back(ms_since(update));
            }
        }
        // max_element of an empty list must not be dereferenced, so a row whose probes were all
        // refused prints 0.
        printf("%7u  %6zu  %7d  %18.1f  %15.1f  %16.1f\n", records, identify_ms.size(), matched, median(identify_ms),
               identify_ms.empty() ? 0.0 : *std::max_element(identify_ms.begin(), identify_ms.end()),
               median(update_ms));
        StorageAdapterDetach(&p);
    }
    // Detached first so that releasing the context finds no matcher to act on. Main then releases
    // the matcher itself, while the library that holds its code is still open.
    context->matcherRecord = nullptr;
    engine_context_release(context);
    HeapFree(GetProcessHeap(), 0, context);
    m->release_matcher(m);
    matcher_library_close(&library);
    std::error_code error;
    // The error_code overload does not throw on a file system error, so a failed cleanup leaves
    // the exit code at 0.
    std::filesystem::remove_all(root, error);
    return 0;
}
