// The private image fetches that read through the TLS channel: the
// three-more-frames fetch of IOCTL_KIVRELTOUCH_GET_IMAGE with its watchdog,
// and the raw image of IOCTL_KIVRELTOUCH_GET_RAW_IMAGE.
//
// Both are private users of the channel: they run on a framework thread
// beside a possible capture thread and do not wait for the channel; when
// another user holds it they report STATUS_DEVICE_BUSY and send nothing.
#pragma once

#include <cstdint>

#include "tls_channel.h"

// The watchdog's limit on one fetch, and its cancel polls of the sensor.
#define IMAGE_FETCH_WATCHDOG_MS 700u
#define IMAGE_FETCH_CANCEL_POLLS 10
#define IMAGE_FETCH_CANCEL_POLL_GAP_MS 10
// Touch polls before a fetch gives up ("Finger Left").
#define IMAGE_FETCH_TOUCH_POLLS 10

// {channel, event}: handed to the watchdog thread; lives on the fetching
// thread's stack, which waits for the watchdog before it returns.
struct image_fetch_watchdog {
    tls_channel* channel;
    HANDLE event; // signalled by the fetch when its read has ended
};

// `length` bytes of frames (a whole number of frames, 1 to 5) into
// `destination`: 0; STATUS_UNSUCCESSFUL for a bad length, no finger, a
// failed read or a watchdog stop; STATUS_INVALID_ADDRESS without a TLS
// object; STATUS_DEVICE_BUSY when the channel is in use.
NTSTATUS KivrelIoctlGetImage(tls_channel* channel, uint8_t* destination, uint32_t length);
// Thread routine of the watchdog (`parameter` is an image_fetch_watchdog):
// waits IMAGE_FETCH_WATCHDOG_MS for the event; on time-out stops the
// sensor's capture and cancels the bulk read in flight. Returns the wait result.
DWORD WINAPI CreateTimerThread(LPVOID parameter);
// One image through TLS_CryptGetImage; the sensor is told the capture is
// complete after a success and cancelled after a failure. 0,
// STATUS_UNSUCCESSFUL, STATUS_INVALID_ADDRESS or STATUS_DEVICE_BUSY.
NTSTATUS KivrelGetRawImage(tls_channel* channel, uint8_t* destination, uint32_t length);
