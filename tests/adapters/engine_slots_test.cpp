// The engine adapter's small slots on an attached unit: the control-unit
// allow-list and the mapping of failed device calls, formats, extended
// information, power notices, the stubs and the key identifier; and the
// adapters' tables as the service reads them.
#include <set>

#include "adapter_fixture.h"
#include "kivrel_touch_engine.h"
#include "kivrel_touch_fp.h"

namespace adtest {
namespace {

// Gives each test an engine attached to the scripted device, whose answers can be changed and
// whose requests can be counted afterwards.
class EngineSlots : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        attach_engine_on_scripted();
    }
};

// No control-unit code of the framework reaches the driver: the private
// codes would hand any client raw frames, registers or the firmware.
TEST_F(EngineSlots, ControlUnitSendsNothingOffItsAllowList)
{
    // Attaching has already sent requests, so the test compares with the count at this point and
    // not with zero.
    const size_t before = scripted->requests().size();
    // The sensor type code is one the engine itself sends while attaching. It is refused here all
    // the same, because the list governs what callers may pass in, not the engine's own device
    // calls.
    const ULONG codes[] = {IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, 0x442014u /* write register */,
                           0x442080u /* raw frames */, IOCTL_BIOMETRIC_UPDATE_FIRMWARE,
                           IOCTL_BIOMETRIC_CAPTURE_DATA, IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, 5566, 0};
    UCHAR send[8] = {}, receive[8] = {};
    for (ULONG code : codes) {
        // The privileged slot refuses the same codes, so privilege does not widen the list.
        for (PIBIO_ENGINE_CONTROL_UNIT_FN slot : {EngineAdapterControlUnit, EngineAdapterControlUnitPrivileged}) {
            // Starting at 99 makes the 0 checked below proof that a refusal also clears the
            // received size.
            SIZE_T received = 99;
            ULONG operation = 99;
            EXPECT_EQ(slot(&pipeline, code, send, sizeof send, receive, sizeof receive, &received, &operation),
                      WINBIO_E_INVALID_CONTROL_CODE)
                << std::hex << code;
            EXPECT_EQ(received, 0u);
        }
    }
    // Eight codes through two slots make 16 calls, and none of them may have added a request.
    EXPECT_EQ(scripted->requests().size(), before);
    SIZE_T received = 0;
    ULONG operation = 0;
    // A null receive buffer that claims 8 bytes, or a null operation pointer, is reported as a
    // pointer error and not as an invalid code.
    EXPECT_EQ(EngineAdapterControlUnit(&pipeline, 1, send, 8, nullptr, 8, &received, &operation), E_POINTER);
    EXPECT_EQ(EngineAdapterControlUnit(&pipeline, 1, send, 8, receive, 8, &received, nullptr), E_POINTER);
}

// The engine's own device calls: a failed call becomes the HRESULT of its
// Win32 error, and never success when that error is 0.
TEST_F(EngineSlots, FailedDeviceCallsMapToTheirError)
{
    struct row {
        const char* what;
        scripted_answer answer;
        HRESULT expected;
        uint32_t time;
    };
    // The bytes 0x10, 0x27, 0, 0 are little-endian 0x2710, or 10000. The status 0x80070000 turns
    // into Win32 error 0, and HRESULT_FROM_WIN32(0) is S_OK, so the failure has to become E_FAIL.
    // The short answer has one of four bytes: the call still succeeds, but the time is 0 and not
    // the partial value 0x10.
    const row rows[] = {
        {"answered", {STATUS_SUCCESS, {0x10, 0x27, 0, 0}}, S_OK, 10000},
        {"refused", {STATUS_INVALID_DEVICE_REQUEST, {}}, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), 0},
        {"failed", {STATUS_UNSUCCESSFUL, {}}, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE), 0},
        {"failed without an error", {static_cast<NTSTATUS>(0x80070000), {}}, E_FAIL, 0},
        {"answered short", {STATUS_SUCCESS, {0x10}}, S_OK, 0},
    };
    for (const row& r : rows) {
        scripted->answer(IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, r.answer);
        // No row expects 5, so each check of the time shows that the call wrote it, even when it
        // failed.
        uint32_t time = 5;
        EXPECT_EQ(GetCaptureTime(&pipeline, &time), r.expected) << r.what;
        EXPECT_EQ(time, r.time) << r.what;
    }
    EXPECT_EQ(GetCaptureTime(&pipeline, nullptr), E_POINTER);
}

TEST_F(EngineSlots, SensorTypeRefusedByTheDriverFailsAttach)
{
    // The fixture has already attached the engine, so it is detached first to run the attach again
    // with a different answer.
    ASSERT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    scripted->answer(IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, {STATUS_INVALID_DEVICE_REQUEST, {}});
    // This is the mapping of the test above at work: the refused request gives Win32 error 1,
    // ERROR_INVALID_FUNCTION, and HRESULT_FROM_WIN32 makes it 0x80070001. Attach hands it on
    // instead of replacing it with a general failure.
    EXPECT_EQ(EngineAdapterAttach(&pipeline), static_cast<HRESULT>(0x80070001));
}

TEST_F(EngineSlots, FormatsInformationAndPower)
{
    WINBIO_REGISTERED_FORMAT format{};
    GUID vendor{};
    ASSERT_EQ(EngineAdapterQueryPreferredFormat(&pipeline, &format, &vendor), S_OK);
    // The ANSI 381 owner and type. Sample acceptance goes with them: it refuses a record whose
    // owner is 0x31 or whose type is 0x402.
    EXPECT_EQ(format.Owner, 0x001B);
    EXPECT_EQ(format.Type, 0x0401);
    EXPECT_EQ(vendor.Data1, 0x7A23C065u);
    EXPECT_EQ(vendor.Data4[7], 0x79);

    // The size of 0 means templates carry no index vector, so a database for this engine is
    // created with 0 index elements.
    SIZE_T count = 5;
    EXPECT_EQ(EngineAdapterQueryIndexVectorSize(&pipeline, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(EngineAdapterQueryIndexVectorSize(&pipeline, nullptr), E_POINTER);

    WINBIO_EXTENDED_ENGINE_INFO info;
    // Filled with 0xCC so that a word the call leaves unwritten fails the comparison, including
    // the words expected to be 0.
    memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(EngineAdapterQueryExtendedInfo(&pipeline, &info, sizeof info), S_OK);
    // Nine words of 4 bytes cover the whole 36-byte structure, which is why a size of 35 is
    // refused below.
    const ULONG words[9] = {0, 8, 1, 12, 12, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&info, words, sizeof words), 0);
    EXPECT_EQ(EngineAdapterQueryExtendedInfo(&pipeline, &info, 35), E_INVALIDARG);

    // Events are accepted by value and not by range: 10 passes while 7, between two accepted
    // values, is refused, and so is 19 just past the highest one.
    for (ULONG event : {4u, 10u, 18u})
        EXPECT_EQ(EngineAdapterNotifyPowerChange(&pipeline, event), S_OK) << event;
    for (ULONG event : {0u, 7u, 19u})
        EXPECT_EQ(EngineAdapterNotifyPowerChange(&pipeline, event), E_INVALIDARG) << event;
    EXPECT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
}

TEST_F(EngineSlots, StubsCheckTheirArgumentsAndAnswerAsFixed)
{
    SIZE_T size = 1, count = 1;
    PUCHAR buffer = nullptr;
    PWINBIO_BIR bir = nullptr;
    // The pointer is only a non-null start value and is not followed here. IdentifyAll has to
    // replace it, which the check for null at the end shows.
    struct _WINBIO_PRESENCE* presence = reinterpret_cast<struct _WINBIO_PRESENCE*>(&size);
    UCHAR algorithm[4] = {};
    struct row {
        const char* what;
        HRESULT result;
        HRESULT expected;
    };
    // The calls run while this table is being initialised, from top to bottom, so their effects on
    // the shared variables are complete before the loop compares anything. QueryHashAlgorithms
    // gets the same count after IdentifyAll has set it, so the final check for 0 also needs that
    // stub to leave no other value there. The last three rows pass null throughout and still get
    // E_NOTIMPL, whereas Activate and GetEnrollmentHash check their pointers first.
    const row rows[] = {
        {"Activate", EngineAdapterActivate(&pipeline), S_OK},
        {"Activate without pipeline", EngineAdapterActivate(nullptr), E_POINTER},
        {"PipelineInit", EngineAdapterPipelineInit(&pipeline), S_OK},
        {"PipelineCleanup", EngineAdapterPipelineCleanup(&pipeline), S_OK},
        {"RefreshCache", EngineAdapterRefreshCache(&pipeline), S_OK},
        {"SetEnrollmentSelector", EngineAdapterSetEnrollmentSelector(&pipeline, 1), S_OK},
        {"SetEnrollmentSelector 0", EngineAdapterSetEnrollmentSelector(&pipeline, 0), E_INVALIDARG},
        {"IdentifyAll", EngineAdapterIdentifyAll(&pipeline, &count, &presence), S_OK},
        {"ExportEngineData", EngineAdapterExportEngineData(&pipeline, 0, &bir, &size), E_NOTIMPL},
        {"GetEnrollmentHash", EngineAdapterGetEnrollmentHash(&pipeline, &buffer, &size), E_NOTIMPL},
        {"GetEnrollmentHash without size", EngineAdapterGetEnrollmentHash(&pipeline, &buffer, nullptr), E_POINTER},
        {"QueryHashAlgorithms", EngineAdapterQueryHashAlgorithms(&pipeline, &count, &size, &buffer), E_NOTIMPL},
        {"SetHashAlgorithm", EngineAdapterSetHashAlgorithm(&pipeline, 4, algorithm), E_NOTIMPL},
        {"SetHashAlgorithm size 0", EngineAdapterSetHashAlgorithm(&pipeline, 0, algorithm), E_INVALIDARG},
        {"Reserved_1", EngineAdapterReserved_1(&pipeline, nullptr), E_NOTIMPL},
        {"SelectCalibrationFormat", EngineAdapterSelectCalibrationFormat(nullptr, nullptr, 0, nullptr, nullptr),
         E_NOTIMPL},
        {"QueryCalibrationData", EngineAdapterQueryCalibrationData(nullptr, nullptr, nullptr, nullptr, 0), E_NOTIMPL},
        {"SetAccountPolicy", EngineAdapterSetAccountPolicy(nullptr, nullptr, 0), E_NOTIMPL},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.result, r.expected) << r.what;
    EXPECT_EQ(count, 0u) << "IdentifyAll reports no presence";
    EXPECT_EQ(presence, nullptr);
}

TEST_F(EngineSlots, KeyIdentifiersAreUnforeseeable)
{
    const UCHAR key[32] = {1, 2, 3};
    // A set drops duplicates, so its size is the number of different identifiers. Among 64 draws
    // there are 64 * 63 / 2 = 2016 pairs, so a chance match of two 32-bit values is very rare but
    // possible; accepting 63 allows for one.
    std::set<uint32_t> identifiers;
    for (int i = 0; i < 64; i++) {
        uint32_t id = 0;
        SIZE_T size = 0;
        ASSERT_EQ(EngineAdapterCreateKey(&pipeline, key, sizeof key, reinterpret_cast<PUCHAR>(&id), sizeof id, &size),
                  S_OK);
        EXPECT_EQ(size, 4u);
        // The context remembers the identifier it handed out and the key size, and each new key
        // replaces the pair before it.
        EXPECT_EQ(engine()->secureKeyId, id);
        EXPECT_EQ(engine()->secureKeySize, sizeof key);
        identifiers.insert(id);
    }
    // Drawn at the same second, identifiers seeded from the time would repeat.
    EXPECT_GE(identifiers.size(), 63u);

    UCHAR small[3];
    SIZE_T size = 0;
    // A buffer of 3 bytes cannot hold the 4-byte identifier. The call fails but still reports the
    // size needed, so a caller can try again with enough room.
    EXPECT_EQ(EngineAdapterCreateKey(&pipeline, key, sizeof key, small, sizeof small, &size),
              WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(EngineAdapterCreateKey(&pipeline, key, 0, small, 4, &size), E_INVALIDARG);
    EXPECT_EQ(EngineAdapterCreateKey(&pipeline, nullptr, 4, small, 4, &size), E_POINTER);
}

// ---- The tables as the service reads them ---------------------------------------------------------

TEST(AdapterTables, EngineTableHoldsItsSlotsInOrder)
{
    const WINBIO_ENGINE_INTERFACE* table = nullptr;
    EXPECT_EQ(WbioQueryEngineInterface(nullptr), E_POINTER);
    ASSERT_EQ(WbioQueryEngineInterface(&table), S_OK);
    EXPECT_EQ(table->Version.MajorVersion, 4);
    EXPECT_EQ(table->Version.MinorVersion, 0);
    EXPECT_EQ(table->Type, WINBIO_ADAPTER_TYPE_ENGINE);
    // On 64 bits the head takes 32 bytes (version 4, type 4, size 8, adapter id 16) and the 41
    // slots 8 each: 32 + 328 = 360.
    EXPECT_EQ(table->Size, 360u);
    EXPECT_EQ(table->AdapterId.Data1, 0xBE076D74u);
    // Reads the table as an array of pointers from Attach on, which works because the slots follow
    // one another without gaps, each as wide as a data pointer.
    const auto* slots = reinterpret_cast<void* const*>(&table->Attach);
    // Slots 0 to 37 are filled and the last three, 38 to 40, stay null. A new slot function
    // changes this boundary.
    for (int i = 0; i < 41; i++)
        EXPECT_EQ(slots[i] != nullptr, i < 38) << "slot " << i;
    // The loop would not notice two functions in each other's place, so some slots spread over the
    // table are compared by name.
    EXPECT_EQ(table->Attach, EngineAdapterAttach);
    EXPECT_EQ(table->AcceptSampleData, EngineAdapterAcceptSampleData);
    EXPECT_EQ(table->ControlUnitPrivileged, EngineAdapterControlUnitPrivileged);
    EXPECT_EQ(table->CreateKey, EngineAdapterCreateKey);
    EXPECT_EQ(table->IdentifyFeatureSetSecure, EngineAdapterIdentifyFeatureSetSecure);
}

TEST(AdapterTables, SensorTableHoldsItsSlotsInOrder)
{
    const WINBIO_SENSOR_INTERFACE* table = nullptr;
    EXPECT_EQ(WbioQuerySensorInterface(nullptr), E_POINTER);
    ASSERT_EQ(WbioQuerySensorInterface(&table), S_OK);
    EXPECT_EQ(table->Version.MajorVersion, 1);
    EXPECT_EQ(table->Type, WINBIO_ADAPTER_TYPE_SENSOR);
    // The same 32-byte head with 31 slots: 32 + 248 = 280.
    EXPECT_EQ(table->Size, 280u);
    EXPECT_EQ(table->AdapterId.Data1, 0xA545298Cu);
    const auto* slots = reinterpret_cast<void* const*>(&table->Attach);
    // Only slots 0 to 14 are filled; the remaining 16 must be null and not hold leftover values.
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(slots[i] != nullptr, i < 15) << "slot " << i;
    EXPECT_EQ(table->QueryStatus, SensorAdapterQueryStatus);
    EXPECT_EQ(table->PushDataToEngine, SensorAdapterPushDataToEngine);
    EXPECT_EQ(table->ControlUnitPrivileged, SensorAdapterControlUnitPrivileged);
}

// The records the adapters share with the framework and the driver.
TEST(AdapterTables, RecordSizes)
{
    struct row {
        const char* what;
        size_t size;
        size_t expected;
    };
    // Code on the other side of these records relies on the same layout, so a changed field or
    // packing has to show up here. The capture data is measured by the offset of its Data member,
    // because the bytes from there on vary in length and sizeof would count padding or a first
    // element. The four capture headers are added up because they lie back to back in front of the
    // frames, and their sum must equal the header size used for a capture.
    const row rows[] = {
        {"WINBIO_ENGINE_INTERFACE", sizeof(WINBIO_ENGINE_INTERFACE), 360},
        {"WINBIO_SENSOR_INTERFACE", sizeof(WINBIO_SENSOR_INTERFACE), 280},
        {"WINBIO_PIPELINE", sizeof(WINBIO_PIPELINE), 80},
        {"WINBIO_EXTENDED_ENGINE_INFO", sizeof(WINBIO_EXTENDED_ENGINE_INFO), 36},
        {"WINBIO_CAPTURE_PARAMETERS", sizeof(WINBIO_CAPTURE_PARAMETERS), 32},
        {"WINBIO_CAPTURE_DATA head", offsetof(WINBIO_CAPTURE_DATA, CaptureData.Data), 20},
        {"WINBIO_DIAGNOSTICS", sizeof(WINBIO_DIAGNOSTICS), WINBIO_DIAGNOSTICS_SIZE},
        {"WINBIO_BLANK_PAYLOAD", sizeof(WINBIO_BLANK_PAYLOAD), WINBIO_BLANK_PAYLOAD_SIZE},
        {"WINBIO_CALIBRATION_INFO", sizeof(WINBIO_CALIBRATION_INFO), WINBIO_CALIBRATION_INFO_SIZE},
        {"WINBIO_SENSOR_ATTRIBUTES", sizeof(WINBIO_SENSOR_ATTRIBUTES), WINBIO_SENSOR_ATTRIBUTES_SIZE},
        {"BIR and its two ANSI 381 headers", sizeof(WINBIO_BIR) + sizeof(WINBIO_BIR_HEADER) +
                                                 sizeof(WINBIO_BDB_ANSI_381_HEADER) +
                                                 sizeof(WINBIO_BDB_ANSI_381_RECORD),
         KIVREL_CAPTURE_HEADER_SIZE},
        {"EngineContext key area", sizeof(EngineContext::keyArea), 2048},
        {"SensorContext", sizeof(SensorContext), 104},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.size, r.expected) << r.what;
}

} // namespace
} // namespace adtest
