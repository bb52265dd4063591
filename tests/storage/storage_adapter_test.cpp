// The plug-in's storage adapter over the installed system adapter: the
// table it hands out, Attach and Detach, the private pipeline copy, the
// dump of CreateDatabase and the forwarding of every record call.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/trace.h"
#include "plugin_fixture.h"
#include "support/test_support.h"

namespace {

using namespace storagetest;

constexpr UCHAR ANY = WINBIO_SUBTYPE_ANY;

// The message of a trace line, after its "[level][line][function] " header.
std::string message_of(const std::string& line)
{
    // The search starts at index 1 and passes three closing brackets: in "[4][120][DumpGuid] x"
    // they are at 2, 7 and 17, and the message starts at 19. A message that itself begins with a
    // bracket, such as "[Format] Guid = ...", therefore comes back whole.
    size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i)
        at = line.find(']', at + 1);
    // The 2 skips the bracket and the space after it. A line with fewer than three closing
    // brackets has no full header and is returned as it is.
    return at == std::string::npos ? line : line.substr(at + 2);
}

// Compares the whole message, not a part of it, so an expected text must match to the last space,
// as in "Detach wbio storage adapter ends   --".
bool traced(const std::string& message)
{
    for (const std::string& line : PlugIn::lines())
        if (message_of(line) == message)
            return true;
    return false;
}

TEST(StorageInterface, TableHoldsTheSlotsInOrder)
{
    EXPECT_EQ(WbioQueryStorageInterface(nullptr), E_POINTER);
    PWINBIO_STORAGE_INTERFACE table = nullptr;
    ASSERT_EQ(WbioQueryStorageInterface(&table), S_OK);
    ASSERT_EQ(table, &StorageAdapterInterface);
    EXPECT_EQ(table->Version.MajorVersion, 1);
    EXPECT_EQ(table->Version.MinorVersion, 0);
    EXPECT_EQ(table->Type, WINBIO_ADAPTER_TYPE_STORAGE);
    // Holds for 64-bit pointers: 30 slots of 8 bytes make 240, and the version, type, size and
    // adapter id before them take the other 32.
    EXPECT_EQ(table->Size, 272u);
    const GUID id = {0x7F6C2610, 0xFDBA, 0x41A3, {0xAE, 0x1C, 0x8F, 0xD5, 0x84, 0x59, 0x8D, 0x13}};
    EXPECT_TRUE(IsEqualGUID(table->AdapterId, id));
    // Reads the function pointers from Attach on as one array. This catches two swapped slots of
    // the same signature, such as FirstRecord and NextRecord, which the compiler would accept.
    void* const* slot = reinterpret_cast<void* const*>(&table->Attach);
    const void* const expected[] = {
        reinterpret_cast<void*>(StorageAdapterAttach),           reinterpret_cast<void*>(StorageAdapterDetach),
        reinterpret_cast<void*>(StorageAdapterClearContext),     reinterpret_cast<void*>(StorageAdapterCreateDatabase),
        reinterpret_cast<void*>(StorageAdapterEraseDatabase),    reinterpret_cast<void*>(StorageAdapterOpenDatabase),
        reinterpret_cast<void*>(StorageAdapterCloseDatabase),    reinterpret_cast<void*>(StorageAdapterGetDataFormat),
        reinterpret_cast<void*>(StorageAdapterGetDatabaseSize),  reinterpret_cast<void*>(StorageAdapterAddRecord),
        reinterpret_cast<void*>(StorageAdapterDeleteRecord),     reinterpret_cast<void*>(StorageAdapterQueryBySubject),
        reinterpret_cast<void*>(StorageAdapterQueryByContent),   reinterpret_cast<void*>(StorageAdapterGetRecordCount),
        reinterpret_cast<void*>(StorageAdapterFirstRecord),      reinterpret_cast<void*>(StorageAdapterNextRecord),
        reinterpret_cast<void*>(StorageAdapterGetCurrentRecord), reinterpret_cast<void*>(StorageAdapterControlUnit),
        reinterpret_cast<void*>(StorageAdapterControlUnitPrivileged)};
    // The expected table has 19 entries; the condition keeps the index inside it, and the
    // remaining 11 slots must be null.
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(slot[i], i < 19 ? expected[i] : nullptr) << "slot " << i;
}

// ---- Attach and the pipeline copy -------------------------------------------------------

TEST_F(PlugIn, FrameworkHandleStaysInvalidWhileTheSystemAdapterSeesItsOwn)
{
    attach();
    StorageContext* context = pipeline.StorageContext;
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(system_adapter_loaded());
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    // A pipeline has room for one StorageContext and one StorageHandle, so the system adapter
    // works on a second one that holds its own. The sensor and engine fields must be equal in
    // both.
    PWINBIO_PIPELINE copy = lower();
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, &pipeline);
    EXPECT_EQ(copy->StorageInterface, context->SysStorageInterface);
    EXPECT_NE(copy->StorageContext, nullptr) << "the system adapter's own context";
    EXPECT_NE(copy->StorageContext, pipeline.StorageContext);
    EXPECT_EQ(copy->SensorHandle, pipeline.SensorHandle);
    EXPECT_EQ(copy->EngineContext, pipeline.EngineContext);
    EXPECT_EQ(copy->EngineHandle, pipeline.EngineHandle);

    ASSERT_EQ(create(), S_OK);
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_NE(copy->StorageHandle, INVALID_HANDLE_VALUE) << "the open database, in the copy only";
    EXPECT_EQ(pipeline.StorageContext, context);
    ASSERT_EQ(add(1, 1), S_OK);
    // The context is still attached after the close, so the copy can still be read to see its
    // handle reset.
    EXPECT_EQ(slots().CloseDatabase(&pipeline), S_OK);
    EXPECT_EQ(copy->StorageHandle, INVALID_HANDLE_VALUE);
    // Sixteen f digits are INVALID_HANDLE_VALUE, which is -1, printed as a 64-bit pointer.
    EXPECT_TRUE(traced("PipelineForLowerAdapter->StorageHandle = " + std::string("0xffffffffffffffff")));
}

struct RefusedAttach {
    const char* name;
    bool context_set;
    bool handle_set;
};

class RefusedAttaches : public PlugIn, public ::testing::WithParamInterface<RefusedAttach> {};

// Attach has to check both fields before it loads the library or writes to the pipeline. A set
// context, a set handle, or both give the same error.
TEST_P(RefusedAttaches, LoadNothingAndChangeNothing)
{
    // With the library in place, system_adapter_loaded() can be false only because Attach refused,
    // not because there was nothing to load.
    ASSERT_TRUE(install_system_adapter());
    StorageContext other{};
    if (GetParam().context_set)
        pipeline.StorageContext = &other;
    if (GetParam().handle_set)
        pipeline.StorageHandle = reinterpret_cast<HANDLE>(0x44);
    // Taken after the parameters are applied, so the byte comparison below covers the fields that
    // were set as well as those left alone.
    const WINBIO_PIPELINE before = pipeline;
    EXPECT_EQ(StorageAdapterAttach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_FALSE(system_adapter_loaded());
    EXPECT_EQ(memcmp(&pipeline, &before, sizeof pipeline), 0);
    const StorageContext untouched{};
    EXPECT_EQ(memcmp(&other, &untouched, sizeof other), 0);
    // The context is a local variable of this test; if it stayed set, TearDown would call Detach
    // on it.
    pipeline.StorageContext = nullptr; // not ours to detach
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedAttaches,
                         ::testing::Values(RefusedAttach{"context_already_set", true, false},
                                           RefusedAttach{"storage_handle_set", false, true},
                                           RefusedAttach{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlugIn, SecondAttachLeavesTheFirstAlone)
{
    attach();
    StorageContext* first = pipeline.StorageContext;
    // A copy of the contents, because an Attach that refilled the same context in place would
    // leave the pointer unchanged and pass the check on it.
    const StorageContext saved = *first;
    EXPECT_EQ(StorageAdapterAttach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(pipeline.StorageContext, first);
    EXPECT_EQ(memcmp(first, &saved, sizeof saved), 0);
    EXPECT_EQ(create(), S_OK);
}

struct BrokenAdapter {
    const char* name;
    const char* installed; // the file installed as the system adapter, or null
    HRESULT result;
};

// Each case stops the load one step later: no file, a file without the export, a query function
// that fails, and a table lacking slots that are to be forwarded. The result shows which step
// failed.
class BrokenAdapters : public PlugIn, public ::testing::WithParamInterface<BrokenAdapter> {};

TEST_P(BrokenAdapters, AttachFailsAndLeavesNothingLoadedOrAttached)
{
    const char* installed = GetParam().installed;
    // With a null path nothing is linked into the plug-in folder, which is the case of the missing
    // library.
    if (installed) {
        const std::string folder = kvtest::native("C:\\Windows\\System32\\WinBioPlugIns");
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(installed, folder + "/WinBioStorageAdapter.dll");
    }
    EXPECT_EQ(StorageAdapterAttach(&pipeline), GetParam().result);
    EXPECT_EQ(pipeline.StorageContext, nullptr);
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    // Asks for the link's target, to see that a library loaded before the failure was released
    // again. Without a file there is no module to ask about.
    if (installed) {
        EXPECT_FALSE(module_loaded(installed));
    }
    EXPECT_TRUE(traced("failed to call LoadSysStorageAdapter"));
    // The slot table comes from SetUp, so the call still reaches the plug-in's own CreateDatabase,
    // which finds no context and refuses.
    EXPECT_EQ(create(), WINBIO_E_INVALID_DEVICE_STATE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenAdapters,
    ::testing::Values(BrokenAdapter{"no_library", nullptr, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
                      BrokenAdapter{"library_without_the_export", FAKE_NO_EXPORT_PATH,
                                    HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
                      BrokenAdapter{"query_refused", FAKE_QUERY_FAILS_PATH, E_NOTIMPL},
                      BrokenAdapter{"table_without_the_forwarded_slots", FAKE_PARTIAL_TABLE_PATH, E_UNEXPECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- CreateDatabase and its dump ------------------------------------------------------

TEST_F(PlugIn, CreateDatabaseWithoutContextWritesNoDumpLines)
{
    // No attach() comes before this, so StorageContext is null and the call must fail before it
    // dumps its arguments.
    EXPECT_EQ(create(), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_TRUE(traced("Invalid condition (Pipeline->StorageContext == NULL )"));
    for (const std::string& line : lines())
        EXPECT_EQ(line.find("Guid ="), std::string::npos) << line;
    EXPECT_FALSE(traced("Factor = 0X00000008"));
    EXPECT_FALSE(traced("InitialSize = 16"));
}

TEST_F(PlugIn, CreateDatabaseDumpsItsArgumentsFirst)
{
    attach();
    // Drops the lines written during attach(); some of them may also contain " = " and would end
    // up in the dump compared below.
    kv_trace_clear_capture();
    ASSERT_EQ(create(), S_OK);
    std::vector<std::string> dump;
    for (const std::string& line : lines()) {
        const std::string m = message_of(line);
        // Keeps only the "name = value" messages, in the order written; other lines that
        // CreateDatabase traces do not disturb the comparison.
        if (m.find(" = ") != std::string::npos)
            dump.push_back(m);
    }
    // The values are those passed by PlugIn::create(): WINBIO_TYPE_FINGERPRINT is 8, shown as
    // eight hex digits, followed by the index element count 0 and the initial size 16.
    const std::vector<std::string> expected = {
        "[DatabaseId] Guid = {1A2B3C4D-5E6F-4A1B-9C8D-7E6F50413223}",
        "Factor = 0X00000008",
        "[Format] Guid = {7A23C065-7884-45A4-9F01-CBA7FBCB0179}",
        "FilePath = ",
        "ConnectString = ",
        "IndexElementCount = 0",
        "InitialSize = 16",
    };
    EXPECT_EQ(dump, expected);
    // Looks at the raw line, since message_of cuts off the header that holds the function name.
    EXPECT_NE(lines()[1].find("DumpGuid"), std::string::npos) << lines()[1];
}

// ---- Detach -----------------------------------------------------------------------------

// An update thread that is still replacing a template: it ends after a
// while and leaves a mark that Detach must already see when it returns.
struct SlowUpdate {
    // Atomic because a test may read it while the thread is still running, as
    // DetachWaitsOnlyForItsOwnEnginesThread does.
    std::atomic<bool> finished{false};
    static DWORD WINAPI run(LPVOID self)
    {
        // Long enough that a Detach that does not wait returns before the flag is set. The tests
        // depend on this margin in both directions.
        Sleep(200);
        static_cast<SlowUpdate*>(self)->finished = true;
        return 0;
    }
};

TEST_F(PlugIn, DetachWaitsForTheUpdateThreadEachTime)
{
    attach();
    SlowUpdate first;
    engine.dynUpdateThread = CreateThread(nullptr, 0, SlowUpdate::run, &first, 0, nullptr);
    ASSERT_NE(engine.dynUpdateThread, nullptr);
    EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
    EXPECT_TRUE(first.finished);
    EXPECT_EQ(engine.dynUpdateThread, nullptr) << "the wait closed the ended thread's handle";
    EXPECT_EQ(pipeline.StorageContext, nullptr);
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(system_adapter_loaded());

    SlowUpdate second;
    engine.dynUpdateThread = CreateThread(nullptr, 0, SlowUpdate::run, &second, 0, nullptr);
    // The first Detach cleared the context, so this one reports an error, yet it must still wait:
    // the wait may not depend on a storage context being attached.
    EXPECT_EQ(StorageAdapterDetach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_TRUE(second.finished);
    EXPECT_TRUE(traced("Detach wbio storage adapter ends   --"));
}

// Each unit waits for its own engine's update only; a unit whose engine
// was detached first (the service's order) has nothing left to wait for, and
// a context of another kind is never read as the engine's.
TEST_F(PlugIn, DetachWaitsOnlyForItsOwnEnginesThread)
{
    attach();
    EngineContext other{};
    other.id = CONTEXT_ID;
    SlowUpdate elsewhere;
    other.dynUpdateThread = CreateThread(nullptr, 0, SlowUpdate::run, &elsewhere, 0, nullptr);
    ASSERT_NE(other.dynUpdateThread, nullptr);
    pipeline.EngineContext = nullptr; // the engine went first
    EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
    // Relies on Detach returning well within the 200 ms that the other thread sleeps.
    EXPECT_FALSE(elsewhere.finished) << "another unit's update is not waited for";
    // The thread writes to a local variable of this test, so it has to end before the test
    // returns. Detach did not wait for it, and TearDown knows only the fixture's engine.
    WaitForSingleObject(other.dynUpdateThread, INFINITE);
    CloseHandle(other.dynUpdateThread);

    pipeline.EngineContext = &engine;
    attach();
    // Changed after attach(), so that only Detach sees an id other than CONTEXT_ID. The thread
    // handle is real, and a Detach that skipped the id check would wait for it and null it.
    engine.id = 0x12345678;
    SlowUpdate foreign;
    engine.dynUpdateThread = CreateThread(nullptr, 0, SlowUpdate::run, &foreign, 0, nullptr);
    EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK);
    EXPECT_NE(engine.dynUpdateThread, nullptr) << "not a context of this engine: its fields are not used";
    // Waits so that the thread is done with its local flag; TearDown then closes the handle, which
    // is still set.
    WaitForSingleObject(engine.dynUpdateThread, INFINITE);
}

TEST_F(PlugIn, DetachWithoutAnyUpdateThread)
{
    attach();
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    EXPECT_EQ(StorageAdapterDetach(&pipeline), S_OK) << "closes what the system adapter had open";
    EXPECT_EQ(StorageAdapterDetach(nullptr), E_POINTER);
    // Attaching again after a full Detach must work, and the record added before must still be
    // found once the database is opened by its id.
    attach();
    GUID id = kDatabaseId;
    ASSERT_EQ(slots().OpenDatabase(&pipeline, &id, nullptr, nullptr), S_OK);
    WINBIO_IDENTITY who = guid_identity(1);
    EXPECT_EQ(slots().QueryBySubject(&pipeline, &who, 1), S_OK);
}

// ---- Forwarding -----------------------------------------------------------------------

struct Forwarded {
    const char* name;
    std::function<HRESULT(PWINBIO_PIPELINE)> call;
};

// Runs one check over the 17 slots other than Attach and Detach, which have tests of their own.
class Forwarding : public PlugIn, public ::testing::WithParamInterface<Forwarded> {};

TEST_P(Forwarding, MissingPipelineOrContextIsRefusedBeforeTheSystemAdapter)
{
    EXPECT_EQ(GetParam().call(nullptr), E_POINTER);
    EXPECT_TRUE(traced("Invalid argument Pipeline"));
    // SetUp leaves StorageContext null and no system adapter is installed here, so the error has
    // to come from the plug-in's own check.
    EXPECT_EQ(GetParam().call(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
}

// Arguments for the calls in the table below. At namespace scope the lambdas can use them without
// a capture, and they outlive the registration of the tests. Their contents do not matter, as the
// calls are refused first.
GUID g_id = storagetest::kDatabaseId, g_format = storagetest::kFormat;
WINBIO_VERSION g_version;
SIZE_T g_size_a, g_size_b;
WINBIO_IDENTITY g_identity;
WINBIO_STORAGE_RECORD g_record;
UCHAR g_buffer[8];
ULONG g_status;

// A slot that gets forwarded needs an entry here, or its refusal of a missing pipeline or context
// goes untested.
INSTANTIATE_TEST_SUITE_P(
    Table, Forwarding,
    ::testing::Values(
        Forwarded{"ClearContext", [](PWINBIO_PIPELINE p) { return StorageAdapterClearContext(p); }},
        Forwarded{"CreateDatabase",
                  [](PWINBIO_PIPELINE p) {
                      return StorageAdapterCreateDatabase(p, &g_id, 8, &g_format, nullptr, nullptr, 0, 0);
                  }},
        Forwarded{"EraseDatabase",
                  [](PWINBIO_PIPELINE p) { return StorageAdapterEraseDatabase(p, &g_id, nullptr, nullptr); }},
        Forwarded{"OpenDatabase",
                  [](PWINBIO_PIPELINE p) { return StorageAdapterOpenDatabase(p, &g_id, nullptr, nullptr); }},
        Forwarded{"CloseDatabase", [](PWINBIO_PIPELINE p) { return StorageAdapterCloseDatabase(p); }},
        Forwarded{"GetDataFormat",
                  [](PWINBIO_PIPELINE p) { return StorageAdapterGetDataFormat(p, &g_format, &g_version); }},
        Forwarded{"GetDatabaseSize",
                  [](PWINBIO_PIPELINE p) { return StorageAdapterGetDatabaseSize(p, &g_size_a, &g_size_b); }},
        Forwarded{"AddRecord", [](PWINBIO_PIPELINE p) { return StorageAdapterAddRecord(p, &g_record); }},
        Forwarded{"DeleteRecord", [](PWINBIO_PIPELINE p) { return StorageAdapterDeleteRecord(p, &g_identity, 1); }},
        Forwarded{"QueryBySubject",
                  [](PWINBIO_PIPELINE p) { return StorageAdapterQueryBySubject(p, &g_identity, 1); }},
        Forwarded{"QueryByContent",
                  [](PWINBIO_PIPELINE p) { return StorageAdapterQueryByContent(p, ANY, nullptr, 0); }},
        Forwarded{"GetRecordCount", [](PWINBIO_PIPELINE p) { return StorageAdapterGetRecordCount(p, &g_size_a); }},
        Forwarded{"FirstRecord", [](PWINBIO_PIPELINE p) { return StorageAdapterFirstRecord(p); }},
        Forwarded{"NextRecord", [](PWINBIO_PIPELINE p) { return StorageAdapterNextRecord(p); }},
        Forwarded{"GetCurrentRecord",
                  [](PWINBIO_PIPELINE p) { return StorageAdapterGetCurrentRecord(p, &g_record); }},
        Forwarded{"ControlUnit",
                  [](PWINBIO_PIPELINE p) {
                      return StorageAdapterControlUnit(p, 1, g_buffer, 8, g_buffer, 8, &g_size_a, &g_status);
                  }},
        Forwarded{"ControlUnitPrivileged",
                  [](PWINBIO_PIPELINE p) {
                      return StorageAdapterControlUnitPrivileged(p, 1, g_buffer, 8, g_buffer, 8, &g_size_a, &g_status);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlugIn, EmptyQueryAndEndOfRecordsReachTheCallerUnchanged)
{
    attach();
    ASSERT_EQ(create(), S_OK);
    EXPECT_EQ(slots().QueryByContent(&pipeline, ANY, nullptr, 0), WINBIO_E_DATABASE_NO_RESULTS);
    WINBIO_IDENTITY nobody = guid_identity(9);
    EXPECT_EQ(slots().QueryBySubject(&pipeline, &nobody, ANY), WINBIO_E_DATABASE_NO_RESULTS);
    // Starts at a value that is neither the expected 0 nor a likely result, so the check shows
    // that the failed call wrote to it.
    SIZE_T count = 42;
    EXPECT_EQ(slots().GetRecordCount(&pipeline, &count), WINBIO_E_DATABASE_NO_RESULTS);
    EXPECT_EQ(count, 0u) << "a failed count is 0";
    EXPECT_EQ(slots().NextRecord(&pipeline), WINBIO_E_DATABASE_NO_RESULTS);

    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(2, 1), S_OK);
    ASSERT_EQ(slots().QueryByContent(&pipeline, ANY, nullptr, 0), S_OK);
    EXPECT_EQ(slots().GetRecordCount(&pipeline, &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(slots().FirstRecord(&pipeline), S_OK);
    EXPECT_EQ(slots().NextRecord(&pipeline), S_OK);
    // Two records match, so FirstRecord and one NextRecord use them up. Running off the end gives
    // a different code from having no results, as before the first add, and both must pass through
    // unchanged.
    EXPECT_EQ(slots().NextRecord(&pipeline), WINBIO_E_DATABASE_NO_MORE_RECORDS);
    // The same identity and sub-factor as the first record; add(2, 1) was accepted because its
    // identity differs.
    EXPECT_EQ(add(1, 1), WINBIO_E_DUPLICATE_ENROLLMENT);
    EXPECT_EQ(slots().ControlUnit(&pipeline, 7, nullptr, 0, nullptr, 0, &count, &g_status),
              WINBIO_E_INVALID_CONTROL_CODE);
}

TEST_F(PlugIn, FreshCopyPerCurrentRecord)
{
    attach();
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    WINBIO_IDENTITY who = guid_identity(1);
    ASSERT_EQ(slots().QueryBySubject(&pipeline, &who, 1), S_OK);
    WINBIO_STORAGE_RECORD a{}, b{};
    ASSERT_EQ(slots().GetCurrentRecord(&pipeline, &a), S_OK);
    memset(a.TemplateBlob, 0, a.TemplateBlobSize); // as a decryption in place would
    ASSERT_EQ(slots().GetCurrentRecord(&pipeline, &b), S_OK);
    // Builds the record again as the reference, which relies on make_record giving the same
    // contents here as for add(1, 1), with its sizes of 64 and 8 and version 0.
    OwnedRecord stored = make_record(1, 1);
    EXPECT_NE(a.TemplateBlob, b.TemplateBlob);
    EXPECT_TRUE(same_record(b, stored));
    // Queries again so that the record comes from a new result set, not from one that the write
    // into the first copy might have reached.
    ASSERT_EQ(slots().QueryBySubject(&pipeline, &who, 1), S_OK);
    ASSERT_EQ(slots().GetCurrentRecord(&pipeline, &b), S_OK);
    EXPECT_TRUE(same_record(b, stored)) << "nothing written into a copy reaches the database";
}

} // namespace
