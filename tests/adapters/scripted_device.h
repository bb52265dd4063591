// A stand-in sensor device for the adapters' tests: an endpoint on the
// biometric reader interface that records every request and answers each
// control code from a script (status, output bytes), so that the adapters'
// handling of every answer can be driven, including ones the real driver
// never gives.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows.h"

namespace adtest {

struct scripted_answer {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> out; // copied to the output buffer (cut to its room)
    // Held until cancelled; the cancel ends it `cancel_delay_ms` later, on a
    // thread of its own, as a device that takes time to stop.
    bool hold = false;
    uint32_t cancel_delay_ms = 0;
};

struct seen_request {
    DWORD code;
    std::vector<uint8_t> in;
    DWORD output_length;
};

class scripted_device {
public:
    scripted_device();
    ~scripted_device();
    // The answer to every later request with this code. A code without an
    // answer completes with success and a zero-filled output.
    void answer(DWORD code, const scripted_answer& a);
    std::vector<seen_request> requests();
    // Requests with this code whose output has room for more than 4 bytes
    // stay pending until they are cancelled (a capture with no finger); the
    // 4-byte size query is still answered.
    void hold(DWORD code);
    // Opens a handle as the service does (overlapped).
    HANDLE open();
    const char* path() const { return path_.c_str(); }
    // Held requests that have ended.
    int ended_holds() const { return ended_holds_.load(); }

private:
    static NTSTATUS on_open(void* endpoint, DWORD access, void** file);
    static void on_close(void* endpoint, void* file);
    static void on_submit(void* endpoint, void* file, kv_device_io* io);
    static void on_cancel(void* endpoint, void* file, kv_device_io* io);
    std::mutex mutex_;
    std::map<DWORD, scripted_answer> answers_;
    DWORD held_code_ = 0;
    std::vector<seen_request> seen_;
    std::map<kv_device_io*, uint32_t> held_; // with their cancel delay
    std::vector<std::thread> enders_;
    std::atomic<int> ended_holds_{0};
    std::string path_;
};

} // namespace adtest
