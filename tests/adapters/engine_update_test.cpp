// The template update after a match, over a scripted matcher and the real
// storage adapters: the record replaced exactly once with its payload, no
// storage call when the matcher made no update, the old record kept when
// any step of the replacement fails, and every slot that touches the
// matcher, the cipher or the storage waiting for the update thread.
#include <algorithm>
#include <cstring>

#include "engine_rig.h"
#include "sample_record.h"

namespace adtest {
namespace {

using storagetest::guid_identity;

class Update : public EngineRig {
protected:
    void SetUp() override
    {
        EngineRig::SetUp();
        attach_scripted_engine();
        pipeline.EngineContext->NumberOfImages = 1; // no retries here
        store(1, 1, packed_of(0xA1), true, {7, 7});
        store(2, 3, packed_of(0xB2), true, {1, 2, 3});
        store(3, 1, packed_of(0xC3));
        script.passes = {{0, 1, 1}}; // the finger of record 2
        script.update_status = 0;
        script.updated = packed_of(0xE5, 90);
    }
    // Identifies (a match on record 2) and waits for the update.
    void identify_and_update()
    {
        ASSERT_EQ(identify(), S_OK);
        ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
        EXPECT_EQ(pipeline.EngineContext->dynUpdateThread, nullptr) << "the wait closed the handle";
    }
    // Record 2 holds exactly `packed`, still under its sub-factor and payload;
    // the others are untouched.
    void expect_record_two(const std::vector<uint8_t>& packed)
    {
        std::vector<storagetest::OwnedRecord> two = stored(2);
        ASSERT_EQ(two.size(), 1u) << "exactly one record for the identity";
        EXPECT_EQ(two[0].sub_factor, 3);
        EXPECT_EQ(two[0].payload, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(decrypt(two[0].template_blob), packed);
        std::vector<storagetest::OwnedRecord> one = stored(1);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(decrypt(one[0].template_blob), packed_of(0xA1));
        EXPECT_EQ(stored_count(), 3u);
    }
};

struct ReplaceRow {
    const char* name;
    bool replace_known; // the storage adapter offers the one-transaction replacement
};

class Replacement : public Update, public ::testing::WithParamInterface<ReplaceRow> {};

TEST_P(Replacement, ReplacesExactlyOneRecordAndKeepsThePayload)
{
    if (!GetParam().replace_known) {
        g_tap.failure[SLOT_CONTROL_PRIVILEGED] = WINBIO_E_INVALID_CONTROL_CODE;
        g_tap.fail_from[SLOT_CONTROL_PRIVILEGED] = 1;
    }
    identify_and_update();
    EXPECT_EQ(script.update_calls, 1);
    EXPECT_EQ(script.post_identify_calls, 1) << "the thread ends the identification";
    EXPECT_EQ(g_tap.calls[SLOT_DELETE], GetParam().replace_known ? 0 : 1);
    expect_record_two(packed_of(0xE5, 90));
    // The next identification sees the updated template.
    script.seen.clear();
    script.update_status = -6;
    ASSERT_EQ(identify(), S_OK);
    ASSERT_EQ(script.seen.size(), 1u);
    bool seen = false;
    for (const auto& t : script.seen[0].fetched)
        seen |= t == packed_of(0xE5, 90);
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Rows, Replacement,
                         ::testing::Values(ReplaceRow{"in_one_transaction", true},
                                           ReplaceRow{"by_delete_and_add", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, NoUpdateFromTheMatcherMeansNoStorageCall)
{
    script.update_status = -6;
    ASSERT_EQ(identify(), S_OK);
    const int before = g_tap.total();
    ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    EXPECT_EQ(script.update_calls, 1);
    EXPECT_EQ(g_tap.total(), before) << "the update thread asked the storage nothing";
    EXPECT_EQ(script.post_identify_calls, 1);
    expect_record_two(packed_of(0xB2));
}

struct FailureRow {
    const char* name;
    bool replace_known;
    storage_slot slot; // the step that fails
    HRESULT failure;
    int fail_from;  // the call of that slot that fails first
    int fail_until; // and the last (0: every later one)
    size_t updated_size;
};

class FailedUpdate : public Update, public ::testing::WithParamInterface<FailureRow> {};

// Whatever step fails, the old record stays: one record for the identity
// and sub-factor, the old template, still decrypting.
TEST_P(FailedUpdate, KeepsTheOldRecord)
{
    const FailureRow& row = GetParam();
    if (!row.replace_known) {
        g_tap.failure[SLOT_CONTROL_PRIVILEGED] = WINBIO_E_INVALID_CONTROL_CODE;
        g_tap.fail_from[SLOT_CONTROL_PRIVILEGED] = 1;
    }
    script.updated = packed_of(0xE5, row.updated_size);
    // Set before the identification starts the thread; identification
    // itself neither adds, deletes nor replaces.
    if (row.fail_from) {
        g_tap.failure[row.slot] = row.failure;
        g_tap.fail_from[row.slot] = row.fail_from;
        g_tap.fail_until[row.slot] = row.fail_until;
    }
    ASSERT_EQ(identify(), S_OK);
    ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    g_tap.fail_from[row.slot] = 0;
    g_tap.fail_from[SLOT_CONTROL_PRIVILEGED] = 0;
    expect_record_two(packed_of(0xB2));
    // The next identification is handed the old template again.
    script.seen.clear();
    script.update_status = -6;
    ASSERT_EQ(identify(), S_OK);
    ASSERT_EQ(script.seen.size(), 1u);
    const auto& fetched = script.seen[0].fetched;
    ASSERT_EQ(fetched.size(), 3u);
    EXPECT_NE(std::find(fetched.begin(), fetched.end(), packed_of(0xB2)), fetched.end());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailedUpdate,
    ::testing::Values(FailureRow{"the_add_fails", false, SLOT_ADD, WINBIO_E_DATABASE_WRITE_ERROR, 1, 1, 90},
                      FailureRow{"the_delete_fails", false, SLOT_DELETE, WINBIO_E_DATABASE_LOCKED, 1, 0, 90},
                      FailureRow{"the_replacement_fails", true, SLOT_CONTROL_PRIVILEGED, WINBIO_E_DATABASE_WRITE_ERROR,
                                 1, 0, 90},
                      // Larger than the database takes: refused inside the transaction.
                      FailureRow{"the_database_refuses_the_template", true, SLOT_ADD, S_OK, 0, 0, (1u << 20) + 8},
                      FailureRow{"the_added_template_is_refused", false, SLOT_ADD, S_OK, 0, 0, (1u << 20) + 8}),
    [](const auto& info) { return std::string(info.param.name); });

// An updated template over a bound is not stored, and the event log says
// why: one the matcher would not pack (it packs less than its
// max_templates_size, the length word aside), or a blob the database would
// not take (beyond KIVREL_STORAGE_MAX_TEMPLATE_BYTES). The database is not
// asked; the old record stays.
struct OversizedRow {
    const char* name;
    int32_t status;     // of get_updated_template
    size_t packed_size; // of the updated template
    const char* reason;
};

class OversizedUpdate : public Update, public ::testing::WithParamInterface<OversizedRow> {};

TEST_P(OversizedUpdate, KeepsTheOldRecordAndSaysWhy)
{
    const OversizedRow& row = GetParam();
    script.record.param.max_templates_size = 600000;
    script.update_status = row.status;
    script.updated = packed_of(0xE5, row.packed_size);
    ASSERT_EQ(identify(), S_OK);
    const int before = g_tap.total();
    ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    EXPECT_EQ(g_tap.total(), before) << "the database is not asked";
    expect_record_two(packed_of(0xB2));
    EXPECT_TRUE(event_logged(EVENTLOG_WARNING_TYPE, row.reason));
    EXPECT_TRUE(event_logged(EVENTLOG_WARNING_TYPE, "the stored template is kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OversizedUpdate,
    ::testing::Values(OversizedRow{"the_matcher_does_not_pack_it", -1, 600004,
                                   "the updated template is 600004 bytes, over the matcher's bound of 600003 bytes"},
                      OversizedRow{"the_database_would_not_take_it", 0, (1u << 20) + 8,
                                   "over the template database's bound of 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, DetachRightAfterAnIdentificationWaitsForTheUpdate)
{
    script.update_delay_ms = 300;
    ASSERT_EQ(identify(), S_OK);
    EXPECT_FALSE(script.update_done);
    EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    EXPECT_TRUE(script.update_done) << "detach returned only after the update thread ended";
    EXPECT_EQ(script.release_calls, 1);
    EXPECT_EQ(pipeline.EngineContext, nullptr);
}

TEST_F(Update, ANewIdentificationWaitsForThePreviousUpdate)
{
    script.update_delay_ms = 200;
    ASSERT_EQ(identify(), S_OK);
    HANDLE first = pipeline.EngineContext->dynUpdateThread;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(identify(), S_OK);
    ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    EXPECT_EQ(script.update_calls, 2);
    EXPECT_EQ(script.overlaps, 0) << "the second identification ran after the first update";
    expect_record_two(packed_of(0xE5, 90));
}

// Each slot that calls the matcher, uses the cipher or moves the storage
// cursor waits for a running update first.
struct WaitingSlot {
    const char* name;
    bool enrolling; // the slot needs an open enrollment
    HRESULT (*call)(PWINBIO_PIPELINE);
};

HRESULT accept_sample(PWINBIO_PIPELINE p)
{
    sample_spec spec;
    spec.width = kFrameWidth;
    spec.height = kFrameHeight;
    std::vector<uint8_t> bir = sample_record(spec);
    WINBIO_REJECT_DETAIL detail = 0;
    return EngineAdapterAcceptSampleData(p, reinterpret_cast<PWINBIO_BIR>(bir.data()), bir.size(),
                                         WINBIO_PURPOSE_IDENTIFY, &detail);
}

HRESULT commit_eight(PWINBIO_PIPELINE p) { return commit_slot(p, 8); }

HRESULT verify_two(PWINBIO_PIPELINE p) { return verify_slot(p, 2); }

class WaitingSlots : public Update, public ::testing::WithParamInterface<WaitingSlot> {};

TEST_P(WaitingSlots, WaitForTheRunningUpdate)
{
    script.update_delay_ms = 200;
    script.committed = packed_of(0x77);
    ASSERT_EQ(identify(), S_OK);
    ASSERT_FALSE(script.update_done);
    pipeline.EngineContext->isEnrolling = GetParam().enrolling;
    GetParam().call(&pipeline);
    EXPECT_TRUE(script.update_done) << "the slot returned while the update still ran";
    EXPECT_EQ(script.overlaps, 0) << "two threads were in the matcher";
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Rows, WaitingSlots,
                         ::testing::Values(WaitingSlot{"AcceptSampleData", false, accept_sample},
                                           WaitingSlot{"CreateEnrollment", false, EngineAdapterCreateEnrollment},
                                           WaitingSlot{"UpdateEnrollment", true, update_enrollment_slot},
                                           WaitingSlot{"CommitEnrollment", true, commit_eight},
                                           WaitingSlot{"ClearContext", true, EngineAdapterClearContext},
                                           WaitingSlot{"DiscardEnrollment", true, EngineAdapterDiscardEnrollment},
                                           WaitingSlot{"QueryExtendedEnrollmentStatus", true, extended_status_slot},
                                           WaitingSlot{"IdentifyFeatureSet", false, identify_slot},
                                           WaitingSlot{"VerifyFeatureSet", false, verify_two},
                                           WaitingSlot{"CheckForDuplicate", true, duplicate_check_slot},
                                           WaitingSlot{"Deactivate", false, EngineAdapterDeactivate}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two units keep their update threads apart: each context waits for its own.
TEST_F(Update, EachContextWaitsForItsOwnThread)
{
    script.update_delay_ms = 300;
    ASSERT_EQ(identify(), S_OK);
    EngineContext other{};
    other.id = CONTEXT_ID;
    wait_for_dynamic_update(&other);
    EXPECT_FALSE(script.update_done) << "a context without an update returns at once";
    wait_for_dynamic_update(pipeline.EngineContext);
    EXPECT_TRUE(script.update_done);
}

} // namespace
} // namespace adtest
