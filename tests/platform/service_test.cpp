// The service stand-in: registrations, the dispatcher and its control
// channel, power-setting notifications, starting programs as services.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "support/test_support.h"

namespace {

// Exercises service registration, starting and control against files and a socket under the test
// root. The registration tests read back the unit files they caused to be written. The
// InProcessService tests run a dispatcher on a second thread, where test_main and test_handler
// play the service while the test body plays the controller. Both sides meet in g_test_service:
// its events move the service from pending to running to stopped, and its mutex guards the list of
// recorded controls. KIVREL_SERVICE has to name the service before the dispatcher starts.
std::string read_text(const std::string& path)
{
    // A file that cannot be opened gives an empty string, which the callers then see as a search
    // that finds nothing.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns a handle the caller must close, or null with the error of CreateServiceA. That error is
// read before the manager handle is closed and put back afterwards, so the close cannot replace
// it.
SC_HANDLE create_service(const char* name, DWORD start_type, const char* path, const char* account = nullptr)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager, nullptr);
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       start_type, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr, account,
                                       nullptr);
    DWORD error = GetLastError();
    CloseServiceHandle(manager);
    SetLastError(error);
    return service;
}

TEST(ServiceRegistrations, AreUnitsEnabledOnlyForAutomaticStart)
{
    // The path reaches the call in quotes, with two backslashes before bin. The unit file must
    // hold it with % and $ doubled, because systemd expands both in ExecStart, and with the
    // backslash pair turned into one slash.
    SC_HANDLE demand = create_service("Demand", SERVICE_DEMAND_START, "\"/opt/my svc/%h $HOME\\\\bin\"");
    ASSERT_NE(demand, nullptr);
    std::string unit = read_text(kvtest::root() + "/Services/Demand.service");
    EXPECT_NE(unit.find("ExecStart=\"/opt/my svc/%%h $$HOME/bin\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("X-Kivrel-StartType=demand\n"), std::string::npos);
    EXPECT_NE(unit.find("\"KIVREL_SERVICE=Demand\""), std::string::npos);
    EXPECT_FALSE(kvtest::exists(kvtest::root() + "/Services/multi-user.target.wants/Demand.service"))
        << "a demand-start service is not enabled";
    CloseServiceHandle(demand);

    SC_HANDLE automatic = create_service("Automatic", SERVICE_AUTO_START, "/opt/auto");
    ASSERT_NE(automatic, nullptr);
    // Automatic start shows as an entry in the wants folder of multi-user.target, which is what
    // makes systemd start the unit with that target.
    EXPECT_TRUE(kvtest::exists(kvtest::root() + "/Services/multi-user.target.wants/Automatic.service"));
    CloseServiceHandle(automatic);
}

TEST(ServiceRegistrations, RefuseWhatTheyCannotRegister)
{
    // One registration that must fail, with the last error it must leave.
    struct Row {
        const char* why;
        const char* name;
        const char* path;
        const char* account;
        DWORD error;
    };
    // The names become file names and the paths become a line of the unit file, which is why
    // folders, a leading dot and line breaks are refused. A line break would end the ExecStart
    // line and begin another directive.
    const Row rows[] = {
        {"empty name", "", "/opt/x", nullptr, ERROR_INVALID_NAME},
        {"name with a folder", "a/b", "/opt/x", nullptr, ERROR_INVALID_NAME},
        {"name climbing out", "..", "/opt/x", nullptr, ERROR_INVALID_NAME},
        {"hidden name", ".x", "/opt/x", nullptr, ERROR_INVALID_NAME},
        {"name with a space", "a b", "/opt/x", nullptr, ERROR_INVALID_NAME},
        {"unquoted path with spaces", "S", "/opt/my svc/x", nullptr, ERROR_INVALID_PARAMETER},
        {"arguments after the path", "S", "\"/opt/x\" -run", nullptr, ERROR_INVALID_PARAMETER},
        {"a line break in the path", "S", "/opt/x\nExecStartPre=/bin/evil", nullptr, ERROR_INVALID_PARAMETER},
        {"relative path", "S", "bin/x", nullptr, ERROR_INVALID_PARAMETER},
        {"another account", "S", "/opt/x", "NT AUTHORITY\\LocalService", ERROR_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        // Cleared so that the error of the row before cannot pass for this one.
        SetLastError(0);
        EXPECT_EQ(create_service(r.name, SERVICE_DEMAND_START, r.path, r.account), nullptr) << r.why;
        EXPECT_EQ(GetLastError(), r.error) << r.why;
    }
    // The rows with a bad path or account all use the name S, so this one missing file shows that
    // none of them left a unit behind.
    EXPECT_FALSE(kvtest::exists(kvtest::root() + "/Services/S.service"));

    SC_HANDLE first = create_service("Twice", SERVICE_DEMAND_START, "/opt/x");
    ASSERT_NE(first, nullptr);
    // The second call differs in both start type and path, so comparing the whole text would
    // reveal a rewrite of either.
    std::string before = read_text(kvtest::root() + "/Services/Twice.service");
    EXPECT_EQ(create_service("TWICE", SERVICE_AUTO_START, "/opt/y"), nullptr) << "names compare without case";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(read_text(kvtest::root() + "/Services/Twice.service"), before) << "the first registration stays";
    CloseServiceHandle(first);
}

TEST(ServiceStart, RefusesWhatCannotRunAsAService)
{
    // The handles can be closed at once, since the registration stays and kv_service_start looks
    // it up by name.
    CloseServiceHandle(create_service("Disabled", SERVICE_DISABLED, "/opt/x"));
    CloseServiceHandle(create_service("Missing", SERVICE_DEMAND_START, "/no/such/program"));
    // A program that never starts a dispatcher: the event peer, under a name
    // that only reaches it when the registration keeps the path intact.
    std::string odd = kvtest::root() + "/odd dir %h $HOME";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    // The link gives the peer a path with a space, %h and $HOME in it. The peer's main has no call
    // to a dispatcher, so the start is expected to end in the request timeout.
    ASSERT_EQ(symlink(SYNC_PEER_PATH, (odd + "/peer").c_str()), 0);
    // The quotes are required, because a path with spaces is refused without them.
    std::string quoted = "\"" + odd + "/peer\"";
    CloseServiceHandle(create_service("NotAService", SERVICE_DEMAND_START, quoted.c_str()));
    struct Row {
        const char* name;
        DWORD error;
    } rows[] = {{"Unknown", ERROR_SERVICE_DOES_NOT_EXIST},
                {"Disabled", ERROR_SERVICE_DISABLED},
                {"Missing", ERROR_FILE_NOT_FOUND},
                {"NotAService", ERROR_SERVICE_REQUEST_TIMEOUT}};
    for (const Row& r : rows) {
        DWORD pid = 0;
        SetLastError(0);
        EXPECT_FALSE(kv_service_start(r.name, &pid)) << r.name;
        EXPECT_EQ(GetLastError(), r.error) << r.name;
    }
}

TEST(ProcessImage, NamesItsOwnFileAndRefusesToCutIt)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(path), SERVICE_TEST_PATH);
    char small[4];
    // A buffer that is too small returns its own size rather than the length needed, sets the
    // error, and still ends in a terminator: here the fourth byte. A caller must therefore treat a
    // result equal to the size as failure.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[3], '\0');
}

TEST(ProcessImage, ApiSetsCanBeAbsentFromTheMachine)
{
    const char* power = "ext-ms-win-ntuser-powermanagement-l1-1-0";
    EXPECT_TRUE(IsApiSetImplemented(power));
    EXPECT_FALSE(IsApiSetImplemented("ext-ms-win-no-such-set-l1-1-0"));
    // The list is split at semicolons and compared without case, so the second entry in capitals
    // hides the set queried in small letters. It takes effect on the next call, although the same
    // set was already asked for above.
    setenv("KIVREL_ABSENT_API_SETS", "api-other;EXT-MS-WIN-NTUSER-POWERMANAGEMENT-L1-1-0", 1);
    EXPECT_FALSE(IsApiSetImplemented(power));
    unsetenv("KIVREL_ABSENT_API_SETS");
}

// ---- A service run by the dispatcher inside this test program ----------------

struct Delivery {
    DWORD control;
    DWORD event_type;
    GUID setting;
    // A copy of the bytes, so the record stays readable after the handler has returned.
    std::vector<uint8_t> data;
};

// Windows leaves the control codes from 128 to 255 for services to define.
constexpr DWORD kRegisterForDisplay = 128; // the test service's own controls
constexpr DWORD kUnregister = 129;

// Shared by the test thread and the service side. The events are created before the dispatcher
// thread starts and closed after it has ended. The test reads the notification only once the
// control that sets it has returned.
struct TestService {
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    SERVICE_STATUS_HANDLE handle = nullptr;
    HPOWERNOTIFY notification = nullptr;
    HANDLE go = nullptr;   // start pending until set
    HANDLE stop = nullptr; // set by the stop control
} g_test_service;

// Reports a state with exit codes, checkpoint and wait hint all zero. It uses the stored status
// handle, so the handler must be registered first.
void report(DWORD state, DWORD accepted)
{
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    SetServiceStatus(g_test_service.handle, &s);
}

// Records every control first and acts on it afterwards, so a test can check both the order of
// deliveries and their effects. Registering for the display setting happens here, which lets a
// test trigger it from outside with a control.
DWORD WINAPI test_handler(DWORD control, DWORD event_type, LPVOID data, LPVOID context)
{
    EXPECT_EQ(context, &g_test_service);
    Delivery d{control, event_type, {}, {}};
    if (control == SERVICE_CONTROL_POWEREVENT && data) {
        auto* s = static_cast<POWERBROADCAST_SETTING*>(data);
        d.setting = s->PowerSetting;
        d.data.assign(s->Data, s->Data + s->DataLength);
    }
    {
        // The inner block ends the lock before the event and notification calls below, so they run
        // without holding the mutex.
        std::lock_guard lock(g_test_service.mutex);
        g_test_service.deliveries.push_back(d);
    }
    if (control == SERVICE_CONTROL_STOP)
        SetEvent(g_test_service.stop);
    if (control == kRegisterForDisplay)
        g_test_service.notification = RegisterPowerSettingNotification(
            g_test_service.handle, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (control == kUnregister)
        UnregisterPowerSettingNotification(g_test_service.notification);
    return NO_ERROR;
}

// Walks through pending, running and stopped, held at the first two by the go and stop events.
// While pending it accepts no controls, which is the state the fixture hands to each test. With
// both events set it runs straight through to the end.
void WINAPI test_main(DWORD argc, LPSTR* argv)
{
    EXPECT_EQ(argc, 1u);
    EXPECT_STREQ(argv[0], "TestSvc");
    g_test_service.handle = RegisterServiceCtrlHandlerExA("TestSvc", test_handler, &g_test_service);
    report(SERVICE_START_PENDING, 0);
    WaitForSingleObject(g_test_service.go, INFINITE);
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    WaitForSingleObject(g_test_service.stop, INFINITE);
    report(SERVICE_STOPPED, SERVICE_ACCEPT_STOP);
}

// Blocks until the service has stopped, then returns 0, or the last error if the dispatcher could
// not run. As a thread function its result becomes the exit code; tests that expect a refusal call
// it directly. The null entry ends the table.
DWORD WINAPI run_dispatcher(LPVOID)
{
    static SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("TestSvc"), test_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : GetLastError();
}

// Starts each test with the service up but still pending; run() takes it on to running. The
// tear-down works from either state, and also after a test has already stopped the service.
class InProcessService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both events are manual-reset, so once set they stay set and setting them again in the
        // tear-down does no harm.
        g_test_service.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_test_service.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Must come before the thread is created, because the dispatcher fails with
        // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the variable is not set.
        setenv("KIVREL_SERVICE", "TestSvc", 1);
        dispatcher_ = CreateThread(nullptr, 0, run_dispatcher, nullptr, 0, nullptr);
        // A query that succeeds shows that the service can be reached. The loop allows 3000 tries
        // of 10 ms, about 30 seconds.
        for (int i = 0; i < 3000 && !kv_service_query("TestSvc", &status_); ++i)
            Sleep(10);
    }
    void TearDown() override
    {
        // Both are set whatever the test did, or test_main could stay blocked and the wait for the
        // thread would run out.
        SetEvent(g_test_service.go);
        SetEvent(g_test_service.stop);
        // The thread has to end before the events it waits on are closed and before the deliveries
        // are cleared without the lock.
        EXPECT_EQ(WaitForSingleObject(dispatcher_, 30000), WAIT_OBJECT_0);
        CloseHandle(dispatcher_);
        unsetenv("KIVREL_SERVICE");
        CloseHandle(g_test_service.go);
        CloseHandle(g_test_service.stop);
        g_test_service.deliveries.clear();
    }
    void run()
    {
        SetEvent(g_test_service.go);
        for (int i = 0; i < 3000 && kv_service_query("TestSvc", &status_) && status_.dwCurrentState != SERVICE_RUNNING;
             ++i)
            Sleep(10);
        ASSERT_EQ(status_.dwCurrentState, SERVICE_RUNNING);
    }
    std::vector<Delivery> deliveries()
    {
        std::lock_guard lock(g_test_service.mutex);
        return g_test_service.deliveries;
    }
    // Returns how many deliveries the broadcast made. The count starts at 99 so that a call which
    // leaves it untouched is not mistaken for 0 or 1.
    DWORD broadcast_display(DWORD state, const GUID& setting = GUID_CONSOLE_DISPLAY_STATE)
    {
        DWORD delivered = 99;
        EXPECT_TRUE(kv_power_broadcast_setting(&setting, &state, sizeof state, &delivered));
        return delivered;
    }
    HANDLE dispatcher_ = nullptr;
    SERVICE_STATUS status_{};
};

TEST_F(InProcessService, ControlsFollowWhatTheServiceAccepts)
{
    SERVICE_STATUS s{};
    EXPECT_FALSE(kv_service_control("TestSvc", SERVICE_CONTROL_STOP, &s)) << "no stop while start is pending";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    // A refused control still fills in the current status.
    EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_TRUE(deliveries().empty());
    run();
    EXPECT_TRUE(kv_service_control("tESTsVC", SERVICE_CONTROL_STOP, &s)) << "names compare without case";
    ASSERT_EQ(WaitForSingleObject(dispatcher_, 30000), WAIT_OBJECT_0) << "the dispatcher returns after the stop";
    DWORD result = 99;
    // The exit code is the result of run_dispatcher, so 0 means the dispatcher itself reported
    // success.
    GetExitCodeThread(dispatcher_, &result);
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(kv_service_query("TestSvc", &s));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

    SERVICE_STATUS reports[8];
    DWORD count = 0;
    // The reports can still be read after the service has ended. They are the three calls
    // test_main made, in order.
    ASSERT_TRUE(kv_service_reports("TestSvc", reports, 8, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(reports[0].dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(reports[1].dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(reports[2].dwCurrentState, SERVICE_STOPPED);
    // Only the accepted stop is here; the one refused while pending never reached the handler.
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(deliveries()[0].control, SERVICE_CONTROL_STOP);
}

TEST_F(InProcessService, PowerSettingsArriveOnlyOnceRegistered)
{
    run();
    EXPECT_EQ(broadcast_display(1), 0u);
    EXPECT_TRUE(deliveries().empty()) << "not registered yet";

    ASSERT_TRUE(kv_service_control("TestSvc", kRegisterForDisplay, nullptr));
    ASSERT_NE(g_test_service.notification, nullptr);
    EXPECT_EQ(broadcast_display(2), 1u);
    const GUID other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(broadcast_display(0, other), 0u) << "another setting is not delivered";
    ASSERT_TRUE(kv_service_control("TestSvc", kUnregister, nullptr));
    EXPECT_EQ(broadcast_display(0), 0u) << "nor anything after unregistering";

    // Of the four broadcasts only the second was delivered, so the list holds the register
    // control, the power event and the unregister control, in that order.
    std::vector<Delivery> d = deliveries();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1].control, SERVICE_CONTROL_POWEREVENT);
    EXPECT_EQ(d[1].event_type, PBT_POWERSETTINGCHANGE);
    EXPECT_TRUE(IsEqualGUID(d[1].setting, GUID_CONSOLE_DISPLAY_STATE));
    // The state 2 travels as a four-byte DWORD, lowest byte first.
    EXPECT_EQ(d[1].data, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_FALSE(kv_service_control("TestSvc", SERVICE_CONTROL_POWEREVENT, nullptr))
        << "power events come from the power manager only";
}

TEST_F(InProcessService, OneDispatcherPerService)
{
    // Runs on the test's own thread, so the refusal has to come back at once instead of blocking
    // as a working dispatcher would.
    EXPECT_EQ(run_dispatcher(nullptr), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    DWORD pid = 0;
    // Without a registration the start would fail with ERROR_SERVICE_DOES_NOT_EXIST before it
    // could show that the service is running.
    CloseServiceHandle(create_service("TestSvc", SERVICE_DEMAND_START, "/opt/x"));
    EXPECT_FALSE(kv_service_start("TestSvc", &pid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
}

TEST_F(InProcessService, OnlyItsOwnAccountAndRootMayControlIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to try as another user";
    // Lets the other user pass through the root folder, so that the refusal comes from the account
    // check and not from the folder's mode.
    chmod(kvtest::root().c_str(), 0755);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(65534) != 0)
            _exit(100);
        SERVICE_STATUS s;
        // The result travels in the exit status, which keeps only eight bits: 0 if the stop was
        // accepted, 100 if the user could not be changed, otherwise the error. _exit leaves the
        // child without running the test program's exit handlers.
        _exit(kv_service_control("TestSvc", SERVICE_CONTROL_STOP, &s) ? 0 : static_cast<int>(GetLastError() & 0xFF));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(deliveries().empty());
}

// Connects to the test service's control channel and sends `bytes` of a
// request that never comes whole.
int stalled_client(size_t bytes)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The socket is named after the service in small letters, so TestSvc becomes testsvc.sock.
    const std::string path = kvtest::root() + "/Services/run/testsvc.sock";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::vector<uint8_t> part(bytes, 0x43);
    // MSG_NOSIGNAL turns a connection closed by the service into an error instead of a SIGPIPE
    // that would end the test program. With 0 bytes nothing is sent and the client is merely
    // connected.
    EXPECT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    return fd;
}

// True while the service keeps the connection open (nothing to read yet).
bool still_open(int fd)
{
    char byte;
    // A closed connection makes recv return 0 and waiting data makes it return 1, so only the
    // would-block errors count as open.
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Clients that connect and then send nothing, or half a request, must not
// hold up the controls of others, however many: each control is answered
// while they all still wait (within the second each of them has from its
// connection), and they are dropped once their time is up. A round in which
// the machine was too slow to make both calls within the stalled clients'
// second proves nothing and is run again; a dispatcher that serves one
// connection at a time, or that leaves connections in its listen queue
// behind idle ones, fails every round.
TEST_F(InProcessService, StalledClientsDelayNoOtherControl)
{
    const struct {
        const char* name;
        std::vector<size_t> sent; // bytes each stalled client sends
    } rows[] = {
        {"eight, some with part of a request", {0, 0, 0, 4, 17, 0, 0, 1}},
        {"fifty idle connections", std::vector<size_t>(50, 0)},
    };
    run();
    // Needed for the broadcasts below to reach the handler and return a count of 1.
    ASSERT_TRUE(kv_service_control("TestSvc", kRegisterForDisplay, nullptr));
    size_t broadcasts = 0;
    for (const auto& row : rows) {
        bool answered_among_them = false;
        for (int round = 0; round < 5 && !answered_among_them; ++round) {
            std::vector<int> stalled;
            for (size_t bytes : row.sent)
                stalled.push_back(stalled_client(bytes));
            SERVICE_STATUS s{};
            EXPECT_TRUE(kv_service_query("TestSvc", &s)) << row.name;
            EXPECT_EQ(broadcast_display(1), 1u) << row.name;
            // Counted in each round, repeated ones included, because the handler records every
            // broadcast.
            ++broadcasts;
            // Each stalled client has a second from its connection; had a
            // call waited for any of them, that one would be closed by now.
            answered_among_them = std::all_of(stalled.begin(), stalled.end(), still_open);

            for (int fd : stalled) {
                // The poll returns when the service closes its end, and the check after it
                // confirms that it was a close and not data.
                pollfd p{fd, POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, 30000), 1) << row.name << ": a stalled client is dropped after its time";
                EXPECT_FALSE(still_open(fd));
                close(fd);
            }
        }
        EXPECT_TRUE(answered_among_them) << row.name
                                         << ": a control waited until a stalled client was given up, in every round";
    }
    // One register control plus one power event per round; the queries do not reach the handler.
    // If both rows pass in their first round, that makes 1 + 2 = 3.
    EXPECT_EQ(deliveries().size(), 1 + broadcasts);
}

TEST(ServiceDispatcher, FailsOutsideTheServiceManager)
{
    // The variable may be set in the environment the tests run in, so it is removed first.
    unsetenv("KIVREL_SERVICE");
    EXPECT_EQ(run_dispatcher(nullptr), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    setenv("KIVREL_SERVICE", "SomeOtherService", 1);
    EXPECT_EQ(run_dispatcher(nullptr), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT))
        << "started as a service this program does not hold";
    unsetenv("KIVREL_SERVICE");
    SetLastError(0);
    // No dispatcher is running the service at this point, so there is nothing to attach a handler
    // to.
    EXPECT_EQ(RegisterServiceCtrlHandlerExA("TestSvc", test_handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(nullptr, &s));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegisterPowerSettingNotification(nullptr, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_SERVICE_HANDLE),
              nullptr);
}

} // namespace
