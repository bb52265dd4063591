// The capture request and its thread, the display-state listener and the
// power callbacks, one scenario per row, on the simulated sensor whose
// image requests wait for a finger. The test plays the relay service's
// three display events (same names, auto-reset). A concurrency suite: it
// also runs under ThreadSanitizer.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "platform/windows.h"
#include "platform/win_trace.h"
#include "platform/win_wts.h"

namespace drvtest {
namespace {

constexpr uint32_t kFrame = 64 * 80;
constexpr DWORD kRecord = kFrame * 5 + 160; // 25,760
constexpr uint8_t kVerify = 1, kIdentify = 2, kEnroll = 4;
constexpr NTSTATUS kAborted = static_cast<NTSTATUS>(0x80098006);
constexpr NTSTATUS kBusy = static_cast<NTSTATUS>(0x8009800B);
constexpr NTSTATUS kReleased = static_cast<NTSTATUS>(0x800704C7);
// The driver's trace provider.
constexpr GUID kDriverTrace = {0xD23A0C5A, 0xD307, 0x4F0E, {0xAE, 0x8E, 0xE2, 0xA3, 0x55, 0xAD, 0x5D, 0xAB}};
const char* const kDisplayEvents[3] = {"Global\\ObjKivrScreenOFF", "Global\\ObjKivrScreenON",
                                       "Global\\ObjKivrScreenDIMMED"};
enum display { OFF, ON, DIMMED };

uint32_t le32_at(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class CaptureTest : public DriverTest {
public:
    // What the scenarios below use of the fixture.
    using DriverTest::call;
    using DriverTest::channel;
    using DriverTest::device;
    using DriverTest::host;
    using DriverTest::s;
    using DriverTest::touch;

protected:
    void TearDown() override
    {
        for (HANDLE& e : events)
            if (e)
                CloseHandle(e);
        kv_session_set_locked(FALSE);
        DriverTest::TearDown();
    }

public:
    // The device with the sensor's image requests waiting for a finger,
    // the display events made and the channel keyed.
    void ready(const sensor_config& config = sensor_default_config())
    {
        channel_config.image_waits_for_touch = true;
        ASSERT_NO_FATAL_FAILURE(start(config));
        kv_trace_enable(&kDriverTrace, 4, 1);
        for (int i = 0; i < 3; i++) {
            events[i] = CreateEventA(nullptr, FALSE, FALSE, kDisplayEvents[i]);
            ASSERT_NE(events[i], nullptr);
        }
        ASSERT_EQ(key_exchange().status, STATUS_SUCCESS);
    }

    // Signals a display change and waits until the driver has taken it.
    void set_display(display d)
    {
        static const char* const seen[3] = {"===============> Screen OFF", "===============> Screen ON",
                                            "===============> Screen DIMMED"};
        size_t before = count_traced(seen[d]);
        SetEvent(events[d]);
        ASSERT_TRUE(wait_for([&] { return count_traced(seen[d]) > before; })) << seen[d];
    }

    size_t count_traced(const char* text)
    {
        size_t n = 0;
        for (const KvTraceRecord& r : kv_trace_captured())
            n += r.text.find(text) != std::string::npos;
        return n;
    }

    static bool wait_for(const std::function<bool()>& condition, int ms = static_cast<int>(kWaitMs))
    {
        for (int waited = 0; waited < ms; waited += 5) {
            if (condition())
                return true;
            sleep_ms(5);
        }
        return condition();
    }

    // Image requests the sensor has been sent.
    uint32_t image_requests() { return sensor_channel_get_stats(channel).image_requests; }

    // Starts an overlapped capture request with a full-size output.
    void begin(pending_call& p, uint8_t purpose, DWORD out_size = kRecord)
    {
        p.start(device, IOCTL_BIOMETRIC_CAPTURE_DATA, capture_parameters(purpose), out_size);
    }

    completion end(pending_call& p) { return finish(p); }

    // True when the request is still pending after `ms`.
    static bool stays_pending(pending_call& p, int ms = 300) { return !p.wait(static_cast<DWORD>(ms)); }

    // A delivered record of `frames` frames: head, and the frames the sensor
    // captured last.
    void expect_delivered(const completion& c, uint32_t frames)
    {
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        ASSERT_EQ(c.information, kRecord);
        ASSERT_EQ(c.out.size(), kRecord);
        EXPECT_EQ(le32_at(c.out, 0), kRecord);
        EXPECT_EQ(le32_at(c.out, 4), 0u);
        EXPECT_EQ(le32_at(c.out, 8), 1u);
        EXPECT_EQ(le32_at(c.out, 12), 0u);
        EXPECT_EQ(le32_at(c.out, 16), frames * kFrame + 136);
        EXPECT_EQ(le32_at(c.out, 20), 48u); // BIR header block size
        std::vector<uint8_t> image = last_channel_image(channel);
        EXPECT_EQ(image.size(), frames * kFrame);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), c.out.begin() + 156)) << "frames differ";
    }

    // One capture with a touch: begins, waits for the image request, touches.
    completion touch_capture(uint8_t purpose)
    {
        pending_call p;
        uint32_t before = image_requests();
        begin(p, purpose);
        EXPECT_TRUE(wait_for([&] { return image_requests() > before; })) << "no image request";
        touch();
        completion c = end(p);
        sensor_lift(s);
        return c;
    }

    HANDLE events[3] = {};
};

// Waits until one of the two requests has ended; that one, or null.
pending_call* first_to_end(pending_call& a, pending_call& b)
{
    pending_call* ended = nullptr;
    CaptureTest::wait_for([&] {
        ended = a.wait(0) ? &a : b.wait(0) ? &b : nullptr;
        return ended != nullptr;
    });
    return ended;
}

struct scenario {
    const char* name;
    void (*run)(CaptureTest* t);
};

// ---- Size queries and refusals ----------------------------------------------------

void size_query_and_refusals(CaptureTest* t)
{
    completion size = t->call(IOCTL_BIOMETRIC_CAPTURE_DATA, capture_parameters(kIdentify), 4);
    EXPECT_EQ(size.status, STATUS_SUCCESS);
    EXPECT_EQ(size.information, 4u);
    EXPECT_EQ(le32_at(size.out, 0), kRecord);
    EXPECT_EQ(t->call(IOCTL_BIOMETRIC_CAPTURE_DATA, capture_parameters(kIdentify), 3).status, E_INVALIDARG);
    EXPECT_EQ(t->call(IOCTL_BIOMETRIC_CAPTURE_DATA, std::vector<uint8_t>(31), kRecord).status, E_INVALIDARG);
    struct refusal {
        std::vector<uint8_t> in;
        uint32_t hresult, status;
    };
    const refusal refusals[] = {
        {capture_parameters(0), 0x8009800E, 3},
        {capture_parameters(3), 0x8009800E, 2},
        {capture_parameters(kIdentify, 27, 1024), 0x8009800C, 2},
        {capture_parameters(kIdentify, 27, 1025, 0x10), 0x8009800D, 2},
    };
    for (const refusal& r : refusals) {
        completion c = t->call(IOCTL_BIOMETRIC_CAPTURE_DATA, r.in, kRecord);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        ASSERT_EQ(c.information, 24u);
        EXPECT_EQ(le32_at(c.out, 0), 24u);
        EXPECT_EQ(le32_at(c.out, 4), r.hresult);
        EXPECT_EQ(le32_at(c.out, 8), r.status);
        EXPECT_EQ(le32_at(c.out, 16), 0u);
    }
    EXPECT_EQ(t->image_requests(), 0u);
}

// ---- Frames ------------------------------------------------------------------------

void one_three_and_three_frames(CaptureTest* t)
{
    t->expect_delivered(t->touch_capture(kVerify), 1);
    t->expect_delivered(t->touch_capture(kIdentify), 3);
    t->expect_delivered(t->touch_capture(kEnroll), 3);
    completion time = t->call(IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, le32(0), 4);
    EXPECT_NE(le32_at(time.out, 0), 0u) << "the capture time of the last delivery";
}

void five_frames_after_d3_with_the_session_locked(CaptureTest* t)
{
    ASSERT_EQ(kv_driver_host_system_sleep(t->host, 0), STATUS_SUCCESS);
    ASSERT_EQ(kv_driver_host_system_wake(t->host, 0), STATUS_SUCCESS);
    kv_session_set_locked(TRUE);
    t->expect_delivered(t->touch_capture(kIdentify), 5);
    // Consumed by the delivery: the next identification takes three.
    t->expect_delivered(t->touch_capture(kIdentify), 3);
}

void three_frames_after_d3_with_the_session_unlocked(CaptureTest* t)
{
    ASSERT_EQ(kv_driver_host_system_sleep(t->host, 0), STATUS_SUCCESS);
    ASSERT_EQ(kv_driver_host_system_wake(t->host, 0), STATUS_SUCCESS);
    t->expect_delivered(t->touch_capture(kIdentify), 3);
}

// ---- One request at a time, cancel --------------------------------------------------

void a_second_request_is_refused_as_busy(CaptureTest* t)
{
    pending_call first;
    t->begin(first, kIdentify);
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    EXPECT_EQ(t->call(IOCTL_BIOMETRIC_CAPTURE_DATA, capture_parameters(kIdentify), kRecord).status, kBusy);
    EXPECT_EQ(t->call(IOCTL_BIOMETRIC_CAPTURE_DATA, capture_parameters(kIdentify), 4).status, kBusy) << "size query";
    EXPECT_TRUE(CaptureTest::stays_pending(first));
    t->touch();
    t->expect_delivered(t->end(first), 3);
}

void cancel_then_the_next_request_works(CaptureTest* t)
{
    pending_call first;
    t->begin(first, kIdentify);
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    ASSERT_TRUE(CancelIoEx(t->device, &first.o));
    completion c = t->end(first);
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(STATUS_CANCELLED));
    EXPECT_EQ(c.information, 0u);
    // The cut-off read left the channel out of step: it is keyed again.
    t->expect_delivered(t->touch_capture(kIdentify), 3);
    EXPECT_EQ(sensor_channel_get_stats(t->channel).handshakes, 2u);
}

void the_finger_lift_wait(CaptureTest* t)
{
    t->touch(); // left from an earlier capture
    pending_call p;
    t->begin(p, kIdentify);
    EXPECT_TRUE(CaptureTest::stays_pending(p));
    EXPECT_EQ(t->image_requests(), 0u) << "no image while the finger lies on";
    sensor_lift(t->s);
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    EXPECT_TRUE(CaptureTest::stays_pending(p));
    t->touch();
    t->expect_delivered(t->end(p), 3);
}

// ---- Display state ------------------------------------------------------------------

// With the display off, a capture that took an image and holds it; the
// frames it holds.
std::vector<uint8_t> hold_with_display_off(CaptureTest* t, pending_call& p)
{
    t->set_display(OFF);
    t->begin(p, kIdentify);
    EXPECT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    t->touch();
    EXPECT_TRUE(CaptureTest::wait_for([&] { return t->count_traced("Screen Off: D0 CopyMemory done") == 1; }));
    return last_channel_image(t->channel);
}

void display_off_then_on_within_one_second_delivers(CaptureTest* t)
{
    pending_call p;
    std::vector<uint8_t> held = hold_with_display_off(t, p);
    EXPECT_TRUE(CaptureTest::stays_pending(p, 700)) << "held while the display is off";
    t->set_display(ON);
    completion c = t->end(p);
    t->expect_delivered(c, 3);
    EXPECT_TRUE(std::equal(held.begin(), held.end(), c.out.begin() + 156));
}

void display_on_after_three_seconds_drops_the_image(CaptureTest* t)
{
    pending_call p;
    std::vector<uint8_t> held = hold_with_display_off(t, p);
    auto held_at = std::chrono::steady_clock::now();
    sensor_lift(t->s); // the thread asks for the next image
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 2; }));
    std::this_thread::sleep_until(held_at + std::chrono::milliseconds(3000));
    t->set_display(ON);
    EXPECT_TRUE(CaptureTest::wait_for([&] { return t->count_traced("Drop captured image") == 1; }));
    EXPECT_TRUE(CaptureTest::stays_pending(p)) << "the capture waits for a new touch";
    t->touch();
    completion c = t->end(p);
    t->expect_delivered(c, 3);
    EXPECT_FALSE(std::equal(held.begin(), held.end(), c.out.begin() + 156)) << "the dropped image came out";
}

void dimmed_delivers(CaptureTest* t)
{
    t->set_display(DIMMED);
    t->expect_delivered(t->touch_capture(kIdentify), 3);
}

// ---- Power --------------------------------------------------------------------------

void a_d2_pause_keeps_the_request_pending(CaptureTest* t)
{
    pending_call p;
    t->begin(p, kIdentify);
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    ASSERT_TRUE(kv_driver_host_wait_power(t->host, 0, WdfPowerDeviceD2, kWaitMs)) << "the device did not idle";
    EXPECT_TRUE(CaptureTest::stays_pending(p));
    t->touch(); // wakes the device
    t->expect_delivered(t->end(p), 3);
}

void d3_aborts_and_the_channel_is_keyed_again(CaptureTest* t)
{
    pending_call p;
    t->begin(p, kIdentify);
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    ASSERT_EQ(kv_driver_host_system_sleep(t->host, 0), STATUS_SUCCESS);
    completion c = t->end(p);
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(kAborted));
    ASSERT_EQ(kv_driver_host_system_wake(t->host, 0), STATUS_SUCCESS);
    EXPECT_EQ(sensor_channel_get_stats(t->channel).handshakes, 2u);
    t->expect_delivered(t->touch_capture(kVerify), 1);
}

void d3_ends_the_finger_lift_wait(CaptureTest* t)
{
    t->touch(); // the thread waits for the finger to leave
    pending_call p;
    t->begin(p, kIdentify);
    EXPECT_TRUE(CaptureTest::stays_pending(p));
    ASSERT_EQ(kv_driver_host_system_sleep(t->host, 0), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<uint32_t>(t->end(p).status), static_cast<uint32_t>(kAborted));
    EXPECT_EQ(t->image_requests(), 0u);
    ASSERT_EQ(kv_driver_host_system_wake(t->host, 0), STATUS_SUCCESS);
}

void d3_ends_the_screen_off_wait(CaptureTest* t)
{
    pending_call p;
    hold_with_display_off(t, p); // the finger stays: the thread polls it
    EXPECT_TRUE(CaptureTest::stays_pending(p));
    ASSERT_EQ(kv_driver_host_system_sleep(t->host, 0), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<uint32_t>(t->end(p).status), static_cast<uint32_t>(kAborted));
    ASSERT_EQ(kv_driver_host_system_wake(t->host, 0), STATUS_SUCCESS);
}

void release_with_a_pending_request_completes_it(CaptureTest* t)
{
    // Idle in D2 at removal: no D0 exit runs, release-hardware ends the capture.
    pending_call p;
    t->begin(p, kIdentify);
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    ASSERT_TRUE(kv_driver_host_wait_power(t->host, 0, WdfPowerDeviceD2, kWaitMs));
    ASSERT_EQ(kv_driver_host_remove(t->host, 0), STATUS_SUCCESS);
    completion c = t->end(p);
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(kReleased));
}

void removal_mid_capture(CaptureTest* t)
{
    // Either the D0 exit to D3Final aborts the capture, or the read fails
    // first with the device gone: the thread then ends without completing
    // and release-hardware completes the request.
    pending_call p;
    t->begin(p, kIdentify);
    ASSERT_TRUE(CaptureTest::wait_for([&] { return t->image_requests() == 1; }));
    sensor_unplug(t->s);
    completion c = t->end(p);
    EXPECT_TRUE(c.status == kReleased || c.status == kAborted) << std::hex << c.status;
    EXPECT_EQ(c.information, 0u);
    ASSERT_TRUE(kv_driver_host_wait_state(t->host, 0, KV_DEVICE_REMOVED, kWaitMs));
}

struct scenario_row {
    scenario s;
    uint32_t idle_timeout_ms; // 0: the driver's own
};

const scenario_row kScenarios[] = {
    {{"size_query_and_refusals", size_query_and_refusals}, 0},
    {{"one_three_and_three_frames", one_three_and_three_frames}, 0},
    {{"five_frames_after_d3_with_the_session_locked", five_frames_after_d3_with_the_session_locked}, 0},
    {{"three_frames_after_d3_with_the_session_unlocked", three_frames_after_d3_with_the_session_unlocked}, 0},
    {{"a_second_request_is_refused_as_busy", a_second_request_is_refused_as_busy}, 0},
    {{"cancel_then_the_next_request_works", cancel_then_the_next_request_works}, 0},
    {{"the_finger_lift_wait", the_finger_lift_wait}, 0},
    {{"display_off_then_on_within_one_second_delivers", display_off_then_on_within_one_second_delivers}, 0},
    {{"display_on_after_three_seconds_drops_the_image", display_on_after_three_seconds_drops_the_image}, 0},
    {{"dimmed_delivers", dimmed_delivers}, 0},
    {{"a_d2_pause_keeps_the_request_pending", a_d2_pause_keeps_the_request_pending}, 200},
    {{"d3_aborts_and_the_channel_is_keyed_again", d3_aborts_and_the_channel_is_keyed_again}, 0},
    {{"d3_ends_the_finger_lift_wait", d3_ends_the_finger_lift_wait}, 0},
    {{"d3_ends_the_screen_off_wait", d3_ends_the_screen_off_wait}, 0},
    {{"release_with_a_pending_request_completes_it", release_with_a_pending_request_completes_it}, 200},
    {{"removal_mid_capture", removal_mid_capture}, 0},
};

class CaptureScenario : public CaptureTest, public ::testing::WithParamInterface<scenario_row> {};

TEST_P(CaptureScenario, RunsAsTheRowSays)
{
    options.idle_timeout_ms = GetParam().idle_timeout_ms;
    ASSERT_NO_FATAL_FAILURE(ready());
    GetParam().s.run(this);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CaptureScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<scenario_row>& info) {
                             return std::string(info.param.s.name);
                         });

// A capture whose request was cancelled while its thread still tells a slow
// sensor to stop, and two requests right behind it, many times: the next
// capture starts only once the old thread has ended. One of the two is
// refused as busy, the other is captured and delivered; the old thread
// completes neither (it would abort it) and never shares the channel with
// the new one.
TEST_F(CaptureTest, TwoRequestsBehindAnEndingCaptureWaitForItsThread)
{
    sensor_config config = sensor_default_config();
    // The cancel routine gives up after its ten polls and completes the
    // request; the thread's own polls then keep it going 30 ms longer.
    config.cancel_busy_polls = 13;
    ASSERT_NO_FATAL_FAILURE(ready(config));
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        pending_call old_capture;
        uint32_t before = image_requests();
        begin(old_capture, kIdentify);
        ASSERT_TRUE(wait_for([&] { return image_requests() > before; }));
        ASSERT_TRUE(CancelIoEx(device, &old_capture.o));
        ASSERT_TRUE(old_capture.wait(kWaitMs));
        EXPECT_EQ(static_cast<uint32_t>(old_capture.status()), static_cast<uint32_t>(STATUS_CANCELLED));

        pending_call a, b;
        before = image_requests();
        begin(a, kIdentify);
        begin(b, kIdentify);
        pending_call* refused = first_to_end(a, b);
        if (!refused) {
            ADD_FAILURE() << "neither request ended";
            CancelIoEx(device, &a.o);
            CancelIoEx(device, &b.o);
            a.wait(kWaitMs); // the requests end before their buffers go
            b.wait(kWaitMs);
            return;
        }
        EXPECT_EQ(static_cast<uint32_t>(refused->status()), static_cast<uint32_t>(kBusy));
        pending_call& accepted = refused == &a ? b : a;
        EXPECT_TRUE(stays_pending(accepted, 50)) << "completed by the old thread";
        ASSERT_TRUE(wait_for([&] { return image_requests() > before; }));
        touch();
        expect_delivered(end(accepted), 3);
        sensor_lift(s);
    }
}

// Plain frames (detect mode 0) of a 160 x 160 sensor: an enrollment's
// three frames (76,800 bytes) do not fit the image command's 16-bit length.
// The capture cannot be served and ends as aborted, without asking the
// sensor for an image it could not describe.
TEST_F(CaptureTest, APlainCaptureLongerThanTheImageCommandCarriesIsAborted)
{
    sensor_config config = sensor_default_config();
    config.width = 160;
    config.height = 160;
    ASSERT_NO_FATAL_FAILURE(ready(config));
    ASSERT_EQ(call(IOCTL_KIVRELTOUCH_SET_DETECT_MODE, {0}, 1).status, STATUS_SUCCESS);
    sensor_clear_log(s);
    pending_call p;
    begin(p, kEnroll, 160 * 160 * 5 + 160);
    completion c = end(p);
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(kAborted));
    EXPECT_EQ(c.information, 0u);
    for (uint8_t request : commands())
        EXPECT_NE(request, 0x26) << "the sensor was asked for a plain image";
}

} // namespace
} // namespace drvtest
