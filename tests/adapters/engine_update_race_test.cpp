// The update thread against the service's thread, for the sanitizers (this
// suite also runs under ThreadSanitizer): each slot that uses the matcher,
// the cipher or the storage cursor after a match waits for the running
// update, the per-context thread handle is written and closed on the
// service's thread only, and identifications with their updates follow each
// other many times without sharing anything unguarded.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_adapter.h"
#include "scripted_matcher.h"
#include "storage_fixture.h"

namespace adtest {
namespace {

using storagetest::guid_identity;

class UpdateRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_tap.reset();
        scripted_matcher_init(&script);
        pipeline.SensorHandle = INVALID_HANDLE_VALUE;
        pipeline.EngineHandle = INVALID_HANDLE_VALUE;
        pipeline.StorageHandle = INVALID_HANDLE_VALUE;
        pipeline.EngineInterface = &EngineAdapterInterface;
        pipeline.StorageInterface = tapped_storage();
        ASSERT_TRUE(storagetest::install_system_adapter());
        ASSERT_EQ(StorageAdapterAttach(&pipeline), S_OK);
        GUID id = storagetest::kDatabaseId, format = storagetest::kFormat;
        ASSERT_EQ(StorageAdapterCreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, u"", u"", 0, 16),
                  S_OK);
        pipeline.EngineContext = scripted_engine_context(&script);
        ASSERT_NE(pipeline.EngineContext, nullptr);
        pipeline.EngineContext->NumberOfImages = 1;
        for (uint32_t who = 1; who <= 3; ++who)
            store(who);
        script.passes = {{0, 1, 1}};
        script.update_status = 0;
        script.updated = packed_of(0xE5, 64);
    }
    void TearDown() override
    {
        if (pipeline.EngineContext) {
            EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
        }
        if (pipeline.StorageContext) {
            EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
        }
    }
    void store(uint32_t who)
    {
        const std::vector<uint8_t> blob =
            protect(pipeline.EngineContext, packed_of(static_cast<uint8_t>(who), 64), who, 1);
        ASSERT_FALSE(blob.empty());
        ASSERT_EQ(add_record(&pipeline, who, 1, blob, {static_cast<uint8_t>(who)}), S_OK);
    }
    HRESULT identify()
    {
        WINBIO_IDENTITY identity{};
        WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
        PUCHAR payload = nullptr, hash = nullptr;
        SIZE_T payload_size = 0, hash_size = 0;
        WINBIO_REJECT_DETAIL detail = 0;
        HRESULT hr = EngineAdapterIdentifyFeatureSet(&pipeline, &identity, &sub_factor, &payload, &payload_size, &hash,
                                                     &hash_size, &detail);
        // The framework reads the payload while the update thread runs: the
        // matched record's own (its identity's number).
        if (hr == S_OK && (payload_size != 1 || payload[0] != identity.Value.TemplateGuid.Data1))
            ADD_FAILURE() << "payload of the matched record";
        return hr;
    }
    scripted_matcher script;
    WINBIO_PIPELINE pipeline{};
};

HRESULT commit_nine(PWINBIO_PIPELINE p) { return commit_slot(p, 9); }

// Right after each identification one slot of the enrollment runs while
// the update is still at work: no two threads are ever in the matcher, and
// every record stays whole and single.
TEST_F(UpdateRace, SlotsAfterAMatchWaitForTheUpdate)
{
    struct Step {
        bool enrolling;
        HRESULT (*call)(PWINBIO_PIPELINE);
    };
    const Step steps[] = {{false, EngineAdapterCreateEnrollment},
                          {true, update_enrollment_slot},
                          {true, extended_status_slot},
                          {true, duplicate_check_slot},
                          {true, commit_nine},
                          {true, EngineAdapterClearContext},
                          {false, EngineAdapterDeactivate}};
    script.update_delay_ms = 20;
    script.committed = packed_of(0x77, 64);
    for (const Step& step : steps) {
        script.update_done = false;
        ASSERT_EQ(identify(), S_OK);
        pipeline.EngineContext->isEnrolling = step.enrolling;
        step.call(&pipeline);
        EXPECT_TRUE(script.update_done);
        pipeline.EngineContext->isEnrolling = 0;
    }
    EXPECT_EQ(script.overlaps, 0);
}

TEST_F(UpdateRace, IdentificationsAndUpdatesFollowEachOther)
{
    constexpr int kRounds = 25;
    // The script is not touched between the rounds: the update thread of
    // the previous round may still read it.
    for (int round = 0; round < kRounds; ++round)
        ASSERT_EQ(identify(), S_OK) << round;
    ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    EXPECT_EQ(script.update_calls, kRounds);
    EXPECT_EQ(script.post_identify_calls, kRounds);
    EXPECT_EQ(script.overlaps, 0);
    for (uint32_t who = 1; who <= 3; ++who) {
        WINBIO_IDENTITY identity = guid_identity(who);
        ASSERT_EQ(StorageAdapterQueryBySubject(&pipeline, &identity, 1), S_OK);
        SIZE_T count = 0;
        ASSERT_EQ(StorageAdapterGetRecordCount(&pipeline, &count), S_OK);
        EXPECT_EQ(count, 1u) << "one record for each finger";
    }
}

// The service's order: the engine goes first and waits; the storage
// adapter's Detach then finds no engine and nothing to wait for.
TEST_F(UpdateRace, DetachInTheServicesOrder)
{
    script.update_delay_ms = 50;
    ASSERT_EQ(identify(), S_OK);
    EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    EXPECT_TRUE(script.update_done);
    EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
}

// The other order: the storage adapter's Detach waits for the engine's
// update before the system adapter goes.
TEST_F(UpdateRace, StorageDetachFirstWaitsForTheUpdate)
{
    script.update_delay_ms = 50;
    ASSERT_EQ(identify(), S_OK);
    EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
    EXPECT_TRUE(script.update_done);
    EXPECT_EQ(pipeline.EngineContext->dynUpdateThread, nullptr);
}

} // namespace
} // namespace adtest
