// Every stage of the fixed-point pipeline, pinned: a few seeded synthetic
// touches run the library's road (tools/bench/lib/pipeline/touch_pipeline.h), and a few
// pairs of their features the full pair match with its decision, with a stage
// observer that hashes each stage's output, and the hashes must equal the
// committed file. A change anywhere in the gate, the preprocessing, feature
// extraction or the pair match fails here with the name of the first stage
// it changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "engine/alg_api.h"
#include "features/pair_match.h"
#include "fingers/fingers.h"
#include "matcher_test_support.h"
#include "touch_pipeline.h"

namespace {

const char* const kHashFile = KIVREL_STAGE_HASHES_FILE;
const char* const kWriteVariable = "KIVREL_WRITE_STAGE_HASHES";
const char* const kRegenerate =
    "the file is rewritten by: KIVREL_WRITE_STAGE_HASHES=1 build/test/bin/matcher_tests "
    "--gtest_filter=StageHashes.MatchTheCommittedFile (from the repository root, after building); rewrite it "
    "only for an intended change, and check in its diff that only the stages you meant to change moved";

// A seeded touch: one master finger, one impression of it.
struct touch_case {
    const char* name;
    uint64_t master_seed;
    uint64_t impression_seed;
    int frames;
    bool artefacts; // block offsets and column lines
    bool centred;   // window over the master's centre, else anywhere it touches
};

const touch_case kTouches[] = {
    {"centred_one_frame", 1001, 1, 1, false, true},
    {"three_frames_with_artefacts", 2002, 2, 3, true, false},
    {"five_frames", 3003, 3, 5, false, false},
    {"off_centre_one_frame_with_artefacts", 4004, 4, 1, true, false},
    {"centred_three_frames", 1001, 5, 3, false, true}, // the first touch's finger again
};

// A pair match of two touches' features (indices into kTouches): the probe
// against the enrolled view.
struct pair_case {
    const char* name;
    size_t probe, enrolled;
};

const pair_case kPairs[] = {
    {"pair_same_finger", 4, 0},
    {"pair_other_fingers", 0, 3},
};

// Every case whose stages the file holds: the touches, then the pairs.
std::vector<std::string> case_names()
{
    std::vector<std::string> names;
    for (const touch_case& t : kTouches)
        names.push_back(t.name);
    for (const pair_case& p : kPairs)
        names.push_back(p.name);
    return names;
}

std::vector<uint8_t> render_touch(const touch_case& t)
{
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    generate_master(t.master_seed, master.get(), work.get());
    impression_options options{t.frames, t.artefacts, t.centred, kMasterWidth / 2.0, kMasterHeight / 2.0};
    impression_params params;
    if (!draw_impression(master.get(), t.impression_seed, &options, &params))
        return {};
    auto frames = std::make_unique<impression_frames>();
    render_impression(master.get(), &params, frames.get());
    std::vector<uint8_t> out;
    for (int k = 0; k < frames->frames; ++k)
        out.insert(out.end(), frames->pixels[k], frames->pixels[k] + kWindowArea);
    return out;
}

// The frames of every touch, rendered once for the whole program.
const std::vector<std::vector<uint8_t>>& touch_frames()
{
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> all;
        for (const touch_case& t : kTouches)
            all.push_back(render_touch(t));
        return all;
    }();
    return frames;
}

void put_le32(unsigned char* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// One line of the file: "touch stage kind WxH hash". The hash covers the
// kind and the dimensions as well as the bytes, so that a stage that changes
// shape fails even when its bytes happen to stay.
std::string stage_line(const std::string& touch, const stage_output* s)
{
    unsigned char header[12];
    put_le32(header, static_cast<uint32_t>(s->kind));
    put_le32(header + 4, static_cast<uint32_t>(s->width));
    put_le32(header + 8, static_cast<uint32_t>(s->height));
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    mbedtls_sha256_starts_ret(&c, 0);
    mbedtls_sha256_update_ret(&c, header, sizeof header);
    if (s->bytes)
        mbedtls_sha256_update_ret(&c, static_cast<const unsigned char*>(s->data), s->bytes);
    unsigned char digest[32];
    mbedtls_sha256_finish_ret(&c, digest);
    mbedtls_sha256_free(&c);
    char hex[17];
    for (int i = 0; i < 8; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::ostringstream line;
    line << touch << ' ' << s->name << ' ' << stage_kind_name(s->kind) << ' ' << s->width << 'x' << s->height << ' '
         << hex;
    return line.str();
}

struct recorder {
    std::string touch;
    std::vector<std::string> lines;
    std::vector<std::string> faults; // stage records that break the record's rules
};

// Checks the record a stage hands over, then hashes it.
void record_stage(void* context, const stage_output* s)
{
    auto* r = static_cast<recorder*>(context);
    const char* dot = s->name ? strchr(s->name, '.') : nullptr;
    const uint64_t expected = static_cast<uint64_t>(s->width) * s->height * stage_element_bytes(s->kind);
    if (!dot || dot == s->name || !dot[1] || strchr(s->name, ' '))
        r->faults.push_back(std::string("bad stage name '") + (s->name ? s->name : "(null)") + "'");
    else if (stage_element_bytes(s->kind) == 0 || s->bytes != expected || (s->bytes > 0) != (s->data != nullptr))
        r->faults.push_back(std::string(s->name) + ": size " + std::to_string(s->bytes) + " for " +
                            std::to_string(s->width) + "x" + std::to_string(s->height) + " " +
                            stage_kind_name(s->kind));
    r->lines.push_back(stage_line(r->touch, s));
}

// Heap buffers of the algorithm state (its memory pool among them) filled
// with a pattern instead of left as the allocator gives them: a stage that
// read memory it never wrote would hash differently under two patterns.
uint8_t g_fill = 0;
void* patterned_alloc(size_t bytes, int zero)
{
    void* p = malloc(bytes);
    if (p)
        memset(p, zero ? 0 : g_fill, bytes);
    return p;
}

class StageHashes : public mtest::MatcherState {
protected:
    // A fresh algorithm whose heap buffers start as `fill`.
    void init(uint8_t fill)
    {
        alg_state_reset();
        g_fill = fill;
        g_alg.heap_alloc = patterned_alloc;
        ASSERT_EQ(touch_pipeline_init(4), 0);
    }

    // The stage lines of every touch, then of every pair, in order.
    std::vector<std::string> run_touches(recorder* r)
    {
        stage_tap_set(record_stage, r);
        std::vector<fp_feature*> features(std::size(kTouches), nullptr);
        for (size_t i = 0; i < std::size(kTouches); ++i) {
            std::vector<uint8_t> frames = touch_frames()[i];
            EXPECT_FALSE(frames.empty()) << kTouches[i].name << " cannot be drawn";
            if (frames.empty())
                continue;
            r->touch = kTouches[i].name;
            touch_result result;
            EXPECT_TRUE(run_touch_pipeline(frames.data(), kTouches[i].frames, &result)) << kTouches[i].name;
            features[i] = result.feature;
        }
        for (const pair_case& p : kPairs)
            run_pair(p, features[p.probe], features[p.enrolled], r);
        for (fp_feature*& f : features)
            vx_delete_feature(&f);
        stage_tap_set(nullptr, nullptr);
        return r->lines;
    }

    static void run_pair(const pair_case& p, const fp_feature* probe, const fp_feature* enrolled, recorder* r)
    {
        ASSERT_TRUE(probe && enrolled) << p.name << ": a touch gave no features";
        r->touch = p.name;
        const pair_match_input in = {&probe->feats, &enrolled->feats, probe->binary_image, probe->source_image,
                                     kMaxMatchPairs};
        ASSERT_TRUE(pair_match_input_valid(&in)) << p.name;
        // The full pair match: its attempts and every decision step.
        int32_t num_re = 0;
        float transform[9] = {};
        float score = 0;
        MatchFeatureVector record{};
        const int32_t d = feature_match_80x64_ml(const_cast<sub_template*>(&probe->feats),
                                                 const_cast<sub_template*>(&enrolled->feats), nullptr,
                                                 probe->binary_image, kMaxMatchPairs, &num_re, transform, 9, &score,
                                                 probe->source_image, 0, &record);
        EXPECT_TRUE(d >= 0 && d <= 2) << p.name;
    }
};

std::vector<std::string> read_lines(const char* path, bool* found)
{
    std::ifstream in(path);
    *found = static_cast<bool>(in);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

bool write_lines(const char* path, const std::vector<std::string>& lines)
{
    std::ofstream out(path);
    out << "# Stage outputs of the matcher's pipeline on seeded synthetic touches, one line per stage in the\n"
           "# order the stages ran: touch, stage, kind, width x height, and the first 16 hex digits of the\n"
           "# SHA-256 of the kind, width and height (32-bit little-endian) followed by the stage's bytes.\n"
           "# Written by tests/matcher/stage_hashes_test.cpp (KIVREL_WRITE_STAGE_HASHES=1); do not edit.\n";
    for (const std::string& l : lines)
        out << l << '\n';
    return static_cast<bool>(out);
}

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

// The first differing stage of each case (what follows it differs because
// of it), or the cases whose stage lists end early or run on.
std::vector<std::string> differences(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    std::vector<std::string> out;
    for (const std::string& name : case_names()) {
        std::vector<std::string> a, e;
        for (const std::string& l : actual)
            if (first_word(l) == name)
                a.push_back(l);
        for (const std::string& l : expected)
            if (first_word(l) == name)
                e.push_back(l);
        for (size_t i = 0; i < std::max(a.size(), e.size()); ++i) {
            if (i < a.size() && i < e.size() && a[i] == e[i])
                continue;
            out.push_back("stage " + std::to_string(i) + " of " + name + ": got '" +
                          (i < a.size() ? a[i] : std::string("(no stage)")) + "', expected '" +
                          (i < e.size() ? e[i] : std::string("(no stage)")) + "'");
            break;
        }
    }
    return out;
}

TEST_F(StageHashes, MatchTheCommittedFile)
{
    init(0);
    recorder r;
    const std::vector<std::string> actual = run_touches(&r);
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    if (getenv(kWriteVariable)) {
        ASSERT_TRUE(write_lines(kHashFile, actual)) << "cannot write " << kHashFile;
        GTEST_SKIP() << "wrote " << actual.size() << " stage hashes to " << kHashFile;
    }
    bool found = false;
    const std::vector<std::string> expected = read_lines(kHashFile, &found);
    ASSERT_TRUE(found) << kHashFile << " is missing; " << kRegenerate;
    for (const std::string& d : differences(actual, expected))
        ADD_FAILURE() << "a pipeline stage changed its output: " << d << "\n" << kRegenerate;
    EXPECT_EQ(actual.size(), expected.size()) << "the file holds stages of touches this test no longer runs; "
                                              << kRegenerate;
}

// The hashes are those of the arithmetic alone: not of what the memory held
// before (the pool's first contents, the blocks a previous touch left), and
// not of where the buffers lie.
TEST_F(StageHashes, DoNotDependOnLeftoverMemory)
{
    init(0x00);
    recorder zero;
    const std::vector<std::string> first = run_touches(&zero);
    init(0xA5);
    recorder patterned;
    run_touches(&patterned);
    // The same touches again in the same pool: every block is a reused one.
    const std::vector<std::string> again = run_touches(&patterned);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(again.size(), 2 * first.size());
    for (const std::string& d : differences(first, {again.begin(), again.begin() + first.size()}))
        ADD_FAILURE() << "fresh pool of 0xA5 against 0x00: " << d;
    for (const std::string& d : differences(first, {again.begin() + first.size(), again.end()}))
        ADD_FAILURE() << "reused pool against a fresh one: " << d;
}

// The observer sees stages only while it is set, and a reset of the
// algorithm state removes it.
TEST_F(StageHashes, ObserverOnlyWhileSet)
{
    init(0);
    recorder r;
    std::vector<uint8_t> frames = touch_frames()[0];
    touch_result result;
    stage_tap_set(record_stage, &r);
    ASSERT_TRUE(run_touch_pipeline(frames.data(), 1, &result));
    vx_delete_feature(&result.feature);
    const size_t seen = r.lines.size();
    EXPECT_GT(seen, 30u);

    stage_tap_set(nullptr, &r);
    EXPECT_FALSE(stage_tap_on());
    frames = touch_frames()[0];
    ASSERT_TRUE(run_touch_pipeline(frames.data(), 1, &result));
    vx_delete_feature(&result.feature);
    EXPECT_EQ(r.lines.size(), seen);

    stage_tap_set(record_stage, &r);
    init(0);
    EXPECT_FALSE(stage_tap_on()) << "alg_state_reset keeps the observer";
    frames = touch_frames()[0];
    ASSERT_TRUE(run_touch_pipeline(frames.data(), 1, &result));
    vx_delete_feature(&result.feature);
    EXPECT_EQ(r.lines.size(), seen);
}

} // namespace
