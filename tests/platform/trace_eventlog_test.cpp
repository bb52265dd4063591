/*
 * Checks that what a program sends through the Windows tracing and event log calls can be read
 * back from an in-memory capture and from a file under the test root. The tracing test plays
 * provider and controller at once: enabling the control GUID runs the registered callback, which
 * stores the logger handle that TraceMessage then needs. The event log test follows one source
 * handle from registration to removal. Both expect exactly one captured entry, so nothing captured
 * earlier may remain.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/windows.h"
#include "support/test_support.h"

namespace {

constexpr GUID kControl = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
constexpr GUID kMessage = {0x99999999, 0x8888, 0x7777, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Seen {
    int requests = 0;
    TRACEHANDLE logger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
};

// The context given at registration comes back here, which is how the callback reaches the test's
// Seen. Any request other than enable stores a zero handle, which the test later takes as the sign
// of the disable.
ULONG record_enable(int request, PVOID context, ULONG*, PVOID buffer)
{
    auto* seen = static_cast<Seen*>(context);
    seen->requests++;
    seen->logger = request == WMI_ENABLE_EVENTS ? GetTraceLoggerHandle(buffer) : 0;
    seen->level = GetTraceEnableLevel(seen->logger);
    seen->flags = GetTraceEnableFlags(seen->logger);
    return 0;
}

TEST(Tracing, ControllerEnablesThroughTheCallbackAndMessagesReachFileAndCapture)
{
    Seen seen;
    TRACEHANDLE registration = 0;
    ASSERT_EQ(RegisterTraceGuidsA(record_enable, &seen, &kControl, 0, nullptr, nullptr, nullptr, &registration), 0u);
    EXPECT_EQ(kv_trace_enable(&kControl, 4, 0x101), 0u);
    EXPECT_EQ(seen.requests, 1);
    EXPECT_NE(seen.logger, 0u);
    EXPECT_EQ(seen.level, 4);
    EXPECT_EQ(seen.flags, 0x101u);

    const char text[] = "hello";
    // The variable arguments are pointer and length pairs ended by a null pointer. The length is 6
    // because the terminator is sent too, yet the captured text has only the five letters.
    EXPECT_EQ(TraceMessage(seen.logger, 0x2B, &kMessage, 10, text, sizeof text, nullptr), 0u);
    auto captured = kv_trace_captured();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].text, "hello");
    EXPECT_EQ(captured[0].argument_length, sizeof text);
    EXPECT_EQ(captured[0].message_number, 10);
    EXPECT_TRUE(IsEqualGUID(captured[0].message_guid, kMessage));
    auto file = kvtest::read_file(kvtest::root() + "/Trace/{11111111-2222-3333-0404-050506060707}.log");
    EXPECT_NE(std::string(file.begin(), file.end()).find(" hello\n"), std::string::npos);

    EXPECT_EQ(kv_trace_disable(&kControl), 0u);
    EXPECT_EQ(seen.requests, 2);
    EXPECT_EQ(seen.logger, 0u);
    EXPECT_EQ(UnregisterTraceGuids(registration), 0u);
    // With the registration gone, no provider answers to the control GUID.
    EXPECT_EQ(kv_trace_enable(&kControl, 4, 1), static_cast<ULONG>(ERROR_NOT_FOUND));
}

TEST(EventLog, EntriesGoToTheJsonLinesFileAndCapture)
{
    HANDLE source = RegisterEventSourceA(nullptr, "Src");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[] = {"line \"one\"\r\n\ttab"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 1, 0x800000CA, nullptr, 1, 0, strings, nullptr));
    auto captured = kv_eventlog_captured();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].source, "Src");
    EXPECT_EQ(captured[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(captured[0].event_id, 0x800000CAu);
    EXPECT_EQ(captured[0].strings.at(0), strings[0]);
    auto file = kvtest::read_file(kvtest::root() + "/EventLog/Application.jsonl");
    // The id has its top bit set, so it must be written unsigned: 0x800000CA is 2147483850.
    EXPECT_EQ(std::string(file.begin(), file.end()),
              "{\"source\":\"Src\",\"type\":2,\"category\":1,\"id\":2147483850,"
              "\"strings\":[\"line \\\"one\\\"\\r\\n\\ttab\"]}\n");

    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_FALSE(ReportEventA(source, 4, 1, 1, nullptr, 1, 0, strings, nullptr));
}

} // namespace
