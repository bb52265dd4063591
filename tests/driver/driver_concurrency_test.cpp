// Control codes from several threads at once on one device: register
// traffic, module information over the bulk pipe, pipe resets and
// stop-idle references. Every request completes as it would alone.
#include <atomic>
#include <thread>

#include "driver_fixture.h"

namespace drvtest {
namespace {

// Six threads share one started driver and run 20 rounds each of calls whose result does not
// depend on the other threads: a register thread has an address of its own, and a suspend thread
// gives back what it took. Failures collect in an atomic counter that is judged after the joins.
// The second test sets pipe resets on the main thread against a reader and stops when the reader
// raises its flag.
TEST_F(DriverTest, ControlCodesRunInParallel)
{
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            failures++;
            ADD_FAILURE() << what;
        }
    };
    auto registers = [&](uint32_t address) {
        for (int i = 0; i < kRounds; i++) {
            std::vector<uint8_t> in = le32(address);
            // The values run from 0x100 to 0x113 in one thread and from 0x200 to 0x213 in the
            // other, so a stale answer or one meant for the other thread fails the comparison
            // below.
            std::vector<uint8_t> value = le32(address + i);
            in.insert(in.end(), value.begin(), value.end());
            expect(call(IOCTL_KIVRELTOUCH_WRITE_REGISTER, in, 8).status == STATUS_SUCCESS, "write register");
            completion r = call(IOCTL_KIVRELTOUCH_READ_REGISTER, le32(address), 4);
            expect(r.status == STATUS_SUCCESS && r.out == value, "read register");
        }
    };
    auto module_info = [&] {
        for (int i = 0; i < kRounds; i++) {
            completion c = call(IOCTL_KIVRELTOUCH_GET_MODULE_INFO, std::vector<uint8_t>(64), 64);
            expect(c.status == STATUS_SUCCESS && c.out.size() == 64 && c.out[0] == 'K', "module info");
        }
    };
    auto suspend = [&] {
        for (int i = 0; i < kRounds; i++) {
            // Taking comes first, so a thread's own reference is outstanding when it gives one
            // back, however the two suspend threads interleave.
            expect(call(IOCTL_KIVRELTOUCH_SET_USB_SUSPEND, {0}, 1).status == STATUS_SUCCESS, "keep powered");
            expect(call(IOCTL_KIVRELTOUCH_SET_USB_SUSPEND, {1}, 1).status == STATUS_SUCCESS, "allow suspend");
        }
    };
    auto standard = [&] {
        for (int i = 0; i < kRounds; i++) {
            expect(call(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580).status == STATUS_SUCCESS, "attributes");
            expect(call(IOCTL_KIVRELTOUCH_SET_DETECT_MODE, {static_cast<uint8_t>(i & 1)}, 1).status == STATUS_SUCCESS,
                   "detect mode");
            expect(call(IOCTL_KIVRELTOUCH_GET_FW_VERSION, {}, 4).status == STATUS_SUCCESS, "firmware version");
        }
    };
    std::thread threads[] = {std::thread(registers, 0x100u), std::thread(registers, 0x200u), std::thread(module_info),
                             std::thread(suspend), std::thread(suspend), std::thread(standard)};
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every reference taken was given back.
    completion last = call(IOCTL_KIVRELTOUCH_SET_USB_SUSPEND, {1}, 1);
    // One release more than was taken has to fail; a reference left over from the 40 pairs would
    // let it succeed.
    EXPECT_EQ(static_cast<uint32_t>(last.status), static_cast<uint32_t>(E_FAIL));
}

TEST_F(DriverTest, PipeResetsWhileModuleInformationIsRead)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::atomic<bool> done{false};
    std::atomic<int> hung{0};
    std::thread reader([&] {
        for (int i = 0; i < 20; i++) {
            completion c = call(IOCTL_KIVRELTOUCH_GET_MODULE_INFO, std::vector<uint8_t>(64), 64);
            // A reset may cut a transfer short; it must end either way.
            if (c.status != STATUS_SUCCESS && c.status != E_FAIL)
                hung++;
        }
        done = true;
    });
    // The number of resets varies from run to run, because the loop ends with the reader's last
    // round and not after a count.
    while (!done)
        EXPECT_EQ(call(IOCTL_KIVRELUSB_RESET_DEVICE, {}, 0).status, STATUS_SUCCESS);
    reader.join();
    EXPECT_EQ(hung.load(), 0);
}

} // namespace
} // namespace drvtest
