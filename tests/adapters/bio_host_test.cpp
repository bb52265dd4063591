// The host that plays the biometric service: the built plug-in loaded by
// name from the plug-in folder, one pipeline per sensor attached and
// detached in order, on the driver host with simulated sensors; and the
// service's operations run through it end to end with synthetic fingers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/bio_capture.h"
#include "host/bio_host.h"
#include "host/bio_operations.h"
#include "common/trace.h"
#include "sensor/finger_sources.h"
#include "engine_context.h"
#include "storage_adapter.h"
#include "host/sensor_rig.h"
#include "service/key_file_writer.h"
#include "wdf/wdf_host.h"

namespace {

constexpr const char* kPlugin = "KivrelTouchEngine.dll";

class BioHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv_wdf_verifier_reset();
        ASSERT_EQ(Encryptfile(), 0);
        ASSERT_TRUE(kv_bio_install_module(PLUGIN_PATH, kPlugin));
        ASSERT_TRUE(kv_bio_install_module(SYSTEM_STORAGE_ADAPTER_PATH, KV_BIO_SYSTEM_STORAGE_FILE));
    }
    void TearDown() override
    {
        kv_bio_service_unload(service);
        kv_sensor_rig_stop(rig);
        EXPECT_EQ(kv_wdf_verifier_violations(), 0u);
    }
    void start(uint32_t sensors)
    {
        kv_sensor_rig_options options = kv_sensor_rig_default_options(DRIVER_MODULE_PATH);
        options.sensors = sensors;
        NTSTATUS status = 0;
        rig = kv_sensor_rig_start(&options, &status);
        ASSERT_NE(rig, nullptr) << std::hex << status;
        HRESULT hr = S_OK;
        service = kv_bio_service_load(kPlugin, &hr);
        ASSERT_NE(service, nullptr) << std::hex << hr;
    }
    kv_sensor_rig* rig = nullptr;
    kv_bio_service* service = nullptr;
};

TEST_F(BioHost, AttachesReportsAndDetachesAUnitPerSensor)
{
    ASSERT_TRUE(kv_bio_install_module(DLLVXMATCHER_PATH, "DllVxMatcher.dll"));
    start(2);
    ASSERT_NE(kv_bio_service_storage(service), nullptr) << "the plug-in exports its storage adapter";
    kv_bio_unit* units[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, i), &units[i]), S_OK)
            << kv_bio_last_attach_step();
        PWINBIO_PIPELINE p = kv_bio_unit_pipeline(units[i]);
        EXPECT_NE(p->SensorContext, nullptr);
        EXPECT_NE(p->EngineContext, nullptr);
        ASSERT_NE(p->StorageContext, nullptr);
        EXPECT_EQ(p->StorageHandle, INVALID_HANDLE_VALUE) << "the system adapter's handle stays in its own copy";
        EXPECT_EQ(p->EngineInterface, kv_bio_service_engine(service));
        // The storage adapter copied the pipeline at its attach: the sensor
        // was attached by then, the engine not yet.
        PWINBIO_PIPELINE lower = p->StorageContext->PipelineForLowerAdapter;
        ASSERT_NE(lower, nullptr);
        EXPECT_EQ(lower->SensorContext, p->SensorContext);
        EXPECT_EQ(lower->EngineContext, nullptr);
        EXPECT_NE(lower->StorageContext, nullptr) << "the system adapter attached below";
        WINBIO_SENSOR_STATUS status = 0;
        EXPECT_EQ(p->SensorInterface->QueryStatus(p, &status), S_OK);
        EXPECT_EQ(status, WINBIO_SENSOR_READY);
        EXPECT_TRUE(sensor_channel_get_stats(kv_sensor_rig_channel(rig, i)).established)
            << "each unit's engine keyed its own sensor's channel";
    }
    for (kv_bio_unit* unit : units)
        EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
}

// Without the system storage adapter the storage attach fails: the engine is
// never attached, the sensor adapter is detached again and the sensor freed.
TEST_F(BioHost, MissingSystemStorageAdapterStopsTheAttachAtStorage)
{
    ASSERT_TRUE(kv_bio_install_module(DLLVXMATCHER_PATH, "DllVxMatcher.dll"));
    start(1);
    char folder[MAX_PATH];
    ASSERT_TRUE(kv_map_path(KV_BIO_PLUGIN_FOLDER, folder, sizeof folder));
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(folder) / KV_BIO_SYSTEM_STORAGE_FILE));
    kv_bio_unit* unit = reinterpret_cast<kv_bio_unit*>(1);
    EXPECT_TRUE(FAILED(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit)));
    EXPECT_EQ(unit, nullptr);
    EXPECT_STREQ(kv_bio_last_attach_step(), "storage");
    EXPECT_FALSE(sensor_channel_get_stats(kv_sensor_rig_channel(rig, 0)).established)
        << "the engine never attached, so the channel was never keyed";

    ASSERT_TRUE(kv_bio_install_module(SYSTEM_STORAGE_ADAPTER_PATH, KV_BIO_SYSTEM_STORAGE_FILE));
    ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), S_OK) << kv_bio_last_attach_step();
    EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
}

// An engine that cannot attach (no matcher) leaves nothing attached: the
// storage and sensor adapters are detached again and the handle closed.
TEST_F(BioHost, FailedEngineAttachDetachesTheUnit)
{
    start(1);
    kv_bio_unit* unit = reinterpret_cast<kv_bio_unit*>(1);
    EXPECT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), E_UNEXPECTED);
    EXPECT_EQ(unit, nullptr);
    EXPECT_STREQ(kv_bio_last_attach_step(), "engine");

    ASSERT_TRUE(kv_bio_install_module(DLLVXMATCHER_PATH, "DllVxMatcher.dll"));
    ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), S_OK) << "the sensor is free again";
    EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
}

TEST_F(BioHost, RefusesAMissingPluginOrSensor)
{
    HRESULT hr = S_OK;
    EXPECT_EQ(kv_bio_service_load("NoSuchPlugin.dll", &hr), nullptr);
    EXPECT_TRUE(FAILED(hr));
    start(1);
    kv_bio_unit* unit = nullptr;
    EXPECT_TRUE(FAILED(kv_bio_unit_attach(service, "\\\\?\\USB#no#such#device", &unit)));
    EXPECT_STREQ(kv_bio_last_attach_step(), "open");
    EXPECT_EQ(unit, nullptr);
}

// A machine with one sensor and one attached unit of the loaded plug-in,
// and synthetic fingers to lay on the sensor.
class BioUnit : public BioHost {
protected:
    // The module installed as the matcher.
    virtual const char* matcher_module() const { return DLLVXMATCHER_PATH; }
    void SetUp() override
    {
        BioHost::SetUp();
        ASSERT_TRUE(kv_bio_install_module(matcher_module(), "DllVxMatcher.dll"));
        ASSERT_NO_FATAL_FAILURE(start(1));
        ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), S_OK) << kv_bio_last_attach_step();
    }
    void TearDown() override
    {
        if (unit) {
            EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
        }
        for (sensor_synthetic_finger* f : fingers)
            sensor_synthetic_finger_destroy(f);
        BioHost::TearDown();
    }
    // The hand that lays synthetic finger `master` on the sensor.
    kv_bio_hand hand(uint64_t master)
    {
        fingers.push_back(sensor_synthetic_finger_create(master, master + 1, false));
        return kv_bio_hand{kv_sensor_rig_sensor(rig, 0), kv_sensor_rig_channel(rig, 0),
                           sensor_synthetic_finger_source(fingers.back())};
    }
    kv_bio_unit* unit = nullptr;
    std::vector<sensor_synthetic_finger*> fingers;
};

// The unit with its template database open, as the service has it.
class BioStack : public BioUnit {
protected:
    void SetUp() override
    {
        BioUnit::SetUp();
        ASSERT_EQ(kv_bio_open_database(unit), S_OK);
    }
    // A genuine attempt as a user makes it: touched again after a miss, up
    // to ten times. The matcher misses a fair share of single genuine
    // touches, and more of them in the minutes after an enrollment, where
    // these tests run (the weak-template mode; the accuracy benchmark
    // measures how many); these tests check what the stack does with a
    // match, not how often one comes.
    template <typename Attempt>
    static kv_bio_match until_matched(Attempt attempt)
    {
        kv_bio_match m{};
        for (int touch = 0; touch < 10; ++touch) {
            m = attempt();
            if (m.result != WINBIO_E_NO_MATCH && m.result != WINBIO_E_UNKNOWN_ID)
                break;
        }
        return m;
    }
    // A synthetic finger enrolled under `name` and `sub_factor`.
    kv_bio_hand enrolled_finger(uint64_t master, const char* name, WINBIO_BIOMETRIC_SUBTYPE sub_factor,
                                WINBIO_IDENTITY* identity)
    {
        const kv_bio_hand finger = hand(master);
        kv_bio_identity_from_name(name, identity);
        kv_bio_enroll_result enrolled = kv_bio_enroll(unit, &finger, identity, sub_factor, 40, nullptr);
        EXPECT_EQ(enrolled.result, S_OK) << enrolled.failed_at;
        return finger;
    }
    std::vector<kv_bio_record> records()
    {
        std::vector<kv_bio_record> out(16);
        size_t count = 0;
        EXPECT_EQ(kv_bio_list(unit, out.data(), out.size(), &count), S_OK);
        out.resize(count);
        return out;
    }
};


// A capture through the loaded plug-in's sensor adapter on the driver and a
// simulated sensor: the user touches after the prompt, and the sample holds
// the frames of that touch of the synthetic finger, in order.
TEST_F(BioUnit, CaptureDeliversTheFingersFrames)
{
    const kv_bio_hand finger = hand(4711);
    struct row {
        WINBIO_BIR_PURPOSE purpose;
        uint32_t frames;
    };
    const row rows[] = {{WINBIO_PURPOSE_IDENTIFY, 3}, {WINBIO_PURPOSE_ENROLL, 3}, {WINBIO_PURPOSE_VERIFY, 1}};
    const sensor_config config = sensor_default_config();
    const size_t frame = static_cast<size_t>(config.width) * config.height;
    uint32_t touch = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.purpose));
        WINBIO_REJECT_DETAIL reject = 99;
        ASSERT_EQ(kv_bio_capture(unit, &finger, r.purpose, 10000, &reject), S_OK);
        EXPECT_EQ(reject, 0u);
        touch++;
        PWINBIO_PIPELINE p = kv_bio_unit_pipeline(unit);
        PWINBIO_BIR bir = nullptr;
        SIZE_T size = 0;
        ASSERT_EQ(p->SensorInterface->ExportSensorData(p, &bir, &size), S_OK);
        ASSERT_EQ(size, r.frames * frame + 136);
        std::vector<uint8_t> expected(r.frames * frame);
        ASSERT_TRUE(finger.finger.frames(finger.finger.ctx, touch, 0, static_cast<int>(r.frames), expected.data(),
                                         config.width, config.height));
        const uint8_t* frames = reinterpret_cast<const uint8_t*>(bir) + 136;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frames)) << "the frames are that touch's";
        pt_free(bir);
    }
    kv_bio_lift(&finger);
}

// No touch within the time given: the capture is cancelled and reported as
// such, and the next capture on the unit gets its touch as usual. A time of
// 0 ms has passed before the driver can ask for the image, so the outcome
// does not hang on how the threads are scheduled: a request that comes
// before the host looks is still not in time.
TEST_F(BioUnit, CaptureWithoutATouchInTimeIsCancelled)
{
    const kv_bio_hand finger = hand(4712);
    WINBIO_REJECT_DETAIL reject = 99;
    EXPECT_EQ(kv_bio_capture(unit, &finger, WINBIO_PURPOSE_IDENTIFY, 0, &reject), WINBIO_E_CANCELED);
    EXPECT_FALSE(sensor_touching(finger.glass)) << "no finger was laid";
    EXPECT_EQ(kv_bio_capture(unit, &finger, WINBIO_PURPOSE_IDENTIFY, 10000, &reject), S_OK);
    EXPECT_TRUE(sensor_touching(finger.glass)) << "the finger stays for further frames";
    kv_bio_lift(&finger);
}

// ---- The service's operations, end to end --------------------------------------------

std::string sid_text(const WINBIO_IDENTITY& id)
{
    char text[160];
    kv_bio_identity_text(&id, text, sizeof text);
    return text;
}

TEST(BioIdentity, ANameGivesTheSameSidEveryTimeAndAnotherNameAnother)
{
    const char* const names[] = {"alice", "bob", "Alice", "alice ", "a"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        WINBIO_IDENTITY a{}, b{};
        kv_bio_identity_from_name(name, &a);
        kv_bio_identity_from_name(name, &b);
        EXPECT_EQ(a.Type, WINBIO_ID_TYPE_SID);
        EXPECT_EQ(a.Value.AccountSid.Size, 28u);
        EXPECT_TRUE(kv_bio_identity_equal(&a, &b));
        EXPECT_EQ(sid_text(a).rfind("S-1-5-21-", 0), 0u) << sid_text(a);
        for (const char* other : names) {
            if (strcmp(other, name) == 0)
                continue;
            WINBIO_IDENTITY c{};
            kv_bio_identity_from_name(other, &c);
            EXPECT_FALSE(kv_bio_identity_equal(&a, &c)) << other;
        }
    }
    WINBIO_IDENTITY guid{};
    guid.Type = WINBIO_ID_TYPE_GUID;
    EXPECT_EQ(sid_text(guid), "type 2");
}

// Known answer, computed apart from this code: HMAC-SHA-256 under the key
// 00..1F of SHA-256("kivrel nonce" | FF FF FF E2 | SHA-256(S-1-5-32-544)).
TEST(BioAuthorization, RecomputesTheServicesValue)
{
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i);
    const char nonce[] = "kivrel nonce";
    WINBIO_IDENTITY admins{};
    admins.Type = WINBIO_ID_TYPE_SID;
    const uint8_t sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
    admins.Value.AccountSid.Size = sizeof sid;
    memcpy(admins.Value.AccountSid.Data, sid, sizeof sid);
    EXPECT_EQ(sid_text(admins), "S-1-5-32-544");
    const uint8_t expected[32] = {0xa9, 0xc1, 0x0e, 0xb4, 0x3e, 0x8e, 0xfd, 0x83, 0x1c, 0x05, 0x4f,
                                  0x96, 0x5d, 0xc7, 0xdc, 0x13, 0x06, 0x23, 0xf5, 0x93, 0xd7, 0x81,
                                  0xb1, 0xfe, 0x9f, 0xee, 0x47, 0xbf, 0x1e, 0xdb, 0xda, 0xb9};
    uint8_t out[32] = {};
    ASSERT_TRUE(kv_bio_expected_authorization(key, sizeof key, reinterpret_cast<const uint8_t*>(nonce),
                                              strlen(nonce), &admins, out));
    EXPECT_EQ(memcmp(out, expected, sizeof out), 0);
    WINBIO_IDENTITY guid{};
    guid.Type = WINBIO_ID_TYPE_GUID;
    EXPECT_FALSE(kv_bio_expected_authorization(key, sizeof key, out, 1, &guid, out)) << "only a SID is hashed";
}

TEST_F(BioStack, AnEmptyDatabaseListsNothingAndHasNothingToDelete)
{
    EXPECT_TRUE(records().empty());
    WINBIO_IDENTITY alice{};
    kv_bio_identity_from_name("alice", &alice);
    EXPECT_EQ(kv_bio_delete(unit, &alice, 1), WINBIO_E_DATABASE_NO_SUCH_RECORD);
}

// Enrollment with its progress, identification of the finger and of an
// unknown one, verification, the records, the duplicate refusal and the
// deletion: the framework's story on one bring-up.
TEST_F(BioStack, EnrollIdentifyVerifyListDuplicateDelete)
{
    const kv_bio_hand alice_finger = hand(9001), unknown_finger = hand(9002);
    WINBIO_IDENTITY alice{}, bob{};
    kv_bio_identity_from_name("alice", &alice);
    kv_bio_identity_from_name("bob", &bob);

    std::vector<kv_bio_enroll_step> steps;
    const kv_bio_progress progress{[](void* ctx, const kv_bio_enroll_step* s) {
                                       static_cast<std::vector<kv_bio_enroll_step>*>(ctx)->push_back(*s);
                                   },
                                   &steps};
    kv_bio_enroll_result enrolled = kv_bio_enroll(unit, &alice_finger, &alice, 1, 40, &progress);
    ASSERT_EQ(enrolled.result, S_OK) << enrolled.failed_at;
    EXPECT_EQ(enrolled.accepted, 12u) << "twelve samples complete an enrollment";
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().accepted_count, 12u);
    uint32_t taken = 0;
    for (const kv_bio_enroll_step& s : steps) {
        taken += s.accepted;
        EXPECT_EQ(s.accepted_count, taken) << "touch " << s.attempt;
        if (!s.accepted) {
            EXPECT_NE(s.result, S_OK) << "a refused touch says why";
        }
    }

    kv_bio_match m = until_matched([&] { return kv_bio_identify(unit, &alice_finger, 3); });
    ASSERT_EQ(m.result, S_OK) << m.failed_at;
    EXPECT_TRUE(kv_bio_identity_equal(&m.identity, &alice));
    EXPECT_EQ(m.sub_factor, 1);
    m = kv_bio_identify(unit, &unknown_finger, 3);
    EXPECT_EQ(m.result, WINBIO_E_UNKNOWN_ID) << m.failed_at;

    m = until_matched([&] { return kv_bio_verify(unit, &alice_finger, &alice, 1, 3); });
    EXPECT_EQ(m.result, S_OK) << m.failed_at;
    EXPECT_TRUE(m.match);
    m = kv_bio_verify(unit, &alice_finger, &bob, 1, 3);
    EXPECT_EQ(m.result, WINBIO_E_NO_MATCH) << "bob has no templates";
    EXPECT_FALSE(m.match);

    std::vector<kv_bio_record> stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(kv_bio_identity_equal(&stored[0].identity, &alice));
    EXPECT_EQ(stored[0].sub_factor, 1);
    EXPECT_GT(stored[0].template_size, 28u) << "an encrypted template: nonce, tag and data";

    // The duplicate check identifies the enrollment's last sample; a miss
    // there commits the finger under bob, which is taken out again before
    // the next try.
    kv_bio_enroll_result again{};
    for (int tries = 0; tries < 3; ++tries) {
        again = kv_bio_enroll(unit, &alice_finger, &bob, 2, 40, nullptr);
        if (again.duplicate || again.result != S_OK)
            break;
        EXPECT_EQ(kv_bio_delete(unit, &bob, 2), S_OK);
    }
    EXPECT_TRUE(again.duplicate) << again.failed_at;
    EXPECT_EQ(again.result, WINBIO_E_DUPLICATE_ENROLLMENT);
    EXPECT_TRUE(kv_bio_identity_equal(&again.duplicate_of, &alice));
    EXPECT_EQ(again.duplicate_sub_factor, 1);
    EXPECT_EQ(records().size(), 1u) << "the duplicate was not committed";

    EXPECT_EQ(kv_bio_delete(unit, &alice, 1), S_OK);
    EXPECT_TRUE(records().empty());
    m = kv_bio_identify(unit, &alice_finger, 3);
    EXPECT_EQ(m.result, WINBIO_E_UNKNOWN_ID) << "deleted";
}

TEST_F(BioStack, SecureIdentificationsAuthorizationChecksOut)
{
    WINBIO_IDENTITY carol{};
    const kv_bio_hand finger = enrolled_finger(9011, "carol", 3, &carol);
    ASSERT_FALSE(HasFailure());
    kv_bio_match m = until_matched([&] { return kv_bio_secure_identify(unit, &finger, 3); });
    ASSERT_EQ(m.result, S_OK) << m.failed_at;
    EXPECT_TRUE(kv_bio_identity_equal(&m.identity, &carol));
    EXPECT_EQ(m.authorization_size, 32u);
    EXPECT_TRUE(m.authorization_checks_out);
}

// The key of a secure identification on the whole stack: an empty nonce
// fails after a successful identification and keeps the key, the key then
// serves exactly one secure identification, and its authorization is the
// one the service computes; the same identifier is refused afterwards.
TEST_F(BioStack, SecureKeyServesOneIdentification)
{
    WINBIO_IDENTITY dave{};
    const kv_bio_hand finger = enrolled_finger(9031, "dave", 6, &dave);
    ASSERT_FALSE(HasFailure());

    PWINBIO_PIPELINE p = kv_bio_unit_pipeline(unit);
    const uint8_t key[32] = {0x4b, 0x65, 0x79, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                             14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    const uint8_t nonce[16] = {0xa5, 0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    uint8_t key_id[4] = {};
    SIZE_T key_id_size = 0;
    ASSERT_EQ(p->EngineInterface->CreateKey(p, key, sizeof key, key_id, sizeof key_id, &key_id_size), S_OK);
    ASSERT_EQ(key_id_size, 4u);

    struct row {
        SIZE_T nonce_size;
        HRESULT expected;
    };
    const row rows[] = {{0, E_UNEXPECTED}, {sizeof nonce, S_OK}, {sizeof nonce, WINBIO_E_INVALID_KEY_IDENTIFIER}};
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<unsigned long>(r.expected));
        WINBIO_IDENTITY identity{};
        WINBIO_BIOMETRIC_SUBTYPE sub_factor = 0;
        PUCHAR authorization = nullptr;
        SIZE_T authorization_size = 99;
        // Touched again while the gate refuses the touch or the matcher
        // misses it (see until_matched).
        HRESULT hr = WINBIO_E_UNKNOWN_ID;
        for (int touch = 0; touch < 5 && (hr == WINBIO_E_UNKNOWN_ID || hr == WINBIO_E_BAD_CAPTURE); ++touch) {
            WINBIO_REJECT_DETAIL reject = 0;
            ASSERT_EQ(kv_bio_capture(unit, &finger, WINBIO_PURPOSE_IDENTIFY, 10000, &reject), S_OK);
            hr = p->SensorInterface->PushDataToEngine(p, WINBIO_PURPOSE_IDENTIFY, 0, &reject);
            if (SUCCEEDED(hr))
                hr = p->EngineInterface->IdentifyFeatureSetSecure(p, nonce, r.nonce_size, key_id, key_id_size, &identity,
                                                              &sub_factor, &reject, &authorization,
                                                              &authorization_size);
            kv_bio_lift(&finger);
            EXPECT_EQ(p->EngineInterface->ClearContext(p), S_OK);
        }
        EXPECT_EQ(hr, r.expected);
        if (r.expected != S_OK) {
            EXPECT_EQ(authorization_size, 0u);
            continue;
        }
        EXPECT_TRUE(kv_bio_identity_equal(&identity, &dave));
        EXPECT_EQ(sub_factor, 6);
        ASSERT_EQ(authorization_size, 32u);
        ASSERT_NE(authorization, nullptr);
        uint8_t expected[32];
        ASSERT_TRUE(kv_bio_expected_authorization(key, sizeof key, nonce, sizeof nonce, &identity, expected));
        EXPECT_EQ(memcmp(authorization, expected, sizeof expected), 0);
    }
}

// ---- What the matcher receives through the whole stack -------------------------------

// The frames the simulated sensor draws, every time it draws them.
struct drawn_frames {
    sensor_frame_source source;
    std::vector<std::vector<uint8_t>> draws;
    static bool frames(void* ctx, uint32_t touch, uint32_t capture, int count, uint8_t* out, uint16_t width,
                       uint16_t height)
    {
        auto* d = static_cast<drawn_frames*>(ctx);
        const bool made = d->source.frames(d->source.ctx, touch, capture, count, out, width, height);
        if (made)
            d->draws.emplace_back(out, out + static_cast<size_t>(count) * width * height);
        return made;
    }
};

// The stack with the recording matcher in the matcher's place: the built
// matcher behind it, every sample the engine hands it kept.
class WholeStack : public BioUnit {
protected:
    const char* matcher_module() const override { return RECORDING_MATCHER_PATH; }
    void SetUp() override
    {
        BioUnit::SetUp();
        ASSERT_EQ(kv_bio_open_database(unit), S_OK);
    }
    // A hand whose finger's frames are kept as the sensor draws them.
    kv_bio_hand drawing_hand(uint64_t master, drawn_frames* drawn)
    {
        const kv_bio_hand laid = hand(master);
        drawn->source = laid.finger;
        return kv_bio_hand{laid.glass, laid.channel, sensor_frame_source{drawn_frames::frames, drawn}};
    }
    // The samples the matcher was handed, in order.
    struct kept {
        std::vector<uint8_t> frames;
        uint32_t buffers, purpose;
    };
    std::vector<kept> kept_samples()
    {
        HMODULE module = kv_bio_unit_pipeline(unit)->EngineContext->matcherModule;
        auto count = reinterpret_cast<size_t (*)(void)>(GetProcAddress(module, "kivrel_kept_samples"));
        auto sample = reinterpret_cast<const uint8_t* (*)(size_t, uint32_t*, uint32_t*, uint32_t*)>(
            GetProcAddress(module, "kivrel_kept_sample"));
        std::vector<kept> out;
        EXPECT_TRUE(count && sample) << "the recording matcher is in place";
        for (size_t k = 0; count && sample && k < count(); ++k) {
            uint32_t bytes = 0, buffers = 0, purpose = 0;
            const uint8_t* frames = sample(k, &bytes, &buffers, &purpose);
            out.push_back({std::vector<uint8_t>(frames, frames + bytes), buffers, purpose});
        }
        return out;
    }
};

// Every sample the matcher receives, through the driver, the TLS channel,
// the sensor adapter and the engine (the enrollment's touches, an
// identification's first touch and the further frames of its retries), is
// the frames the simulated sensor drew, bit for bit and in order: the path
// adds, drops and reorders nothing.
TEST_F(WholeStack, TheMatcherReceivesTheFramesTheSensorDrew)
{
    drawn_frames enrolled, other;
    const kv_bio_hand finger = drawing_hand(4721, &enrolled);
    WINBIO_IDENTITY identity{};
    kv_bio_identity_from_name("frames", &identity);
    const kv_bio_enroll_result r = kv_bio_enroll(unit, &finger, &identity, 1, 40, nullptr);
    ASSERT_EQ(r.result, S_OK) << r.failed_at;
    const std::vector<kept> after_enrollment = kept_samples();
    const kv_bio_hand stranger = drawing_hand(4722, &other);
    int misses = 0;
    for (int k = 0; k < 2; ++k)
        misses += kv_bio_identify(unit, &stranger, 1).result == WINBIO_E_UNKNOWN_ID;
    ASSERT_GT(misses, 0) << "another finger is rejected at least once (its retries fetch further frames)";
    const std::vector<kept> all = kept_samples();

    std::vector<std::vector<uint8_t>> drawn = enrolled.draws;
    ASSERT_EQ(after_enrollment.size(), drawn.size()) << "one sample per enrollment touch";
    drawn.insert(drawn.end(), other.draws.begin(), other.draws.end());
    ASSERT_EQ(all.size(), drawn.size());
    EXPECT_GT(other.draws.size(), 2u) << "the retries' further frames were drawn and received";
    const size_t frame = static_cast<size_t>(kv_bio_unit_pipeline(unit)->EngineContext->imageWidth) *
                         kv_bio_unit_pipeline(unit)->EngineContext->imageHeight;
    for (size_t k = 0; k < all.size(); ++k) {
        EXPECT_EQ(all[k].buffers, 3u) << "sample " << k;
        EXPECT_EQ(all[k].frames.size(), 3 * frame) << "sample " << k;
        EXPECT_TRUE(all[k].frames == drawn[k]) << "sample " << k << " differs from the frames drawn";
    }
}

} // namespace
