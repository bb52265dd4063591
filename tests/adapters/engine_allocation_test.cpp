// Identification and the template update when the process heap refuses one
// block: a clean result, the stored records unchanged and, under the leak
// checker, nothing left allocated. This program replaces the platform's
// HeapAlloc with one that refuses blocks of one chosen size.
#include "engine_rig.h"
#include "support/refusing_heap.h"
#include "template_protection.h"

namespace adtest {
namespace {

constexpr size_t kRecords = 7;      // stored, each a packed template of 60 bytes
constexpr size_t kUpdatedSize = 90; // the matcher's updated template
constexpr size_t kPayloadSize = 13; // the matched record's payload

struct RefusalRow {
    const char* name;
    SIZE_T size;
    HRESULT result;    // of the identification
    bool matcher_runs; // the matcher's identify is called
    bool updates;      // the update thread asks the matcher for its template
};

class HeapRefusal : public EngineRig, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(HeapRefusal, CleanResultAndRecordsKept)
{
    const RefusalRow& row = GetParam();
    attach_scripted_engine();
    pipeline.EngineContext->NumberOfImages = 1;
    for (uint32_t who = 1; who <= kRecords; ++who)
        store(who, 1, packed_of(static_cast<uint8_t>(who)), true,
              std::vector<uint8_t>(who == 2 ? kPayloadSize : 2, static_cast<uint8_t>(who)));
    script.passes = {{0, 1, 1}};
    script.update_status = 0;
    script.updated = packed_of(0xEE, kUpdatedSize);
    g_refused_heap_size = row.size;
    EXPECT_EQ(identify(), row.result);
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    g_refused_heap_size = 0;
    EXPECT_EQ(!script.seen.empty(), row.matcher_runs);
    EXPECT_EQ(script.update_calls, row.updates ? 1 : 0);
    EXPECT_EQ(script.post_identify_calls, row.matcher_runs ? 1 : 0) << "the identification ended once";
    EXPECT_EQ(pipeline.EngineContext->dynUpdateThread, nullptr);
    // Every record as it was, the matched one included.
    EXPECT_EQ(stored_count(), kRecords);
    std::vector<storagetest::OwnedRecord> two = stored(2);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(decrypt(two[0]), packed_of(2));
    EXPECT_EQ(two[0].payload.size(), kPayloadSize);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeapRefusal,
    ::testing::Values(
        RefusalRow{"candidate_array", kRecords * sizeof(WINBIO_STORAGE_RECORD), WINBIO_E_UNKNOWN_ID, false, false},
        RefusalRow{"decrypted_templates", kRecords * sizeof(IdentifyTemplate), WINBIO_E_UNKNOWN_ID, false, false},
        // Every plaintext buffer refused: every record is left out.
        RefusalRow{"plaintext_buffers", template_blob_size(60), WINBIO_E_UNKNOWN_ID, false, false},
        // The match stands; only its update is dropped.
        RefusalRow{"update_parameters", sizeof(DynamicUpdateParam), S_OK, true, false},
        RefusalRow{"payload_copy", kPayloadSize, S_OK, true, true},
        RefusalRow{"updated_blob", template_blob_size(kUpdatedSize), S_OK, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace adtest
