// The matcher record with its algorithm table scripted: each slot of
// Ialgorithm answers from a script, so that the record's own rules (frame
// policy, gate edges, event texts, enrollment progress and position hints,
// commit, the identification loop, update and release) are driven through
// tables of designed outcomes. The frame clean-up exports and the liveness
// score run for real on the sample's pixels.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/trace_guids.h"
#include "common/trace.h"
#include "engine/interface_ops.h"
#include "finger_store_fixture.h"
#include "matcher/DllVxMatcher.h"
#include "matcher_client.h"
#include "platform/windows.h"
#include "touch_sources.h"

namespace {

// Exercises the matcher record, mostly with its algorithm table replaced by fakes that answer from
// a Script. A sample is accepted first: the record judges its frames and keeps what passes, and
// enroll_run or identify then works on what was kept. Identification draws packed records through
// two storage callbacks, unpacks them as candidates and holds them until post_identify or the next
// batch. The fakes reach the running test through g and g_events, which are set only from SetUp to
// TearDown. A few tests keep the real algorithm, among them those on comparison order and on two
// records sharing its state.
constexpr int kW = 64, kH = 80, kArea = kW * kH;

// Verdict 0 is a pass. In the tables below the order is verdict, quality, coverage, whereas the
// selection event prints coverage before quality.
struct JudgeAnswer {
    int32_t verdict, quality, coverage;
};
constexpr JudgeAnswer kGood{0, 40, 90};

// Finger objects of the script: addresses only, never read.
uint8_t g_objects[512]; // enough for every unpack of a few batches of records
// Each index gives a different address that is only compared. Index 0 is the enrollment's finger
// and unpacked candidates start at 10, so the 207 unpacks of the batch test end at index 216, well
// inside the 512 bytes.
fpObject* object(int i) { return reinterpret_cast<fpObject*>(&g_objects[i]); }

// Each queue gives up its front entry per call, so a test can line up the answers of several calls
// in advance. The counters and lists record what the matcher asked of the algorithm. With nothing
// set, the judge passes an image, an identification matches nothing, a template packs to 40 bytes
// and an enrollment sample is refused with -1.
struct Script {
    std::deque<JudgeAnswer> judge; // per call; kGood once exhausted
    int judge_calls = 0;
    std::vector<uint8_t> judged_first_pixel;
    std::deque<int32_t> enrol; // EnrolAddImage results
    int enrol_calls = 0;
    enrol_handle handle{};
    int finish_calls = 0;
    int32_t packed_size = 40;
    int32_t pack_status = 0;
    std::vector<fpObject*> deleted;
    int unpacks = 0;
    int32_t unpack_status_at = -1; // the unpack that fails (index), -1 none
    std::vector<int32_t> identify_counts;
    std::deque<int32_t> identify_flags; // per call; 0 once exhausted
    int32_t identify_index = 0;
    uint8_t update_flag = 0;
    int32_t update_status = 0;
    int updates = 0;
};
Script* g = nullptr;

int32_t fake_judge(uint8_t* image, int32_t, int32_t, int32_t, int32_t, int32_t* q, int32_t* c)
{
    ++g->judge_calls;
    // The sample helpers make uniform frames, so one pixel is enough to tell which frame was
    // judged.
    g->judged_first_pixel.push_back(image[0]);
    JudgeAnswer a = kGood;
    if (!g->judge.empty()) {
        a = g->judge.front();
        g->judge.pop_front();
    }
    *q = a.quality;
    *c = a.coverage;
    return a.verdict;
}
enrol_handle* fake_start(void)
{
    // Starting again from an empty handle sets accepted back to 0. The handle lives inside the
    // Script, so the pointer stays valid for the whole test and nothing has to free it.
    g->handle = enrol_handle{};
    g->handle.finger = object(0);
    return &g->handle;
}
int32_t fake_add(enrol_handle*, vx_image* image, int32_t*, int32_t*)
{
    // The record has to mark an image it enrolls with mode 1; the identification fake expects mode
    // 0.
    EXPECT_EQ(image->mode, 1);
    ++g->enrol_calls;
    int32_t r = g->enrol.empty() ? -1 : g->enrol.front();
    if (!g->enrol.empty())
        g->enrol.pop_front();
    // Only a positive result is a registered sample: 0 is a duplicate and a negative value a
    // refusal, and neither moves the enrollment towards 12.
    if (r > 0)
        ++g->handle.accepted;
    return r;
}
int32_t fake_get(enrol_handle* h, fpObject** out)
{
    if (!h || h->accepted == 0)
        return -1;
    *out = h->finger;
    return 0;
}
int32_t fake_finish(enrol_handle* h)
{
    ++g->finish_calls;
    // Follows the ownership rule of the real slot: an enrollment with fewer than 12 samples
    // deletes its finger, while a complete one leaves it to whoever fetched it. A finger that was
    // already taken out of the handle is not counted as deleted again.
    if (h->finger && h->accepted < 12)
        g->deleted.push_back(h->finger);
    h->finger = nullptr;
    return 0;
}
int32_t fake_identify(vx_image* image, fpObject**, int32_t count, int32_t* flags, int32_t* index, int32_t*, int32_t*)
{
    EXPECT_EQ(image->mode, 0);
    g->identify_counts.push_back(count);
    *flags = 0;
    if (!g->identify_flags.empty()) {
        *flags = g->identify_flags.front();
        g->identify_flags.pop_front();
    }
    *index = g->identify_index;
    return 0;
}
int32_t fake_update(fpObject**, int32_t, uint8_t* updated)
{
    ++g->updates;
    *updated = g->update_flag;
    return g->update_status;
}
int32_t fake_size(fpObject*) { return g->packed_size; }
int32_t fake_pack(fpObject*, packed_template* out)
{
    // Writes as many bytes as fake_size reported, so the record must have allocated at least that
    // much before it calls the pack slot.
    memset(out, 0xAB, static_cast<size_t>(g->packed_size));
    return g->pack_status;
}
int32_t fake_unpack(packed_template*, int32_t, fpObject** out)
{
    const int i = g->unpacks++;
    if (i == g->unpack_status_at)
        return 2;
    *out = object(10 + i);
    return 0;
}
void fake_delete(fpObject* templ)
{
    if (templ)
        g->deleted.push_back(templ);
}

std::vector<std::string>* g_events = nullptr;
int capture_event(int type, const char* format, ...)
{
    EXPECT_EQ(type, 4);
    char text[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters would be cut to leave room for the terminator. The result is
    // copied into g_events because the buffer ends with this call.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_events->push_back(text);
    return 0;
}

// The storage of an identification: records of `size` bytes with a sound
// length word, `available` of them.
struct Storage {
    int available = 0;
    int cursor = 0;
    std::vector<int> fetched;
    int next_calls = 0;
    int fail_at = -1;     // the fetch that fails with 0x80098003
    int bad_size_at = -1; // the record whose size does not hold its length word
    // The leading 32-bit word holds 12 and goes with a size of 16, that is 12 plus the word's own
    // 4 bytes. The record chosen by bad_size_at is reported with 15, one byte short, which
    // identify refuses.
    uint8_t record[16] = {12, 0, 0, 0, 0x0F, 0x0A, 0x00, 0x04};
};
int get_rec(void* context, uint8_t index, packed_template** data, uint64_t* size)
{
    auto* s = static_cast<Storage*>(context);
    s->fetched.push_back(index);
    // Failures go by the cursor that next_rec moves, not by the index argument. The first fetch
    // happens at cursor 0 before any step, so fail_at = 1 hits the second record.
    if (s->cursor == s->fail_at)
        return static_cast<int>(0x80098003);
    *data = reinterpret_cast<packed_template*>(s->record);
    *size = s->cursor == s->bad_size_at ? 15 : 16;
    return 0;
}
int next_rec(void* context)
{
    auto* s = static_cast<Storage*>(context);
    ++s->next_calls;
    // Steps first and compares afterwards: with two records available the first call moves to 1
    // and returns 0, and the second moves to 2 and returns the code that ends the list. identify
    // takes that code as the end of the records and not as a failure.
    return ++s->cursor < s->available ? 0 : static_cast<int>(0xFFFFA005);
}
stor_cb g_callbacks{get_rec, next_rec};

class MatcherRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        g = &script;
        g_events = &events;
        // This variable ends with SetUp while events are raised later in the test, so the record
        // has to take over the function itself at creation and not the address of the variable.
        event_log_cb log = capture_event;
        m = new_matcher_vx(4, nullptr, &log);
        ASSERT_NE(m, nullptr);
        // The fakes stand in the member order of Ialgorithm, because aggregate initialisation goes
        // by position; a slot added in the middle of that structure shifts the ones after it.
        m->algorithm = Ialgorithm{fake_start,  fake_add,  fake_get,    fake_finish, fake_identify, fake_update,
                                  fake_size,   fake_pack, fake_unpack, fake_delete, fake_judge};
    }
    void TearDown() override
    {
        // m is null when a test has released its record already. The release has to come before g
        // is cleared, since it may call the fakes, and they write to the Script through g.
        if (m)
            m->release_matcher(m);
        g = nullptr;
        g_events = nullptr;
    }
    // A sample of n uniform frames, frame k of grey 200 + k.
    SampleImage sample(int n, std::vector<uint8_t>& pixels)
    {
        // The frames lie one after another, kArea = 64 x 80 = 5120 bytes each. The sample only
        // points into this vector, so the vector must outlive every use of the sample and must not
        // be resized meanwhile.
        pixels.assign(static_cast<size_t>(n) * kArea, 0);
        for (int k = 0; k < n; ++k)
            memset(pixels.data() + k * kArea, 200 + k, kArea);
        SampleImage s{};
        s.width = kW;
        s.height = kH;
        s.vertical_resolution = 500;
        s.horizontal_resolution = 500;
        s.frames = pixels.data();
        s.data_size = static_cast<uint32_t>(pixels.size());
        s.number_of_buffers = static_cast<uint8_t>(n);
        s.capture_time = 33;
        return s;
    }
    // Purpose 0 accepts a sample for enrollment and 2 for identification; with five frames this
    // decides whether one frame is chosen or the frames are split.
    int32_t accept(int n, uint32_t purpose, int32_t* detail)
    {
        SampleImage s = sample(n, pixels);
        last = s;
        return m->accept_sample_data(m, 0, &s, purpose, detail);
    }
    // One enrollment step on an accepted uniform frame.
    int32_t step(int32_t* detail)
    {
        // Acceptance gets a detail of its own, so the one the caller sees holds only what
        // enroll_run wrote. A fresh sample is needed for each step, because a step uses up the
        // judged image.
        int32_t ignored = 0;
        EXPECT_EQ(accept(1, 0, &ignored), 0);
        uint8_t coverage = 0;
        return m->enroll_run(m, detail, &coverage);
    }

    Script script;
    std::vector<std::string> events;
    matcher_vx* m = nullptr;
    std::vector<uint8_t> pixels;
    SampleImage last{};
};

// ---- Lifecycle -------------------------------------------------------------

TEST(MatcherRecordLifecycle, CreateReleaseCreateAgain)
{
    // The second round would fail if releasing the first record left something behind that blocks
    // a new one.
    for (int round = 0; round < 2; ++round) {
        matcher_vx* m = new_matcher_vx(4, nullptr, nullptr);
        ASSERT_NE(m, nullptr) << "round " << round;
        EXPECT_EQ(m->alg_ready, 1);
        EXPECT_EQ(m->sensor_type, 4);
        EXPECT_STREQ(m->get_version(), "I2.00.0027-2022010610");
        EXPECT_EQ(m->get_enroll_sample_count(), 12);
        EXPECT_EQ(m->param.enrolNum, 12);
        EXPECT_EQ(m->param.g_template_num, 100);
        EXPECT_EQ(m->event_log, nullptr);
        m->release_matcher(m);
    }
    matcher_vx* m = new_matcher_vx(4, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    // The slot is called through m but with no record to release; m must come out of it intact,
    // which the release on the next line relies on.
    m->release_matcher(nullptr); // only the trace provider goes
    m->release_matcher(m);
}

TEST(MatcherRecordLifecycle, TheTimingRecordIsCopiedAndCalled)
{
    // The context is an invented address that is compared and not followed. The record keeps a
    // copy of the structure, so the caller's one need not outlive the creation.
    timing_cb timing{reinterpret_cast<void*>(0x1234), nullptr};
    matcher_vx* m = new_matcher_vx(4, &timing, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->timing.context, reinterpret_cast<void*>(0x1234));
    m->release_matcher(m);
}

TEST_F(MatcherRecord, ReleaseFinishesAnOpenEnrollmentAndFreesWhatIdentifyLeft)
{
    ASSERT_EQ(m->start_enrollment(m), 0);
    int32_t detail = 0;
    script.enrol = {8};
    EXPECT_EQ(step(&detail), ST_MORE_DATA);
    // Candidates and an updated template left behind: release frees them
    // (the leak checker of the test build sees what it would not).
    Storage storage;
    storage.available = 2;
    script.identify_flags = {0x101};
    script.identify_index = 1;
    script.update_flag = 1;
    int32_t index = -1, decision = -1;
    ASSERT_EQ(accept(1, 2, &detail), 0);
    ASSERT_EQ(m->identify(m, 2, 0, &storage, &g_callbacks, &index, &decision), 0);
    packed_template* packed = nullptr;
    int32_t size = 0;
    ASSERT_EQ(m->get_updated_template(m, nullptr, &packed, &size), 0);
    m->release_matcher(m);
    // Tells TearDown that the record is gone; otherwise it would be released a second time.
    m = nullptr;
    EXPECT_EQ(script.finish_calls, 1) << "the open enrollment is finished";
    // One accepted sample of twelve leaves the enrollment incomplete, so finishing it deletes one
    // finger, and the two unpacked candidates make three.
    EXPECT_EQ(script.deleted.size(), 1u + 2u) << "the incomplete finger object and both candidates";
}

TEST_F(MatcherRecord, TheTimingCallbackHearsEachStep)
{
    // The report slot is a plain function pointer, so the lambda below cannot capture anything and
    // needs a static list to write to. It is cleared because a static keeps its contents if the
    // test is repeated in one process.
    static std::vector<std::string> labels;
    labels.clear();
    m->timing.report = [](void*, const char* label, double ms) {
        EXPECT_GE(ms, 0.0);
        labels.push_back(label);
    };
    ASSERT_EQ(m->start_enrollment(m), 0);
    script.enrol = {8};
    int32_t detail = 0;
    EXPECT_EQ(step(&detail), ST_MORE_DATA);
    m->finish_enrollment(m);
    // The same path runs once without and once with a match: only the label of a match carries the
    // index, here 3.
    for (int32_t flags : {0, 1}) {
        script.identify_flags = {flags};
        script.identify_index = 3;
        ASSERT_EQ(accept(1, 2, &detail), 0);
        int32_t index = -1, decision = -1;
        m->identify(m, 0, 0, nullptr, nullptr, &index, &decision);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"enroll", "identify(NOT MATCH)", "identify(MATCH:[3])"}));
}

TEST_F(MatcherRecord, NoisyFramesAreFused)
{
    std::vector<uint8_t> noisy(3 * kArea);
    uint32_t x = 12345;
    for (uint8_t& p : noisy) {
        // A linear congruential generator with a fixed seed, so each run sees the same noise.
        // Unsigned overflow wraps by definition, and the top byte is used because the low bits of
        // such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        p = static_cast<uint8_t>(x >> 24);
    }
    SampleImage s{kW, kH, 500, 500, noisy.data(), 3 * kArea, 3, 0, 0, 0};
    int32_t detail = 0;
    EXPECT_EQ(m->accept_sample_data(m, 0, &s, 0, &detail), 0);
    EXPECT_EQ(m->fused, 1);
    // Three frames that are not fused cost three judgements and one more for the chosen frame; a
    // single call shows that fusion comes before any judging.
    EXPECT_EQ(script.judge_calls, 1) << "only the fused image is judged";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "3 images fusion to one image");
}

// ---- Sample acceptance: frame policy and the sample's claims --------------

struct PolicyRow {
    const char* name;
    int frames;
    uint32_t purpose;
    std::vector<JudgeAnswer> judge;
    int32_t status;
    // Choosing among n frames costs n judgements and one more for the winner at the gate: 3 + 1 =
    // 4. When no frame passes the extra call is left out, a single frame is judged once, and five
    // split frames are judged once each.
    int judge_calls;
    // The winning frame is copied over frame 0 of the caller's buffer. With frame k in grey 200 +
    // k, a value of 201 means that frame 1 was chosen, and 200 that frame 0 was left in place.
    int first_pixel; // frame 0 of the sample afterwards (-1: not checked)
    uint8_t poa;
};

class FramePolicy : public MatcherRecord, public ::testing::WithParamInterface<PolicyRow> {};

TEST_P(FramePolicy, ChoosesOrSplitsTheFrames)
{
    const PolicyRow& row = GetParam();
    // Answers are used up in the order of the frames; where a fourth or sixth is listed, it is the
    // one for the chosen frame at the gate.
    script.judge.assign(row.judge.begin(), row.judge.end());
    int32_t detail = 0;
    SampleImage s = sample(row.frames, pixels);
    EXPECT_EQ(m->accept_sample_data(m, 0, &s, row.purpose, &detail), row.status);
    EXPECT_EQ(detail, row.status == 0 ? 0 : 7);
    EXPECT_EQ(script.judge_calls, row.judge_calls);
    if (row.first_pixel >= 0) {
        EXPECT_EQ(pixels[0], row.first_pixel);
    }
    EXPECT_EQ(m->poa, row.poa);
    EXPECT_EQ(m->fused, 0) << "uniform frames need no fusion";
}

constexpr JudgeAnswer kBad{1, 10, 40};
// Coverage decides before quality: among coverages 80, 92 and 91 frame 1 wins, although frame 2
// has quality 50 against 30. Quality breaks a tie in coverage, and a full tie keeps the earlier
// frame. For a split sample only slots 0, 2 and 4 can carry it; passes in slots 1 and 3 alone end
// as a bad capture.
INSTANTIATE_TEST_SUITE_P(
    Rows, FramePolicy,
    ::testing::Values(
        PolicyRow{"OneFrameGoesStraightToTheGate", 1, 0, {}, 0, 1, 200, 0},
        PolicyRow{"ThreeFramesHighestCoverageWins", 3, 0, {{0, 30, 80}, {0, 30, 92}, {0, 50, 91}, kGood}, 0, 4, 201, 0},
        PolicyRow{"EqualCoverageHigherQualityWins", 3, 0, {{0, 30, 90}, {0, 35, 90}, {0, 31, 90}, kGood}, 0, 4, 201, 0},
        PolicyRow{"EqualCoverageAndQualityKeepTheEarlier", 3, 0, {kBad, {0, 30, 90}, {0, 30, 90}, kGood}, 0, 4, 201, 0},
        PolicyRow{"NoFramePassesTheJudge", 3, 0, {kBad, kBad, kBad}, ST_BAD_CAPTURE, 3, 200, 0},
        PolicyRow{"ThreeFramesForIdentificationAreChosenToo", 3, 2, {kBad, kBad, kGood, kGood}, 0, 4, 202, 0},
        PolicyRow{"FiveFramesForEnrollmentAreChosen", 5, 0, {kBad, kBad, kBad, kBad, kGood, kGood}, 0, 6, 204, 0},
        PolicyRow{"FiveFramesForIdentificationAreSplit", 5, 2, {}, 0, 5, 200, 1},
        PolicyRow{"SplitFramesComparedOnlyIfOneOfSlots024Passes", 5, 2, {kBad, kGood, kBad, kGood, kBad},
                  ST_BAD_CAPTURE, 5, -1, 0},
        PolicyRow{"SplitFramesWithOneComparedSlotPass", 5, 2, {kBad, kBad, kBad, kBad, kGood}, 0, 5, -1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatcherRecord, SplitFramesKeepOnlyTheGatedSlots)
{
    script.judge = {kBad, kGood, kGood, kBad, kGood};
    int32_t detail = 0;
    ASSERT_EQ(accept(5, 2, &detail), 0);
    // Follows the queue above: the judge refuses frames 0 and 3, so these slots must hold no
    // pixels. Slot 1 is kept although it is not one of those that get compared.
    const bool held[5] = {false, true, true, false, true};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m->images[i].pixels != nullptr, held[i]) << "slot " << i;
}

struct ClaimRow {
    const char* name;
    uint16_t width, height;
    uint8_t frames;
    int32_t size_delta; // data_size against width x height x frames
    bool no_frames;
};
class SampleClaims : public MatcherRecord, public ::testing::WithParamInterface<ClaimRow> {};

TEST_P(SampleClaims, AreCheckedBeforeAnyPixelIsRead)
{
    const ClaimRow& row = GetParam();
    // Real memory for five frames lies behind the claims, so a refusal comes from the numbers in
    // the sample and not from a missing buffer, except in the row that sets the pointer to null.
    std::vector<uint8_t> data(static_cast<size_t>(kArea) * 5, 128);
    SampleImage s{};
    s.width = row.width;
    s.height = row.height;
    s.number_of_buffers = row.frames;
    s.frames = row.no_frames ? nullptr : data.data();
    // For three frames the claim is 64 x 80 x 3 = 15360 bytes; a delta of -1 declares 15359, which
    // cannot hold them.
    s.data_size = static_cast<uint32_t>(row.width * row.height * row.frames + row.size_delta);
    int32_t detail = 0;
    EXPECT_EQ(m->accept_sample_data(m, 0, &s, 0, &detail), ST_BAD_CAPTURE);
    EXPECT_EQ(detail, 7);
    EXPECT_EQ(script.judge_calls, 0);
    for (const vx_image& slot : m->images)
        EXPECT_EQ(slot.pixels, nullptr);
}

// One, three and five are the frame counts that acceptance takes, so the rows cover the even
// counts around them and zero. Each claim is wrong in one respect only, which ties the refusal to
// that respect.
INSTANTIATE_TEST_SUITE_P(Rows, SampleClaims,
                         ::testing::Values(ClaimRow{"NoFrames", kW, kH, 0, 0, false},
                                           ClaimRow{"TwoFrames", kW, kH, 2, 0, false},
                                           ClaimRow{"FourFrames", kW, kH, 4, 0, false},
                                           ClaimRow{"SixFrames", kW, kH, 6, 0, false},
                                           ClaimRow{"ZeroWidth", 0, kH, 1, 0, false},
                                           ClaimRow{"ZeroHeight", kW, 0, 1, 0, false},
                                           ClaimRow{"DataShorterThanItsFrames", kW, kH, 3, -1, false},
                                           ClaimRow{"NoPixelBuffer", kW, kH, 1, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatcherRecord, NoSampleAtAllIsABadCapture)
{
    int32_t detail = 0;
    EXPECT_EQ(m->accept_sample_data(m, 0, nullptr, 0, &detail), ST_BAD_CAPTURE);
    EXPECT_EQ(detail, 7);
}

// ---- The image gate --------------------------------------------------------

struct GateRow {
    const char* name;
    JudgeAnswer judge;
    int32_t status;
    // Differs from the judge's quality only when coverage is 0: the answer {2, 60, 0} leaves
    // quality 0 in the sample, because a quality without a finger says nothing.
    int32_t quality_out; // written back into the sample
};
class GateEdges : public MatcherRecord, public ::testing::WithParamInterface<GateRow> {};

TEST_P(GateEdges, AcceptAndEnrollRunAgree)
{
    const GateRow& row = GetParam();
    script.judge = {row.judge};
    int32_t detail = 0; // a refusal writes it; a pass leaves it
    SampleImage s = sample(1, pixels);
    EXPECT_EQ(m->accept_sample_data(m, 0, &s, 0, &detail), row.status);
    EXPECT_EQ(detail, row.status == 0 ? 0 : 7);
    EXPECT_EQ(s.quality, row.quality_out);
    EXPECT_EQ(s.coverage, row.judge.coverage);
    // enroll_run applies the same numbers to the record's quality and
    // coverage (a judge's refusal is accept_sample_data's alone).
    ASSERT_EQ(m->start_enrollment(m), 0);
    // The queue is empty by now, so this sample passes with kGood. The row's figures are then
    // written into the record by hand, which lets them reach the check in enroll_run without being
    // stopped at acceptance.
    ASSERT_EQ(accept(1, 0, &detail), 0);
    m->quality = row.judge.quality;
    m->coverage = row.judge.coverage;
    script.enrol = {8};
    uint8_t coverage = 0;
    // Quality counts from 20 upwards, coverage only above 70: 20 with 71 passes, while 19 with 71
    // and 20 with 70 do not. The judge's verdict is not part of it, so the row with 60 and 95
    // passes here although acceptance refused it.
    const bool passes = row.judge.quality >= 20 && row.judge.coverage > 70;
    EXPECT_EQ(m->enroll_run(m, &detail, &coverage), passes ? ST_MORE_DATA : ST_BAD_CAPTURE);
    // In the row that the judge refused, detail still holds 7 from the first acceptance, so the
    // expected 0 shows that enroll_run writes detail on success too.
    EXPECT_EQ(detail, passes ? 0 : 7);
    // A sample stopped by the figures must not reach the algorithm. It is not a duplicate either,
    // so the position hints stay where they were.
    EXPECT_EQ(script.enrol_calls, passes ? 1 : 0);
    EXPECT_EQ(m->dup_count, 0);
    EXPECT_EQ(m->hint_index, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, GateEdges,
                         ::testing::Values(GateRow{"Quality20Coverage71Passes", {0, 20, 71}, 0, 20},
                                           GateRow{"Quality19Fails", {0, 19, 71}, ST_BAD_CAPTURE, 19},
                                           GateRow{"Coverage70Fails", {0, 20, 70}, ST_BAD_CAPTURE, 20},
                                           GateRow{"JudgeRefusalFails", {1, 60, 95}, ST_BAD_CAPTURE, 60},
                                           GateRow{"NoCoverageMeansNoQuality", {2, 60, 0}, ST_BAD_CAPTURE, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatcherRecordSensorTypes, EverySensorTypeIsJudgedAndNeverKeepsStaleFigures)
{
    for (uint8_t type : {0, 2, 4, 5, 7}) {
        matcher_vx* m = new_matcher_vx(type, nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        // A blank frame: the judge finds no finger.
        std::vector<uint8_t> blank(kArea, 255);
        SampleImage s{kW, kH, 500, 500, blank.data(), kArea, 1, 0, 77, 77};
        // The record and the sample both start with figures of an imagined earlier touch, so any
        // value that the refusal failed to overwrite would show up as 55, 88 or 77 in place of 0.
        m->quality = 55;
        m->coverage = 88;
        int32_t detail = 0;
        EXPECT_EQ(m->accept_sample_data(m, 0, &s, 0, &detail), ST_BAD_CAPTURE) << "sensor type " << int(type);
        EXPECT_EQ(s.coverage, 0);
        EXPECT_EQ(s.quality, 0);
        EXPECT_EQ(m->quality, 0);
        m->release_matcher(m);
    }
}

// ---- Event texts -----------------------------------------------------------

TEST_F(MatcherRecord, EventTextsAreWrittenAsTheyStand)
{
    // A refused frame: the quality event.
    script.judge = {{1, 15, 60}};
    int32_t detail = 0;
    ASSERT_EQ(accept(1, 0, &detail), ST_BAD_CAPTURE);
    ASSERT_EQ(events.size(), 1u);
    // Event texts are compared character for character, tabs, line ends and the spelling Reusult
    // included, so rewording a format string breaks this test.
    EXPECT_EQ(events[0], "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tReusult : BAD image,\r\n\tQuality : "
                         "15,\r\n\tCoverage : 60,\r\n\tSpoof score : 0\r\n}\r\n");
    // Three frames, none good: the selection event, then the quality event.
    events.clear();
    script.judge = {{1, 10, 50}, {1, 12, 50}, {1, 30, 60}};
    SampleImage three = sample(3, pixels);
    ASSERT_EQ(m->accept_sample_data(m, 0, &three, 0, &detail), ST_BAD_CAPTURE);
    // The sample goes back to the caller with the values of frame 0, while the quality event that
    // follows the selection carries 12 and 50. The selection text counts its images from 1, so
    // image_02 is frame 1.
    EXPECT_EQ(three.quality, 10) << "frame 0's judge values";
    EXPECT_EQ(three.coverage, 50);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "Image Selection\r\n\r\nEventData:{\r\n\tSelected index: image_02 (50, 12),\r\n\tFrom : "
                         "[coverage, quality][3] = {\r\n\t           [50, 10] ,\r\n\t           [50, 12] ,\r\n\t      "
                         "     [60, 30] \r\n                }\r\n}\r\n");
    EXPECT_EQ(events[1], "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tReusult : BAD image,\r\n\tQuality : "
                         "12,\r\n\tCoverage : 50,\r\n\tSpoof score : 0\r\n}\r\n");
    // An enrollment step.
    events.clear();
    ASSERT_EQ(m->start_enrollment(m), 0);
    script.enrol = {8};
    // One answer is queued for the one frame that step accepts, and its 41 and 93 must appear in
    // the text; the 33 is the capture time that the sample helper sets.
    script.judge = {{0, 41, 93}};
    EXPECT_EQ(step(&detail), ST_MORE_DATA);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tMessage : [Enroll],\r\n\tReusult : "
                         "Success,\r\n\tProgress: 8%, \r\n\tCaptureTime : 33,\r\n\tQuality : 41,\r\n\tCoverage : "
                         "93,\r\n\tFusion : NO}\r\n");
    m->finish_enrollment(m);
    // An identification.
    events.clear();
    script.judge = {{0, 44, 95}};
    ASSERT_EQ(accept(1, 2, &detail), 0);
    int32_t index = -1, decision = -1;
    EXPECT_EQ(m->identify(m, 0, 1, nullptr, nullptr, &index, &decision), 0);
    ASSERT_EQ(events.size(), 1u);
    const std::string prefix = "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tMessage : [Identify]\r\n\tReusult "
                               ": NotMatched,\r\n\tCaptureTime : 33 ms,\r\n\tCompareTime : ";
    // CompareTime is measured and differs from run to run, so the text before it and the text
    // after it are checked separately.
    EXPECT_EQ(events[0].substr(0, prefix.size()), prefix);
    const std::string tail = " ms,\r\n\tCompareCount : 0,\r\n\tQuality : 44,\r\n\tCoverage : 95,\r\n\tFusion : "
                             "NO,\r\n\tRetryCount: 1\r\n}\r\n";
    // Checked first because the sizes are unsigned: a text shorter than the tail would make the
    // subtraction below wrap round to a huge position.
    ASSERT_GE(events[0].size(), tail.size());
    EXPECT_EQ(events[0].substr(events[0].size() - tail.size()), tail);
}

TEST(MatcherRecordEvents, WithoutAnEventFunctionEachEventIsATraceLine)
{
    matcher_vx* m = new_matcher_vx(4, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    kv_trace_enable(&g_matcher_trace_provider.control_guid, 5, 1);
    // Emptied after the record has been created, so only lines traced by the acceptance below are
    // searched.
    kv_trace_clear_capture();
    std::vector<uint8_t> blank(kArea, 255);
    SampleImage s{kW, kH, 500, 500, blank.data(), kArea, 1, 0, 0, 0};
    int32_t detail = 0;
    EXPECT_EQ(m->accept_sample_data(m, 0, &s, 0, &detail), ST_BAD_CAPTURE); // the "BAD image" event
    // Each matching line adds 1, so an event traced twice fails as well as one that is not traced
    // at all.
    int lines = 0;
    for (const KvTraceRecord& r : kv_trace_captured())
        lines += r.text.find("Eventlog_EL_INF is not implemented") != std::string::npos;
    EXPECT_EQ(lines, 1);
    m->release_matcher(m);
}

// The operations behind the slots are functions of other names (run_x
// behind slot x); their trace lines still carry the slot's name as tag.
TEST_F(MatcherRecord, EachOperationTracesUnderItsSlotsName)
{
    // The test walks once through enrollment and once through identification with an update, so
    // that each slot named in the list further down has run and left a line.
    kv_trace_enable(&g_matcher_trace_provider.control_guid, 5, 1);
    kv_trace_clear_capture();
    int32_t detail = 0;
    ASSERT_EQ(m->start_enrollment(m), 0);
    script.enrol = {8};
    ASSERT_EQ(step(&detail), ST_MORE_DATA);
    uint8_t done = 0, samples = 0;
    int32_t remaining = 0, progress = 0;
    m->query_enrollment_status(m, &done, &remaining, &progress, &samples);
    // Without a store function the commit still returns 0, here with one sample of twelve
    // accepted.
    ASSERT_EQ(m->commit_enrollment(m, nullptr, nullptr), 0);
    m->finish_enrollment(m);
    Storage storage;
    storage.available = 1;
    script.identify_flags = {0x101};
    script.update_flag = 1;
    ASSERT_EQ(accept(1, 2, &detail), 0);
    int32_t index = -1, decision = -1;
    ASSERT_EQ(m->identify(m, 1, 0, &storage, &g_callbacks, &index, &decision), 0);
    packed_template* packed = nullptr;
    int32_t size = 0;
    ASSERT_EQ(m->get_updated_template(m, nullptr, &packed, &size), 0);
    m->post_identify(m);

    // "[%2d][%4d][%20s] ": the third field is the tag.
    const std::regex header(R"(^\[ ?\d+\]\[ *\d+\]\[ *([^\]]+)\] )");
    std::set<std::string> tags;
    for (const KvTraceRecord& r : kv_trace_captured()) {
        std::smatch field;
        if (std::regex_search(r.text, field, header))
            tags.insert(field[1]);
    }
    for (const char* slot : {"accept_sample_data", "start_enrollment", "enroll_run", "query_enrollment_status",
                             "commit_enrollment", "finish_enrollment", "identify", "get_updated_template",
                             "post_identify"})
        EXPECT_EQ(tags.count(slot), 1u) << slot;
    // rfind with position 0 only matches at the start of the text, so this rejects each tag
    // beginning with run_ or locked_ and accepts one that merely contains them.
    for (const std::string& tag : tags)
        EXPECT_TRUE(tag.rfind("run_", 0) != 0 && tag.rfind("locked_", 0) != 0) << tag;
}

// ---- Enrollment ------------------------------------------------------------

TEST_F(MatcherRecord, TwelveSamplesRunTheirProgress)
{
    ASSERT_EQ(m->start_enrollment(m), 0);
    // The outputs start with values that cannot be right for a new enrollment, so the comparison
    // also proves that the query writes all four.
    uint8_t done = 9, samples = 9;
    int32_t remaining = -1, progress = -1;
    m->query_enrollment_status(m, &done, &remaining, &progress, &samples);
    EXPECT_EQ((std::vector<int>{done, remaining, progress, samples}), (std::vector<int>{0, 12, 0, 0}));
    const int expected[12] = {8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91, 100};
    script.enrol.assign(std::begin(expected), std::end(expected));
    for (int k = 0; k < 12; ++k) {
        int32_t detail = -1;
        // Eleven samples ask for more and the twelfth completes the enrollment with 0. The
        // enrollment nevertheless stays open until it is finished, which is why the start at the
        // end of the test is refused.
        EXPECT_EQ(step(&detail), k < 11 ? ST_MORE_DATA : 0) << "sample " << k;
        EXPECT_EQ(detail, 0);
        EXPECT_EQ(m->progress, expected[k]);
    }
    m->query_enrollment_status(m, &done, &remaining, &progress, &samples);
    EXPECT_EQ((std::vector<int>{done, remaining, progress, samples}), (std::vector<int>{1, 0, 100, 12}));
    EXPECT_EQ(m->start_enrollment(m), -3) << "one enrollment at a time";
}

struct HintRow {
    const char* name;
    std::vector<int32_t> results; // EnrolAddImage
    std::vector<int32_t> statuses;
    std::vector<int32_t> details;
    // Expected state after the last step: how far the hints have moved, and how many duplicates
    // the current hint has been given for.
    uint8_t hint_index, dup_count;
};
class DuplicateHints : public MatcherRecord, public ::testing::WithParamInterface<HintRow> {};

TEST_P(DuplicateHints, RotateInPairs)
{
    const HintRow& row = GetParam();
    ASSERT_EQ(m->start_enrollment(m), 0);
    script.enrol.assign(row.results.begin(), row.results.end());
    std::vector<int32_t> statuses, details;
    for (size_t k = 0; k < row.results.size(); ++k) {
        int32_t detail = -1;
        statuses.push_back(step(&detail));
        details.push_back(detail);
    }
    EXPECT_EQ(statuses, row.statuses);
    EXPECT_EQ(details, row.details);
    EXPECT_EQ(m->hint_index, row.hint_index);
    EXPECT_EQ(m->dup_count, row.dup_count);
}

// D is the status of a duplicate and M that of an accepted sample which is not the last, short
// names that keep the rows readable.
constexpr int32_t D = -7, M = ST_MORE_DATA;
// Hints come in the order 4, 1, 3, 2, each for two duplicates, and then start over. Five
// duplicates give 4, 4, 1, 1, 3 and leave two pairs done and one duplicate in the third. An
// accepted sample ends the current pair early, so duplicate, success, duplicate gives 4 and then
// 1. A refused sample reports detail 7 and moves nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, DuplicateHints,
    ::testing::Values(HintRow{"FiveDuplicates", {0, 0, 0, 0, 0}, {D, D, D, D, D}, {4, 4, 1, 1, 3}, 2, 1},
                      HintRow{"DuplicateSuccessDuplicate", {0, 8, 0}, {D, M, D}, {4, 0, 1}, 1, 1},
                      HintRow{"HintsWrapAfterFour", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {D, D, D, D, D, D, D, D, D},
                              {4, 4, 1, 1, 3, 3, 2, 2, 4}, 0, 1},
                      HintRow{"RefusedSampleIsAFailure", {-1, 8}, {-1, M}, {7, 0}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatcherRecord, AStepWithoutANewSampleIsRefused)
{
    ASSERT_EQ(m->start_enrollment(m), 0);
    script.enrol = {8, 16};
    int32_t detail = 0;
    ASSERT_EQ(step(&detail), ST_MORE_DATA);
    uint8_t coverage = 0;
    EXPECT_EQ(m->enroll_run(m, &detail, &coverage), ST_BAD_CAPTURE) << "the same judged image twice";
    // The second call was stopped inside the record, so the algorithm was not asked again and the
    // queued 16 is still waiting.
    EXPECT_EQ(script.enrol_calls, 1);
    m->finish_enrollment(m);
    EXPECT_EQ(m->enroll_run(m, &detail, &coverage), -1) << "no enrollment open";
}

// ---- Two records, one algorithm state ---------------------------------------
// Each unit has a record of its own, but the algorithm state (the judged
// image that enrollment and identification work on, the enrollment's
// counters) is one per process.

class TwoRecords : public MatcherRecord {
protected:
    void SetUp() override
    {
        MatcherRecord::SetUp();
        other = new_matcher_vx(4, nullptr, nullptr);
        ASSERT_NE(other, nullptr);
        // Both records call the same fakes and fill the same Script, which plays the part of the
        // one algorithm state in the process. The second record has no event function, so the
        // captured events belong to m alone.
        other->algorithm = m->algorithm;
    }
    void TearDown() override
    {
        // Released before the base TearDown, which clears g; the fakes that this release may call
        // still need it.
        if (other)
            other->release_matcher(other);
        MatcherRecord::TearDown();
    }
    // The other unit's sample: one frame of grey 120.
    int32_t accept_other()
    {
        other_pixels.assign(kArea, 120);
        SampleImage s = sample(1, pixels_scratch);
        // Replaces the frames of the helper, whose greys start at 200. With 120 the judged pixel
        // says which of the two records an image came from.
        s.frames = other_pixels.data();
        s.data_size = kArea;
        int32_t detail = 0;
        return other->accept_sample_data(other, 0, &s, 2, &detail);
    }

    matcher_vx* other = nullptr;
    std::vector<uint8_t> other_pixels, pixels_scratch;
};

struct InterleaveRow {
    const char* name;
    bool other_between; // the other unit accepts a sample between accept and use
    bool enroll;        // the use: enroll_run, else identify
};
class Interleaving : public TwoRecords, public ::testing::WithParamInterface<InterleaveRow> {};

TEST_P(Interleaving, TheRecordsOwnImageIsJudgedBeforeItIsUsed)
{
    const InterleaveRow& row = GetParam();
    int32_t detail = 0;
    if (row.enroll) {
        ASSERT_EQ(m->start_enrollment(m), 0);
        script.enrol = {8};
    }
    ASSERT_EQ(accept(1, row.enroll ? 0 : 2, &detail), 0);
    // Read from the record's slot before the other unit steps in, as the value that the last
    // judgement has to show again at the end.
    const uint8_t own = m->images[0].pixels[0];
    if (row.other_between) {
        accept_other();
        ASSERT_EQ(script.judged_first_pixel.back(), 120) << "the other unit's image is the judged one";
    }
    // Counted after the other unit's acceptance, so the difference below contains only judgements
    // made by the step under test.
    const int judged = script.judge_calls;
    if (row.enroll) {
        uint8_t coverage = 0;
        EXPECT_EQ(m->enroll_run(m, &detail, &coverage), ST_MORE_DATA);
        EXPECT_EQ(script.enrol_calls, 1);
    } else {
        Storage storage;
        storage.available = 1;
        int32_t index = -1, decision = -1;
        EXPECT_EQ(m->identify(m, 1, 0, &storage, &g_callbacks, &index, &decision), 0);
        EXPECT_EQ(script.identify_counts.size(), 1u);
    }
    // Judged again only when the other unit's image was the judged one, and
    // then on this record's pixels.
    ASSERT_EQ(script.judge_calls - judged, row.other_between ? 1 : 0);
    EXPECT_EQ(script.judged_first_pixel.back(), own);
    EXPECT_NE(own, 120);
}

INSTANTIATE_TEST_SUITE_P(Rows, Interleaving,
                         ::testing::Values(InterleaveRow{"IdentifyAlone", false, false},
                                           InterleaveRow{"IdentifyAfterTheOtherUnitsSample", true, false},
                                           InterleaveRow{"EnrollAlone", false, true},
                                           InterleaveRow{"EnrollAfterTheOtherUnitsSample", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoRecords, OneEnrollmentAtATimeInTheProcess)
{
    ASSERT_EQ(m->start_enrollment(m), 0);
    EXPECT_EQ(other->start_enrollment(other), -3) << "the counters of the open enrollment would be reset";
    // The refused start must leave the record without a handle; otherwise its release would finish
    // the enrollment that belongs to m.
    EXPECT_EQ(other->enrollment, nullptr);
    EXPECT_EQ(m->start_enrollment(m), -3) << "one open in this record too";
    m->finish_enrollment(m);
    ASSERT_EQ(other->start_enrollment(other), 0);
    // A record released with its enrollment open frees the algorithm's.
    other->release_matcher(other);
    other = nullptr;
    EXPECT_EQ(m->start_enrollment(m), 0);
}

// ---- Commit ----------------------------------------------------------------

std::vector<std::vector<uint8_t>>* g_stored = nullptr;
int g_store_result = 0;
int store(void* context, packed_template* packed, uint32_t size)
{
    EXPECT_EQ(context, reinterpret_cast<void*>(0xC0));
    const auto* bytes = reinterpret_cast<const uint8_t*>(packed);
    // The bytes are copied during the call, so they can still be examined after the commit has
    // returned and the packed buffer may be gone.
    g_stored->emplace_back(bytes, bytes + size);
    return g_store_result;
}

struct CommitRow {
    const char* name;
    int accepted; // samples accepted before the commit
    int32_t pack_status;
    int store_result;
    int32_t status;
    size_t stored;
    size_t deleted_at_commit;
    // In each row the two deletion counts add up to 1. A complete enrollment gives up its finger
    // at the commit, even when packing or storing fails, so nothing is left for the finish. An
    // incomplete one, or one without a sample, keeps its finger and the finish deletes it.
    size_t deleted_at_finish;
};
class Commit : public MatcherRecord, public ::testing::WithParamInterface<CommitRow> {};

TEST_P(Commit, StoresOnceAndReleasesOnce)
{
    const CommitRow& row = GetParam();
    std::vector<std::vector<uint8_t>> stored;
    g_stored = &stored;
    g_store_result = row.store_result;
    script.pack_status = row.pack_status;
    ASSERT_EQ(m->start_enrollment(m), 0);
    for (int k = 0; k < row.accepted; ++k) {
        // The figures only have to be positive to count as accepted samples and need not be the
        // real percentages: k = 2 queues 24. The twelfth is 100.
        script.enrol = {k == 11 ? 100 : 8 * (k + 1)};
        int32_t detail = 0;
        step(&detail);
    }
    EXPECT_EQ(m->commit_enrollment(m, reinterpret_cast<void*>(0xC0), store), row.status);
    EXPECT_EQ(stored.size(), row.stored);
    if (!stored.empty()) {
        EXPECT_EQ(stored[0].size(), static_cast<size_t>(script.packed_size));
    }
    EXPECT_EQ(script.deleted.size(), row.deleted_at_commit);
    if (row.accepted == 12) {
        // The first commit has given up the finger, so the second meets the same condition as a
        // commit without any sample and returns the same -3. A failed store can therefore not be
        // repeated on the same enrollment.
        EXPECT_EQ(m->commit_enrollment(m, reinterpret_cast<void*>(0xC0), store), -3)
            << "a second commit finds no template";
    }
    m->finish_enrollment(m);
    EXPECT_EQ(script.deleted.size(), row.deleted_at_commit + row.deleted_at_finish);
    g_stored = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Rows, Commit,
                         ::testing::Values(CommitRow{"Complete", 12, 0, 0, 0, 1, 1, 0},
                                           CommitRow{"Incomplete", 3, 0, 0, 0, 1, 0, 1},
                                           CommitRow{"NoSample", 0, 0, 0, -3, 0, 0, 1},
                                           CommitRow{"StoreFails", 12, 0, -1, -1, 1, 1, 0},
                                           CommitRow{"PackFails", 12, 2, 0, 2, 0, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Identification --------------------------------------------------------

struct IdentifyRow {
    const char* name;
    uint16_t count;
    int available;
    int fail_at, bad_size_at;
    std::vector<int32_t> flags; // IdentifyImage's per call
    int32_t status;
    int32_t decision;
    std::vector<int> fetched;
    // One entry for each comparison, holding the number of candidates it was given. It is empty
    // when fetching or checking a record fails, because identify then returns before comparing;
    // without any records there is still one comparison, with 0 candidates.
    std::vector<int32_t> compared_counts;
    // After a success the candidates stay for a possible update and this is 0. After a failure
    // identify deletes what it has unpacked so far: 1 when the second fetch fails, 2 when the
    // third record has a bad size.
    size_t deleted_by_identify; // before post_identify
    size_t deleted_in_all;
};
class IdentifyRecords : public MatcherRecord, public ::testing::WithParamInterface<IdentifyRow> {};

TEST_P(IdentifyRecords, FetchUnpackCompare)
{
    const IdentifyRow& row = GetParam();
    Storage storage;
    storage.available = row.available;
    storage.fail_at = row.fail_at;
    storage.bad_size_at = row.bad_size_at;
    script.identify_flags.assign(row.flags.begin(), row.flags.end());
    script.identify_index = 1;
    int32_t detail = 0;
    ASSERT_EQ(accept(1, 2, &detail), 0);
    int32_t index = -1, decision = -1;
    EXPECT_EQ(m->identify(m, row.count, 0, &storage, &g_callbacks, &index, &decision), row.status);
    EXPECT_EQ(decision, row.decision);
    EXPECT_EQ(storage.fetched, row.fetched);
    EXPECT_EQ(script.identify_counts, row.compared_counts);
    EXPECT_EQ(script.deleted.size(), row.deleted_by_identify);
    if (row.decision) {
        EXPECT_EQ(index, 1);
    }
    m->post_identify(m);
    EXPECT_EQ(script.deleted.size(), row.deleted_in_all);
    EXPECT_EQ(m->candidates, nullptr);
}

// The smaller of count and available decides how much is read: a count of 2 with 5 stored fetches
// indices 0 and 1 only, and a count of 4 with 2 stored compares two and still returns 0. A count
// of 101 exceeds the template limit of 100 and is refused before the first fetch.
INSTANTIATE_TEST_SUITE_P(
    Rows, IdentifyRecords,
    ::testing::Values(IdentifyRow{"NoRecords", 0, 0, -1, -1, {}, 0, 0, {}, {0}, 0, 0},
                      IdentifyRow{"SecondOfThreeMatches", 3, 3, -1, -1, {1}, 0, 1, {0, 1, 2}, {3}, 0, 3},
                      IdentifyRow{"StorageOffersMoreThanCount", 2, 5, -1, -1, {}, 0, 0, {0, 1}, {2}, 0, 2},
                      IdentifyRow{"StorageEndsBeforeCount", 4, 2, -1, -1, {}, 0, 0, {0, 1}, {2}, 0, 2},
                      IdentifyRow{"FetchFailsOnTheSecond", 3, 3, 1, -1, {}, static_cast<int32_t>(0x80098003), 0,
                                  {0, 1}, {}, 1, 1},
                      IdentifyRow{"SizeShortOfItsLengthWord", 3, 3, -1, 2, {}, 2, 0, {0, 1, 2}, {}, 2, 2},
                      IdentifyRow{"MoreRecordsThanTheTemplateCount", 101, 101, -1, -1, {}, -2, 0, {}, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatcherRecord, BadArgumentsOfIdentify)
{
    int32_t detail = 0, index = 0, decision = 0;
    ASSERT_EQ(accept(1, 2, &detail), 0);
    EXPECT_EQ(m->identify(m, 1, 0, nullptr, nullptr, &index, nullptr), -2) << "no decision";
    EXPECT_EQ(m->identify(m, 1, 0, nullptr, nullptr, nullptr, &decision), -2) << "no matched index";
    // One callback present and one missing, to show that both are checked. They are needed here
    // because the count is 1; with a count of 0 other tests pass none at all.
    stor_cb half{get_rec, nullptr};
    EXPECT_EQ(m->identify(m, 1, 0, nullptr, nullptr, &index, &decision), -2) << "no callbacks";
    EXPECT_EQ(m->identify(m, 1, 0, nullptr, &half, &index, &decision), -2) << "no next_rec";
    EXPECT_TRUE(script.identify_counts.empty());
    // Without an accepted image (post_identify let it go) nothing is compared.
    m->post_identify(m);
    EXPECT_EQ(m->identify(m, 0, 0, nullptr, nullptr, &index, &decision), -1);
    EXPECT_TRUE(script.identify_counts.empty());
}

TEST_F(MatcherRecord, SplitFramesCompareGatedSlotsUntilTheFirstMatch)
{
    // Frames 0 and 4 pass the gate, 2 does not: two comparisons, retry
    // counts 0 and 1 in the events, the first match stops.
    script.judge = {kGood, kGood, kBad, kGood, kGood};
    int32_t detail = 0;
    ASSERT_EQ(accept(5, 2, &detail), 0);
    ASSERT_EQ(m->poa, 1);
    events.clear();
    script.identify_flags = {0, 1};
    // Acceptance has already judged the five frames, so the count is taken here to single out the
    // judgements that identify makes.
    const int judged_before = script.judge_calls;
    int32_t index = -1, decision = -1;
    EXPECT_EQ(m->identify(m, 0, 0, nullptr, nullptr, &index, &decision), 0);
    EXPECT_EQ(decision, 1);
    EXPECT_EQ(script.identify_counts.size(), 2u);
    EXPECT_EQ(script.judge_calls - judged_before, 2) << "each compared slot is judged right before";
    EXPECT_EQ(script.judged_first_pixel.back(), 204) << "the last comparison is of frame 4";
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("NotMatched,"), std::string::npos);
    EXPECT_NE(events[0].find("RetryCount: 0\r\n"), std::string::npos);
    EXPECT_NE(events[1].find("Reusult : Matched,"), std::string::npos);
    EXPECT_NE(events[1].find("RetryCount: 1\r\n"), std::string::npos);
    EXPECT_EQ(m->poa, 1) << "the split sample stays for a further batch of records";
    m->post_identify(m);
    EXPECT_EQ(m->poa, 0);
}

// More records than one call takes are identified batch by batch: every
// call compares the same accepted sample (the one image, or the gated slots
// of a split one) with its own batch; post_identify lets the sample go.
struct BatchRow {
    const char* name;
    uint8_t frames;               // of the accepted sample
    std::vector<JudgeAnswer> judge;
    size_t comparisons_per_batch; // IdentifyImage calls of a batch without a match
};
class IdentifyBatches : public MatcherRecord, public ::testing::WithParamInterface<BatchRow> {};

TEST_P(IdentifyBatches, EachBatchComparesTheSameSample)
{
    const BatchRow& row = GetParam();
    script.judge.assign(row.judge.begin(), row.judge.end());
    int32_t detail = 0;
    ASSERT_EQ(accept(row.frames, 2, &detail), 0);
    ASSERT_EQ(m->poa, row.frames == 5 ? 1 : 0);
    // One call takes at most 100 records, so 207 of them need three calls. The last batch is a
    // partial one, which also shows that the candidate count is not carried over from the batch
    // before.
    const size_t batch_sizes[] = {100, 100, 7};
    int32_t index = -1, decision = -1;
    for (size_t b = 0; b < 3; ++b) {
        // A new storage for each batch starts again at cursor 0, so the number of fetches belongs
        // to this batch alone.
        Storage storage;
        storage.available = static_cast<int>(batch_sizes[b]);
        const size_t compared_before = script.identify_counts.size();
        if (b == 2) {
            // The last comparison of the last batch matches.
            script.identify_flags = std::deque<int32_t>(row.comparisons_per_batch - 1, 0);
            script.identify_flags.push_back(1);
        }
        EXPECT_EQ(m->identify(m, static_cast<uint16_t>(batch_sizes[b]), 0, &storage, &g_callbacks, &index, &decision),
                  0)
            << "batch " << b;
        EXPECT_EQ(storage.fetched.size(), batch_sizes[b]) << "batch " << b;
        EXPECT_EQ(script.identify_counts.size() - compared_before, row.comparisons_per_batch) << "batch " << b;
        EXPECT_EQ(script.identify_counts.back(), static_cast<int32_t>(batch_sizes[b])) << "batch " << b;
        EXPECT_EQ(decision, b == 2 ? 1 : 0) << "batch " << b;
    }
    EXPECT_EQ(m->candidate_count, 7) << "the last batch's candidates stay for the update";
    // 100 + 100 candidates of the first two batches are gone at this point; the 7 of the last
    // follow with post_identify, which makes 207.
    EXPECT_EQ(script.deleted.size(), 200u) << "each call lets the batch before go";
    m->post_identify(m);
    EXPECT_EQ(script.deleted.size(), 207u);
    for (const vx_image& slot : m->images)
        EXPECT_EQ(slot.pixels, nullptr) << "post_identify lets the sample go";
    EXPECT_EQ(m->identify(m, 0, 0, nullptr, nullptr, &index, &decision), -1) << "nothing left to compare";
}

INSTANTIATE_TEST_SUITE_P(Rows, IdentifyBatches,
                         ::testing::Values(BatchRow{"one_image", 1, {}, 1},
                                           // Frame 2 fails the gate: slots 0 and 4 are compared.
                                           BatchRow{"split_frames", 5, {kGood, kGood, kBad, kGood, kGood}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Update and post-identify -----------------------------------------------

struct UpdateRow {
    const char* name;
    int32_t flags;         // of the identification
    uint8_t update_flag;   // UpdateTemplate's answer
    int32_t update_status; // and its status
    int32_t packed_size;
    int32_t status;
    bool handed_out;
};
class UpdatedTemplate : public MatcherRecord, public ::testing::WithParamInterface<UpdateRow> {};

TEST_P(UpdatedTemplate, IsPackedUntilPostIdentify)
{
    const UpdateRow& row = GetParam();
    Storage storage;
    storage.available = 2;
    script.identify_flags = {row.flags};
    script.update_flag = row.update_flag;
    script.update_status = row.update_status;
    script.packed_size = row.packed_size;
    int32_t detail = 0, index = -1, decision = -1;
    ASSERT_EQ(accept(1, 2, &detail), 0);
    ASSERT_EQ(m->identify(m, 2, 0, &storage, &g_callbacks, &index, &decision), 0);
    packed_template* packed = nullptr;
    int32_t size = -1;
    EXPECT_EQ(m->get_updated_template(m, nullptr, &packed, &size), row.status);
    // packed starts as null and must still be null on each failing row, so a caller can rely on
    // the pointer being set only together with status 0.
    EXPECT_EQ(packed != nullptr, row.handed_out);
    EXPECT_EQ(m->updated_packed != nullptr, row.handed_out);
    if (row.handed_out) {
        EXPECT_EQ(size, row.packed_size);
    }
    m->post_identify(m);
    EXPECT_EQ(m->updated_packed, nullptr);
    EXPECT_EQ(m->candidates, nullptr);
    EXPECT_EQ(m->candidate_count, 0);
    // Both candidates are released whatever the update answered, since the record keeps them until
    // post_identify in the failing cases too.
    EXPECT_EQ(script.deleted.size(), 2u);
}

// An answer of not updated gives -6, an update that fails with a status of its own gives -4, and a
// template that packs to 0 bytes gives ST_NO_RESULTS. Only the first row leaves a packed template
// with the record.
INSTANTIATE_TEST_SUITE_P(Rows, UpdatedTemplate,
                         ::testing::Values(UpdateRow{"Updated", 0x101, 1, 0, 48, 0, true},
                                           UpdateRow{"NotUpdated", 0x1, 0, 0, 48, -6, false},
                                           UpdateRow{"PacksToNothing", 0x101, 1, 0, 0, ST_NO_RESULTS, false},
                                           // The template stays as it was: a failure, nothing to store.
                                           UpdateRow{"UpdateRanOutOfMemory", 0x101, 0, 3, 48, -4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatcherRecord, UpdateWithoutAnIdentificationIsRefused)
{
    packed_template* packed = nullptr;
    int32_t size = 0;
    EXPECT_EQ(m->get_updated_template(m, nullptr, &packed, &size), -6);
    // Refused in the record itself with the same -6 as a template that did not change; the
    // algorithm's update slot is not called without candidates.
    EXPECT_EQ(script.updates, 0);
    m->post_identify(m); // nothing to free
}

} // namespace

// ---- Identification order, on the real algorithm ----------------------------
// The record over the real algorithm table, with the finger objects'
// component match scripted (every unpacked candidate answers from the
// script): a synthetic finger is enrolled, and identify walks three copies
// of its template of which only the last matches.

namespace order {

mtest::MatchScript* script = nullptr;
int32_t (*real_unpack)(packed_template*, int32_t, fpObject**) = nullptr;
std::vector<fpObject*> unpacked;
size_t matching = 2; // the record whose object the script lets match

// Wraps the real unpack slot, which has no context argument, hence the globals. Each unpacked
// object gets the scripted match, and the one whose position equals matching becomes the only
// object allowed to match: position 2, the third. The list must be emptied before each
// identification, or the positions run on and no object is picked.
int32_t unpack_scripted(packed_template* in, int32_t size, fpObject** out)
{
    const int32_t st = real_unpack(in, size, out);
    if (st == 0) {
        (*out)->connect_match_ml = mtest::scripted_connect_match;
        if (unpacked.size() == matching)
            script->only = *out;
        unpacked.push_back(*out);
    }
    return st;
}

} // namespace order

TEST(MatcherRecordOrder, TheLastMatchedRecordIsComparedFirst)
{
    mtest::MatchScript script;
    mtest::g_script = &script;
    order::script = &script;
    matcher_vx* m = new_matcher_vx(4, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    // Enrollment: no component of the growing object matches (empty script),
    // so every accepted touch registers as a view of its own.
    const finger_touches finger = synthetic_finger(77, 0, 30, 0);
    ASSERT_EQ(m->start_enrollment(m), 0);
    ASSERT_NE(m->enrollment->finger, nullptr);
    m->enrollment->finger->connect_match_ml = mtest::scripted_connect_match;
    int32_t status = ST_MORE_DATA;
    size_t probe = 0;
    for (size_t k = 0; k < finger.offers.size() && status != 0; ++k) {
        if (accept_touch(m, finger.offers[k], 0).status != 0)
            continue;
        // Remembers the last touch that was accepted, so the identification further down uses one
        // that is known to pass the gate.
        probe = k;
        int32_t detail = 0;
        uint8_t coverage = 0;
        status = m->enroll_run(m, &detail, &coverage);
    }
    ASSERT_EQ(status, 0);
    std::vector<uint8_t> packed;
    // The lambda captures nothing, so it converts to the plain store function; the vector to fill
    // arrives through the context argument.
    auto keep = [](void* context, packed_template* p, uint32_t size) {
        auto* bytes = reinterpret_cast<uint8_t*>(p);
        static_cast<std::vector<uint8_t>*>(context)->assign(bytes, bytes + size);
        return 0;
    };
    ASSERT_EQ(m->commit_enrollment(m, &packed, keep), 0);
    m->finish_enrollment(m);

    // The real function is saved before its slot is overwritten, since the wrapper calls it.
    // Record creation fills the table, so this has to follow it.
    order::real_unpack = m->algorithm.TemplateUnPack;
    m->algorithm.TemplateUnPack = order::unpack_scripted;
    script.by_component = {{0, mtest::ScriptedMatch{1, 0, 0, 0, 0.5f}}};
    template_store store;
    // Three identical copies: nothing in the data prefers one to another, so index 2 can only come
    // from the object the script lets match.
    store.records = {packed, packed, packed};
    for (int round = 0; round < 2; ++round) {
        order::unpacked.clear();
        script.objects.clear();
        // Each round unpacks new objects, so the address from the round before no longer means
        // anything. Until the wrapper reaches the third record, no object is singled out.
        script.only = nullptr;
        const identification id = identify_touch(m, &store, {finger.offers[probe]});
        ASSERT_TRUE(id.acquired);
        EXPECT_EQ(id.status, 0) << "round " << round;
        EXPECT_EQ(id.decision, 1) << "round " << round;
        EXPECT_EQ(id.index, 2) << "round " << round;
        ASSERT_EQ(order::unpacked.size(), 3u);
        ASSERT_FALSE(script.objects.empty());
        // Round 0 walks the records in order; round 1 starts with the record
        // that matched last.
        EXPECT_EQ(script.objects.front(), order::unpacked[round == 0 ? 0 : 2]) << "round " << round;
    }
    m->release_matcher(m);
    // The script is a local of this test, so the global pointer must not outlive it.
    mtest::g_script = nullptr;
}

namespace shared {

// One packed template as the storage of an identification.
struct OneRecord {
    std::vector<uint8_t>* packed;
};
// The index is ignored because the storage holds one record. no_next then reports the end of the
// list, and identify asks for nothing further.
int get_one(void* context, uint8_t, packed_template** data, uint64_t* size)
{
    auto* r = static_cast<OneRecord*>(context);
    *data = reinterpret_cast<packed_template*>(r->packed->data());
    *size = r->packed->size();
    return 0;
}
int no_next(void*) { return static_cast<int>(0xFFFFA005); }

// Returns the decision alone: it starts at 0, so an identification that fails counts as no match.
// post_identify releases the candidate and lets the sample go, so the record must accept a new
// touch before the next call.
int32_t identify_against(matcher_vx* m, std::vector<uint8_t>* packed)
{
    OneRecord record{packed};
    stor_cb callbacks{get_one, no_next};
    int32_t index = -1, decision = 0;
    m->identify(m, 1, 0, &record, &callbacks, &index, &decision);
    m->post_identify(m);
    return decision;
}

} // namespace shared

// Two units: unit A holds finger Y's template and is touched by finger X
// while unit B is touched by Y. A compares its own touch, never B's: the
// algorithm's judged image would otherwise be B's, and X would be accepted
// as Y on A.
TEST(MatcherRecordsSharingTheAlgorithm, AUnitComparesItsOwnTouchNotTheOtherUnits)
{
    matcher_vx* a = new_matcher_vx(4, nullptr, nullptr);
    matcher_vx* b = new_matcher_vx(4, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const finger_touches x = synthetic_finger(4242, 0, 1, 6);
    const finger_touches y = synthetic_finger(4242, 1, 30, 6);
    enrollment enrolled;
    enroll_touches(b, y.offers, 30, &enrolled);
    ASSERT_TRUE(enrolled.enrolled);
    // Counts the matches of Y on its own unit. Without at least one of them the zeros on A would
    // prove nothing, because the template might match no touch at all.
    int genuine_on_b = 0;
    // The loop runs over Y's probes and uses the same index for X, so both fingers must have been
    // made with the same number of probes.
    for (size_t k = 0; k < y.probes.size(); ++k) {
        // Both touches are accepted before either is compared, and B's comes second, so the
        // algorithm's judged image is Y's at the moment A identifies. Comparing A before B accepts
        // would remove the very situation under test. A pair with a refused touch is skipped.
        if (accept_touch(a, x.probes[k][0], 2).status != 0 || accept_touch(b, y.probes[k][0], 2).status != 0)
            continue;
        EXPECT_EQ(shared::identify_against(a, &enrolled.packed), 0) << "probe " << k << ": X accepted as Y on A";
        genuine_on_b += shared::identify_against(b, &enrolled.packed);
    }
    // Y's own touches match on B, so A would have matched them too.
    EXPECT_GT(genuine_on_b, 0);
    a->release_matcher(a);
    b->release_matcher(b);
}
