// One capture as the biometric service runs it on a unit, with the user's
// finger played on the simulated sensor: the sensor adapter's StartCapture,
// the finger laid on the glass once the driver has asked the sensor for the
// image, the wait for the overlapped request, FinishCapture.
//
// The driver's capture thread first waits until a finger still lying on the
// sensor is lifted, then asks the sensor for the next touch's image. A
// finger laid on before that request is a finger "still lying" there, and
// the capture waits for it to be lifted; so the finger goes on only after
// the request has reached the sensor, as a user touches after the prompt.
#pragma once

#include "host/bio_host.h"
#include "sensor/sensor.h"
#include "sensor/sensor_channel.h"

// The user's hand over one sensor: where it touches and what it lays there.
struct kv_bio_hand {
    sensor* glass;
    sensor_channel* channel;     // the sensor's secure channel, whose image requests are watched
    sensor_frame_source finger;  // the finger's frames
};

// Lifts a finger left from an earlier capture, starts the capture for
// `purpose`, lays the finger when the image request is seen at the sensor
// before `timeout_ms` has passed, and finishes the capture. The finger stays
// on the glass so that the engine can fetch further frames of the same
// touch; kv_bio_lift takes it off. Returns FinishCapture's result with its
// reject detail, StartCapture's failure, or WINBIO_E_CANCELED when the image
// request or the capture did not come in time (the capture is cancelled;
// a capture that completed before the cancel reached it keeps its result).
// With a `timeout_ms` of 0 no finger is laid and the capture is cancelled,
// whatever the order in which the threads ran.
HRESULT kv_bio_capture(kv_bio_unit* unit, const kv_bio_hand* hand, WINBIO_BIR_PURPOSE purpose, DWORD timeout_ms,
                       WINBIO_REJECT_DETAIL* reject_detail);
void kv_bio_lift(const kv_bio_hand* hand);
