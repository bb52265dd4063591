// Identification and verification over a scripted matcher and the real
// storage adapters: the candidate walk (every pass from the first record,
// refused blobs skipped), the retries on further frames, the sub-factor rule
// of verification, the duplicate check, and the reported identity and
// payload.
#include <cstring>

#include "engine_rig.h"
#include "kivrel_touch_fp.h"
#include "template_protection.h"

namespace adtest {
namespace {

using storagetest::guid_identity;

// The matcher is scripted and the storage is real, so a test states what the matcher answers and
// then checks which records it was handed. Frame requests succeed by default with three uniform
// frames; a test that needs a refusal replaces that answer.
class Identification : public EngineRig {
protected:
    void SetUp() override
    {
        EngineRig::SetUp();
        attach_scripted_engine();
        // The further frames the driver hands back for a retry.
        scripted->answer(IOCTL_KIVRELTOUCH_GET_IMAGE,
                         {STATUS_SUCCESS, std::vector<uint8_t>(kFrameWidth * kFrameHeight * 3, 0x80)});
    }
    EngineContext* context() { return pipeline.EngineContext; }
};

using Pass = scripted_matcher::pass_answer;

// When a row lists fewer answers than there are passes, the last one repeats, so a single miss
// stands for a miss in each pass.
struct RetryRow {
    const char* name;
    uint32_t frames;              // of the accepted sample
    std::vector<Pass> passes;     // the matcher's answers
    bool fetch_fails;             // the driver refuses the further frames
    size_t fetches;               // IOCTL_KIVRELTOUCH_GET_IMAGE requests
    std::vector<uint8_t> retries; // retry index of each identify pass
    HRESULT result;
};

class Retries : public Identification, public ::testing::WithParamInterface<RetryRow> {};

// A retry needs a sample of exactly three frames and a first pass that ran without error and found
// nothing. At most two fetches follow, and each successful one leads to another pass.
TEST_P(Retries, FetchFurtherFramesOnlyAfterAThreeFrameMiss)
{
    const RetryRow& row = GetParam();
    store(1, 1, packed_of(0xA1));
    store(2, 1, packed_of(0xB2));
    // The frame count is set directly in the context and no sample is accepted beforehand. The
    // accept_calls checked below therefore count the fetched samples alone.
    context()->NumberOfImages = row.frames;
    script.passes = row.passes;
    if (row.fetch_fails)
        scripted->answer(IOCTL_KIVRELTOUCH_GET_IMAGE, {STATUS_UNSUCCESSFUL, {}});
    EXPECT_EQ(identify(), row.result);
    EXPECT_EQ(requests_with(IOCTL_KIVRELTOUCH_GET_IMAGE), row.fetches);
    std::vector<uint8_t> retries;
    for (const auto& pass : script.seen) {
        // The retry index tells the matcher which attempt this is: 0 for the original sample, then
        // 1 and 2.
        retries.push_back(pass.retry);
        // Every pass starts from the first record and sees them all, fresh.
        ASSERT_EQ(pass.fetched.size(), 2u);
        EXPECT_EQ(pass.fetched[0], packed_of(0xA1));
        EXPECT_EQ(pass.fetched[1], packed_of(0xB2));
        EXPECT_EQ(pass.count, 2);
    }
    EXPECT_EQ(retries, row.retries);
    for (const seen_request& r : scripted->requests())
        if (r.code == IOCTL_KIVRELTOUCH_GET_IMAGE) {
            // The request carries the number 3 as a little-endian 32-bit value, and the output
            // buffer must have room for 3 x 64 x 80 = 15360 bytes.
            EXPECT_EQ(r.in, (std::vector<uint8_t>{3, 0, 0, 0})) << "asks for three frames";
            EXPECT_EQ(r.output_length, kFrameWidth * kFrameHeight * 3u);
        }
    EXPECT_EQ(script.accept_calls, static_cast<int>(row.fetch_fails ? 0 : row.fetches))
        << "each fetched sample goes to the matcher";
    // A matching row has started an update, so the engine is deactivated before the overlap
    // counter is read.
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    EXPECT_EQ(script.overlaps, 0);
}

// The three values are the matcher's status, its match flag and the index of the matched record,
// with -1 for none.
const Pass kMiss{0, 0, -1};
// Index 1 is the second record handed over, which tells a correctly mapped match from a default of
// 0.
const Pass kHit{0, 1, 1};

// With three frames and constant misses the order is pass 0, fetch, pass 1, fetch, pass 2: two
// fetches and the indices 0, 1, 2. A refused fetch still uses up an attempt but brings no new
// pass, so that row has two fetches and one pass. The last two rows show that a nonzero status
// outweighs the rest of the answer: -2 brings no retry, and 5 turns a set match flag into an
// unknown finger.
INSTANTIATE_TEST_SUITE_P(
    Rows, Retries,
    ::testing::Values(RetryRow{"three_frames_never_match", 3, {kMiss}, false, 2, {0, 1, 2}, WINBIO_E_UNKNOWN_ID},
                      RetryRow{"one_frame_no_retry", 1, {kMiss}, false, 0, {0}, WINBIO_E_UNKNOWN_ID},
                      RetryRow{"five_frames_no_retry", 5, {kMiss}, false, 0, {0}, WINBIO_E_UNKNOWN_ID},
                      RetryRow{"first_pass_matches", 3, {kHit}, false, 0, {0}, S_OK},
                      RetryRow{"first_retry_matches", 3, {kMiss, kHit}, false, 1, {0, 1}, S_OK},
                      RetryRow{"second_retry_matches", 3, {kMiss, kMiss, kHit}, false, 2, {0, 1, 2}, S_OK},
                      RetryRow{"failed_fetches_use_the_attempts", 3, {kMiss}, true, 2, {0}, WINBIO_E_UNKNOWN_ID},
                      RetryRow{"failed_first_pass_no_retry", 3, {{-2, 0, -1}}, false, 0, {0}, WINBIO_E_UNKNOWN_ID},
                      RetryRow{"match_with_failed_status", 3, {{5, 1, 0}}, false, 0, {0}, WINBIO_E_UNKNOWN_ID}),
    [](const auto& info) { return std::string(info.param.name); });

// More records than the matcher takes in one call (four here, its
// g_template_num): each pass hands it batch after batch in record order,
// each batch from its first record, and the first batch that matches names
// the record. Record i holds the template packed_of(0x10 + i) under
// identity i + 1.
struct BatchRow {
    const char* name;
    uint32_t records;
    uint32_t frames;              // of the accepted sample
    // The answers are counted per matcher call and not per pass: nine records in batches of four
    // use up three of them in one pass.
    std::vector<Pass> calls;      // the matcher's answer per identify call
    std::vector<uint32_t> firsts; // the first record handed to each call
    std::vector<uint16_t> counts; // and how many
    std::vector<uint8_t> retries; // its retry index
    int32_t matched;              // the record that matched, -1 none
    HRESULT result;
};

class Batches : public Identification, public ::testing::WithParamInterface<BatchRow> {};

TEST_P(Batches, EveryPassRunsOverEveryBatchUntilTheFirstMatch)
{
    const BatchRow& row = GetParam();
    // The first value is what the engine reads to size its batches, the second is the point at
    // which the scripted matcher refuses a call. They must agree, or the refused_calls check would
    // test a different limit.
    script.record.param.g_template_num = 4;
    script.record_limit = 4;
    for (uint32_t i = 0; i < row.records; ++i)
        store(i + 1, 1, packed_of(static_cast<uint8_t>(0x10 + i)));
    context()->NumberOfImages = row.frames;
    script.passes = row.calls;
    // Arms a successful update with bytes and a length that no stored record has, so the replaced
    // record can be recognized at the end.
    script.update_status = 0;
    script.updated = packed_of(0xE5, 90);
    WINBIO_IDENTITY identity{};
    EXPECT_EQ(identify(&identity), row.result);
    EXPECT_EQ(script.refused_calls, 0) << "no call is handed more than the matcher takes";
    // The rows' vectors are indexed by call below, so a different number of calls has to stop the
    // test here.
    ASSERT_EQ(script.seen.size(), row.counts.size());
    for (size_t c = 0; c < script.seen.size(); ++c) {
        const auto& call = script.seen[c];
        EXPECT_EQ(call.count, row.counts[c]) << "call " << c;
        EXPECT_EQ(call.retry, row.retries[c]) << "call " << c;
        ASSERT_EQ(call.fetched.size(), row.counts[c]) << "call " << c;
        // The index within a call counts from the batch's first record: with first 4, position 2
        // must hold record 6, template 0x16.
        for (size_t k = 0; k < call.fetched.size(); ++k)
            EXPECT_EQ(call.fetched[k], packed_of(static_cast<uint8_t>(0x10 + row.firsts[c] + k)))
                << "call " << c << ", record " << k;
    }
    if (row.matched >= 0) {
        // Identities start at 1 while records start at 0, so record 6 belongs to identity 7.
        const WINBIO_IDENTITY who = guid_identity(static_cast<uint32_t>(row.matched) + 1);
        EXPECT_EQ(memcmp(&identity, &who, sizeof who), 0);
    }
    // The stored records are compared after deactivation because the update works on a thread of
    // its own.
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    // The update replaced the matched record and no other.
    for (uint32_t i = 0; i < row.records; ++i) {
        std::vector<storagetest::OwnedRecord> kept = stored(i + 1);
        // One record per identity shows that the update neither added a second copy nor lost the
        // old one.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(decrypt(kept[0].template_blob),
                  static_cast<int32_t>(i) == row.matched ? packed_of(0xE5, 90) : packed_of(static_cast<uint8_t>(0x10 + i)))
            << "record " << i;
    }
    EXPECT_EQ(script.overlaps, 0);
}

// A nonzero status marks the call itself as failed, unlike a miss, where the comparison ran and
// found nothing.
const Pass kFailed{-1, 0, -1};

// The matcher reports an index within its batch, and the engine adds the batch's first record: in
// the first row 4 + 2 gives record 6, and in the retry row 8 + 0 gives record 8. Nine records
// split into 4, 4 and 1, so three passes without a match make nine calls. A failed batch does not
// stop the pass, and a later match still counts (4 + 3 = 7), but without a match it rules out the
// retries.
INSTANTIATE_TEST_SUITE_P(
    Rows, Batches,
    ::testing::Values(
        BatchRow{"match_in_the_second_batch", 9, 1, {kMiss, {0, 1, 2}}, {0, 4}, {4, 4}, {0, 0}, 6, S_OK},
        BatchRow{"the_first_match_ends_the_pass", 9, 1, {{0, 1, 1}}, {0}, {4}, {0}, 1, S_OK},
        BatchRow{"no_match_runs_every_batch_of_every_pass",
                 9,
                 3,
                 {kMiss},
                 {0, 4, 8, 0, 4, 8, 0, 4, 8},
                 {4, 4, 1, 4, 4, 1, 4, 4, 1},
                 {0, 0, 0, 1, 1, 1, 2, 2, 2},
                 -1,
                 WINBIO_E_UNKNOWN_ID},
        BatchRow{"a_retry_matches_in_the_last_batch",
                 9,
                 3,
                 {kMiss, kMiss, kMiss, kMiss, kMiss, {0, 1, 0}},
                 {0, 4, 8, 0, 4, 8},
                 {4, 4, 1, 4, 4, 1},
                 {0, 0, 0, 1, 1, 1},
                 8,
                 S_OK},
        BatchRow{"a_failed_batch_leaves_the_others_compared", 9, 1, {kFailed, {0, 1, 3}}, {0, 4}, {4, 4}, {0, 0}, 7,
                 S_OK},
        // As with one batch, a failed call means no retry.
        BatchRow{"a_failed_batch_without_a_match", 9, 3, {kFailed, kMiss}, {0, 4, 8}, {4, 4, 1}, {0, 0, 0}, -1,
                 WINBIO_E_UNKNOWN_ID},
        BatchRow{"exactly_one_batch", 4, 1, {{0, 1, 3}}, {0}, {4}, {0}, 3, S_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// The matched index has to select the identity, the sub-factor and the payload of the same record.
// The three records differ in each of these, so a mix-up of neighbours is noticed.
TEST_F(Identification, AMatchReportsTheRecordAndItsPayload)
{
    store(1, 3, packed_of(0xA1), true, {1, 2, 3});
    store(2, 4, packed_of(0xB2), true, {9, 8, 7, 6});
    store(3, 5, packed_of(0xC3));
    script.passes = {{0, 1, 1}};
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
    PUCHAR payload = nullptr;
    SIZE_T payload_size = 0;
    ASSERT_EQ(identify(&identity, &sub_factor, &payload, &payload_size), S_OK);
    const WINBIO_IDENTITY two = guid_identity(2);
    EXPECT_EQ(memcmp(&identity, &two, sizeof two), 0);
    EXPECT_EQ(sub_factor, 4);
    ASSERT_EQ(payload_size, 4u);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_NE(context()->dynUpdateThread, nullptr) << "a match starts the update";

    // A record without payload leaves the payload empty.
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    // The earlier calls are cleared and the script now matches index 2, the record stored without
    // a payload.
    script.seen.clear();
    script.passes = {{0, 1, 2}};
    ASSERT_EQ(identify(&identity, &sub_factor, &payload, &payload_size), S_OK);
    EXPECT_EQ(sub_factor, 5);
    // Both variables still held the first match's payload before this call, so the null pointer
    // and the zero size show that the engine resets them.
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(payload_size, 0u);
}

// A stored blob that fails its check is refused on its own: the matcher is
// handed the others, and a match among them is reported.
TEST_F(Identification, ARecordThatDoesNotDecryptIsSkippedNotFatal)
{
    store(1, 1, packed_of(0xA1));
    std::vector<uint8_t> tampered(template_blob_size(60));
    {
        // A properly protected blob is obtained by storing a record and reading it back. The
        // record is deleted afterwards so that the damaged copy can be stored under the same
        // identity and sub-factor.
        store(2, 1, packed_of(0xB2));
        std::vector<storagetest::OwnedRecord> two = stored(2);
        ASSERT_EQ(two.size(), 1u);
        tampered = two[0].template_blob;
        // Flipping a single bit leaves the length intact, so the blob can be refused only by its
        // content check.
        tampered[20] ^= 1;
        WINBIO_IDENTITY id2 = guid_identity(2);
        ASSERT_EQ(StorageAdapterDeleteRecord(&pipeline, &id2, 1), S_OK);
    }
    // The false stores the bytes as they are; with protection applied again the damaged blob would
    // decrypt without complaint.
    store(2, 1, tampered, false);
    store(3, 1, std::vector<uint8_t>(8, 0x55), false); // not a protected template at all
    store(4, 1, packed_of(0xD4));
    // Index 1 counts the accepted records, here identities 1 and 4. Used as a position among the
    // four stored records it would name identity 2, so the engine has to keep the mapping from
    // accepted to stored records.
    script.passes = {{0, 1, 1}};
    WINBIO_IDENTITY identity{};
    ASSERT_EQ(identify(&identity), S_OK);
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].count, 2) << "only the two good records reach the matcher";
    ASSERT_EQ(script.seen[0].fetched.size(), 2u);
    EXPECT_EQ(script.seen[0].fetched[1], packed_of(0xD4));
    const WINBIO_IDENTITY four = guid_identity(4);
    EXPECT_EQ(memcmp(&identity, &four, sizeof four), 0);
}

// When each stored blob is refused, no candidate remains and the finger is unknown; the matcher
// must not be called with an empty list.
TEST_F(Identification, NothingThatDecryptsIsNoMatchWithoutTheMatcher)
{
    store(1, 1, std::vector<uint8_t>(48, 0x11), false);
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID);
    EXPECT_TRUE(script.seen.empty());
}

// An empty database and a failed count both end as an unknown finger, while a failed query returns
// its own error. The matcher is not called in the first two cases.
TEST_F(Identification, EmptyDatabaseAndStorageFailures)
{
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID) << "empty database";
    EXPECT_TRUE(script.seen.empty()) << "the matcher is not called";

    store(1, 1, packed_of(0xA1));
    // A count that failed is unknown: no array is sized by it and the
    // matcher is not called.
    g_tap.failure[SLOT_GET_RECORD_COUNT] = WINBIO_E_DATABASE_READ_ERROR;
    g_tap.fail_from[SLOT_GET_RECORD_COUNT] = 1;
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID);
    EXPECT_TRUE(script.seen.empty());
    // The count failure is switched off so that the next result comes from the query alone.
    g_tap.fail_from[SLOT_GET_RECORD_COUNT] = 0;

    g_tap.failure[SLOT_QUERY_BY_CONTENT] = WINBIO_E_DATABASE_LOCKED;
    g_tap.fail_from[SLOT_QUERY_BY_CONTENT] = 1;
    EXPECT_EQ(identify(), WINBIO_E_DATABASE_LOCKED) << "a failed query comes back as it is";
}

TEST_F(Identification, RefusedWhileEnrollingUnlessCheckingForDuplicates)
{
    // Setting the flag is enough here, since the refusal depends on the engine's state and needs
    // no enrollment on the matcher.
    context()->isEnrolling = 1;
    EXPECT_EQ(identify(), WINBIO_E_ENROLLMENT_IN_PROGRESS);
    WINBIO_IDENTITY identity = guid_identity(1);
    // Starts as TRUE so that a refused verification has to clear it; a caller that looked at the
    // flag alone must not see a match.
    BOOLEAN match = TRUE;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    EXPECT_EQ(EngineAdapterVerifyFeatureSet(&pipeline, &identity, 1, &match, &payload, &payload_size, &hash, &hash_size,
                                            &detail),
              WINBIO_E_ENROLLMENT_IN_PROGRESS);
    EXPECT_FALSE(match);
}

// The requested sub-factor is compared with that of the matched record. The index counts the
// claimed identity's records, so index 1 means sub-factor 2.
struct VerifyRow {
    const char* name;
    UCHAR requested;
    int32_t matched; // index of the matched record (sub-factors 1, 2 in storage order)
    HRESULT result;
    BOOLEAN match;
};

class Verification : public Identification, public ::testing::WithParamInterface<VerifyRow> {};

// The storage selects every sub-factor of the identity here, so that the
// matcher can match one the caller did not ask for.
TEST_P(Verification, TheSubFactorRule)
{
    const VerifyRow& row = GetParam();
    store(1, 1, packed_of(0xA1), true, {1});
    store(1, 2, packed_of(0xA2), true, {2});
    store(2, 1, packed_of(0xB1));
    // Without this the storage would return just the requested sub-factor, and the row in which
    // another finger matches could not arise.
    g_tap.ignore_sub_factor_in_subject_query = true;
    // A single frame rules out retries, so exactly one matcher call is expected in each row.
    context()->NumberOfImages = 1;
    // The flag and the index come from the same column: -1 gives a miss, and 0 or more gives a
    // match at that index.
    script.passes = {{0, row.matched >= 0, row.matched}};
    WINBIO_IDENTITY identity = guid_identity(1);
    // Starts as the opposite of the expected answer, so an output that was never written fails in
    // each row.
    BOOLEAN match = !row.match;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    EXPECT_EQ(EngineAdapterVerifyFeatureSet(&pipeline, &identity, row.requested, &match, &payload, &payload_size, &hash,
                                            &hash_size, &detail),
              row.result);
    EXPECT_EQ(match, row.match);
    ASSERT_EQ(script.seen.size(), 1u);
    // Three records are stored, but the one of identity 2 must not be offered as a candidate.
    EXPECT_EQ(script.seen[0].count, 2) << "only the claimed identity's records";
    if (row.match) {
        ASSERT_EQ(payload_size, 1u);
        // The payloads were chosen as index + 1, so this value shows which of the two records
        // supplied it.
        EXPECT_EQ(payload[0], row.matched + 1);
    } else {
        EXPECT_EQ(payload, nullptr);
    }
}

// The third row is the rule itself: the matcher finds sub-factor 2 while 1 was requested, and the
// answer is no match even though the finger belongs to the claimed identity. WINBIO_SUBTYPE_ANY
// accepts the same match.
INSTANTIATE_TEST_SUITE_P(Rows, Verification,
                         ::testing::Values(VerifyRow{"any_sub_factor", WINBIO_SUBTYPE_ANY, 1, S_OK, TRUE},
                                           VerifyRow{"the_requested_one", 2, 1, S_OK, TRUE},
                                           VerifyRow{"another_one", 1, 1, WINBIO_E_NO_MATCH, FALSE},
                                           VerifyRow{"no_match", 2, -1, WINBIO_E_NO_MATCH, FALSE}),
                         [](const auto& info) { return std::string(info.param.name); });

// An identity without records is answered as no match, not as a database error, and the matcher is
// not called although another identity has a template.
TEST_F(Identification, VerifyingAnUnknownIdentityIsNoMatch)
{
    store(1, 1, packed_of(0xA1));
    WINBIO_IDENTITY identity = guid_identity(9);
    BOOLEAN match = TRUE;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    EXPECT_EQ(EngineAdapterVerifyFeatureSet(&pipeline, &identity, WINBIO_SUBTYPE_ANY, &match, &payload, &payload_size,
                                            &hash, &hash_size, &detail),
              WINBIO_E_NO_MATCH);
    EXPECT_FALSE(match);
    EXPECT_TRUE(script.seen.empty());
}

TEST_F(Identification, DuplicateCheckFindsTheMatchAndStartsNoUpdate)
{
    store(1, 1, packed_of(0xA1));
    store(2, 6, packed_of(0xB2));
    // A plain identification is refused in this state, whereas the duplicate check has to run
    // during an open enrollment.
    context()->isEnrolling = 1;
    script.passes = {{0, 1, 1}};
    // A successful update is armed on purpose: if the check did start one, update_calls would show
    // it.
    script.update_status = 0;
    script.updated = packed_of(0xEE);
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
    BOOLEAN duplicate = FALSE;
    ASSERT_EQ(EngineAdapterCheckForDuplicate(&pipeline, &identity, &sub_factor, &duplicate), S_OK);
    EXPECT_TRUE(duplicate);
    const WINBIO_IDENTITY two = guid_identity(2);
    EXPECT_EQ(memcmp(&identity, &two, sizeof two), 0);
    EXPECT_EQ(sub_factor, 6);
    EXPECT_EQ(context()->dynUpdateThread, nullptr) << "no update thread";
    // After an ordinary match the identification stays open for the update; here nothing follows,
    // so the matcher's closing call must already have been made when the slot returns.
    EXPECT_EQ(script.post_identify_calls, 1) << "the identification ended at once";
    EXPECT_EQ(script.update_calls, 0);
    // The override is back at 0 afterwards, so it cannot affect the next identification.
    EXPECT_EQ(context()->identifyOverride, 0);
    EXPECT_EQ(context()->isEnrolling, 1) << "the enrollment stays open";
}

// Finding no duplicate is a success with the flag cleared, whether there is nothing to compare or
// the stored record does not match. No pass is scripted here, so the matcher's default answer has
// to be a miss.
TEST_F(Identification, DuplicateCheckWithoutAMatchOrOnAnEmptyDatabase)
{
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE sub_factor = 9;
    BOOLEAN duplicate = TRUE;
    ASSERT_EQ(EngineAdapterCheckForDuplicate(&pipeline, &identity, &sub_factor, &duplicate), S_OK);
    EXPECT_FALSE(duplicate);

    store(1, 1, packed_of(0xA1));
    // Set again because the first call has already cleared it.
    duplicate = TRUE;
    ASSERT_EQ(EngineAdapterCheckForDuplicate(&pipeline, &identity, &sub_factor, &duplicate), S_OK);
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(context()->dynUpdateThread, nullptr);
    EXPECT_EQ(EngineAdapterCheckForDuplicate(&pipeline, &identity, &sub_factor, nullptr), E_POINTER);
}

// What the matcher hears of the storage adapter's NextRecord, and the
// callbacks' answers at the ends of the accepted records.
TEST(StorageCallbacks, ResultTableAndBounds)
{
    // Results without a value of their own fall back to -1, as the read error and the lack of
    // memory do. The casts turn the unsigned literals into negative ints; 0xFFFFA004, for example,
    // becomes -24572.
    const std::pair<HRESULT, int> rows[] = {
        {S_OK, 0},
        {E_POINTER, -2},
        {WINBIO_E_DATABASE_NO_RESULTS, static_cast<int>(0xFFFFA004)},
        {WINBIO_E_DATABASE_NO_MORE_RECORDS, static_cast<int>(0xFFFFA005)},
        {WINBIO_E_INVALID_DEVICE_STATE, -5},
        {WINBIO_E_DATABASE_READ_ERROR, -1},
        {E_OUTOFMEMORY, -1},
    };
    for (const auto& [hr, value] : rows)
        EXPECT_EQ(next_record_status(hr), value) << std::hex << hr;

    uint8_t first[8] = {4, 0, 0, 0, 1, 2, 3, 4}, second[8] = {4, 0, 0, 0, 5, 6, 7, 8};
    // The array has three slots but two accepted records; the empty third slot must not be handed
    // out.
    IdentifyTemplate templates[3] = {{first, 8}, {second, 8}, {nullptr, 0}};
    // Value initialization leaves Base at 0, so the batch starts at the first record until it is
    // moved below.
    IdentifyStorageContext sc{};
    sc.Count = 3;
    sc.Templates = templates;
    sc.Accepted = 2;
    sc.InBatch = 2;
    packed_template* data = nullptr;
    uint64_t size = 0;
    // Fetching a record also sets the position from which StorageNextRecord goes on. After index 1
    // of two the next step reports the end, while after index 0 it succeeds.
    ASSERT_EQ(StorageGetCurrentRecord(&sc, 1, &data, &size), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(data), second);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(StorageNextRecord(&sc), static_cast<int>(0xFFFFA005)) << "the last accepted record";
    ASSERT_EQ(StorageGetCurrentRecord(&sc, 0, &data, &size), 0) << "a new pass starts again at the first";
    EXPECT_EQ(reinterpret_cast<uint8_t*>(data), first);
    EXPECT_EQ(StorageNextRecord(&sc), 0);
    EXPECT_NE(StorageGetCurrentRecord(&sc, 2, &data, &size), 0) << "past the accepted records";
    EXPECT_NE(StorageGetCurrentRecord(&sc, 0, nullptr, &size), 0);
    // A batch of one from the second record: its index 0 is that record,
    // and no record follows it within the batch.
    sc.Base = 1;
    // With Base 1, index 0 resolves to templates[1]. Index 1 would be templates[2], beyond both
    // the batch and the accepted records.
    sc.InBatch = 1;
    ASSERT_EQ(StorageGetCurrentRecord(&sc, 0, &data, &size), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(data), second);
    EXPECT_EQ(StorageNextRecord(&sc), static_cast<int>(0xFFFFA005));
    EXPECT_NE(StorageGetCurrentRecord(&sc, 1, &data, &size), 0) << "past the batch";
}

} // namespace
} // namespace adtest
