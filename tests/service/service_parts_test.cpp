// Parts of the service program driven in this process: the display events,
// the control handler and the status reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/eventlog.h"
#include "common/trace.h"
#include "service/kivrel_srv.h"
#include "support/test_support.h"

namespace {

// The message of a captured trace line at `level`, written by `function`.
std::vector<std::string> traced(int level, const char* function)
{
    // Level 4 gives the prefix "[ 4]", four characters, which is the length compared below. The
    // function name is right-aligned in 20 columns, so SvcCtrlHandler is searched for with six
    // spaces in front of it.
    char prefix[64];
    snprintf(prefix, sizeof prefix, "[%2d]", level);
    char name[32];
    snprintf(name, sizeof name, "[%20s] ", function);
    std::vector<std::string> lines;
    for (const KvTraceRecord& r : kv_trace_captured()) {
        size_t at = r.text.find(name);
        if (r.text.compare(0, 4, prefix) == 0 && at != std::string::npos)
            lines.push_back(r.text.substr(at + strlen(name)));
    }
    return lines;
}

// The strings of the captured event log records of one type, in the order written. Records from
// another source are left out, and a record with several strings adds one entry for each.
std::vector<std::string> logged(WORD type)
{
    std::vector<std::string> texts;
    for (const KvEventRecord& e : kv_eventlog_captured())
        if (e.type == type && e.source == KIVREL_EVENT_SOURCE)
            texts.insert(texts.end(), e.strings.begin(), e.strings.end());
    return texts;
}

// Captures both outputs of the service code: the event log, and the trace with its provider
// enabled at the verbose level that the expected lines need. Tests that call create_events also
// call close_listener; the service's own handles are closed in TearDown.
class ServiceParts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EventLogStart(), 0);
        trace_register(&g_service_trace_provider);
        kv_trace_enable(&g_service_trace_provider.control_guid, TRACE_VERBOSE, 1);
    }
    void TearDown() override
    {
        CloseDisplayEvents();
        EventLogStop();
        trace_unregister();
    }
    // The service's three events, and a listener's handles to them.
    void create_events()
    {
        // The listener opens each event by name after the service made it, as another process
        // would. The function returns void because the ASSERT macros need that.
        for (int row = 0; row < SCREEN_EVENT_COUNT; ++row) {
            DisplayEventSlots[row] = CreateDisplayEvent(row);
            ASSERT_NE(DisplayEventSlots[row], nullptr);
            listener_[row] = OpenEventA(EVENT_ALL_ACCESS, FALSE, ScreenEventTable[row].name);
            ASSERT_NE(listener_[row], nullptr);
        }
    }
    void close_listener()
    {
        for (HANDLE h : listener_)
            CloseHandle(h);
    }
    HANDLE listener_[SCREEN_EVENT_COUNT] = {};
};

TEST_F(ServiceParts, DisplayEventsAreMadeFromTheTable)
{
    EXPECT_STREQ(ScreenEventTable[0].name, "Global\\ObjKivrScreenOFF");
    EXPECT_STREQ(ScreenEventTable[1].name, "Global\\ObjKivrScreenON");
    EXPECT_STREQ(ScreenEventTable[2].name, "Global\\ObjKivrScreenDIMMED");
    create_events();
    for (int row = 0; row < SCREEN_EVENT_COUNT; ++row) {
        EXPECT_EQ(ScreenEventTable[row].id, row);
        const DisplayEvent* e = DisplayEventSlots[row];
        EXPECT_STREQ(e->name, ScreenEventTable[row].name);
        // 24 is the 64-bit size of SECURITY_ATTRIBUTES: a DWORD padded to 8 bytes, a pointer of 8,
        // and a BOOL padded to 8.
        EXPECT_EQ(e->sa.nLength, 24u);
        EXPECT_FALSE(e->sa.bInheritHandle);
        EXPECT_NE(e->sa.lpSecurityDescriptor, nullptr);
        EXPECT_EQ(WaitForSingleObject(listener_[row], 0), WAIT_TIMEOUT) << "created not signalled";
    }
    EXPECT_EQ(traced(4, "CreateDisplayEvent"),
              (std::vector<std::string>{"Create Evt Obj \"Global\\ObjKivrScreenOFF\" Successful\n",
                                        "Create Evt Obj \"Global\\ObjKivrScreenON\" Successful\n",
                                        "Create Evt Obj \"Global\\ObjKivrScreenDIMMED\" Successful\n"}));
    // Auto-reset: one signal wakes one wait.
    SendScreenEvt(0);
    EXPECT_EQ(WaitForSingleObject(listener_[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(listener_[0], 0), WAIT_TIMEOUT);
    close_listener();
}

TEST_F(ServiceParts, AStartWhileTheDriverHoldsTheEventsOpensThem)
{
    // This handle exists before create_events, so CreateDisplayEvent meets a name already in use.
    // The wait on it below shows that the service's slot and the driver's handle reach the same
    // object, not two of the same name.
    HANDLE held = CreateEventA(nullptr, FALSE, FALSE, ScreenEventTable[1].name); // the driver's handle
    create_events();
    EXPECT_NE(DisplayEventSlots[1]->hEvent, nullptr);
    SendScreenEvt(1);
    EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);
    CloseHandle(held);
    close_listener();
}

// One call of the control handler and everything it may cause. A data_length of -1 passes a null
// pointer, while 0 passes a setting that claims to hold no data; the handler has to cope with
// both.
struct ControlCase {
    const char* name;
    DWORD control;
    DWORD event_type;
    int data_length; // -1: no event data
    uint8_t state;
    int signalled; // -1: none
    const char* logged;
    std::vector<std::string> traces; // of the handler and SendScreenEvt, after the start line
};

class Controls : public ServiceParts, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Controls, SignalOnlyTheEventOfTheReportedState)
{
    const ControlCase& c = GetParam();
    create_events();
    // POWERBROADCAST_SETTING is declared with one byte of Data at its end, at offset 20. The
    // 32-byte member gives the four data bytes of the table's rows room inside the object.
    union {
        POWERBROADCAST_SETTING setting;
        uint8_t bytes[32];
    } data{};
    data.setting.PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
    data.setting.DataLength = c.data_length < 0 ? 0 : static_cast<DWORD>(c.data_length);
    data.setting.Data[0] = c.state;
    // Drops what the set-up traced, so that the lines compared below come from this one call.
    kv_trace_clear_capture();
    EXPECT_EQ(SvcCtrlHandler(c.control, c.event_type, c.data_length < 0 ? nullptr : &data.setting, nullptr),
              static_cast<DWORD>(NO_ERROR));

    // With FALSE for wait-all, this returns the lowest signalled index and resets that event. The
    // second wait then has to time out, or another event was set too. For the Dimmed row the
    // results are WAIT_OBJECT_0 + 2, then WAIT_TIMEOUT.
    DWORD woke = WaitForMultipleObjects(SCREEN_EVENT_COUNT, listener_, FALSE, 0);
    EXPECT_EQ(woke, c.signalled < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + c.signalled);
    EXPECT_EQ(WaitForMultipleObjects(SCREEN_EVENT_COUNT, listener_, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(logged(EVENTLOG_INFORMATION_TYPE),
              c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    char start[64];
    snprintf(start, sizeof start, "SvcCtrlHandler start, dwCtrl = 0x%x", c.control);
    std::vector<std::string> expected{start};
    // The lines are gathered by function, not by time: first those of the handler, then those of
    // SendScreenEvt. The traces of a ControlCase have to be listed in that order.
    std::vector<std::string> lines = traced(4, "SvcCtrlHandler");
    std::vector<std::string> sent = traced(4, "SendScreenEvt");
    lines.insert(lines.end(), sent.begin(), sent.end());
    expected.insert(expected.end(), c.traces.begin(), c.traces.end());
    EXPECT_EQ(lines, expected);
    close_listener();
}

// The rows that set nothing mostly carry a state that would otherwise count.
// SettingWithoutDataSetsNothing has state 0, which is "off" when the length is 4, and
// OtherPowerEventsAreIgnored has state 1 with full data, so only the length or the event type can
// hold the signal back.
INSTANTIATE_TEST_SUITE_P(
    Table, Controls,
    ::testing::Values(
        ControlCase{"Off", SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, 4, 0, 0, "Screen off",
                    {"Screen off set event", "Set event Global\\ObjKivrScreenOFF"}},
        ControlCase{"On", SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, 4, 1, 1, "Screen on",
                    {"Screen on set event", "Set event Global\\ObjKivrScreenON"}},
        ControlCase{"Dimmed", SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, 4, 2, 2, "Screen Dimmed",
                    {"Screen Dimmed", "Set event Global\\ObjKivrScreenDIMMED"}},
        ControlCase{"UnknownStateSetsNothing", SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, 4, 3, -1, nullptr,
                    {}},
        ControlCase{"SettingWithoutDataSetsNothing", SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, 0, 0, -1,
                    nullptr, {}},
        ControlCase{"NoEventDataSetsNothing", SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, -1, 0, -1, nullptr,
                    {}},
        ControlCase{"OtherPowerEventsAreIgnored", SERVICE_CONTROL_POWEREVENT, 0x0012 /* resume */, 4, 1, -1, nullptr,
                    {}},
        ControlCase{"OtherControlsAreIgnored", SERVICE_CONTROL_INTERROGATE, 0, -1, 0, -1, nullptr, {}}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(ServiceParts, AStateWithoutItsEventSetsNothing)
{
    create_events();
    // The pointer is kept and put back at the end, so that CloseDisplayEvents in TearDown finds
    // the record again.
    DisplayEvent* on = DisplayEventSlots[1];
    DisplayEventSlots[1] = nullptr; // as when its record could not be made
    SendScreenEvt(1);
    EXPECT_EQ(WaitForMultipleObjects(SCREEN_EVENT_COUNT, listener_, FALSE, 0), WAIT_TIMEOUT);
    DisplayEventSlots[1] = on;
    close_listener();
}

// ---- Status reports --------------------------------------------------------------

DWORD WINAPI report_stop_pending(LPVOID)
{
    ReportSvcStatus(SERVICE_STOP_PENDING, NO_ERROR, 0);
    return 0;
}

// Pending states use up check points, the others report 0. From 1, the start pending report
// carries 1 and moves the counter to 2; running carries 0; stop pending carries 2 and moves it to
// 3; stopped carries 0 and leaves it at 3. Stop is accepted in each of these states except start
// pending.
TEST(StatusReports, FollowTheReportRule)
{
    // The counter is a global of the service code that other tests in this process change too, so
    // each test here sets its own start value.
    SvcCheckPoint = 1;
    ReportSvcStatus(SERVICE_START_PENDING, NO_ERROR, 3000);
    EXPECT_EQ(SvcStatus.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(SvcStatus.dwControlsAccepted, 0u);
    EXPECT_EQ(SvcStatus.dwCheckPoint, 1u);
    EXPECT_EQ(SvcStatus.dwWaitHint, 3000u);
    ReportSvcStatus(SERVICE_RUNNING, NO_ERROR, 0);
    EXPECT_EQ(SvcStatus.dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(SvcStatus.dwCheckPoint, 0u);
    ReportSvcStatus(SERVICE_STOP_PENDING, NO_ERROR, 0);
    EXPECT_EQ(SvcStatus.dwCheckPoint, 2u);
    ReportSvcStatus(SERVICE_STOPPED, NO_ERROR, 0);
    EXPECT_EQ(SvcStatus.dwCheckPoint, 0u);
    EXPECT_EQ(SvcCheckPoint, 3u);
}

// The control handler and the service thread both report; a report writes
// the record and the check point and hands them on under the status lock, so
// that neither sees nor sends the other's half-written record.
TEST(StatusReports, WaitForTheStatusLock)
{
    SvcCheckPoint = 5;
    ReportSvcStatus(SERVICE_RUNNING, NO_ERROR, 0);
    EnterCriticalSection(&SvcStatusLock); // another report in progress
    // The report has to come from another thread: a critical section lets its owner enter again,
    // so a report made on this thread would not wait at all.
    HANDLE reporter = CreateThread(nullptr, 0, report_stop_pending, nullptr, 0, nullptr);
    // The timeout is the expected result. While this thread holds the lock, the record and the
    // counter must still be those of the running report.
    EXPECT_EQ(WaitForSingleObject(reporter, 200), WAIT_TIMEOUT);
    EXPECT_EQ(SvcStatus.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(SvcCheckPoint, 5u);
    LeaveCriticalSection(&SvcStatusLock);
    ASSERT_EQ(WaitForSingleObject(reporter, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(SvcStatus.dwCurrentState, SERVICE_STOP_PENDING);
    // The waiting report took the check point 5 only after the lock was free, and left 6 for the
    // next one.
    EXPECT_EQ(SvcStatus.dwCheckPoint, 5u);
    EXPECT_EQ(SvcCheckPoint, 6u);
    CloseHandle(reporter);
}

} // namespace
