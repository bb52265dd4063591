/*
 * Checks how a trace line is laid out, cut, gated by level and flags and tagged with its
 * provider's message GUID, by reading back the records the platform captured. Most tests use a
 * fixture that registers the shared test provider; the body then enables a control GUID, logs and
 * looks at the capture. Registration alone sends nothing: a line logged before kv_trace_enable is
 * dropped. The expected counts hold only if the capture is empty when a test starts. The last two
 * tests do without the fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/test_trace_provider.h"
#include "common/trace.h"
#include "support/test_support.h"

namespace {

class Trace : public ::testing::Test {
protected:
    void SetUp() override { trace_register(&g_test_trace_provider); }
    // Some tests have already unregistered by the time this runs, so trace_unregister must put up
    // with a second call.
    void TearDown() override { trace_unregister(); }
    static std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (auto& r : kv_trace_captured())
            out.push_back(r.text);
        return out;
    }
};

TEST_F(Trace, HeaderPadsShortNamesAndKeepsLongOnesWhole)
{
    kv_trace_enable(&g_test_trace_provider.control_guid, 5, 1);
    trace_log(4, 42, "short", "x=%d", 7);
    trace_log(2, 12345, "a_function_name_of_25_chr", "%s", "m");
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    // The field widths are minimums of 2, 4 and 20: "short" gets 15 spaces, while 12345 and the
    // 25-character name run over uncut.
    EXPECT_EQ(l[0], "[ 4][  42][               short] x=7");
    EXPECT_EQ(l[1], "[ 2][12345][a_function_name_of_25_chr] m");
    auto records = kv_trace_captured();
    EXPECT_EQ(records[0].message_number, TRACE_MESSAGE_NUMBER);
    EXPECT_EQ(records[0].message_flags, 0x2Bu);
    EXPECT_TRUE(IsEqualGUID(records[0].message_guid, g_test_trace_provider.message_guid));
    EXPECT_EQ(records[0].argument_length, l[0].size() + 1) << "the text is sent with its NUL";
}

TEST_F(Trace, LongLinesAreCutTo511Characters)
{
    kv_trace_enable(&g_test_trace_provider.control_guid, 5, 1);
    trace_log(4, 1, "f", "%s", std::string(2000, 'x').c_str());
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    // The limit includes the header: its 33 characters, with the space after it, leave room for
    // 478 of the 2000.
    EXPECT_EQ(l[0].size(), 511u);
    EXPECT_EQ(l[0].substr(0, 30), "[ 4][   1][                   ");
}

// A line is expected when bit 0 of enabled_flags is set and line_level is at most enabled_level.
// So 0x301 lets a level 2 line through at level 5, and 0x100 does not.
struct GatingCase {
    const char* name;
    UCHAR enabled_level;
    ULONG enabled_flags;
    uint32_t line_level;
    bool sent;
};

class TraceGating : public Trace, public ::testing::WithParamInterface<GatingCase> {};

TEST_P(TraceGating, SendsOnlyWhenFlagBitZeroAndLevelAllow)
{
    const GatingCase& c = GetParam();
    kv_trace_enable(&g_test_trace_provider.control_guid, c.enabled_level, c.enabled_flags);
    trace_log(c.line_level, 1, "f", "m");
    EXPECT_EQ(lines().size(), c.sent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TraceGating,
                         ::testing::Values(GatingCase{"error_at_info", 4, 1, 2, true},
                                           GatingCase{"warning_at_info", 4, 1, 3, true},
                                           GatingCase{"info_at_info", 4, 1, 4, true},
                                           GatingCase{"verbose_at_info", 4, 1, 5, false},
                                           GatingCase{"verbose_at_verbose", 5, 1, 5, true},
                                           GatingCase{"flags_without_bit0", 5, 0x100, 2, false},
                                           GatingCase{"bit0_among_others", 5, 0x301, 2, true},
                                           GatingCase{"level_zero", 0, 1, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Trace, EnableAndDisableGoThroughTheCallback)
{
    trace_log(2, 1, "f", "before any logger");
    kv_trace_enable(&g_test_trace_provider.control_guid, 4, 1);
    trace_log(2, 1, "f", "enabled");
    kv_trace_disable(&g_test_trace_provider.control_guid);
    trace_log(2, 1, "f", "disabled");
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("enabled"), std::string::npos);
    ULONG size = 99;
    // The size starts at 99 so that the zero below shows the callback writes it even when it
    // refuses the request.
    EXPECT_EQ(trace_enable_callback(3, nullptr, &size, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(size, 0u);
}

TEST_F(Trace, UnregisteredProviderDropsEverything)
{
    kv_trace_enable(&g_test_trace_provider.control_guid, 5, 1);
    // The provider is enabled first, so that the drop comes from unregistering and not from a
    // missing logger.
    trace_unregister();
    trace_log(2, 1, "f", "m");
    EXPECT_TRUE(lines().empty());
}

// The library names no provider of its own: the lines go out under the one
// handed in, and without one nothing is registered.
TEST_F(Trace, LinesGoOutUnderTheProviderHandedIn)
{
    const trace_provider other = {{0x7E570000, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}},
                                  {0x7E570000, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}}};
    trace_unregister();
    ASSERT_EQ(trace_register(&other), 0);
    kv_trace_enable(&g_test_trace_provider.control_guid, 5, 1);
    trace_log(2, 1, "f", "not enabled");
    kv_trace_enable(&other.control_guid, 5, 1);
    trace_log(2, 1, "f", "enabled");
    auto records = kv_trace_captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("enabled"), std::string::npos);
    EXPECT_TRUE(IsEqualGUID(records[0].message_guid, other.message_guid));
    trace_unregister();

    EXPECT_EQ(trace_register(nullptr), -1);
    kv_trace_enable(&other.control_guid, 5, 1);
    trace_log(2, 1, "f", "no provider");
    // The count stays at 1 because the capture still holds the record from above; the line without
    // a provider added nothing.
    EXPECT_EQ(kv_trace_captured().size(), 1u);
}

TEST(TraceSend, NullTextIsSentAsNULLWithItsTerminator)
{
    // A provider of our own, to get hold of a logger handle.
    const GUID control = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    TRACEHANDLE logger = 0, registration = 0;
    // The callback captures nothing, as a plain function pointer requires, so it hands the handle
    // out through the context pointer. The logger stays 0 until kv_trace_enable makes the platform
    // call it, so trace_send has to come after that.
    RegisterTraceGuidsA(
        [](int, PVOID context, ULONG*, PVOID buffer) -> ULONG {
            *static_cast<TRACEHANDLE*>(context) = GetTraceLoggerHandle(buffer);
            return 0;
        },
        &logger, &control, 0, nullptr, nullptr, nullptr, &registration);
    kv_trace_enable(&control, 5, 1);
    trace_send(logger, TRACE_MESSAGE_NUMBER, &g_test_trace_provider.message_guid, nullptr);
    auto records = kv_trace_captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "NULL");
    EXPECT_EQ(records[0].argument_length, 5u);
    UnregisterTraceGuids(registration);
}

TEST(PlatformWrappers, ElapsedTimeFollowsThePlatformClock)
{
    kv_clock_use_manual(TRUE);
    uint64_t a = pt_get_tick();
    EXPECT_EQ(pt_elapsed_ms(a, a), 0.0);
    // On the manual clock a sleep moves the time by the amount asked for, which is why the elapsed
    // time can be compared with exactly 1500.
    pt_sleep(1500);
    EXPECT_DOUBLE_EQ(pt_elapsed_ms(a, pt_get_tick()), 1500.0);
    // A request for zero bytes must still give a pointer that can be freed; the standard malloc
    // may return null here.
    void* p = pt_malloc(0);
    EXPECT_NE(p, nullptr);
    pt_free(p);
    pt_free(nullptr);
}

} // namespace
