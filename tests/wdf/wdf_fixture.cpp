/*
 * Runs a test driver inside a driver host with a simulated USB sensor attached, and gives tests
 * helpers to send it requests and watch its progress. A test calls start() before plug(), and
 * plug() before open(), since each uses what the one before it created. The driver reports through
 * a journal shared with the test, which the wait helpers poll because the driver's work finishes
 * asynchronously.
 */
#include "wdf_fixture.h"

#include <algorithm>

namespace wdftest {

void HostTest::SetUp() { kv_wdf_verifier_reset(); }

void HostTest::start(const kv_driver_host_options& options, const sensor_config* config)
{
    ASSERT_TRUE(kv_driver_install(TEST_DRIVER_PATH, "KivrelTestDriver"));
    // The journal is reset before the host loads the driver, so that it
    // also shows DriverEntry.
    HMODULE module = LoadLibraryA("C:\\Windows\\System32\\drivers\\UMDF\\KivrelTestDriver.dll");
    // A failed ASSERT returns only from this function, so the test body goes on unless it checks
    // for the failure itself.
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<td_journal_get_fn>(GetProcAddress(module, "td_journal_get"));
    ASSERT_NE(get, nullptr);
    journal = get();
    journal->reset();
    NTSTATUS status;
    host = kv_driver_host_start("KivrelTestDriver", &options, &status);
    // This reference is held until the host has started, so the module, and with it the journal
    // just reset, cannot unload in between.
    FreeLibrary(module);
    ASSERT_NE(host, nullptr) << std::hex << status;
    sensor_config c = config ? *config : sensor_default_config();
    s = sensor_create(&c);
}

void HostTest::plug(uint32_t index)
{
    sensor_plug(s, kv_driver_host_hub(host));
    ASSERT_TRUE(kv_driver_host_wait_state(host, index, KV_DEVICE_STARTED, kWaitMs));
}

void HostTest::TearDown()
{
    for (HANDLE h : handles)
        CloseHandle(h);
    if (s)
        sensor_unplug(s); // before the host goes: the sensor calls into its port
    if (host)
        kv_driver_host_stop(host);
    if (s)
        sensor_destroy(s);
    // Checked last so that violations raised while the host stops are counted too; the match is
    // exact, so an expected violation that does not occur also fails the test.
    EXPECT_EQ(kv_wdf_verifier_violations(), expected_violations);
}

HANDLE HostTest::open(bool overlapped)
{
    kv_host_device_info info;
    EXPECT_TRUE(kv_driver_host_device_info(host, kv_driver_host_device_count(host) - 1, &info));
    HANDLE h = CreateFileA(info.interface_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // TearDown closes this handle, so a test must not close it as well.
    handles.push_back(h);
    return h;
}

std::vector<std::string> HostTest::events_since(const std::string& from)
{
    std::vector<std::string> all = events();
    auto it = std::find(all.begin(), all.end(), from);
    // Starts at the first match and includes it; without a match the result is empty.
    return std::vector<std::string>(it, all.end());
}

bool HostTest::wait_for_event(const std::string& event, DWORD ms)
{
    // The limit is inclusive: ms = 10 checks at 0, 2, 4, 6, 8 and 10, six times. Sleep may
    // overrun, so the real wait can be longer.
    for (DWORD waited = 0; waited <= ms; waited += 2) {
        std::vector<std::string> all = events();
        if (std::find(all.begin(), all.end(), event) != all.end())
            return true;
        Sleep(2);
    }
    return false;
}

bool HostTest::wait_reads_at_pipe(uint32_t count)
{
    for (DWORD waited = 0; waited <= kWaitMs; waited += 2) {
        if (sensor_waiting_reads(s) >= count)
            return true;
        Sleep(2);
    }
    return false;
}

bool HostTest::wait_parked(uint64_t count)
{
    for (int i = 0; i < static_cast<int>(kWaitMs) && journal->parked < count; i++)
        Sleep(1);
    // Read again to catch a request parked during the last sleep. The counter runs from the
    // journal's reset, so count is a total, not an increase.
    return journal->parked >= count;
}

bool HostTest::wait_kept(uint64_t count)
{
    for (int i = 0; i < static_cast<int>(kWaitMs) && journal->kept < count; i++)
        Sleep(1);
    return journal->kept >= count;
}

WDF_POWER_DEVICE_STATE HostTest::power(uint32_t index)
{
    kv_host_device_info info{};
    kv_driver_host_device_info(host, index, &info);
    return info.power;
}

io_result ioctl(HANDLE h, DWORD code, const std::vector<uint8_t>& in, DWORD out_size)
{
    io_result r{};
    r.out.resize(out_size);
    SetLastError(0);
    r.ok = DeviceIoControl(h, code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                           out_size ? r.out.data() : nullptr, out_size, &r.bytes, nullptr);
    r.error = r.ok ? 0 : GetLastError();
    r.out.resize(r.bytes);
    return r;
}

// Manual reset keeps the event signalled after a successful wait, so waiting again also succeeds.
pending_io::pending_io() { o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }

pending_io::~pending_io() { CloseHandle(o.hEvent); }

BOOL pending_io::start_ioctl(HANDLE h, DWORD code, const std::vector<uint8_t>& in, DWORD out_size)
{
    // The driver's output lands in this buffer after the call returns, so the object must outlive
    // the request and carry one at a time. FALSE with ERROR_IO_PENDING means the request is under
    // way.
    out.assign(out_size, 0);
    return DeviceIoControl(h, code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                           out_size ? out.data() : nullptr, out_size, nullptr, &o);
}

BOOL pending_io::start_read(HANDLE h, DWORD size)
{
    out.assign(size, 0);
    return ReadFile(h, out.data(), size, nullptr, &o);
}

// TRUE means the request ended, whether it succeeded, failed or was cancelled.
BOOL pending_io::wait(DWORD ms) { return WaitForSingleObject(o.hEvent, ms) == WAIT_OBJECT_0; }

} // namespace wdftest
