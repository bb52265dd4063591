/*
 * Brings up one simulated device per test and takes it down again. start() builds the host, the
 * sensor and its channel, then opens the device interface that the request helpers use. Each
 * helper issues an overlapped request whose buffers live in a pending_call, and finish() waits for
 * its end and turns it into a completion. TearDown() closes the handle first and reads the
 * verifier count last. The free functions build request bytes and frames with computable pixels.
 */
#include "driver_fixture.h"

#include "platform/win_sync.h"

namespace drvtest {

// The violation count outlives a test, so it starts from zero here for the comparison in
// TearDown().
void DriverTest::SetUp() { kv_wdf_verifier_reset(); }

// A fatal assertion leaves only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
// Channel and faults are in place before the plug because the device sends its first commands as
// soon as it starts.
void DriverTest::start(const sensor_config& config, const std::vector<sensor_fault>& faults)
{
    ASSERT_TRUE(kv_driver_install(DRIVER_MODULE_PATH, "KivrelTouchFP"));
    NTSTATUS status = STATUS_SUCCESS;
    host = kv_driver_host_start("KivrelTouchFP", &options, &status);
    ASSERT_NE(host, nullptr) << std::hex << status;
    s = sensor_create(&config);
    channel = sensor_channel_attach(s, &channel_config);
    ASSERT_NE(channel, nullptr);
    for (const sensor_fault& fault : faults)
        sensor_add_fault(s, &fault);
    sensor_plug(s, kv_driver_host_hub(host));
    ASSERT_TRUE(kv_driver_host_wait_state(host, 0, KV_DEVICE_STARTED, kWaitMs));
    kv_host_device_info info{};
    ASSERT_TRUE(kv_driver_host_device_info(host, 0, &info));
    device = CreateFileA(info.interface_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
}

// Also runs after a start() that stopped halfway, hence the checks on the handle and pointers. The
// violations are counted after the host has stopped, so those of the removal count too.
void DriverTest::TearDown()
{
    if (device != INVALID_HANDLE_VALUE)
        CloseHandle(device);
    if (s)
        sensor_unplug(s);
    if (host)
        kv_driver_host_stop(host);
    sensor_channel_detach(channel);
    if (s)
        sensor_destroy(s);
    EXPECT_EQ(kv_wdf_verifier_violations(), expected_violations);
}

completion DriverTest::finish(pending_call& p)
{
    completion c{};
    if (!p.wait(kWaitMs)) {
        // Not fatal, because a function that returns a value cannot use ASSERT. The zeroed
        // completion reads as STATUS_SUCCESS without output, so this failure is what marks the
        // test.
        ADD_FAILURE() << "request still pending";
        CancelIoEx(device, &p.o);
        p.wait(kWaitMs); // the request must end before its buffers go
        return c;
    }
    c.status = p.status();
    // The byte count of the transfer. With a 16-byte buffer and a count of 4, the caller gets 4
    // bytes.
    c.information = p.o.InternalHigh;
    // Output reaches the caller for success and warnings, not for errors.
    if (!NT_ERROR(c.status))
        c.out.assign(p.out.begin(), p.out.begin() + std::min<size_t>(c.information, p.out.size()));
    return c;
}

completion DriverTest::call(ULONG code, const std::vector<uint8_t>& in, DWORD out_size)
{
    pending_call p;
    p.start(device, code, in, out_size);
    return finish(p);
}

completion DriverTest::read(DWORD size)
{
    pending_call p;
    p.out.assign(size, 0);
    ReadFile(device, p.out.data(), size, nullptr, &p.o);
    return finish(p);
}

completion DriverTest::write(const std::vector<uint8_t>& data)
{
    pending_call p;
    // The bytes are copied into the call, so they stay valid until finish() has seen the request
    // end.
    p.in = data;
    WriteFile(device, p.in.data(), static_cast<DWORD>(p.in.size()), nullptr, &p.o);
    return finish(p);
}

completion DriverTest::key_exchange()
{
    return call(IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, std::vector<uint8_t>(2048), 2048);
}

void DriverTest::touch()
{
    const sensor_frame_source source = numbered_frames();
    sensor_touch(s, &source);
}

std::vector<sensor_log_entry> DriverTest::log()
{
    // The first call only asks for the number of entries and the second fills them. Resizing to
    // the second result drops entries that were not filled.
    std::vector<sensor_log_entry> entries(sensor_log(s, nullptr, 0));
    entries.resize(sensor_log(s, entries.data(), entries.size()));
    return entries;
}

std::vector<uint8_t> DriverTest::commands()
{
    std::vector<uint8_t> out;
    for (const sensor_log_entry& e : log())
        if (e.step == SENSOR_STEP_CONTROL)
            out.push_back(e.setup.bRequest);
    return out;
}

// Manual reset: a wait does not consume the signal, so a second wait on an ended request succeeds
// as well.
pending_call::pending_call() { o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }

pending_call::~pending_call() { CloseHandle(o.hEvent); }

BOOL pending_call::start(HANDLE h, ULONG code, const std::vector<uint8_t>& input, DWORD out_size)
{
    in = input;
    // Both buffers get their final size before the request starts, since resizing them later could
    // move memory still in use.
    out.assign(out_size, 0);
    return DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                           out_size ? out.data() : nullptr, out_size, nullptr, &o);
}

BOOL pending_call::wait(DWORD ms) { return WaitForSingleObject(o.hEvent, ms) == WAIT_OBJECT_0; }

std::vector<uint8_t> le32(uint32_t value)
{
    // Low byte first: 0x01020304 gives 04 03 02 01.
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> capture_parameters(uint8_t purpose, uint16_t owner, uint16_t type, uint8_t flags)
{
    // Bytes not set below stay zero. The default owner 27 becomes 1B 00 at offset 6 and the
    // default type 1025 (0x0401) becomes 01 04 at offset 8.
    std::vector<uint8_t> p(32, 0);
    p[4] = purpose;
    p[6] = static_cast<uint8_t>(owner);
    p[7] = static_cast<uint8_t>(owner >> 8);
    p[8] = static_cast<uint8_t>(type);
    p[9] = static_cast<uint8_t>(type >> 8);
    p[28] = flags;
    return p;
}

namespace {

bool numbered(void*, uint32_t touch, uint32_t capture, int count, uint8_t* out, uint16_t width, uint16_t height)
{
    const size_t frame = static_cast<size_t>(width) * height;
    // For touch 1, capture 0, frame 1, width 64 and i = 65 the sum is 31 + 0 + 3 + 325 + 1 = 360,
    // stored as 104. The row term matters at this width: i * 5 alone advances by 64 modulo 256 per
    // row and would repeat every four rows.
    for (int f = 0; f < count; f++)
        for (size_t i = 0; i < frame; i++)
            out[f * frame + i] = static_cast<uint8_t>(touch * 31 + capture * 7 + f * 3 + i * 5 + i / width);
    return true;
}

} // namespace

sensor_frame_source numbered_frames() { return sensor_frame_source{numbered, nullptr}; }

std::vector<uint8_t> last_channel_image(sensor_channel* channel)
{
    std::vector<uint8_t> image(sensor_channel_last_image(channel, nullptr, 0));
    sensor_channel_last_image(channel, image.data(), image.size());
    return image;
}

} // namespace drvtest
