// Engine attach and detach against the driver with a simulated sensor and
// against a scripted device: the order of the steps, each step's failure
// and its result, the bounded wait for the key file, the key table's use,
// and the states attach and detach refuse.
#include <chrono>
#include <thread>

#include "adapter_fixture.h"
#include "common/eventlog.h"
#include "service/key_file_writer.h"
#include "template_protection.h"

namespace adtest {
namespace {

using clock = std::chrono::steady_clock;

// The failure of a driver call that completes with E_FAIL, as the driver's
// private codes do when the sensor refuses: the call fails with the
// platform's error for an unknown status.
const HRESULT kDriverRefused = HRESULT_FROM_WIN32(RtlNtStatusToDosError(E_FAIL));

// Returns the index of the first match at or after `from`, or commands.size() when there is none,
// so a result is a hit only if it is below the size. In a list of two commands, a request held at
// index 1 gives 1 when searched from 0, and 2 when searched from 2.
size_t position(const std::vector<uint8_t>& commands, uint8_t request, size_t from = 0)
{
    for (size_t i = from; i < commands.size(); i++)
        if (commands[i] == request)
            return i;
    return commands.size();
}

// Adds event log capture to the base fixture. The log is reset once it has started, so a test that
// searches the captured records for a text starts from a known state.
class EngineAttach : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        EventLogStart();
        kv_eventlog_reset();
    }
    // The base fixture is torn down first, so the log is still running while that cleanup happens.
    void TearDown() override
    {
        AdapterTest::TearDown();
        EventLogStop();
    }
};

TEST_F(EngineAttach, RunsItsStepsInOrderAgainstTheDriver)
{
    write_key_file();
    install_matcher();
    start_sensor();
    auto t0 = clock::now();
    ASSERT_EQ(EngineAdapterAttach(&pipeline), S_OK);
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    // The duration is only reported as a test property; no limit is checked.
    RecordProperty("attach_ms", std::to_string(ms));

    // Sensor type, key exchange (key block, then the channel), module information.
    const std::vector<uint8_t> commands = sensor_commands(simulated());
    // Each search starts at the previous hit, so the chain finds the commands only in this order.
    // A missing command yields commands.size(), every later search then yields the same value, and
    // one of the strict comparisons below fails.
    const size_t type = position(commands, SENSOR_CMD_GET_SENSOR_INFO);
    const size_t key = position(commands, SENSOR_CMD_SEND_KEY_IDENTIFIER, type);
    const size_t tls = position(commands, SENSOR_CMD_TURN_ON_TLS, key);
    const size_t module = position(commands, SENSOR_CMD_GET_MODULE_INFO, tls);
    EXPECT_LT(type, key);
    EXPECT_LT(key, tls);
    EXPECT_LT(tls, module);
    // Closes the chain: with the last index below the size, all four commands were really found.
    EXPECT_LT(module, commands.size());
    EXPECT_TRUE(sensor_channel_get_stats(kv_sensor_rig_channel(rig, 0)).established);

    ASSERT_NE(engine(), nullptr);
    EXPECT_EQ(engine()->id, CONTEXT_ID);
    EXPECT_NE(engine()->matcherRecord, nullptr);
    EXPECT_NE(engine()->matcherModule, nullptr);
    EXPECT_EQ(engine()->eventLogCallback, EventLogMsg);
    EXPECT_EQ(pipeline.EngineHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::vector<uint8_t>(engine()->keyArea, engine()->keyArea + KEY_AREA_SIZE),
              std::vector<uint8_t>(KEY_AREA_SIZE, 0))
        << "the key table is wiped once the key is derived";

    EXPECT_NE(engine()->checkTemplateEntry, nullptr) << "the matcher's template check is resolved";

    // The cipher is keyed: a template goes round.
    const std::vector<uint8_t> plain = {4, 0, 0, 0, 1, 2, 3, 4};
    std::vector<uint8_t> blob(template_blob_size(8));
    uint32_t size = 0;
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SECURE_ID;
    const template_binding binding{&identity, 1};
    ASSERT_EQ(EncryptDecryptTemplate(engine(), &binding, plain.data(), 8, blob.data(), 40, &size, KIVREL_ENCRYPT), 0);
    // Decrypts in place: the blob is both input and output, and `size` passes in the encrypted
    // length and comes back as the plaintext length, which bounds the comparison below.
    ASSERT_EQ(EncryptDecryptTemplate(engine(), &binding, blob.data(), size, blob.data(), size, &size, KIVREL_DECRYPT),
              0);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + size), plain);

    EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    EXPECT_EQ(pipeline.EngineContext, nullptr);
    EXPECT_EQ(pipeline.EngineHandle, INVALID_HANDLE_VALUE);
}

// The driver needs only a buffer of the key area's size: it gets zeros, and
// the key comes from the key table alone.
TEST_F(EngineAttach, KeyTableIsReadOnlyToDeriveTheKey)
{
    write_key_file();
    install_matcher();
    start_scripted();
    // Only the sensor type and the module information get a scripted answer here. The value 4 is
    // looked for again in the matcher's record at the end of the test.
    scripted->answer(IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, {STATUS_SUCCESS, {4}});
    scripted->answer(IOCTL_KIVRELTOUCH_GET_MODULE_INFO, {STATUS_SUCCESS, {'K', 'R', 'M'}});
    ASSERT_EQ(EngineAdapterAttach(&pipeline), S_OK);

    const std::vector<seen_request> seen = scripted->requests();
    // An assertion rather than an expectation, because the lines below index the first three
    // requests.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].code, IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE);
    EXPECT_EQ(seen[1].code, IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE);
    EXPECT_EQ(seen[2].code, IOCTL_KIVRELTOUCH_GET_MODULE_INFO);
    EXPECT_EQ(seen[1].in, std::vector<uint8_t>(KEY_AREA_SIZE, 0)) << "no key material reaches the driver";
    EXPECT_EQ(seen[1].output_length, KEY_AREA_SIZE);
    EXPECT_EQ(seen[2].output_length, KIVREL_MODULE_INFO_SIZE);

    // The expected key is computed independently from the same key file. The engine's own copy of
    // the table cannot serve, since attach has already wiped it.
    uint8_t table[KEY_AREA_SIZE] = {};
    ASSERT_EQ(Decryptfile(table), 0);
    uint8_t key[32];
    derive_template_key(table, table + 64, table + 128, 32, key, 32);
    EXPECT_EQ(memcmp(key, engine()->templateKey, 32), 0);
    EXPECT_EQ(memcmp(table + KIVREL_LEGACY_IV_OFFSET, engine()->legacyIv, KIVREL_LEGACY_IV_SIZE), 0)
        << "the untagged format's initialisation vector is kept, for the pass over older records";
    EXPECT_EQ(engine()->matcherRecord->sensor_type, 4) << "the driver's sensor type reaches the matcher";
}

// ---- Each step's failure, against the driver and the simulated sensor ---------------------

struct attach_failure {
    // Becomes the last part of the test's name, so it must be unique and hold only characters that
    // googletest accepts there.
    const char* name;
    // Plain function pointers, so the lambdas in the table cannot capture; whatever they need
    // arrives as an argument.
    void (*arrange)(AdapterTest* t, kv_sensor_rig_options* options);  // before the sensor starts
    void (*fault)(sensor* s);                                           // after it started
    HRESULT expected;
    // Whether the sensor's command list holds the key identifier request, even if the exchange
    // itself then fails.
    bool reaches_key_exchange;
    const char* event; // an error event-log text the failure writes, or null
};

// Fills the fault column for rows without one, since the test calls that pointer unconditionally.
void no_fault(sensor*) {}
void stall(sensor* s, uint8_t request)
{
    const sensor_fault f = {SENSOR_STEP_CONTROL, request, 0, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(s, &f);
}

// The first three rows break a driver call and expect kDriverRefused, which is computed at run
// time and so must stay defined above this table. The last three spoil the matcher in different
// ways, and there the key identifier has already been sent when attach fails.
const attach_failure kAttachFailures[] = {
    {"SensorTypeRefused", [](AdapterTest*, kv_sensor_rig_options*) { install_matcher(); },
     [](sensor* s) { stall(s, SENSOR_CMD_GET_SENSOR_INFO); }, kDriverRefused, false, nullptr},
    {"KeyExchangeFails",
     [](AdapterTest*, kv_sensor_rig_options* o) {
         install_matcher();
         o->channel.not_ready = true;
     },
     no_fault, kDriverRefused, true, nullptr},
    {"ModuleInfoRefused", [](AdapterTest*, kv_sensor_rig_options*) { install_matcher(); },
     [](sensor* s) { stall(s, SENSOR_CMD_GET_MODULE_INFO); }, kDriverRefused, true, nullptr},
    {"NoMatcherLibrary", [](AdapterTest*, kv_sensor_rig_options*) {}, no_fault, E_UNEXPECTED, true, nullptr},
    {"MatcherWithoutItsExport", [](AdapterTest*, kv_sensor_rig_options*) { install_matcher(DRIVER_MODULE_PATH); },
     no_fault, E_UNEXPECTED, true, nullptr},
    {"MatcherMakesNoRecord", [](AdapterTest*, kv_sensor_rig_options*) { install_matcher(FAKE_MATCHER_PATH); },
     no_fault, E_UNEXPECTED, true, "Engine adapter leave with failed"},
};

class EngineAttachFailure : public EngineAttach, public ::testing::WithParamInterface<attach_failure> {};

// The order matters: the key file exists before attach, so no row fails for want of it; `arrange`
// edits the options before the sensor starts with them; and `fault` needs the running sensor.
TEST_P(EngineAttachFailure, ReturnsTheStepsResultAndDetachReleasesTheRest)
{
    const attach_failure& row = GetParam();
    write_key_file();
    row.arrange(this, &options);
    start_sensor();
    row.fault(simulated());
    EXPECT_EQ(EngineAdapterAttach(&pipeline), row.expected);
    const std::vector<uint8_t> commands = sensor_commands(simulated());
    EXPECT_EQ(position(commands, SENSOR_CMD_SEND_KEY_IDENTIFIER) < commands.size(), row.reaches_key_exchange);
    // A failed attach still leaves a context behind, so the caller has to detach after a failure
    // too.
    ASSERT_NE(engine(), nullptr) << "the context stays for Detach";
    EXPECT_EQ(engine()->matcherRecord, nullptr);
    if (row.event) {
        // One error record containing the text anywhere in one of its strings is enough; the same
        // text in a record of another type does not count.
        bool logged = false;
        for (const KvEventRecord& e : kv_eventlog_captured())
            for (const std::string& text : e.strings)
                logged |= e.type == EVENTLOG_ERROR_TYPE && text.find(row.event) != std::string::npos;
        EXPECT_TRUE(logged) << row.event;
    }
    EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    EXPECT_EQ(pipeline.EngineContext, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, EngineAttachFailure, ::testing::ValuesIn(kAttachFailures),
                         [](const ::testing::TestParamInfo<attach_failure>& info) { return info.param.name; });

// ---- The key file -----------------------------------------------------------------------------

TEST_F(EngineAttach, MissingKeyFileFailsWhenTheWaitIsOver)
{
    // No key file is written, so attach runs into the 300 ms limit set below. The lower bound on
    // the elapsed time shows that it kept waiting instead of failing at the first look.
    install_matcher();
    start_sensor();
    keyfile_set_wait(10, 300);
    auto t0 = clock::now();
    EXPECT_EQ(EngineAdapterAttach(&pipeline), E_UNEXPECTED);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(300));
    const std::vector<uint8_t> commands = sensor_commands(simulated());
    // The sensor type was requested before the wait, while a position equal to the size means that
    // the key identifier was never sent.
    EXPECT_LT(position(commands, SENSOR_CMD_GET_SENSOR_INFO), commands.size());
    EXPECT_EQ(position(commands, SENSOR_CMD_SEND_KEY_IDENTIFIER), commands.size()) << "no key exchange without keys";
}

TEST_F(EngineAttach, WaitsForTheKeyFileAndGoesOnOnceItIsWritten)
{
    install_matcher();
    start_sensor();
    // The limit of 30 seconds is far above the writer's delay of 300 ms, so a slow machine does
    // not turn this into the timeout case.
    keyfile_set_wait(10, 30000);
    std::thread service([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(Encryptfile(), 0);
    });
    auto t0 = clock::now();
    // Must not be an assertion: returning early would destroy a thread that is still joinable,
    // which terminates the program.
    EXPECT_EQ(EngineAdapterAttach(&pipeline), S_OK);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(300));
    service.join();
}

// ---- States attach and detach refuse ---------------------------------------------------------

TEST_F(EngineAttach, RefusesAPipelineNotReadyForIt)
{
    write_key_file();
    install_matcher();
    start_scripted();
    EXPECT_EQ(EngineAdapterAttach(nullptr), E_POINTER);
    EXPECT_EQ(EngineAdapterDetach(nullptr), E_POINTER);
    EXPECT_EQ(EngineAdapterDetach(&pipeline), E_POINTER) << "nothing attached";

    // A null engine handle is refused before a context is created. INVALID_HANDLE_VALUE is the
    // state attach accepts, so it is restored for the next step.
    pipeline.EngineHandle = nullptr;
    EXPECT_EQ(EngineAdapterAttach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(pipeline.EngineContext, nullptr);
    pipeline.EngineHandle = INVALID_HANDLE_VALUE;

    ASSERT_EQ(EngineAdapterAttach(&pipeline), S_OK);
    // Remembered to show that the refused second attach neither replaces the context nor its
    // matcher record.
    EngineContext* first = engine();
    matcher_vx* record = first->matcherRecord;
    EXPECT_EQ(EngineAdapterAttach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(engine(), first);
    EXPECT_EQ(engine()->matcherRecord, record);
    // The count covers the whole test, so the three requests of the successful attach also show
    // that the earlier refused calls sent nothing.
    EXPECT_EQ(scripted->requests().size(), 3u) << "the second attach sent nothing";

    // Detach checks the id before it accepts a context. The right id is put back afterwards so
    // that the context, still attached here, can be detached later.
    first->id = 0x12345678;
    EXPECT_EQ(EngineAdapterDetach(&pipeline), E_INVALIDARG);
    first->id = CONTEXT_ID;
}

// Neither a simulated nor a scripted device is started. The context already exists when the first
// device call fails, but the matcher library has not been loaded yet, although it is installed.
TEST_F(EngineAttach, InvalidSensorHandleStopsAtTheFirstDeviceCall)
{
    write_key_file();
    install_matcher();
    EXPECT_EQ(EngineAdapterAttach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    ASSERT_NE(engine(), nullptr);
    EXPECT_EQ(engine()->matcherModule, nullptr);
}

} // namespace
} // namespace adtest
