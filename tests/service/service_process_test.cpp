// The service program run as its own process: install, a start outside the
// service manager, and a running service relaying display states to a
// listener in this process (which plays the sensor driver).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/keyfile.h"
#include "service/key_file_writer.h"
#include "service/kivrel_srv.h"
#include "support/test_support.h"


namespace {

const std::string kKeyFile = "/ProgramData/Kivrel/SeData/KivrelSeData";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison or search in the caller.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program to its end under the current machine root (or `root`);
// its exit code, or -1.
int run(std::vector<std::string> args, const std::string& root = kvtest::root())
{
    return kvtest::child_exit_code(kvtest::spawn_process(std::move(args), root));
}

int wait_exit(DWORD pid) { return kvtest::child_exit_code(static_cast<int>(pid)); }

// Every file under a folder with its mode and content.
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    // Keys are full paths, so merging the maps of subfolders cannot collide. Values are the
    // decimal mode, a colon and the content: a plain file of mode 0600 begins with "33152:". Empty
    // folders and file times are not recorded.
    std::map<std::string, std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            // Without this the recursion would walk into the folder itself and its parent without
            // end.
            if (name == "." || name == "..")
                continue;
            std::string path = folder + "/" + name;
            struct stat st;
            // lstat describes a link itself, so a linked folder is listed as an entry and not
            // walked.
            lstat(path.c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                for (auto& [p, c] : snapshot(path))
                    files[p] = c;
            } else {
                files[path] = std::to_string(st.st_mode) + ":" + read_text(path);
            }
        }
        closedir(dir);
    }
    return files;
}

// Decrypts the key file under the root this process currently uses, which kv_set_root changes. The
// table lies at the front of the larger key area.
KeyTable read_table()
{
    std::vector<uint8_t> area(KEY_AREA_SIZE, 0);
    EXPECT_EQ(Decryptfile(area.data()), 0);
    KeyTable table;
    memcpy(&table, area.data(), sizeof table);
    return table;
}

// ---- Install ------------------------------------------------------------------------

class Install : public ::testing::TestWithParam<const char*> {};

TEST_P(Install, RegistersOnceAndWritesTheKeyFileOnce)
{
    ASSERT_EQ(run({KIVRELSRV_PATH, GetParam()}), 0);
    std::string unit = read_text(kvtest::root() + "/Services/KivrelSrv.service");
    EXPECT_NE(unit.find(std::string("ExecStart=\"") + KIVRELSRV_PATH + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("X-Kivrel-StartType=demand\n"), std::string::npos);
    EXPECT_NE(unit.find("User=root\n"), std::string::npos) << "the local system account";
    EXPECT_FALSE(kvtest::exists(kvtest::root() + "/Services/multi-user.target.wants/KivrelSrv.service"))
        << "demand start: nothing starts it";

    std::string key_file = kvtest::root() + kKeyFile;
    EXPECT_EQ(kvtest::mode_of(key_file), 0600u);
    KeyTable table = read_table();
    for (const KeyTableRecord& r : table.records) {
        EXPECT_EQ(r.name[31], '\0');
        for (int i = 0; i < 31; ++i)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(r.name[i])));
    }
    EXPECT_NE(memcmp(table.records[0].key, table.records[3].key, 32), 0);

    // The snapshot covers the whole machine root, so the second run may not touch the unit file or
    // the key file, nor add a line to the event log.
    auto before = snapshot(kvtest::root());
    EXPECT_EQ(run({KIVRELSRV_PATH, GetParam()}), 0) << "a failed second registration still ends with 0";
    EXPECT_EQ(snapshot(kvtest::root()), before) << "a second run writes nothing";
}

INSTANTIATE_TEST_SUITE_P(AnyCase, Install, ::testing::Values("install", "INSTALL", "Install"));

TEST(Install, EachMachineGetsItsOwnRandomTable)
{
    ASSERT_EQ(run({KIVRELSRV_PATH, "install"}), 0);
    KeyTable first = read_table();
    std::string other = kvtest::root() + "/other-machine";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(run({KIVRELSRV_PATH, "install"}, other), 0);
    // The child process was given its root as an argument, but Decryptfile runs in this process
    // and follows kv_set_root. The first root is put back before anything else uses it.
    kv_set_root(other.c_str());
    KeyTable second = read_table();
    kv_set_root(kvtest::root().c_str());
    EXPECT_NE(memcmp(&first, &second, sizeof first), 0);
}

// ---- Outside the service manager --------------------------------------------------------

TEST(OutsideTheServiceManager, TheProgramLogsTheFailureAndEndsWithZero)
{
    ASSERT_EQ(run({KIVRELSRV_PATH}), 0);
    EXPECT_TRUE(kvtest::exists(kvtest::root() + kKeyFile)) << "the key file comes first";
    std::string log = read_text(kvtest::root() + "/EventLog/Application.jsonl");
    // The whole log is compared, so exactly one record may have been written by this run.
    EXPECT_EQ(log,
              "{\"source\":\"KivrelEventProvider\",\"type\":1,\"category\":1,\"id\":3221225673,"
              "\"strings\":[\"failed to call StartServiceCtrlDispatcher\"]}\n");
    // Clearing the error first makes sure that the code checked below was set by OpenEventA and is
    // not left over from an earlier call.
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, ScreenEventTable[0].name), nullptr) << "its events are gone";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(run({KIVRELSRV_PATH, "run"}), 0) << "any argument but install runs the service";
}

// ---- Started by hand: what it tells the person ---------------------------------------------------

TEST(StartedByHand, SaysWhatItDidWithTheKeyFileAndThatOnlyTheServiceManagerRunsIt)
{
    const std::string written = "KivrelSrv: key file written (the engine and the driver read it)\n";
    const std::string there = "KivrelSrv: the key file is already there; left as it is\n";
    const std::string only_as_service = "KivrelSrv: runs as a service only through the service manager: "
                                        "KivrelSrv install, then kivrel_sc start KivrelSrv\n";
    // The runs share one machine root and depend on their order: the first writes the key file
    // that the others find, and the third makes the registration that the fourth runs into.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } runs[] = {
        {{KIVRELSRV_PATH}, written + only_as_service},
        {{KIVRELSRV_PATH, "run"}, there + only_as_service},
        {{KIVRELSRV_PATH, "install"},
         there + "KivrelSrv: registered as the service KivrelSrv; it runs when the service manager starts it "
                 "(kivrel_sc start KivrelSrv)\n"},
        {{KIVRELSRV_PATH, "INSTALL"}, there + "KivrelSrv: not registered as a service: ERROR_SERVICE_EXISTS (1073)\n"},
    };
    for (const auto& r : runs) {
        std::string output;
        EXPECT_EQ(kvtest::run_process_output(r.args, kvtest::root(), &output), 0) << "the exit code stays 0";
        EXPECT_EQ(output, r.says) << r.args.back();
    }

    // A key folder that cannot be made: the file cannot be written, and it says so.
    const std::string other = kvtest::root() + "/blocked-machine";
    // A second root with a plain file in the place of the Kivrel folder, so the key folder cannot
    // be made there while the first root stays as it is.
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((other + "/ProgramData").c_str(), 0700), 0);
    kvtest::write_file(other + "/ProgramData/Kivrel", {'x'});
    std::string output;
    EXPECT_EQ(kvtest::run_process_output({KIVRELSRV_PATH}, other, &output), 0);
    EXPECT_EQ(output, "KivrelSrv: the key file could not be written (its trace says why)\n" + only_as_service);
}

// ---- Running as a service ---------------------------------------------------------------------

// Installs and starts the service; its process id.
DWORD start_service()
{
    // Installing only when the unit file is missing lets a test call this again after a stop,
    // without a second registration.
    if (!kvtest::exists(kvtest::root() + "/Services/KivrelSrv.service")) {
        EXPECT_EQ(run({KIVRELSRV_PATH, "install"}), 0);
    }
    DWORD pid = 0;
    EXPECT_TRUE(kv_service_start(SVCNAME, &pid)) << GetLastError();
    SERVICE_STATUS s{};
    // Waits up to 3000 times 10 ms, about 30 seconds. A failed query ends the loop early, and the
    // check after it then fails unless the service was already seen running.
    for (int i = 0; i < 3000 && kv_service_query(SVCNAME, &s) && s.dwCurrentState != SERVICE_RUNNING; ++i)
        Sleep(10);
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    return pid;
}

// Waits for the process to end and not just for the control to be accepted. After this returns,
// the service can write no more log lines or reports, and its handles are closed.
void stop_service(DWORD pid)
{
    SERVICE_STATUS s{};
    EXPECT_TRUE(kv_service_control(SVCNAME, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(wait_exit(pid), 0);
}

// Broadcasts a display state as a four-byte setting and returns how many receivers it was
// delivered to.
DWORD display_state(DWORD state)
{
    DWORD delivered = 0;
    EXPECT_TRUE(kv_power_broadcast_setting(&GUID_CONSOLE_DISPLAY_STATE, &state, sizeof state, &delivered));
    return delivered;
}

std::vector<std::string> event_log_texts()
{
    std::vector<std::string> texts;
    std::ifstream in(kvtest::root() + "/EventLog/Application.jsonl");
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"strings\":[\"");
        // 12 is the length of the searched text up to and including the opening quote, and 3 that
        // of the closing quote, bracket and brace. A line ending in "strings":["Screen on"]} gives
        // Screen on. Each record is taken to hold one string.
        if (at != std::string::npos)
            texts.push_back(line.substr(at + 12, line.size() - at - 12 - 3));
    }
    return texts;
}

TEST(RunningService, DisplayStatesSignalTheMatchingEvent)
{
    DWORD pid = start_service();
    HANDLE events[SCREEN_EVENT_COUNT];
    for (int i = 0; i < SCREEN_EVENT_COUNT; ++i) {
        events[i] = OpenEventA(EVENT_ALL_ACCESS, FALSE, ScreenEventTable[i].name);
        ASSERT_NE(events[i], nullptr) << ScreenEventTable[i].name;
    }
    struct Row {
        DWORD state;
        DWORD signalled; // WAIT_TIMEOUT: none
    } rows[] = {{0, WAIT_OBJECT_0}, {1, WAIT_OBJECT_0 + 1}, {2, WAIT_OBJECT_0 + 2}, {3, WAIT_TIMEOUT},
                {255, WAIT_TIMEOUT}};
    for (const Row& r : rows) {
        EXPECT_EQ(display_state(r.state), 1u) << "state " << r.state << " reaches the registered service";
        // A state that should signal nothing gets 300 ms in which a wrong signal could still
        // arrive. For the others 20 seconds is only an upper limit, as the wait returns as soon as
        // an event is set.
        EXPECT_EQ(WaitForMultipleObjects(SCREEN_EVENT_COUNT, events, FALSE, r.signalled == WAIT_TIMEOUT ? 300 : 20000),
                  r.signalled)
            << "state " << r.state;
        EXPECT_EQ(WaitForMultipleObjects(SCREEN_EVENT_COUNT, events, FALSE, 0), WAIT_TIMEOUT)
            << "state " << r.state << " signals one event only";
    }
    // The service is stopped before its log is read, so that the log is complete. The states 3 and
    // 255 must not appear in it.
    stop_service(pid);
    EXPECT_EQ(event_log_texts(),
              (std::vector<std::string>{"Screen off", "Screen on", "Screen Dimmed", "SERVICE_CONTROL_STOP"}));
    for (HANDLE h : events)
        CloseHandle(h);
}

TEST(RunningService, StopReportsTheSpecifiedSequence)
{
    DWORD pid = start_service();
    stop_service(pid);
    // More room than the five expected reports need, so a surplus report shows up in n.
    SERVICE_STATUS r[16];
    DWORD n = 0;
    ASSERT_TRUE(kv_service_reports(SVCNAME, r, 16, &n));
    ASSERT_EQ(n, 5u);
    auto expect = [&](DWORD i, DWORD state, DWORD accepted, DWORD check_point, DWORD wait_hint) {
        EXPECT_EQ(r[i].dwServiceType, SERVICE_WIN32_OWN_PROCESS) << i;
        EXPECT_EQ(r[i].dwCurrentState, state) << i;
        EXPECT_EQ(r[i].dwControlsAccepted, accepted) << i;
        EXPECT_EQ(r[i].dwCheckPoint, check_point) << i;
        EXPECT_EQ(r[i].dwWaitHint, wait_hint) << i;
        EXPECT_EQ(r[i].dwWin32ExitCode, 0u) << i;
        EXPECT_EQ(r[i].dwServiceSpecificExitCode, 0u) << i;
    };
    // The check points run on over the pending reports, 1 at the start and 2 at the stop, while
    // running and stopped carry 0. Only the start asks for a wait hint.
    expect(0, SERVICE_START_PENDING, 0, 1, 3000);
    expect(1, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0);
    expect(2, SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 2, 0);
    // The handler reports the state that holds after it set the stop event:
    // stop pending once more, or the stop the service thread reported first;
    // never a stop pending after the stop.
    if (r[3].dwCurrentState == SERVICE_STOP_PENDING) {
        expect(3, SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 3, 0);
    } else {
        expect(3, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0);
    }
    expect(4, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0);
}

TEST(RunningService, StopsAtOnceWithoutThePowerManagementApiSet)
{
    // The service process takes over the environment when it is started, so the variable has to be
    // set before that and can be removed right after, which keeps it away from later tests.
    setenv("KIVREL_ABSENT_API_SETS", "ext-ms-win-ntuser-powermanagement-l1-1-0", 1);
    ASSERT_EQ(run({KIVRELSRV_PATH, "install"}), 0);
    DWORD pid = 0;
    // start_service is not used here because it waits for the running state, which this service
    // never reports.
    EXPECT_TRUE(kv_service_start(SVCNAME, &pid));
    unsetenv("KIVREL_ABSENT_API_SETS");
    EXPECT_EQ(wait_exit(pid), 0);
    SERVICE_STATUS r[4];
    DWORD n = 0;
    ASSERT_TRUE(kv_service_reports(SVCNAME, r, 4, &n));
    // The stop is the only report; not even a start pending comes before it.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0].dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(r[0].dwWin32ExitCode, static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << "a stop for want of a feature";
}

// The sensor driver's listener: opens the three events in table order,
// starting over every 100 ms until all exist, then waits for one.
struct Listener {
    // Written by the listener thread without a lock. The test reads the handles only after it has
    // seen opened set.
    HANDLE events[SCREEN_EVENT_COUNT] = {};
    std::atomic<int> failed_opens{0};
    std::atomic<bool> opened{false};
};

DWORD WINAPI listen_for_display(LPVOID parameter)
{
    auto* l = static_cast<Listener*>(parameter);
    // The row moves on only after a successful open. If rows 0 and 1 open and row 2 is missing,
    // both handles are closed, one failure is counted, and after 100 ms the loop begins again at
    // row 0. Keeping the handles would keep alive events that their maker has already given up.
    for (int row = 0; row < SCREEN_EVENT_COUNT;) {
        l->events[row] = OpenEventA(EVENT_ALL_ACCESS, FALSE, ScreenEventTable[row].name);
        if (l->events[row]) {
            ++row;
            continue;
        }
        for (int i = 0; i < row; ++i)
            CloseHandle(l->events[i]);
        ++l->failed_opens;
        Sleep(100);
        row = 0;
    }
    // Set after the last handle is stored, so whoever sees true also sees the whole array.
    l->opened.store(true);
    // The result of the wait becomes the thread's exit code: WAIT_OBJECT_0 plus the row that was
    // signalled, or WAIT_TIMEOUT after a minute.
    return WaitForMultipleObjects(SCREEN_EVENT_COUNT, l->events, FALSE, 60000);
}

TEST(RunningService, AListenerStartedFirstRetriesUntilTheEventsExistAndKeepsThem)
{
    Listener listener;
    HANDLE thread = CreateThread(nullptr, 0, listen_for_display, &listener, 0, nullptr);
    // Two failures are awaited before the service starts, which proves that the listener has gone
    // round its retry loop and did not simply find the events at its first attempt.
    for (int i = 0; i < 1000 && listener.failed_opens.load() < 2; ++i)
        Sleep(10);
    EXPECT_GE(listener.failed_opens.load(), 2);
    EXPECT_FALSE(listener.opened.load());

    DWORD pid = start_service();
    for (int i = 0; i < 3000 && !listener.opened.load(); ++i)
        Sleep(10);
    ASSERT_TRUE(listener.opened.load());
    EXPECT_EQ(display_state(1), 1u);
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    DWORD woke = 0;
    GetExitCodeThread(thread, &woke);
    EXPECT_EQ(woke, WAIT_OBJECT_0 + 1);
    CloseHandle(thread);
    stop_service(pid);

    // The listener still holds the events: a new start opens them and
    // signals them as before.
    pid = start_service();
    EXPECT_EQ(display_state(0), 1u);
    // The listener thread has ended and its wait used up the signal of state 1, so only the new
    // service's signal for state 0 can satisfy this one.
    EXPECT_EQ(WaitForMultipleObjects(SCREEN_EVENT_COUNT, listener.events, FALSE, 20000), WAIT_OBJECT_0);
    stop_service(pid);
    for (HANDLE h : listener.events)
        CloseHandle(h);
}

TEST(RunningService, EventsAreOpenOnlyToTheDriverHostAndTheSystem)
{
    constexpr gid_t kDriverGroup = 4242;
    // Giving files to another group and starting processes under other ids needs root. Without it,
    // only the mode and the owner are checked.
    const bool root = geteuid() == 0;
    if (root)
        setenv("KIVREL_LOCAL_SERVICE_GROUP", "4242", 1);
    DWORD pid = start_service();
    unsetenv("KIVREL_LOCAL_SERVICE_GROUP");
    for (const ScreenEvent& row : ScreenEventTable) {
        // Adding 7 skips "Global\", so the first row is looked up as
        // Objects/Global/ObjKivrScreenOFF.
        std::string file = kvtest::root() + "/Objects/Global/" + (row.name + 7);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << "owner (the system account) and the driver host's group only";
        EXPECT_EQ(st.st_uid, geteuid());
        if (root) {
            EXPECT_EQ(st.st_gid, kDriverGroup);
        }
    }
    if (root) {
        // The other user must be able to pass through the root folder. Otherwise a refusal could
        // come from the path and would say nothing about the event's own mode.
        chmod(kvtest::root().c_str(), 0755);
        auto open_as = [](uid_t uid, gid_t gid) {
            return kvtest::child_exit_code(
                kvtest::spawn_process({SYNC_PEER_PATH, "open", ScreenEventTable[1].name}, kvtest::root(), uid, gid));
        };
        // Both calls use the same user and differ only in the group, so the group alone decides
        // between refusal and success.
        EXPECT_EQ(open_as(65534, 65534), ERROR_ACCESS_DENIED) << "anybody else can neither signal nor wait";
        EXPECT_EQ(open_as(65534, kDriverGroup), 0) << "the driver host's group can";
    }
    stop_service(pid);
}

} // namespace
