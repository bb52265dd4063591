/*
 * Answers device I/O from a script in place of a sensor: the constructor registers the callbacks
 * under a fixed path, with the object itself as endpoint, and open() gives a handle to it.
 * on_submit records a request, then either completes it from the script or parks it in held_,
 * where it waits for on_cancel to end it on a thread of its own. mutex_ guards the script, the
 * record and the parked requests; completions are made without it.
 */
#include "scripted_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace adtest {

namespace {

constexpr GUID kReaderClass = {0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};

} // namespace

scripted_device::scripted_device() : path_("\\\\?\\test#scripted#1#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}")
{
    static const kv_device_endpoint_ops kOps = {on_open, on_close, on_submit, on_cancel};
    kv_device_endpoint_register(path_.c_str(), &kReaderClass, &kOps, this);
}

scripted_device::~scripted_device()
{
    // Joined first: the enders use this object, and destroying a joinable std::thread ends the
    // program.
    for (std::thread& t : enders_)
        t.join();
    kv_device_endpoint_unregister(path_.c_str());
}

void scripted_device::answer(DWORD code, const scripted_answer& a)
{
    std::lock_guard lock(mutex_);
    answers_[code] = a;
}

std::vector<seen_request> scripted_device::requests()
{
    std::lock_guard lock(mutex_);
    return seen_;
}

void scripted_device::hold(DWORD code)
{
    std::lock_guard lock(mutex_);
    held_code_ = code;
}

HANDLE scripted_device::open()
{
    return CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

NTSTATUS scripted_device::on_open(void* endpoint, DWORD, void** file)
{
    *file = endpoint;
    return STATUS_SUCCESS;
}

void scripted_device::on_close(void*, void*) {}

void scripted_device::on_submit(void* endpoint, void*, kv_device_io* io)
{
    auto* self = static_cast<scripted_device*>(endpoint);
    scripted_answer a;
    {
        std::lock_guard lock(self->mutex_);
        self->seen_.push_back({io->code, std::vector<uint8_t>(io->buffer, io->buffer + io->input_length),
                               io->output_length});
        // With room for 32 bytes the request is parked with no delay; with room for 4 it goes on
        // to the script.
        if (io->code == self->held_code_ && io->output_length > 4) {
            self->held_[io] = 0;
            return;
        }
        auto it = self->answers_.find(io->code);
        if (it != self->answers_.end())
            a = it->second;
        if (a.hold) {
            self->held_[io] = a.cancel_delay_ms;
            return;
        }
    }
    DWORD n = io->output_length;
    if (io->buffer && n)
        memset(io->buffer, 0, n);
    if (!a.out.empty()) {
        // The smaller size wins: a 10-byte answer to a 4-byte buffer reports 4, a 2-byte answer to
        // it reports 2.
        n = std::min<DWORD>(n, static_cast<DWORD>(a.out.size()));
        memcpy(io->buffer, a.out.data(), n);
    }
    kv_device_io_complete(io, a.status, n);
}

void scripted_device::on_cancel(void* endpoint, void*, kv_device_io* io)
{
    auto* self = static_cast<scripted_device*>(endpoint);
    std::lock_guard lock(self->mutex_);
    auto it = self->held_.find(io);
    if (it == self->held_.end())
        return;
    const uint32_t delay = it->second;
    self->held_.erase(it);
    self->enders_.emplace_back([self, io, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Counted before the completion, so whoever wakes on that already finds the hold in
        // ended_holds().
        self->ended_holds_++;
        kv_device_io_complete(io, STATUS_CANCELLED, 0);
    });
}

} // namespace adtest
