/*
 * Checks how event log messages are reported, cut and refused, and how the log moves between never
 * started, started and stopped. The state shared by the tests is the global handle ghEventLog:
 * null before the first start, INVALID_HANDLE_VALUE after a stop. The fixture resets it around
 * each test. A message needs a successful start first, and the results are read back from the
 * captured events and traces.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/eventlog.h"
#include "common/test_trace_provider.h"
#include "common/trace.h"
#include "support/test_support.h"

namespace {

class EventLogMessages : public ::testing::Test {
protected:
    void SetUp() override { ghEventLog = nullptr; }
    void TearDown() override
    {
        // Stopping is attempted only for an open handle, since it fails in the other two states.
        if (ghEventLog && ghEventLog != INVALID_HANDLE_VALUE)
            EventLogStop();
        ghEventLog = nullptr;
    }
};

struct IdCase {
    const char* name;
    int type;
    DWORD id;
};

class EventIds : public EventLogMessages, public ::testing::WithParamInterface<IdCase> {};

TEST_P(EventIds, TypeChoosesTheMessageId)
{
    ASSERT_EQ(EventLogStart(), 0);
    ASSERT_EQ(EventLogMsg(GetParam().type, "text %d", 5), 0);
    auto events = kv_eventlog_captured();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "KivrelEventProvider");
    EXPECT_EQ(events[0].type, GetParam().type) << "the type is reported as passed";
    EXPECT_EQ(events[0].event_id, GetParam().id);
    EXPECT_EQ(events[0].category, 1);
    EXPECT_EQ(events[0].strings, std::vector<std::string>{"text 5"});
}

// The top two bits of an id are the Windows severity: 0x4 informational, 0x8 warning, 0xC error.
// Types other than 1 and 2, even 0, share the informational id.
INSTANTIATE_TEST_SUITE_P(Table, EventIds,
                         ::testing::Values(IdCase{"information", 4, 0x400000CB}, IdCase{"warning", 2, 0x800000CA},
                                           IdCase{"error", 1, 0xC00000C9}, IdCase{"audit_success", 8, 0x400000CB},
                                           IdCase{"audit_failure", 16, 0x400000CB}, IdCase{"zero", 0, 0x400000CB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLogMessages, LongTextIsCutTo1023Characters)
{
    ASSERT_EQ(EventLogStart(), 0);
    ASSERT_EQ(EventLogMsg(4, "%s", std::string(5000, 'y').c_str()), 0);
    EXPECT_EQ(kv_eventlog_captured().at(0).strings.at(0), std::string(1023, 'y'));
}

TEST_F(EventLogMessages, StartStopStates)
{
    trace_register(&g_test_trace_provider);
    kv_trace_enable(&g_test_trace_provider.control_guid, 5, 1);

    EXPECT_EQ(EventLogMsg(4, "before start"), -1);
    EXPECT_EQ(EventLogStop(), -1) << "never started: no handle";
    ASSERT_EQ(EventLogStart(), 0);
    HANDLE first = ghEventLog;
    ASSERT_EQ(EventLogStart(), 0);
    EXPECT_EQ(ghEventLog, first) << "a second start registers nothing";
    EXPECT_EQ(EventLogStop(), 0);
    EXPECT_EQ(ghEventLog, INVALID_HANDLE_VALUE);
    EXPECT_EQ(EventLogMsg(4, "after stop"), -1);
    EXPECT_EQ(EventLogStop(), -1) << "a second stop fails in the deregistration";
    EXPECT_TRUE(kv_eventlog_captured().empty());

    ASSERT_EQ(EventLogStart(), 0) << "a start after a stop registers again";
    EXPECT_NE(ghEventLog, INVALID_HANDLE_VALUE);

    std::string traces;
    for (auto& r : kv_trace_captured())
        traces += r.text + "\n";
    EXPECT_NE(traces.find("ghEventLog is not initialized"), std::string::npos);
    // Error 6 is ERROR_INVALID_HANDLE: the second stop passes on the INVALID_HANDLE_VALUE left by
    // the first.
    EXPECT_NE(traces.find("failed to DeregisterEventSource error is 0x6"), std::string::npos);
    trace_unregister();
}

TEST_F(EventLogMessages, AFailedReportIsTracedAndReturnsMinusOne)
{
    trace_register(&g_test_trace_provider);
    kv_trace_enable(&g_test_trace_provider.control_guid, 2, 1);
    ASSERT_EQ(EventLogStart(), 0);
    kv_eventlog_fail_reports(true);
    EXPECT_EQ(EventLogMsg(4, "lost"), -1);
    auto traces = kv_trace_captured();
    // Exactly one trace is expected at level 2, so an extra error trace on this path fails the
    // test too.
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_NE(traces[0].text.find("ReportEvent failed with 0x1d for event."), std::string::npos);
    trace_unregister();
}

} // namespace
