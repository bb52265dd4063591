// The concurrency suite (also run under ThreadSanitizer): requests are
// completed exactly once whatever the order of cancel and completion,
// completion routines never run inside the send or the cancel call, power
// transitions under traffic lose nothing, and removal under load completes
// every request.
#include "wdf_fixture.h"

#include <atomic>
#include <memory>
#include <random>
#include <thread>

using namespace wdftest;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 150;
#else
constexpr int kRounds = 600;
#endif

bool all_done(std::vector<std::unique_ptr<pending_io>>& ios, DWORD ms)
{
    for (auto& io : ios)
        if (!io->wait(ms))
            return false;
    return true;
}

class Races : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        start();
        plug();
    }
};

// Kept requests are cancelled by the caller and released by the driver at
// the same time; each ends once, through exactly one of the two.
TEST_F(Races, CancelAndReleaseCompleteEachRequestExactlyOnce)
{
    HANDLE h = open(true);
    HANDLE control = open(false);
    std::vector<std::unique_ptr<pending_io>> ios;
    std::atomic<bool> stop{false};
    std::thread releaser([&] {
        while (!stop)
            ioctl(control, TD_RELEASE, {}, sizeof(ULONG_PTR));
    });
    std::mt19937 random(7);
    for (int i = 0; i < kRounds; i++) {
        auto io = std::make_unique<pending_io>();
        io->start_ioctl(h, TD_PEND, {static_cast<uint8_t>(i % 2)}, 0);
        // Cancel some at once (often before the driver marks them), some later, some never.
        switch (random() % 3) {
        case 0: CancelIoEx(h, &io->o); break;
        case 1:
            if (!ios.empty())
                CancelIoEx(h, &ios[random() % ios.size()]->o);
            break;
        default: break;
        }
        ios.push_back(std::move(io));
    }
    stop = true;
    releaser.join();
    ioctl(control, TD_RELEASE, {}, sizeof(ULONG_PTR));
    CancelIoEx(h, nullptr);
    ASSERT_TRUE(all_done(ios, kWaitMs));
    uint64_t succeeded = 0, cancelled = 0;
    for (auto& io : ios) {
        if (io->status() == STATUS_SUCCESS)
            succeeded++;
        else if (io->status() == STATUS_CANCELLED)
            cancelled++;
    }
    EXPECT_EQ(succeeded + cancelled, ios.size());
    EXPECT_EQ(journal->completed_by_cancel_routine + journal->completed_by_release, ios.size())
        << "every request completed by one side only";
}

// The driver's bulk read is completed by the sensor, cancelled by the driver
// or both at once; its completion routine runs once, on a worker.
TEST_F(Races, SentRequestCompletionAndCancelNeverOverlapTheCalls)
{
    HANDLE h = open(true);
    HANDLE control = open(false);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < kRounds / 2; i++) {
        pending_io io;
        uint32_t length = 64;
        io.start_ioctl(h, TD_BULK_READ, bytes_of(length), length);
        std::thread feeder([&] { sensor_send(s, data, 8); });
        ioctl(control, TD_CANCEL_BULK, {}, 1);
        feeder.join();
        ASSERT_TRUE(io.wait(kWaitMs));
        EXPECT_TRUE(io.status() == STATUS_SUCCESS || io.status() == STATUS_CANCELLED) << std::hex << io.status();
    }
    EXPECT_EQ(journal->completions.load(), static_cast<uint64_t>(kRounds / 2));
    EXPECT_EQ(journal->completions_inside_send.load(), 0u);
    EXPECT_EQ(journal->completions_inside_cancel.load(), 0u);
}

class IdleRaces : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        kv_driver_host_options o{};
        o.idle_timeout_ms = 5;
        start(o);
        journal->idle = true;
        plug();
    }
};

// Reads keep a power-managed queue busy while the device idles out and is
// woken by touches and stop-idle references; every read ends.
TEST_F(IdleRaces, IdleAndWakeUnderTrafficLoseNothing)
{
    HANDLE h = open(true);
    HANDLE control = open(false);
    std::atomic<bool> stop{false};
    std::thread toucher([&] {
        while (!stop) {
            sensor_touch(s, nullptr);
            sensor_lift(s);
            Sleep(3);
        }
    });
    std::thread referencer([&] {
        while (!stop) {
            ioctl(control, TD_STOP_IDLE, {1}, 4);
            ioctl(control, TD_RESUME_IDLE, {}, 0);
            Sleep(2);
        }
    });
    const uint8_t data[4] = {1, 2, 3, 4};
    for (int i = 0; i < kRounds / 10; i++) {
        pending_io read;
        read.start_read(h, 64);
        Sleep(i % 7);
        sensor_send(s, data, 4);
        ASSERT_TRUE(read.wait(kWaitMs)) << "round " << i;
        EXPECT_EQ(read.status(), STATUS_SUCCESS);
        Sleep(i % 5);
    }
    stop = true;
    toucher.join();
    referencer.join();
}

// Removal while callers keep sending: everything they sent ends.
TEST_F(Races, SurpriseRemovalUnderLoadCompletesEveryRequest)
{
    HANDLE h = open(true);
    std::vector<std::unique_ptr<pending_io>> ios;
    std::mutex ios_mutex;
    std::atomic<bool> stop{false};
    // Requests refused at once (the device is gone) never started; the
    // others must all end.
    auto keep = [](BOOL started) { return !started && GetLastError() == ERROR_IO_PENDING; };
    auto sender = [&](DWORD code, uint8_t arg) {
        while (!stop) {
            auto io = std::make_unique<pending_io>();
            if (!keep(io->start_ioctl(h, code, {arg}, 0)))
                continue;
            std::lock_guard lock(ios_mutex);
            ios.push_back(std::move(io));
            if (ios.size() > 4u * kRounds)
                return;
        }
    };
    std::thread a(sender, TD_PEND, 0), b(sender, TD_PARK, 0), c(sender, TD_PEND, 1);
    std::thread reader([&] {
        while (!stop) {
            auto io = std::make_unique<pending_io>();
            if (!keep(io->start_read(h, 64)))
                continue;
            std::lock_guard lock(ios_mutex);
            ios.push_back(std::move(io));
            if (ios.size() > 4u * kRounds)
                return;
        }
    });
    Sleep(20);
    sensor_unplug(s);
    stop = true;
    a.join();
    b.join();
    c.join();
    reader.join();
    ASSERT_TRUE(kv_driver_host_wait_state(host, 0, KV_DEVICE_REMOVED, kWaitMs));
    std::lock_guard lock(ios_mutex);
    ASSERT_TRUE(all_done(ios, kWaitMs));
    for (auto& io : ios)
        EXPECT_FALSE(NT_SUCCESS(io->status())) << std::hex << io->status();
}

} // namespace
