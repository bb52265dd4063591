// The library as it ships: it loads on its own, exports exactly its entry
// points and works through them; and its observed build, which computes
// the same and lets the accuracy benchmark hear where each attempt ended.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "attempt_account.h"
#include "matcher/DllVxMatcher.h"
#include "matcher_client.h"
#include "platform/win_module.h"
#include "support/test_support.h"
#include "touch_sources.h"

namespace {

const std::set<std::string> kExports = {
    "getIalgorithm", "getIalgorithmVersion",   "getIalgorithmVersionStr", "getIalgorithmInterfaceVersion",
    "getIalgorithmInterfaceVersionStr", "algInit", "algDeInit", "getAuthDetail",
    "AntiNoise", "MultiAntiNoise", "Multi_Frame_Average", "RemoveLine", "new_matcher_vx", "check_packed_template",
};

class ShippedLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = dlopen(DLLVXMATCHER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle)
            dlclose(handle);
    }
    template <typename F> F entry(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
    void* handle = nullptr;
};

TEST_F(ShippedLibrary, ExportsExactlyTheEntryPoints)
{
    std::set<std::string> defined;
    FILE* nm = popen("nm -D --defined-only " DLLVXMATCHER_PATH, "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char type = 0;
        char name[400] = {};
        if (sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B'))
            defined.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(defined, kExports);
    for (const std::string& name : kExports)
        EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
}

TEST_F(ShippedLibrary, InitialisesAndReleasesThroughItsExports)
{
    auto init = entry<int32_t (*)(alg_param*)>("algInit");
    auto deinit = entry<void (*)(void)>("algDeInit");
    auto detail = entry<int32_t (*)(uint8_t*, int32_t)>("getAuthDetail");
    auto version = entry<int32_t (*)(void)>("getIalgorithmVersion");
    ASSERT_TRUE(init && deinit && detail && version);
    EXPECT_EQ(version(), 4001015);
    alg_param p{};
    p.alg_select = 2;
    p.enrolNum = 12;
    p.g_template_num = 1;
    ASSERT_EQ(init(&p), 0);
    uint8_t buffer[128] = {5};
    EXPECT_EQ(detail(buffer, sizeof buffer), 128);
    EXPECT_EQ(buffer[92], 2) << "alg_select in the common block";
    deinit();
    EXPECT_EQ(detail(buffer, sizeof buffer), -1);
}

// ---- The matcher record, loaded as the framework plug-in loads it ---------

// The plug-in loads "<system folder>\\WinBioPlugIns\\DllVxMatcher.dll" and
// resolves new_matcher_vx by name.
class PluginLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string folder = kvtest::native("C:\\Windows\\System32\\WinBioPlugIns");
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(DLLVXMATCHER_PATH, folder + "/DllVxMatcher.dll");
        char system[260] = {};
        ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 0u);
        module = LoadLibraryA((std::string(system) + "\\WinBioPlugIns\\DllVxMatcher.dll").c_str());
        ASSERT_NE(module, nullptr);
        create = reinterpret_cast<new_matcher_fn>(GetProcAddress(module, "new_matcher_vx"));
        ASSERT_NE(create, nullptr);
    }
    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }
    HMODULE module = nullptr;
    new_matcher_fn create = nullptr;
};

TEST_F(PluginLoad, CreateReleaseCreateAgain)
{
    for (int round = 0; round < 2; ++round) {
        matcher_vx* m = create(4, nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->get_version(), "I2.00.0027-2022010610");
        EXPECT_EQ(m->get_enroll_sample_count(), 12);
        uint8_t done = 1, samples = 1;
        int32_t remaining = 0, progress = 1;
        ASSERT_EQ(m->start_enrollment(m), 0);
        EXPECT_EQ(m->query_enrollment_status(m, &done, &remaining, &progress, &samples), 0);
        EXPECT_EQ(done, 0);
        EXPECT_EQ(remaining, 12);
        m->release_matcher(m); // with the enrollment still open
    }
}

// A synthetic finger enrolled from its touches through the record, its
// template committed through a store, then identified from its own touches
// and refused for another finger's, over in-memory storage callbacks.
TEST_F(PluginLoad, EnrollsCommitsAndIdentifies)
{
    matcher_vx* m = create(4, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    const finger_touches finger = synthetic_finger(77, 0, 30, 0);
    const finger_touches other = synthetic_finger(77, 1, 30, 0);
    enrollment e;
    enroll_touches(m, finger.offers, 30, &e);
    ASSERT_TRUE(e.enrolled) << e.steps.size() << " touches offered";
    int progress = 0, accepted = 0;
    for (const enroll_step& s : e.steps)
        if (s.status == 0 || s.status == ST_MORE_DATA) {
            EXPECT_GT(s.progress, progress) << "progress grows with each accepted touch";
            progress = s.progress;
            ++accepted;
        }
    EXPECT_EQ(accepted, 12);
    EXPECT_EQ(progress, 100);
    // The packed template: a length word, then the version word 0x04000A0F.
    ASSERT_GE(e.packed.size(), 8u);
    const uint32_t length = e.packed[0] | e.packed[1] << 8 | e.packed[2] << 16 | uint32_t(e.packed[3]) << 24;
    EXPECT_EQ(length + 4, e.packed.size());
    EXPECT_EQ(std::vector<uint8_t>(e.packed.begin() + 4, e.packed.begin() + 8),
              (std::vector<uint8_t>{0x0F, 0x0A, 0x00, 0x04}));

    // The other finger, step by step: committed twice, the second commit
    // finds no template (the first deleted it).
    ASSERT_EQ(m->start_enrollment(m), 0);
    int32_t status = ST_MORE_DATA;
    for (size_t k = 0; k < other.offers.size() && status != 0; ++k) {
        if (accept_touch(m, other.offers[k], 0).status != 0)
            continue;
        int32_t detail = 0;
        uint8_t coverage = 0;
        status = m->enroll_run(m, &detail, &coverage);
    }
    ASSERT_EQ(status, 0) << "the other finger enrolls";
    std::vector<uint8_t> other_packed;
    auto keep = [](void* context, packed_template* packed, uint32_t size) {
        auto* bytes = reinterpret_cast<uint8_t*>(packed);
        static_cast<std::vector<uint8_t>*>(context)->assign(bytes, bytes + size);
        return 0;
    };
    ASSERT_EQ(m->commit_enrollment(m, &other_packed, keep), 0);
    EXPECT_EQ(m->commit_enrollment(m, &other_packed, keep), -3);
    EXPECT_EQ(m->finish_enrollment(m), 0);
    ASSERT_FALSE(other_packed.empty());

    // An enrolled touch of the finger against both fingers: the comparison
    // runs with the plug-in's retries, and a match can only name the
    // finger's own record. (With the placeholder decision values of this
    // build genuine touches are mostly not recognised; the accuracy
    // benchmark measures how often.)
    template_store store;
    store.records = {other_packed, e.packed};
    identification id = identify_touch(m, &store, {finger.offers[0], finger.offers[1], finger.offers[2]});
    ASSERT_TRUE(id.acquired);
    EXPECT_EQ(id.status, 0);
    if (id.decision)
        EXPECT_EQ(id.index, 1);
    else
        EXPECT_EQ(id.passes, 3) << "two retries after a first pass without a match";
    // The other finger's touches against this finger alone: no match.
    store.records = {e.packed};
    int impostor_matches = 0;
    for (size_t k = 0; k < 3; ++k)
        impostor_matches += identify_touch(m, &store, {other.offers[k]}).decision;
    EXPECT_EQ(impostor_matches, 0);

    // The template decoder's check that the engine gives the first, untagged
    // stored format: the committed template reads; one changed where only
    // the decoder can tell does not.
    auto check = reinterpret_cast<int32_t (*)(const packed_template*, uint64_t)>(
        GetProcAddress(module, "check_packed_template"));
    ASSERT_NE(check, nullptr);
    auto checked = [&](const std::vector<uint8_t>& bytes) {
        return check(reinterpret_cast<const packed_template*>(bytes.data()), bytes.size());
    };
    EXPECT_EQ(checked(e.packed), 0);
    std::vector<uint8_t> changed = e.packed;
    changed[changed.size() - 8] ^= 0x80; // the frame width of the trailer
    EXPECT_EQ(checked(changed), 2);
    changed = e.packed;
    changed.push_back(0); // a length word that is not the size's
    EXPECT_EQ(checked(changed), 2);
    changed = e.packed;
    changed[0] += 1;
    EXPECT_EQ(checked(changed), 2);
    EXPECT_EQ(check(nullptr, 8), 2);
    m->release_matcher(m);
    EXPECT_EQ(checked(e.packed), -1) << "no record, no algorithm state to read it in";
}

// The protocol's enrollment as the tools run it: the grid's cells in plan
// order, also after a refused window (here a bare-glass frame the gate
// refuses), then the ring that extends the grid, in the finger's order.
TEST_F(PluginLoad, ProtocolEnrollmentOffersTheGridThenTheRingForTheWindowsRefused)
{
    matcher_vx* m = create(4, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    finger_touches finger = synthetic_finger(77, 0, 30, 0);
    ASSERT_EQ(finger.offer_plan.size(), 30u);
    constexpr size_t kBlank = 3;
    std::fill(finger.offers[kBlank].pixels.begin(), finger.offers[kBlank].pixels.end(), 255);
    enrollment e;
    std::vector<size_t> offered;
    enroll_protocol(m, finger, 30, &e, &offered);
    ASSERT_EQ(offered.size(), e.steps.size());
    ASSERT_GT(offered.size(), kBlank + 1);
    size_t refused_at = offered.size();
    for (size_t k = 0; k < e.steps.size() && refused_at == offered.size(); ++k)
        if (!(e.steps[k].status == 0 || e.steps[k].status == ST_MORE_DATA))
            refused_at = k;
    ASSERT_EQ(refused_at, kBlank) << "the bare glass is the first refusal";
    EXPECT_EQ(e.steps[kBlank].why, REFUSED_NO_FINGER);
    // Plan order throughout: the grid's cells (the centre, where later
    // touches land) whatever was refused, then the ring's in place of the
    // windows refused.
    ASSERT_GT(offered.size(), 12u) << "a refused window needs an offer from the ring";
    for (size_t k = 0; k < offered.size(); ++k)
        EXPECT_EQ(finger.offer_plan[offered[k]], static_cast<int>(k)) << "offer " << k;
    EXPECT_TRUE(e.enrolled) << offered.size() << " offers";
    m->release_matcher(m);
}

// A synthetic finger enrolled from its offers; its template the only record
// of `store`.
void enroll_alone(matcher_vx* m, const finger_touches& finger, enrollment* e, template_store* store)
{
    enroll_touches(m, finger.offers, 30, e);
    store->records = {e->packed};
}

// The tools step the library's clock themselves: it stands still but for
// the step before each identify pass, so the library's press counting (calls
// closer than 500 ms are one press, and each call without a match a retry of
// it) sees the same history however long the machine takes. On the wall
// clock the pause below would have started a new press.
TEST(MatcherClock, MovesOnlyByThePassStepsWhateverTheWallClockDoes)
{
    matcher_library library;
    std::string error;
    ASSERT_TRUE(matcher_library_open(DLLVXMATCHER_PATH, &library, &error)) << error;
    ASSERT_TRUE(matcher_clock_manual(library, 20, &error)) << error;
    auto now_us = reinterpret_cast<uint64_t (*)(void)>(dlsym(library.handle, "kv_clock_now_us"));
    auto detail = reinterpret_cast<int32_t (*)(uint8_t*, int32_t)>(dlsym(library.handle, "getAuthDetail"));
    ASSERT_TRUE(now_us && detail);
    // Presses and retries as the auth detail block reports them.
    auto presses_and_retries = [&] {
        uint8_t block[128 + 44] = {0}; // type 0: the common block, then the auth block
        EXPECT_EQ(detail(block, sizeof block), static_cast<int32_t>(sizeof block));
        auto word = [&](int at) { return block[at] | block[at + 1] << 8 | block[at + 2] << 16 | block[at + 3] << 24; };
        return std::pair<int, int>(word(128 + 24), word(128 + 28));
    };
    matcher_vx* m = library.create(4, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    const finger_touches finger = synthetic_finger(77, 0, 30, 0);
    const finger_touches other = synthetic_finger(77, 1, 30, 0);
    enrollment e;
    template_store store;
    enroll_alone(m, finger, &e, &store);
    ASSERT_TRUE(e.enrolled);

    const uint64_t start = now_us();
    const identification first = identify_touch(m, &store, {other.offers[0]});
    ASSERT_TRUE(first.acquired);
    ASSERT_EQ(first.decision, 0) << "another finger's touch";
    const auto [press, retries] = presses_and_retries();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const identification second = identify_touch(m, &store, {other.offers[1]});
    ASSERT_TRUE(second.acquired);
    ASSERT_EQ(second.decision, 0);
    EXPECT_EQ(now_us() - start, 20000u * static_cast<uint64_t>(first.passes + second.passes));
    const auto [press_after, retries_after] = presses_and_retries();
    EXPECT_EQ(press_after, press) << "the same press";
    EXPECT_EQ(retries_after, retries + second.passes) << "each pass without a match a retry of it";

    // Spaced as a user's presses are, an identification moves the clock the
    // gap more before its first pass and is a press of its own.
    matcher_clock_press_gap(1000);
    const uint64_t before_third = now_us();
    const identification third = identify_touch(m, &store, {other.offers[2]});
    ASSERT_TRUE(third.acquired);
    EXPECT_EQ(now_us() - before_third, 1000000u + 20000u * static_cast<uint64_t>(third.passes));
    const auto [press_third, retries_third] = presses_and_retries();
    EXPECT_EQ(press_third, press_after + 1) << "a press of its own";
    EXPECT_EQ(retries_third, 0);
    m->release_matcher(m);
    matcher_library_close(&library);

    // A library whose platform layer has no such clock is refused, with why.
    matcher_library plain;
    plain.handle = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plain.handle, nullptr);
    error.clear();
    EXPECT_FALSE(matcher_clock_manual(plain, 20, &error));
    EXPECT_NE(error.find("manual clock"), std::string::npos) << error;
    dlclose(plain.handle);
}

// What one library gives for an enrollment and a few attempts.
struct library_run {
    bool observed = false;
    enrollment enrolled;
    std::vector<identification> attempts;
    std::vector<attempt_record> accounts;
    std::vector<registration_record> registrations;
    template_graph graph;
};

library_run run_library(const char* path)
{
    library_run out;
    matcher_library library;
    std::string error;
    EXPECT_TRUE(matcher_library_open(path, &library, &error)) << error;
    if (!library.handle || !matcher_clock_manual(library, 20, &error))
        return out;
    matcher_vx* m = library.create(4, nullptr, nullptr);
    attempt_account account;
    out.observed = attempt_account_attach(library, &account);
    const finger_touches finger = synthetic_finger(79, 0, 30, 4);
    const finger_touches other = synthetic_finger(79, 1, 0, 3);
    account_begin_enrollment(&account);
    enroll_protocol(m, finger, 30, &out.enrolled);
    out.registrations = account.registrations;
    out.graph = graph_of_views(account.views);
    template_store store;
    store.records = {out.enrolled.packed};
    std::vector<std::vector<touch>> probes = finger.probes;
    probes.insert(probes.end(), other.probes.begin(), other.probes.end());
    for (const std::vector<touch>& probe : probes) {
        account_begin_attempt(&account);
        out.attempts.push_back(identify_touch(m, &store, probe));
        out.accounts.push_back(account_attempt(&account, out.attempts.back()));
        out.accounts.back().passes = static_cast<int32_t>(account.passes.size());
    }
    attempt_account_detach(library, &account);
    m->release_matcher(m);
    matcher_library_close(&library);
    return out;
}

TEST(ObservedLibrary, ComputesWhatTheShippedOneDoesAndTapsEveryAttempt)
{
    const library_run shipped = run_library(DLLVXMATCHER_PATH);
    const library_run observed = run_library(OBSERVED_MATCHER_PATH);
    EXPECT_FALSE(shipped.observed) << "the shipped library has no observer export";
    ASSERT_TRUE(observed.observed);
    ASSERT_TRUE(observed.enrolled.enrolled);
    EXPECT_EQ(observed.enrolled.packed, shipped.enrolled.packed) << "the same template, byte for byte";
    ASSERT_EQ(observed.attempts.size(), shipped.attempts.size());
    int registered = 0;
    for (const enroll_step& s : observed.enrolled.steps)
        registered += s.status == 0 || s.status == ST_MORE_DATA || s.why == REFUSED_SAME_AREA;
    EXPECT_EQ(static_cast<int>(observed.registrations.size()), registered) << "one tap per registration";
    EXPECT_EQ(observed.graph.views, registered) << "every registered sample is a view";
    for (size_t k = 0; k < observed.attempts.size(); ++k) {
        const identification& a = observed.attempts[k];
        const identification& b = shipped.attempts[k];
        EXPECT_EQ(a.level, b.level) << k;
        EXPECT_EQ(a.passes, b.passes) << k;
        EXPECT_EQ(a.index, b.index) << k;
        const attempt_record& r = observed.accounts[k];
        EXPECT_EQ(r.passes, a.passes) << "one policy tap per identify pass, attempt " << k;
        EXPECT_EQ(r.ending == ENDING_MATCHED, a.level > 0) << k;
        if (a.level > 0)
            EXPECT_EQ(r.best.reach, REACH_ACCEPTED) << "a match names the pair that accepted, attempt " << k;
        else
            EXPECT_GE(r.best_pass, 0) << "a pair match ran, attempt " << k;
    }
}

// The identify policy's weak-template mode on the tools' clock, as the
// accuracy benchmark meets it: on for a day after an enrollment, and on from
// the tenth of ten presses within a minute. Back to back, as the benchmark
// ran its attempts before, a match ends a press (the next attempt, 20 ms
// on, starts another), so matched attempts two days on are such a burst
// too. Spaced as a user's presses are (matcher_clock_press_gap), every
// attempt is a press of its own, and two days on they meet the everyday
// mode (mode word 0) once ten presses span more than a minute. The rows run
// one after the other on one library; each later one first moves the clock
// two days, past every trigger of the rows before. The attempts are the
// enrolled finger's own touches, one sample each (one pass).
TEST(ObservedLibrary, SpacedPressesADayAfterEnrollmentMeetTheEverydayMode)
{
    constexpr int kAttempts = 12;
    constexpr int kNever = kAttempts;
    struct Row {
        const char* what;
        double hours;      // the clock moves this far first
        uint64_t press_ms; // and this far more before every attempt
        int weak_from;     // the first attempt in the weak-template mode
    } rows[] = {
        {"back to back right after the enrollment: the day after it", 0, 0, 0},
        {"two days on, back to back: the tenth matched attempt ends a burst", 48, 0, 9},
        {"two days on, a minute apart", 48, 60000, kNever},
        {"two days on, 7 s apart: ten presses span more than a minute", 48, 7000, kNever},
        {"two days on, 5 s apart: the tenth press ends a burst", 48, 5000, 9},
    };
    matcher_library library;
    std::string error;
    ASSERT_TRUE(matcher_library_open(OBSERVED_MATCHER_PATH, &library, &error)) << error;
    ASSERT_TRUE(matcher_clock_manual(library, 20, &error)) << error;
    matcher_vx* m = library.create(4, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    attempt_account account;
    ASSERT_TRUE(attempt_account_attach(library, &account));
    const finger_touches finger = synthetic_finger(78, 0, 30, 0);
    enrollment e;
    template_store store;
    enroll_alone(m, finger, &e, &store);
    ASSERT_TRUE(e.enrolled);
    // The touches the enrollment took: the gate passes them and they match.
    std::vector<touch> touches;
    for (size_t k = 0; k < e.steps.size(); ++k)
        if (e.steps[k].status == 0 || e.steps[k].status == ST_MORE_DATA)
            touches.push_back(finger.offers[k]);
    ASSERT_FALSE(touches.empty());
    for (const Row& row : rows) {
        matcher_clock_advance(static_cast<uint64_t>(row.hours * 3600000.0));
        matcher_clock_press_gap(row.press_ms);
        for (int k = 0; k < kAttempts; ++k) {
            account_begin_attempt(&account);
            const identification id = identify_touch(m, &store, {touches[static_cast<size_t>(k) % touches.size()]});
            ASSERT_TRUE(id.acquired) << row.what << ", attempt " << k;
            ASSERT_EQ(account.passes.size(), 1u) << row.what << ", attempt " << k;
            if (row.press_ms == 0) {
                // Without a match the next attempt is a retry of this press.
                ASSERT_EQ(id.decision, 1) << row.what << ", attempt " << k;
            }
            EXPECT_EQ(account.passes[0].mode_word, k >= row.weak_from ? 1 : 0) << row.what << ", attempt " << k;
        }
    }
    attempt_account_detach(library, &account);
    m->release_matcher(m);
    matcher_library_close(&library);
}

} // namespace
