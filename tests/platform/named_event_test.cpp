// Named events: names, lifetime, access from security descriptors, and use
// across processes (the peer is tests/platform/sync_peer.cpp).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "support/test_support.h"

namespace {

// Gives the path of the file behind a named object, `ns` being Global or Local, so that a test can
// look at its mode and group directly.
std::string object_file(const std::string& ns, const std::string& name)
{
    return kvtest::root() + "/Objects/" + ns + "/" + name;
}

// Starts the peer; with `uid` set, as that user in group `gid` alone.
pid_t start_peer(std::vector<std::string> args, uid_t uid = 0, gid_t gid = 0)
{
    // The program path goes first, as argument zero. The vector is taken by value, so the caller's
    // list stays as it was.
    args.insert(args.begin(), SYNC_PEER_PATH);
    return kvtest::spawn_process(args, kvtest::root(), uid, gid);
}

int peer_result(pid_t pid) { return kvtest::child_exit_code(pid); }

// Three allow entries with one mask, for SYSTEM, the built-in administrators and Local Service.
// The mode table below expects this to become 0660 with the Local Service group.
const char* const kServiceDescriptor = "D:P(A;;0x1F0003;;;SY)(A;;0x1F0003;;;BA)(A;;0x1F0003;;;LS)";

// Creates an event with a descriptor string (null: no descriptor).
HANDLE create_with(const char* sddl, const char* name, BOOL manual = FALSE)
{
    // Returns null both for a string that does not convert and for a failed create, with the last
    // error telling which. The descriptor is released here in either case, so callers own just the
    // event handle.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (sddl && !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = CreateEventA(sddl ? &sa : nullptr, manual, FALSE, name);
    // The error of CreateEventA is saved across LocalFree, which may change it. Callers rely on
    // it, for example to see ERROR_NONE_MAPPED.
    DWORD error = GetLastError();
    LocalFree(sd);
    SetLastError(error);
    return h;
}

TEST(NamedEvents, OpenFailsUntilCreatedAndAfterTheLastClose)
{
    // Clearing the error first makes sure that the code read below comes from the failed open and
    // not from an earlier call.
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Later"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "no namespace yet";
    // This event brings the Global namespace into being without the name under test. It stays open
    // to the end, so the last open fails for want of the name and not of the namespace.
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, "Global\\Other");
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Later"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "namespace, but not this name";

    HANDLE created = CreateEventA(nullptr, FALSE, FALSE, "Global\\Later");
    ASSERT_NE(created, nullptr);
    // A last error of 0 after a successful create means the event is new; an existing one would
    // give ERROR_ALREADY_EXISTS.
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Later");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0) << "both handles name one event";

    // The creating handle is closed first on purpose: the event must outlive its creator for as
    // long as `opened` remains.
    CloseHandle(created);
    HANDLE reopened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Later");
    EXPECT_NE(reopened, nullptr) << "one handle still holds it";
    CloseHandle(reopened);
    CloseHandle(opened);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\Later"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "gone with its last handle";
    CloseHandle(other);
}

TEST(NamedEvents, CreatingAnExistingNameOpensItAsItIs)
{
    // The first event is auto reset and starts signaled; the second call asks for the opposite of
    // both and must be ignored. The wait on `second` then succeeds and uses up the signal, so the
    // wait on `first` times out. Had manual reset been taken over, that second wait would succeed
    // as well.
    HANDLE first = CreateEventA(nullptr, FALSE, TRUE, "Local\\Shared");
    ASSERT_NE(first, nullptr);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, "Shared"); // a plain name is a Local one
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "the state is kept";
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT) << "and so is the auto reset";
    HANDLE global = CreateEventA(nullptr, FALSE, FALSE, "Global\\Shared");
    EXPECT_EQ(GetLastError(), 0u) << "Global and Local are apart";
    // Opening through the wide call shows that both spellings reach the same name.
    HANDLE wide = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Shared");
    EXPECT_NE(wide, nullptr);
    for (HANDLE h : {first, second, global, wide})
        CloseHandle(h);
}

TEST(NamedEvents, NamesMustBeOnePathComponent)
{
    // A name becomes a file name below the namespace folder, so it must not be missing, contain a
    // separator of either kind, or be a dot entry that leads elsewhere. Create and open have to
    // refuse the same names, hence both are tried, with the same error.
    for (const char* name : {"Global\\", "Global\\a\\b", "a/b", "..", "Local\\.", "Global\\../../etc"}) {
        SetLastError(0);
        EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
    }
}

TEST(NamedEvents, HandlesCarryTheAccessTheyWereOpenedWith)
{
    // Manual reset keeps the signal up until the end, so the last wait still sees what set_only
    // signaled. The refused wait in between does not disturb it.
    HANDLE owner = CreateEventA(nullptr, TRUE, FALSE, "Global\\Rights");
    HANDLE wait_only = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Rights");
    HANDLE set_only = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\Rights");
    ASSERT_TRUE(wait_only && set_only);
    EXPECT_FALSE(SetEvent(wait_only));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(SetEvent(set_only));
    EXPECT_EQ(WaitForSingleObject(set_only, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WaitForSingleObject(wait_only, 0), WAIT_OBJECT_0);
    for (HANDLE h : {owner, wait_only, set_only})
        CloseHandle(h);
}

// One row of the table: the descriptor string to create the event with, and the permission bits
// its file must end up with. `local_service_group` says that the file must also belong to the
// group named in the environment.
struct ModeCase {
    const char* name;
    const char* sddl; // null: no descriptor
    unsigned mode;
    bool local_service_group;
};

class DescriptorModes : public ::testing::TestWithParam<ModeCase> {};

// Creates the event from the row's descriptor, then reads mode and group from the object file
// itself.
TEST_P(DescriptorModes, BecomeTheObjectFileMode)
{
    const ModeCase& c = GetParam();
    // The group setting is needed just while the event is created. It is removed again before the
    // first check, so an early return cannot leave it set for later tests.
    setenv("KIVREL_LOCAL_SERVICE_GROUP", "4242", 1);
    HANDLE h = create_with(c.sddl, "Global\\Mode");
    unsetenv("KIVREL_LOCAL_SERVICE_GROUP");
    if (c.local_service_group && geteuid() != 0) {
        // Only root may give a file to a group it is not in.
        EXPECT_EQ(h, nullptr);
        GTEST_SKIP() << "needs root to hand the object to another group";
    }
    ASSERT_NE(h, nullptr);
    struct stat st;
    ASSERT_EQ(stat(object_file("Global", "Mode").c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so a stray one of those fails
    // the test too.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.local_service_group) {
        EXPECT_EQ(st.st_gid, 4242u);
    }
    // Rights belong to the open handle and not to the file mode. Even the row with mode 0000 must
    // leave its creator able to set and wait.
    EXPECT_TRUE(SetEvent(h)) << "the creator's handle works whatever the mode";
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
}

// The rows show how accounts turn into mode digits. Local Service alone fills the group digit,
// giving 0060; adding SYSTEM fills the owner digit, giving 0660. Everyone fills all three, giving
// 0666. Administrators alone add no digit, which leaves 0000, a mode that root passes anyway.
// Without a descriptor the creator alone gets 0600.
INSTANTIATE_TEST_SUITE_P(Table, DescriptorModes,
                         ::testing::Values(ModeCase{"NoDescriptorIsTheCreatorAlone", nullptr, 0600, false},
                                           ModeCase{"SystemAdministratorsAndLocalService", kServiceDescriptor, 0660,
                                                    true},
                                           ModeCase{"LocalServiceWithGenericRights", "D:(A;;GA;;;LS)", 0060, true},
                                           ModeCase{"Everyone", "D:(A;;GA;;;WD)", 0666, false},
                                           ModeCase{"AdministratorsOnlyIsRootOnly", "D:(A;;GA;;;BA)", 0000, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

TEST(SecurityDescriptors, RefuseWhatTheyCannotExpress)
{
    // Each string departs from an accepted form in one place: an owner part, a deny entry, an
    // unknown account, an unknown right, inheritance flags, a missing parenthesis, trailing text,
    // a hex prefix without digits, and a mask of 33 bits that does not fit in 32.
    const char* bad[] = {"",
                         "O:SYD:(A;;GA;;;SY)",
                         "D:(D;;GA;;;SY)",
                         "D:(A;;GA;;;XX)",
                         "D:(A;;ZZ;;;SY)",
                         "D:(A;OI;GA;;;SY)",
                         "D:(A;;GA;;;SY",
                         "D:(A;;GA;;;SY)junk",
                         "D:(A;;0x;;;SY)",
                         "D:(A;;0x1FFFFFFFF;;;SY)"};
    for (const char* text : bad) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, nullptr))
            << text;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << text;
        EXPECT_EQ(sd, nullptr);
    }
    // The string is a good one here, so the revision 2 is the sole reason for the refusal.
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kServiceDescriptor, 2, &sd, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));

    // The address of a plain int is no descriptor, and the create call must notice this instead of
    // using it as one.
    int foreign = 0;
    SECURITY_ATTRIBUTES sa{sizeof sa, &foreign, FALSE};
    EXPECT_EQ(CreateEventA(&sa, FALSE, FALSE, "Global\\Foreign"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));

    // A group name that does not resolve must make the create fail, not fall back to some other
    // group.
    setenv("KIVREL_LOCAL_SERVICE_GROUP", "no-such-group-here", 1);
    EXPECT_EQ(create_with(kServiceDescriptor, "Global\\NoGroup"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
    unsetenv("KIVREL_LOCAL_SERVICE_GROUP");
}

TEST(NamedEventsAcrossProcesses, APeerStartedFirstWaitsForTheNameAndAnswers)
{
    // The peer starts before either name exists, so it has to keep trying to open them. The 20000
    // ms limit bounds its wait, and the same figure bounds ours below.
    pid_t peer = start_peer({"relay", "Global\\Ping", "Global\\Pong", "20000"});
    ASSERT_GT(peer, 0);
    Sleep(50); // the peer retries meanwhile
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "Global\\Pong");
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "Global\\Ping");
    // An event without a name that nobody sets. It sits at index 0, so the expected result
    // WAIT_OBJECT_0 + 1 can come from `pong` alone.
    HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(ping && pong && never);
    EXPECT_TRUE(SetEvent(ping));
    // A private and a named object in one wait.
    HANDLE both[] = {never, pong};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(peer_result(peer), 0);
    for (HANDLE h : {ping, pong, never})
        CloseHandle(h);
}

TEST(NamedEventsAcrossProcesses, TheObjectLivesWhileAnyProcessHoldsIt)
{
    // The signal on `mine` is the proof that the holder has its own handle. Closing `mine` before
    // that could drop the last handle and with it the name.
    HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, "Global\\Held");
    pid_t holder = start_peer({"hold", "Global\\Held"});
    ASSERT_GT(holder, 0);
    ASSERT_EQ(WaitForSingleObject(mine, 20000), WAIT_OBJECT_0) << "the holder opened it";
    CloseHandle(mine);
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Held");
    EXPECT_NE(again, nullptr) << "the holder keeps it alive";
    // This handle must be closed before the kill, or it would keep the event alive and hide
    // whether the dead holder still counts.
    CloseHandle(again);

    kill(holder, SIGKILL);
    // Reaping the child makes sure it is really gone before the name is looked up; kill alone does
    // not wait for that.
    waitpid(holder, nullptr, 0);
    SetLastError(0);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\Held"), nullptr) << "a dead holder holds nothing";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The leftover name must not hand back the old event: no ERROR_ALREADY_EXISTS, and no signal
    // carried over.
    HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, "Global\\Held");
    EXPECT_EQ(GetLastError(), 0u) << "the name makes a new event";
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
}

TEST(NamedEventsAcrossProcesses, OnlyTheAccountsTheDescriptorNamesGetIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the peer as other users";
    constexpr gid_t kDriverGroup = 4242;
    constexpr uid_t kNobody = 65534;
    // Without this the peer could be stopped at the root folder, and the result would say nothing
    // about the mode of the object itself.
    chmod(kvtest::root().c_str(), 0755); // let other users reach the objects
    setenv("KIVREL_LOCAL_SERVICE_GROUP", "4242", 1);
    HANDLE h = create_with(kServiceDescriptor, "Global\\Guarded");
    unsetenv("KIVREL_LOCAL_SERVICE_GROUP");
    ASSERT_NE(h, nullptr);

    // The peer reports the error code as its exit status, which works because ERROR_ACCESS_DENIED
    // is 5 and fits in the eight bits of a status.
    EXPECT_EQ(peer_result(start_peer({"open", "Global\\Guarded"}, kNobody, kNobody)), ERROR_ACCESS_DENIED)
        << "a stranger can neither signal nor wait";
    // Confirms from the owner's side that the refused peer left the event unsignaled.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    // The user is the same as before and just the group differs, so the access gained can come
    // from nothing but the group digit of the mode.
    EXPECT_EQ(peer_result(start_peer({"open", "Global\\Guarded"}, kNobody, kDriverGroup)), 0)
        << "the driver host's group can";
    CloseHandle(h);
}

} // namespace
