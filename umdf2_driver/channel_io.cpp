// The transport record through which the TLS channel reaches the sensor:
// the driver's command and bulk transport and the vendor operations the
// channel needs, each taking the device context as `device`.
#include "sensor_commands.h"

namespace {

// The channel and the driver count directions the same way.
static_assert(TLS_CTRL_OUT == KIVREL_DIR_OUT && TLS_CTRL_IN == KIVREL_DIR_IN);
static_assert(TLS_BULK_READ == KIVREL_BULK_READ && TLS_BULK_WRITE == KIVREL_BULK_WRITE);

PDEVICE_CONTEXT context_of(void* device) { return static_cast<PDEVICE_CONTEXT>(device); }

NTSTATUS channel_ctrl(void* device, uint8_t code, uint8_t* buffer, uint32_t length, uint32_t direction)
{
    return SendTLSCtrlCmd(context_of(device), code, buffer, length, direction);
}

// The capture's image read waits for a finger without a time limit (a
// cancel ends it); every other transfer of the channel is bounded.
NTSTATUS channel_bulk(void* device, uint32_t direction, void* data, size_t length, size_t* transferred)
{
    PDEVICE_CONTEXT ctx = context_of(device);
    DWORD wait = direction == KIVREL_BULK_READ && ctx->ImageReadWaitsForFinger ? INFINITE : KIVREL_BULK_TIMEOUT_MS;
    return SendBulkTransferSyncWait(ctx, direction, data, length, transferred, wait);
}

BOOLEAN channel_cancel_bulk(void* device) { return g_VendorDriver.KivrelCancelBulkRequest(context_of(device)); }

NTSTATUS channel_detect_finger(void* device, uint8_t* state, uint32_t length)
{
    return g_VendorDriver.KivrelDetectFinger(context_of(device)->UsbDevice, state, length);
}

NTSTATUS channel_cancel_capture(void* device, uint8_t* state, uint32_t length)
{
    return g_VendorDriver.KivrelCancelCapture(context_of(device)->UsbDevice, state, length);
}

NTSTATUS channel_complete_capture(void* device, uint8_t* state, uint32_t length)
{
    return g_VendorDriver.KivrelCompleteCapture(context_of(device)->UsbDevice, state, length);
}

NTSTATUS channel_prepare_bulk_read(void* device, uint32_t length)
{
    return g_VendorDriver.KivrelTestPrepareBulkRead(context_of(device), length);
}

uint32_t channel_detect_mode(void* device) { return g_VendorDriver.KivrelGetDetectMode(context_of(device)); }
void channel_create_image_event(void* device) { g_VendorDriver.KivrelCreateImageEvent(context_of(device)); }
void channel_close_image_event(void* device) { g_VendorDriver.KivrelCloseImageEvent(context_of(device)); }

} // namespace

void KivrelInitTlsChannel(PDEVICE_CONTEXT ctx)
{
    const tls_device_io io = {
        .device = ctx,
        .send_tls_ctrl_cmd = channel_ctrl,
        .send_bulk_transfer_sync = channel_bulk,
        .cancel_bulk_request = channel_cancel_bulk,
        .detect_finger = channel_detect_finger,
        .cancel_capture = channel_cancel_capture,
        .complete_capture = channel_complete_capture,
        .test_prepare_bulk_read = channel_prepare_bulk_read,
        .get_detect_mode = channel_detect_mode,
        .create_image_event = channel_create_image_event,
        .close_image_event = channel_close_image_event,
    };
    tls_channel_init(&ctx->TlsChannel, &io, ctx->ImageSize);
}
