// The enrollment slots over the real storage adapters: the 100-template
// limit, the progress of twelve samples (with the real matcher on a
// synthetic finger), the duplicate refusal at commit, the stored encrypted
// template, and the status slots; with the real matcher also an
// identification over more records than one matcher call takes.
#include <cstring>

#include "engine_rig.h"
#include "sample_record.h"
#include "touch_sources.h"

namespace adtest {
namespace {

using storagetest::guid_identity;

// Tests in this fixture program the matcher's answers through script and read its call counters
// there, while records go through the real storage slots; g_tap makes a chosen storage slot fail.
// The base SetUp must run before the engine is attached.
class Enrollment : public EngineRig {
protected:
    void SetUp() override
    {
        EngineRig::SetUp();
        attach_scripted_engine();
    }
    EngineContext* context() { return pipeline.EngineContext; }
};

struct LimitRow {
    const char* name;
    uint32_t stored;
    HRESULT result;
};

class TemplateLimit : public Enrollment, public ::testing::WithParamInterface<LimitRow> {};

// Each row stores its records, then opens one enrollment. The expected HRESULT also decides the
// other checks: S_OK means the enrollment is open and the matcher was started once, and a refusal
// means neither happened.
TEST_P(TemplateLimit, CountsEveryStoredTemplate)
{
    // The two formulas give each record its own pair of identity and sub-factor: record 99 goes to
    // identity 10, sub-factor 10, and record 100 to identity 11, sub-factor 1. No pair repeats, so
    // the number of records equals row.stored.
    const LimitRow& row = GetParam();
    // Spread over identities and sub-factors: every record counts, whatever
    // the last query of the storage adapter selected.
    for (uint32_t i = 0; i < row.stored; ++i)
        store(1 + i / 10, static_cast<UCHAR>(1 + i % 10), packed_of(static_cast<uint8_t>(i)));
    // This query leaves a narrow selection behind, identity 1 with sub-factor 1. A limit that
    // counted that selection would see one record in the hundred row and wrongly open the
    // enrollment. With nothing stored, the query itself reports no results, hence the two expected
    // values.
    WINBIO_IDENTITY one = guid_identity(1);
    ASSERT_EQ(row.stored ? S_OK : WINBIO_E_DATABASE_NO_RESULTS, StorageAdapterQueryBySubject(&pipeline, &one, 1));
    EXPECT_EQ(EngineAdapterCreateEnrollment(&pipeline), row.result);
    EXPECT_EQ(context()->isEnrolling, row.result == S_OK);
    EXPECT_EQ(script.start_calls, row.result == S_OK ? 1 : 0);
    // The refusal must trace the number actually counted, so the last row expects "over 101
    // fingers" and not the limit.
    if (row.result == E_UNEXPECTED) {
        EXPECT_TRUE(traced("over " + std::to_string(row.stored) + " fingers"));
    }
}

// The rows sit on both sides of the limit: with 99 stored there is room for one more, with 100
// there is none.
INSTANTIATE_TEST_SUITE_P(Rows, TemplateLimit,
                         ::testing::Values(LimitRow{"empty", 0, S_OK}, LimitRow{"ninety_nine", 99, S_OK},
                                           LimitRow{"one_hundred", 100, E_UNEXPECTED},
                                           LimitRow{"one_hundred_and_one", 101, E_UNEXPECTED}),
                         [](const auto& info) { return std::string(info.param.name); });

// An enrollment may open only when the number of stored templates is known. Both storage steps
// behind that number are failed in turn, and each error has to reach the caller unchanged before
// the matcher is started.
TEST_F(Enrollment, AnUnknownCountRefusesTheEnrollment)
{
    store(1, 1, packed_of(1));
    g_tap.failure[SLOT_GET_RECORD_COUNT] = WINBIO_E_DATABASE_READ_ERROR;
    g_tap.fail_from[SLOT_GET_RECORD_COUNT] = 1;
    EXPECT_EQ(EngineAdapterCreateEnrollment(&pipeline), WINBIO_E_DATABASE_READ_ERROR);
    EXPECT_EQ(context()->isEnrolling, 0);
    EXPECT_EQ(script.start_calls, 0);
    // Zero switches the injected count failure off, so the locked query alone decides the second
    // result.
    g_tap.fail_from[SLOT_GET_RECORD_COUNT] = 0;
    g_tap.failure[SLOT_QUERY_BY_CONTENT] = WINBIO_E_DATABASE_LOCKED;
    g_tap.fail_from[SLOT_QUERY_BY_CONTENT] = 1;
    EXPECT_EQ(EngineAdapterCreateEnrollment(&pipeline), WINBIO_E_DATABASE_LOCKED);
    EXPECT_EQ(script.start_calls, 0);
}

// A second create is not refused: it aborts the matcher's open enrollment and starts another,
// which gives one abort and two starts.
TEST_F(Enrollment, CreateWhileOpenDiscardsAndReopens)
{
    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    // The 4 is a marker left in the first enrollment; reading 0 after the second create shows that
    // the sub-factor is not carried over.
    context()->enrollSubFactor = 4;
    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    EXPECT_EQ(script.abort_calls, 1);
    EXPECT_EQ(script.start_calls, 2);
    EXPECT_EQ(context()->isEnrolling, 1);
    EXPECT_EQ(context()->enrollSubFactor, 0);

    // The enrollment is closed first so that the failing start below is met from the idle state,
    // where isEnrolling staying 0 means that nothing was opened.
    ASSERT_EQ(EngineAdapterDiscardEnrollment(&pipeline), S_OK);
    script.start_status = -4;
    EXPECT_EQ(EngineAdapterCreateEnrollment(&pipeline), E_UNEXPECTED);
    EXPECT_EQ(context()->isEnrolling, 0);
    EXPECT_TRUE(event_logged(EVENTLOG_ERROR_TYPE, "Fingerprint matcher could not be started"));
}

// Pairs one answer of the matcher's enrollment step with the HRESULT that the update slot must
// return for it.
struct StepRow {
    const char* name;
    int32_t matcher;
    HRESULT result;
};

class EnrollmentSteps : public Enrollment, public ::testing::WithParamInterface<StepRow> {};

TEST_P(EnrollmentSteps, MapTheMatchersAnswer)
{
    // Preset to a nonzero value so that the 0 below proves the slot clears the detail even when it
    // refuses the call.
    WINBIO_REJECT_DETAIL detail = 9;
    EXPECT_EQ(EngineAdapterUpdateEnrollment(&pipeline, &detail), WINBIO_E_INVALID_DEVICE_STATE) << "none open";
    EXPECT_EQ(detail, 0u);
    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    script.enroll_answers = {GetParam().matcher};
    EXPECT_EQ(EngineAdapterUpdateEnrollment(&pipeline, &detail), GetParam().result);
    // The coverage is taken over for each row, so a rejected sample also leaves it in the context.
    EXPECT_EQ(context()->enrollCoverage, 50) << "the matcher's coverage byte";
}

// Success comes from 0 alone. A bad capture, -1 and -7 ask the user for another touch as a bad
// capture, while -4 is reported like an ordinary request for more data and does not end the
// enrollment.
INSTANTIATE_TEST_SUITE_P(Rows, EnrollmentSteps,
                         ::testing::Values(StepRow{"complete", 0, S_OK},
                                           StepRow{"more", ST_MORE_DATA, WINBIO_I_MORE_DATA},
                                           StepRow{"poor_image", ST_BAD_CAPTURE, WINBIO_E_BAD_CAPTURE},
                                           StepRow{"refused", -1, WINBIO_E_BAD_CAPTURE},
                                           StepRow{"same_area", -7, WINBIO_E_BAD_CAPTURE},
                                           StepRow{"other", -4, WINBIO_I_MORE_DATA}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enrollment, StatusSlots)
{
    // The extended status is read by byte offset here. Filling the buffer with 0xAA first means a
    // field the slot forgot to write shows up as 0xAAAAAAAA instead of passing as zero.
    uint8_t status[368];
    memset(status, 0xAA, sizeof status);
    // Copies four bytes out instead of casting the pointer, which avoids alignment and aliasing
    // trouble on a plain byte array.
    auto word = [&](size_t at) {
        uint32_t v;
        memcpy(&v, status + at, 4);
        return v;
    };
    auto* extended = reinterpret_cast<_WINBIO_EXTENDED_ENROLLMENT_STATUS*>(status);
    // Querying without an open enrollment succeeds as a call; the missing enrollment is reported
    // in the status word inside the structure. EngineAdapterGetEnrollmentStatus below returns the
    // same condition as its own result.
    ASSERT_EQ(EngineAdapterQueryExtendedEnrollmentStatus(&pipeline, extended, sizeof status), S_OK);
    EXPECT_EQ(word(0), 0x8009802Cu) << "no enrollment open";
    EXPECT_EQ(word(12), static_cast<uint32_t>(WINBIO_TYPE_FINGERPRINT));
    // One byte less than the 368 accepted above is refused.
    EXPECT_EQ(EngineAdapterQueryExtendedEnrollmentStatus(&pipeline, extended, 367), E_INVALIDARG);
    WINBIO_REJECT_DETAIL detail = 5;
    EXPECT_EQ(EngineAdapterGetEnrollmentStatus(&pipeline, &detail), WINBIO_E_INVALID_DEVICE_STATE);

    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    // The leading bytes hold the structure size, 16, in little-endian order, and the byte at
    // offset 8 is the sub-factor, 3.
    uint8_t parameters[16] = {16, 0, 0, 0, 0, 0, 0, 0, 3};
    ASSERT_EQ(EngineAdapterSetEnrollmentParameters(
                  &pipeline, reinterpret_cast<_WINBIO_EXTENDED_ENROLLMENT_PARAMETERS*>(parameters)),
              S_OK);
    // A size one too small is refused, and the sub-factor from the accepted call must survive it:
    // the status further down still shows 3.
    parameters[0] = 15;
    EXPECT_EQ(EngineAdapterSetEnrollmentParameters(
                  &pipeline, reinterpret_cast<_WINBIO_EXTENDED_ENROLLMENT_PARAMETERS*>(parameters)),
              E_INVALIDARG);
    // The script repeats its last answer, so one entry serves the five updates. With twelve
    // samples needed, 12 - 5 leaves the 7 checked below.
    script.enroll_answers = {ST_MORE_DATA};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(EngineAdapterUpdateEnrollment(&pipeline, &detail), WINBIO_I_MORE_DATA);
    ASSERT_EQ(EngineAdapterQueryExtendedEnrollmentStatus(&pipeline, extended, sizeof status), S_OK);
    EXPECT_EQ(word(0), static_cast<uint32_t>(WINBIO_I_MORE_DATA));
    EXPECT_EQ(word(24), 7u) << "remaining samples";
    EXPECT_EQ(status[16], 3) << "the sub-factor set for this enrollment";
    EXPECT_EQ(EngineAdapterGetEnrollmentStatus(&pipeline, &detail), WINBIO_I_MORE_DATA);
    SIZE_T hint = 0;
    EXPECT_EQ(EngineAdapterQuerySampleHint(&pipeline, &hint), S_OK);
    EXPECT_EQ(hint, 12u);
}

// Follows a template from the matcher to the database: the scripted matcher commits known bytes,
// and the stored blob must differ from them yet decrypt to exactly the same bytes.
TEST_F(Enrollment, CommitStoresTheEncryptedTemplateWithItsPayload)
{
    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    script.committed = packed_of(0x5C, 120);
    WINBIO_IDENTITY identity = guid_identity(4);
    UCHAR payload[3] = {4, 5, 6};
    // Sub-factor 0 is refused before anything is finished; the enrollment stays open, which is why
    // the same commit with sub-factor 2 succeeds next.
    EXPECT_EQ(EngineAdapterCommitEnrollment(&pipeline, &identity, 0, payload, 3), E_INVALIDARG) << "sub-factor 0";
    ASSERT_EQ(EngineAdapterCommitEnrollment(&pipeline, &identity, 2, payload, 3), S_OK);
    EXPECT_EQ(context()->isEnrolling, 0);
    EXPECT_EQ(script.finish_calls, 1);
    std::vector<storagetest::OwnedRecord> four = stored(4);
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].sub_factor, 2);
    EXPECT_EQ(four[0].payload, (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_NE(four[0].template_blob, script.committed) << "never stored in the clear";
    EXPECT_EQ(decrypt(four[0].template_blob), script.committed);
    EXPECT_TRUE(event_logged(EVENTLOG_INFORMATION_TYPE, "Template has been added successfully"));
    EXPECT_EQ(EngineAdapterCommitEnrollment(&pipeline, &identity, 2, payload, 3), WINBIO_E_INVALID_DEVICE_STATE)
        << "no enrollment open any more";
}

// The duplicate is detected before the matcher is asked to commit, so neither the matcher nor the
// storage has changed and the caller can try again with another sub-factor.
TEST_F(Enrollment, CommitOfAStoredIdentityAndSubFactorIsADuplicate)
{
    store(4, 2, packed_of(0x11));
    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    script.committed = packed_of(0x5C, 120);
    WINBIO_IDENTITY identity = guid_identity(4);
    EXPECT_EQ(EngineAdapterCommitEnrollment(&pipeline, &identity, 2, nullptr, 0), WINBIO_E_DUPLICATE_ENROLLMENT);
    EXPECT_EQ(script.commit_calls, 0);
    EXPECT_EQ(g_tap.calls[SLOT_ADD], 0) << "nothing stored";
    EXPECT_EQ(context()->isEnrolling, 1) << "the enrollment stays open";
    std::vector<storagetest::OwnedRecord> four = stored(4);
    ASSERT_EQ(four.size(), 1u);
    // The older template must still be the stored one: a refused commit does not replace it.
    EXPECT_EQ(decrypt(four[0].template_blob), packed_of(0x11));
    // Another sub-factor of the same identity is no duplicate.
    ASSERT_EQ(EngineAdapterCommitEnrollment(&pipeline, &identity, 3, nullptr, 0), S_OK);
    EXPECT_EQ(stored(4).size(), 2u);
}

// A storage error during the commit passes through the matcher as a plain -1, so the caller gets
// WINBIO_E_INVALID_DEVICE_STATE instead of the database error. The original code is kept in the
// event log text.
TEST_F(Enrollment, ARefusedStoreFailsTheCommit)
{
    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    script.committed = packed_of(0x5C, 120);
    g_tap.failure[SLOT_ADD] = WINBIO_E_DATABASE_FULL;
    g_tap.fail_from[SLOT_ADD] = 1;
    WINBIO_IDENTITY identity = guid_identity(4);
    EXPECT_EQ(EngineAdapterCommitEnrollment(&pipeline, &identity, 2, nullptr, 0), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(script.commit_result, -1);
    EXPECT_EQ(script.finish_calls, 1) << "the matcher's enrollment is finished whatever the result";
    // Although the matcher's side is finished, the engine's own flag stays set after the failure.
    EXPECT_EQ(context()->isEnrolling, 1);
    EXPECT_TRUE(event_logged(EVENTLOG_ERROR_TYPE, "failed to call addRecord return 0x80098018"));
    EXPECT_EQ(stored_count(), 0u);
}

// ---- The real matcher ---------------------------------------------------------------------

// One sample record of a touch of the synthetic finger: three 64 x 80 frames.
std::vector<uint8_t> sample_of(const touch& t)
{
    sample_spec spec;
    spec.width = kFrameWidth;
    spec.height = kFrameHeight;
    spec.frames = static_cast<uint32_t>(t.frames);
    std::vector<uint8_t> bir = sample_record(spec);
    // Overwrites the generated frames with the touch's pixels. The record was sized from t.frames,
    // so the pixels must not exceed frames x width x height bytes: 3 x 64 x 80 = 15360 for a
    // three-frame touch.
    memcpy(bir.data() + kSampleFramesAt, t.pixels.data(), t.pixels.size());
    return bir;
}

// Runs the slots with the real matcher, so a touch may be turned down. Tests feed touches through
// offer and look at its result instead of assuming that each one counts.
class RealEnrollment : public EngineRig {
protected:
    void SetUp() override
    {
        EngineRig::SetUp();
        attach_engine();
    }
    // The record is a local buffer that lives until the slot returns. The reject detail is
    // dropped, and callers decide by the HRESULT whether to go on with this touch.
    HRESULT offer(const touch& t, WINBIO_BIR_PURPOSE purpose)
    {
        std::vector<uint8_t> bir = sample_of(t);
        WINBIO_REJECT_DETAIL detail = 0;
        return EngineAdapterAcceptSampleData(&pipeline, reinterpret_cast<PWINBIO_BIR>(bir.data()), bir.size(), purpose,
                                             &detail);
    }
    uint32_t remaining()
    {
        // A function that returns a value cannot use ASSERT, so a failed query is recorded and the
        // code runs on; the zeroed buffer then makes the result 0 instead of garbage.
        uint8_t status[368] = {};
        EXPECT_EQ(EngineAdapterQueryExtendedEnrollmentStatus(
                      &pipeline, reinterpret_cast<_WINBIO_EXTENDED_ENROLLMENT_STATUS*>(status), sizeof status),
                  S_OK);
        uint32_t v;
        memcpy(&v, status + 24, 4);
        return v;
    }
};

// Twelve accepted samples complete an enrollment: eleven answers of "more
// data", then success; the extended status counts the remaining samples
// down. The committed template is stored encrypted and the matcher takes it
// back (a duplicate check over it runs through).
TEST_F(RealEnrollment, TwelveSamplesCompleteAnEnrollment)
{
    const finger_touches finger = synthetic_finger(77, 0, 30, 0);
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
    // Preset to TRUE so that the check has to write FALSE itself.
    BOOLEAN duplicate = TRUE;
    ASSERT_EQ(EngineAdapterCheckForDuplicate(&pipeline, &identity, &sub_factor, &duplicate), S_OK);
    EXPECT_FALSE(duplicate) << "empty database";

    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
    EXPECT_EQ(remaining(), 12u);
    std::vector<HRESULT> answers;
    for (const touch& t : finger.offers) {
        // A touch turned down here, or answered as a bad capture below, is not recorded and does
        // not lower the remaining count. The number of touches offered can therefore exceed
        // twelve.
        if (offer(t, WINBIO_PURPOSE_ENROLL) != S_OK)
            continue;
        WINBIO_REJECT_DETAIL detail = 0;
        const HRESULT hr = EngineAdapterUpdateEnrollment(&pipeline, &detail);
        if (hr == WINBIO_E_BAD_CAPTURE)
            continue;
        answers.push_back(hr);
        if (hr == S_OK)
            break;
        // After the first accepted sample one answer is recorded and 11 must remain; after the
        // eleventh, 1. The twelfth leaves the loop before this check.
        EXPECT_EQ(remaining(), 12u - answers.size());
    }
    std::vector<HRESULT> expected(11, WINBIO_I_MORE_DATA);
    expected.push_back(S_OK);
    ASSERT_EQ(answers, expected);

    WINBIO_IDENTITY mine = guid_identity(5);
    ASSERT_EQ(EngineAdapterCommitEnrollment(&pipeline, &mine, 1, nullptr, 0), S_OK);
    std::vector<storagetest::OwnedRecord> five = stored(5);
    ASSERT_EQ(five.size(), 1u);
    const std::vector<uint8_t> packed = decrypt(five[0].template_blob);
    // The comparison below reads bytes 4 to 7, so a shorter template has to stop the test here.
    ASSERT_GE(packed.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 4, packed.begin() + 8),
              (std::vector<uint8_t>{0x0F, 0x0A, 0x00, 0x04}))
        << "the matcher's packed template, decrypted";

    // An identification over the stored template: whatever the decision,
    // the matcher unpacked it (a failed unpack is no clean answer).
    ASSERT_EQ(offer(finger.offers[0], WINBIO_PURPOSE_IDENTIFY), S_OK);
    const HRESULT hr = identify();
    EXPECT_TRUE(hr == S_OK || hr == WINBIO_E_UNKNOWN_ID) << std::hex << hr;
    if (hr == WINBIO_E_UNKNOWN_ID) {
        EXPECT_EQ(requests_with(IOCTL_KIVRELTOUCH_GET_IMAGE), 2u) << "a three-frame miss fetches further frames twice";
    }
    // The engine is deactivated before the storage is read again, because a match starts an update
    // that may rewrite the record. Matched or not, one record must remain for the identity.
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    EXPECT_EQ(stored(5).size(), 1u);
}

// A database of more records than the matcher takes in one call: a finger
// stored after a full batch of records of another finger is identified. The
// matcher record is told to take four records per call (its g_template_num,
// 100 by default), so that a batch is quick to compare. The probe is a touch
// the enrollment took, so its view is in the template. The clock stands
// still: the identify policy sees the same press history on every run.
TEST_F(RealEnrollment, IdentifiesAFingerBeyondTheFirstBatchOfRecords)
{
    kv_clock_use_manual(TRUE);
    matcher_vx* m = pipeline.EngineContext->matcherRecord;
    m->param.g_template_num = 4;
    const finger_touches mine = synthetic_finger(79, 0, 30, 0), other = synthetic_finger(79, 1, 30, 0);
    enrollment enrolled_mine, enrolled_other;
    // Both fingers are enrolled straight on the matcher, without the enrollment slots, which
    // yields packed templates that can be stored under any identity.
    enroll_touches(m, mine.offers, 30, &enrolled_mine);
    enroll_touches(m, other.offers, 30, &enrolled_other);
    ASSERT_TRUE(enrolled_mine.enrolled);
    ASSERT_TRUE(enrolled_other.enrolled);
    // Takes the first touch whose enrollment step answered "more data". The pointer refers into
    // mine.offers, which must stay alive and unchanged until the probe is offered.
    const touch* probe = nullptr;
    for (size_t k = 0; k < enrolled_mine.steps.size() && !probe; ++k)
        if (enrolled_mine.steps[k].status == ST_MORE_DATA)
            probe = &mine.offers[k];
    ASSERT_NE(probe, nullptr);
    // Identities 1 to 4 receive the other finger and fill the first batch, records 0 to 3. The
    // searched finger becomes record 4, which the matcher can see only in a second call.
    for (uint32_t who = 1; who <= 4; ++who)
        store(who, 1, enrolled_other.packed);
    store(5, 1, enrolled_mine.packed);

    ASSERT_EQ(offer(*probe, WINBIO_PURPOSE_IDENTIFY), S_OK);
    WINBIO_IDENTITY identity{};
    ASSERT_EQ(identify(&identity), S_OK);
    const WINBIO_IDENTITY expected = guid_identity(5);
    EXPECT_EQ(memcmp(&identity, &expected, sizeof expected), 0);
    EXPECT_TRUE(traced("records 0 to 3: identify st = 0, decision = 0")) << "the first batch was compared";
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    EXPECT_EQ(stored(5).size(), 1u) << "the update kept one record of the finger";
    EXPECT_EQ(stored_count(), 5u);
}

// The matcher's algorithm state is one per process: detaching the unit that
// set it up leaves it to the other unit, which goes on working.
TEST_F(RealEnrollment, DetachingOneUnitLeavesTheMatcherToTheOther)
{
    scripted_device second_device;
    second_device.answer(0x442018u, {STATUS_SUCCESS, {4}});
    WINBIO_PIPELINE second{};
    second.SensorHandle = second_device.open();
    second.EngineHandle = INVALID_HANDLE_VALUE;
    second.StorageHandle = INVALID_HANDLE_VALUE;
    second.EngineInterface = &EngineAdapterInterface;
    // The second unit must attach while the first is still attached; otherwise the detach that
    // follows would not test a shared state.
    ASSERT_EQ(EngineAdapterAttach(&second), S_OK);
    ASSERT_EQ(EngineAdapterDetach(&pipeline), S_OK) << "the unit that started the matcher goes first";

    const finger_touches finger = synthetic_finger(78, 0, 14, 0);
    matcher_vx* m = second.EngineContext->matcherRecord;
    // This unit has no storage adapter, so the enrollment is driven on the matcher record
    // directly. The adapter is used just to accept each sample, which hands it to the matcher
    // before enroll_run.
    ASSERT_EQ(m->start_enrollment(m), 0);
    int accepted = 0;
    for (const touch& t : finger.offers) {
        std::vector<uint8_t> bir = sample_of(t);
        WINBIO_REJECT_DETAIL detail = 0;
        if (EngineAdapterAcceptSampleData(&second, reinterpret_cast<PWINBIO_BIR>(bir.data()), bir.size(),
                                          WINBIO_PURPOSE_ENROLL, &detail) != S_OK)
            continue;
        int32_t reject = 0;
        uint8_t coverage = 0;
        const int32_t st = m->enroll_run(m, &reject, &coverage);
        // Counts the steps that took a sample, whether more are needed or the enrollment is
        // complete. One is enough, since the point is that the algorithm still runs and not how
        // well it enrolls.
        accepted += st == ST_MORE_DATA || st == 0;
    }
    EXPECT_GT(accepted, 0) << "the algorithm still runs for the second unit";
    // The enrollment opened directly above is ended by hand before the unit is detached, and the
    // sensor handle is closed only after that.
    m->finish_enrollment(m);
    EXPECT_EQ(EngineAdapterDetach(&second), S_OK);
    CloseHandle(second.SensorHandle);
}

} // namespace
} // namespace adtest
