// Times the template database as the engine adapter uses it, through the
// plug-in's storage adapter over the system storage adapter, in a fresh
// temporary machine: adds, the identification's query and walk over every
// record, a verification's query, and template replacements (delete + add).
//   kivrel_storage_bench [--records 100] [--template-bytes 16384] [--rounds 5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "dyn_update_thread.h"
#include "storage_adapter.h"
#include "tool_cli.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds, so steps shorter than one millisecond still show. The clock is
// monotonic, so a change of the system time during a run cannot distort a result.
double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

WINBIO_IDENTITY identity_of(uint32_t who)
{
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_GUID;
    // Only the first GUID field varies, so each number gives a distinct identity, and the same
    // number rebuilds the same one. That lets run() query or delete a record by its number without
    // keeping the identities it added.
    id.Value.TemplateGuid = {who, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    return id;
}

struct Options {
    uint32_t records = 100;
    size_t template_bytes = 16384;
    int rounds = 5;
};

// The lower bounds of 1 matter to run(): it divides by the record count, and it needs at least one
// round to replace the starting values of its minima.
bool parse(int argc, char** argv, Options& o, int* exit_code)
{
    CLI::App app{"Times the template database as the engine adapter uses it: adds, walks, queries, replacements.",
                 "kivrel_storage_bench"};
    tool_number<uint32_t>(app, "--records", &o.records, 1, 1000, "stored records");
    tool_number<size_t>(app, "--template-bytes", &o.template_bytes, 1, size_t{1} << 20, "bytes per template");
    tool_number(app, "--rounds", &o.rounds, 1, 100, "rounds of queries and walks");
    return tool_parse(app, argc, argv, exit_code);
}

// Stores one record under the identity of `who`. The record points at locals and at the caller's
// blob, so those pointers hold only for the duration of the call. The sub-factor 1 set here is the
// one run() passes to DeleteRecord.
bool add(WINBIO_PIPELINE& p, uint32_t who, std::vector<UCHAR>& blob)
{
    WINBIO_IDENTITY id = identity_of(who);
    UCHAR payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    WINBIO_STORAGE_RECORD r{};
    r.Identity = &id;
    r.SubFactor = 1;
    r.TemplateBlob = blob.data();
    r.TemplateBlobSize = blob.size();
    r.PayloadBlob = payload;
    r.PayloadBlobSize = sizeof payload;
    return p.StorageInterface->AddRecord(&p, &r) == S_OK;
}

// The identification's walk: a query of every record, then each one fetched.
bool walk_all(WINBIO_PIPELINE& p, uint32_t records)
{
    if (p.StorageInterface->QueryByContent(&p, WINBIO_SUBTYPE_ANY, nullptr, 0) != S_OK)
        return false;
    SIZE_T count = 0;
    // A count other than the number added fails the walk, so a time is never reported for a
    // partial or overfull result set.
    if (p.StorageInterface->GetRecordCount(&p, &count) != S_OK || count != records)
        return false;
    for (SIZE_T i = 0; i < count; ++i) {
        WINBIO_STORAGE_RECORD r{};
        if (p.StorageInterface->GetCurrentRecord(&p, &r) != S_OK)
            return false;
        // Steps only between records: with 100 records there are 100 fetches and 99 steps, since
        // moving past the last one is not expected to succeed.
        if (i + 1 < count && p.StorageInterface->NextRecord(&p) != S_OK)
            return false;
    }
    return true;
}

// Every phase is guarded by `ok`, so the first failing call skips the remaining work, yet control
// still reaches the detach below.
int run(const Options& o)
{
    WINBIO_PIPELINE p{};
    p.SensorHandle = p.EngineHandle = p.StorageHandle = INVALID_HANDLE_VALUE;
    p.StorageInterface = &StorageAdapterInterface;
    if (StorageAdapterAttach(&p) != S_OK) {
        fprintf(stderr, "storage bench: the storage adapter did not attach\n");
        return 1;
    }
    GUID id = {0xBE4C4B00, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, format = id;
    std::vector<UCHAR> blob(o.template_bytes);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<UCHAR>(i * 13);
    bool ok = p.StorageInterface->CreateDatabase(&p, &id, WINBIO_TYPE_FINGERPRINT, &format, nullptr, nullptr, 0, 0) ==
              S_OK;

    auto start = Clock::now();
    for (uint32_t who = 1; ok && who <= o.records; ++who)
        ok = add(p, who, blob);
    const double add_ms = ms_since(start);

    // Starting values larger than any real time, so the first round always replaces them.
    double walk_ms = 1e300, subject_ms = 1e300;
    for (int round = 0; ok && round < o.rounds; ++round) {
        start = Clock::now();
        ok = walk_all(p, o.records);
        walk_ms = std::min(walk_ms, ms_since(start));
        // A record from the middle that always exists: 100 records give number 51, and a single
        // record gives number 1.
        WINBIO_IDENTITY one = identity_of(1 + o.records / 2);
        start = Clock::now();
        ok = ok && p.StorageInterface->QueryBySubject(&p, &one, WINBIO_SUBTYPE_ANY) == S_OK;
        subject_ms = std::min(subject_ms, ms_since(start));
    }

    // A tenth of the records, but at least one: 100 give 10, 5 give 1. This never exceeds the
    // record count, so identities 1 to `replacements` are all present to be deleted.
    const uint32_t replacements = std::max(1u, o.records / 10);
    start = Clock::now();
    for (uint32_t i = 0; ok && i < replacements; ++i) {
        WINBIO_IDENTITY who = identity_of(1 + i);
        // The add runs only after a successful delete, and puts the same identity back, so the
        // record count is unchanged after each replacement.
        ok = p.StorageInterface->DeleteRecord(&p, &who, 1) == S_OK && add(p, 1 + i, blob);
    }
    const double replace_ms = ms_since(start);
    // Detached before `ok` is examined, so a failed run releases the adapter too.
    StorageAdapterDetach(&p);
    if (!ok) {
        fprintf(stderr, "storage bench: a storage call failed\n");
        return 1;
    }
    printf("records %u, template %zu bytes (one SQLite file, each add and delete its own transaction)\n", o.records,
           o.template_bytes);
    printf("add:                  %8.2f ms in all, %6.3f ms per record\n", add_ms, add_ms / o.records);
    printf("query all + walk:     %8.2f ms (best of %d), %6.3f ms per record\n", walk_ms, o.rounds,
           walk_ms / o.records);
    printf("query by subject:     %8.3f ms (best of %d)\n", subject_ms, o.rounds);
    printf("replace (del + add):  %8.3f ms per record (%u)\n", replace_ms / replacements, replacements);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int exit_code = 0;
    if (!parse(argc, argv, o, &exit_code))
        return exit_code;
    // A machine of its own, with the built system adapter in its plug-in folder.
    const std::string root = bench_machine("kivrel-storage-bench", SYSTEM_STORAGE_ADAPTER_PATH);
    if (root.empty())
        return 1;
    const int status = run(o);
    // With an error code, remove_all reports a failed removal there instead of throwing, and the
    // exit status stays that of the benchmark. Removal comes after run() has detached the adapter
    // from the database.
    std::error_code error;
    std::filesystem::remove_all(root, error);
    return status;
}
