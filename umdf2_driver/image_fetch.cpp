// The private image fetches (image_fetch.h).
#include "image_fetch.h"

#include "common/trace.h"

namespace {

// Up to IMAGE_FETCH_TOUCH_POLLS touch polls without pause; true at the first
// answer that reports a finger. A failed poll counts as "no finger".
bool finger_present(tls_channel* channel)
{
    for (int i = 0; i < IMAGE_FETCH_TOUCH_POLLS; i++) {
        uint8_t state = 0;
        NTSTATUS status = channel->io.detect_finger(channel->io.device, &state, 1);
        if (NT_SUCCESS(status) && state != 0)
            return true;
    }
    return false;
}

// Tells the sensor to stop its capture: up to IMAGE_FETCH_CANCEL_POLLS
// polls, until it answers 0.
void cancel_sensor_capture(tls_channel* channel)
{
    for (int i = 0; i < IMAGE_FETCH_CANCEL_POLLS; i++) {
        uint8_t state = 0xFF;
        NTSTATUS status = channel->io.cancel_capture(channel->io.device, &state, 1);
        TRACE(TRACE_INFO, "CancelState = 0x%x", state);
        if (NT_SUCCESS(status) && state == 0)
            return;
        pt_sleep(IMAGE_FETCH_CANCEL_POLL_GAP_MS);
    }
}

// The fetch proper, with the channel lock held.
NTSTATUS fetch_with_watchdog(tls_channel* channel, uint8_t* destination, uint32_t length)
{
    if (!finger_present(channel)) {
        TRACE(TRACE_WARNING, "Finger Left");
        return STATUS_UNSUCCESSFUL;
    }
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!event) {
        TRACE(TRACE_ERROR, "Failed to create event");
        return STATUS_UNSUCCESSFUL;
    }
    ResetEvent(event);
    __atomic_store_n(&channel->fetch_stopped, 0u, __ATOMIC_RELEASE);
    image_fetch_watchdog watchdog = {channel, event};
    HANDLE timer = CreateThread(nullptr, 0, CreateTimerThread, &watchdog, 0, nullptr);
    int errCode = -1;
    TRACE(TRACE_INFO, "call get_crypt_image");
    uint8_t frames = static_cast<uint8_t>(length / channel->image_size);
    int ret = channel->srv->get_crypt_image(channel->srv, destination, length, frames, &errCode);
    SetEvent(event);
    if (timer) {
        TRACE(TRACE_INFO, "WaitForSingleObject hTimerThread starts");
        WaitForSingleObject(timer, INFINITE);
        TRACE(TRACE_INFO, "WaitForSingleObject hTimerThread ends");
        CloseHandle(timer);
    }
    __atomic_store_n(&channel->fetch_stopped, 0u, __ATOMIC_RELEASE);
    NTSTATUS result = ret == 0 && errCode >= 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    TRACE(TRACE_INFO, "TLS get_crypt_image errCode = %d", errCode);
    CloseHandle(event);
    return result;
}

// A private fetch does not wait for the channel: STATUS_SUCCESS with the
// channel lock entered, else STATUS_DEVICE_BUSY or STATUS_INVALID_ADDRESS
// (no TLS object) without it.
NTSTATUS enter_as_private_user(tls_channel* channel)
{
    if (!TryEnterCriticalSection(&channel->lock)) {
        TRACE(TRACE_WARNING, "the channel is in use");
        return STATUS_DEVICE_BUSY;
    }
    if (!channel->srv) {
        TRACE(TRACE_ERROR, "Invalid argument tls_srv");
        LeaveCriticalSection(&channel->lock);
        return STATUS_INVALID_ADDRESS;
    }
    return STATUS_SUCCESS;
}

bool whole_frames(const tls_channel* channel, uint32_t length)
{
    return channel->image_size != 0 && length % channel->image_size == 0 &&
           length / channel->image_size <= TLS_MAX_FRAMES;
}

} // namespace

DWORD WINAPI CreateTimerThread(LPVOID parameter)
{
    TRACE_ENTRY();
    auto* watchdog = static_cast<image_fetch_watchdog*>(parameter);
    DWORD wait = 0;
    if (!watchdog->event || watchdog->event == INVALID_HANDLE_VALUE) {
        TRACE(TRACE_ERROR, "failed to create Event!");
    } else {
        wait = WaitForSingleObject(watchdog->event, IMAGE_FETCH_WATCHDOG_MS);
        if (wait == WAIT_TIMEOUT) {
            TRACE(TRACE_WARNING, "TIMEOUT...");
            tls_channel* channel = watchdog->channel;
            __atomic_store_n(&channel->fetch_stopped, 1u, __ATOMIC_RELEASE);
            cancel_sensor_capture(channel);
            // Not under the channel lock: the fetch holds it while it waits
            // for the very read this cancels. A read may start between the
            // flag and the cancel, so the cancel is repeated until the fetch
            // has ended.
            do {
                channel->io.cancel_bulk_request(channel->io.device);
            } while (WaitForSingleObject(watchdog->event, IMAGE_FETCH_CANCEL_POLL_GAP_MS) == WAIT_TIMEOUT);
        } else if (wait == WAIT_OBJECT_0) {
            TRACE(TRACE_INFO, "Signaled");
        } else {
            TRACE(TRACE_ERROR, "Wait failed");
        }
    }
    TRACE_EXIT(wait);
    return wait;
}

NTSTATUS KivrelIoctlGetImage(tls_channel* channel, uint8_t* destination, uint32_t length)
{
    TRACE_ENTRY();
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    if (length == 0 || !destination || !whole_frames(channel, length)) {
        TRACE(TRACE_ERROR, "Invalid argument length %u", length);
    } else {
        result = enter_as_private_user(channel);
    }
    if (result == STATUS_SUCCESS) {
        result = fetch_with_watchdog(channel, destination, length);
        LeaveCriticalSection(&channel->lock);
    }
    TRACE_EXIT(result);
    return result;
}

NTSTATUS KivrelGetRawImage(tls_channel* channel, uint8_t* destination, uint32_t length)
{
    TRACE_ENTRY();
    NTSTATUS result = length == 0 || !destination ? STATUS_UNSUCCESSFUL : enter_as_private_user(channel);
    if (result == STATUS_SUCCESS) {
        int errCode = -1;
        NTSTATUS status = TLS_CryptGetImage(channel, destination, length, &errCode);
        uint8_t state = 0;
        if (NT_SUCCESS(status) && errCode >= 0) {
            channel->io.complete_capture(channel->io.device, &state, 1);
        } else {
            channel->io.cancel_capture(channel->io.device, &state, 1);
            result = STATUS_UNSUCCESSFUL;
        }
        LeaveCriticalSection(&channel->lock);
    }
    TRACE_EXIT(result);
    return result;
}
