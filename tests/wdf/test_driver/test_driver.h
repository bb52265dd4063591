// The test driver's control codes and journal, shared by the driver module
// and the tests that load it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_deviceio.h"
#include "wdf/wdf.h"

// {6B0D6F1A-2F43-4C1F-9C55-5A1D6A3E0B77}
constexpr GUID kTestInterface = {0x6b0d6f1a, 0x2f43, 0x4c1f, {0x9c, 0x55, 0x5a, 0x1d, 0x6a, 0x3e, 0x0b, 0x77}};
constexpr DEVPROPKEY kTestCapabilityKey = {{0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}}, 8};

#define TD_CODE(function) CTL_CODE(0x8001, function, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input reversed into the output.
constexpr DWORD TD_ECHO = TD_CODE(1);
// Marked cancelable and kept until released or cancelled. Input byte 0:
// 0 MarkCancelable, 1 MarkCancelableEx.
constexpr DWORD TD_PEND = TD_CODE(2);
// Completes every kept request that is not being cancelled (unmark first).
constexpr DWORD TD_RELEASE = TD_CODE(3);
// Forwarded to the manual queue.
constexpr DWORD TD_PARK = TD_CODE(4);
// Takes one request from the manual queue and completes it with the 32-bit
// status of the input; output: the retrieval's status.
constexpr DWORD TD_UNPARK = TD_CODE(5);
// Stop-idle reference (input byte 0: wait for D0) and its release.
constexpr DWORD TD_STOP_IDLE = TD_CODE(6);
constexpr DWORD TD_RESUME_IDLE = TD_CODE(7);
// A synchronous vendor control transfer: td_control_in in, td_control_out out.
constexpr DWORD TD_CONTROL = TD_CODE(8);
// A bulk read of the 32-bit input length through a request of the driver's
// own, sent asynchronously; the control request completes from the
// completion routine with the data read.
constexpr DWORD TD_BULK_READ = TD_CODE(9);
// Cancels the driver's bulk read in flight; output byte 0: what
// WdfRequestCancelSentRequest answered.
constexpr DWORD TD_CANCEL_BULK = TD_CODE(10);
constexpr DWORD TD_RESET_IN_PIPE = TD_CODE(11);
constexpr DWORD TD_RESET_PORT = TD_CODE(12);
// Stops (input byte 0 = 1) or starts (0) the bulk IN pipe's target.
constexpr DWORD TD_IN_TARGET = TD_CODE(13);
// Buffer retrieval: input {min input, min output} (two 32-bit), output
// {input status, output status, input length, output length} (four 32-bit).
constexpr DWORD TD_BUFFERS = TD_CODE(14);
// Rule scenarios (input byte 0, td_scenario); output: the statuses seen.
constexpr DWORD TD_SCENARIO = TD_CODE(15);

// A device property (32-bit DEVICE_REGISTRY_PROPERTY in); output: the
// 32-bit status, then the UTF-16 text with its terminator.
constexpr DWORD TD_PROPERTY = TD_CODE(16);
// Purges the manual queue (its requests end as cancelled) and starts it again.
constexpr DWORD TD_PURGE_MANUAL = TD_CODE(17);

enum td_scenario : uint8_t {
    TD_MARK_THEN_UNMARK = 1,         // unmark answers STATUS_SUCCESS; completed by the driver
    TD_WAIT_CANCEL_THEN_MARK = 2,    // cancelled before it is marked: the routine runs inside MarkCancelable
    TD_WAIT_CANCEL_THEN_MARK_EX = 3, // MarkCancelableEx answers STATUS_CANCELLED; completed by the driver
    TD_MARK_WAIT_CANCEL_UNMARK = 4,  // cancelled while marked: unmark answers STATUS_CANCELLED
    TD_COMPLETE_CANCELABLE = 5,      // a rule break: completed while still marked
    TD_COMPLETE_TWICE = 6,           // a rule break
    TD_UNMARK_UNMARKED = 7,          // a rule break
};

struct td_control_in {
    uint8_t request;
    uint8_t device_to_host;
    uint16_t length;
    uint32_t timeout_ms; // 0: no time-out
    uint8_t data[64];
};

struct td_control_out {
    NTSTATUS status;
    uint32_t bytes;
    uint8_t data[64];
};

// What the driver saw; tests read it through td_journal_get().
struct td_journal {
    std::mutex mutex;
    std::vector<std::string> events; // "D0Entry 5", "D0Exit 3", "IoStop 0x1", ...
    // Behaviour switches, set before the device arrives.
    bool idle = false;                 // assign the S0 idle policy at prepare-hardware
    NTSTATUS fail_prepare = STATUS_SUCCESS;
    NTSTATUS fail_d0_entry_from_d2 = STATUS_SUCCESS;
    // Reads wait in the driver until the caller cancels them, then go to the pipe.
    std::atomic<bool> hold_reads_until_cancelled{false};
    // Completion threading of the driver's own bulk reads.
    std::atomic<uint64_t> bulk_sends{0}; // WdfRequestSend calls of the driver's bulk read that returned
    std::atomic<uint64_t> parked{0};     // requests forwarded to the manual queue
    std::atomic<uint64_t> kept{0};       // requests the driver has kept (cancelable)
    std::atomic<uint64_t> completions{0};
    std::atomic<uint64_t> completions_inside_send{0};
    std::atomic<uint64_t> completions_inside_cancel{0};
    // Who completed the kept requests.
    std::atomic<uint64_t> completed_by_cancel_routine{0};
    std::atomic<uint64_t> completed_by_release{0};
    std::atomic<uint64_t> cancel_routine_inside_mark{0};
    std::atomic<uint64_t> device_cleanups{0};
    // The module stays loaded between hosts of one test program (its typed
    // context records are unique symbols), so each test starts afresh.
    void reset()
    {
        std::lock_guard lock(mutex);
        events.clear();
        idle = false;
        fail_prepare = fail_d0_entry_from_d2 = STATUS_SUCCESS;
        hold_reads_until_cancelled = false;
        for (auto* c : {&bulk_sends, &parked, &kept, &completions, &completions_inside_send, &completions_inside_cancel, &completed_by_cancel_routine,
                        &completed_by_release, &cancel_routine_inside_mark, &device_cleanups})
            c->store(0);
    }
    void add(const std::string& e)
    {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

typedef td_journal* (*td_journal_get_fn)();
