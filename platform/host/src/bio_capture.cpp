// One capture on a unit with the finger played on the simulated sensor.
#include "host/bio_capture.h"

#include <chrono>
#include <thread>

#include "platform/windows.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool past(clock_type::time_point deadline) { return clock_type::now() >= deadline; }

// Waits until the sensor has been asked for an image more often than
// `before`: true when that is seen before the deadline, false when the
// deadline passes first or the request ends without one (a refusal, a
// failure). The deadline is looked at before the request count: a request
// that the driver's thread sent before this thread's first look, while it
// waited for a processor, is in time only while the deadline has not
// passed. So a capture given no time lays no finger, however fast the
// driver asks.
bool wait_for_image_request(const kv_bio_hand* hand, uint32_t before, HANDLE done, clock_type::time_point deadline)
{
    for (;;) {
        if (past(deadline))
            return false;
        if (sensor_channel_get_stats(hand->channel).image_requests > before)
            return true;
        if (WaitForSingleObject(done, 0) == WAIT_OBJECT_0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

DWORD remaining_ms(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

} // namespace

void kv_bio_lift(const kv_bio_hand* hand) { sensor_lift(hand->glass); }

HRESULT kv_bio_capture(kv_bio_unit* unit, const kv_bio_hand* hand, WINBIO_BIR_PURPOSE purpose, DWORD timeout_ms,
                       WINBIO_REJECT_DETAIL* reject_detail)
{
    PWINBIO_PIPELINE p = kv_bio_unit_pipeline(unit);
    const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    kv_bio_lift(hand);
    *reject_detail = 0;
    const uint32_t before = sensor_channel_get_stats(hand->channel).image_requests;
    LPOVERLAPPED overlapped = nullptr;
    HRESULT hr = p->SensorInterface->StartCapture(p, purpose, &overlapped);
    if (FAILED(hr))
        return hr;
    if (wait_for_image_request(hand, before, overlapped->hEvent, deadline))
        sensor_touch(hand->glass, &hand->finger);
    if (WaitForSingleObject(overlapped->hEvent, remaining_ms(deadline)) != WAIT_OBJECT_0)
        p->SensorInterface->Cancel(p); // FinishCapture then reports the cancelled request
    return p->SensorInterface->FinishCapture(p, reject_detail);
}
