// The firmware write in the sensor's update interface: the protocol record
// on the driver's bulk pipes, the link check, the image (the driver's own
// resource or the firmware folder's file), the CRC, the write, the event-log
// entries and the reset of "FirmwareUpdate".
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/eventlog.h"
#include "firmware_update.h"

namespace {

int iap_bulk_read(void* device, uint8_t* buffer, uint32_t length)
{
    size_t transferred = 0;
    return SendBulkTransferSync(static_cast<PDEVICE_CONTEXT>(device), KIVREL_BULK_READ, buffer, length, &transferred);
}

int iap_bulk_write(void* device, const uint8_t* buffer, uint32_t length)
{
    size_t transferred = 0;
    return SendBulkTransferSync(static_cast<PDEVICE_CONTEXT>(device), KIVREL_BULK_WRITE, const_cast<uint8_t*>(buffer),
                                length, &transferred);
}

void iap_log(int, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    KTRACE(TRACE_INFO, "IAP: %s", text);
}

// The folder image into a new process-heap buffer (*image, *size): read once
// through one open handle and checked as read, and the very image the update
// decision checked before it switched the sensor into this mode (the folder
// may have changed since). A refused image is named with the reason in a
// warning in the event log.
NTSTATUS load_folder_image(PUCHAR* image, ULONG* size)
{
    KTRACE(TRACE_INFO, "UPDATE_FOLDER_BINARY:");
    char path[MAX_PATH];
    const char* refusal = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UCHAR checked[KIVREL_IMAGE_DIGEST_SIZE];
    UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE];
    if (!CheckFwBinaryExist(path)) {
        refusal = "it is missing";
        goto exit;
    }
    KTRACE(TRACE_INFO, "FW %s exists", path);
    status = KivrelReadFolderImage(path, image, size, &refusal);
    if (!NT_SUCCESS(status))
        goto exit;
    if (!KivrelCheckedImageDigest(checked))
        refusal = "no image was checked before the update";
    else if (!KivrelImageDigest(*image, *size, digest) || memcmp(digest, checked, sizeof digest) != 0)
        refusal = "it is not the image checked before the update";
    if (refusal) {
        HeapFree(GetProcessHeap(), 0, *image);
        *image = nullptr;
        *size = 0;
        status = STATUS_UNSUCCESSFUL;
    }
exit:
    if (refusal)
        EventLogMsg(EVENTLOG_WARNING_TYPE,
                    "The firmware image %s was not written: %s. The sensor is sent back to its firmware.", path,
                    refusal);
    return status;
}

// The image the flow selects; no image for 0xA0 and 0xFF.
NTSTATUS load_image(ULONG flow, PUCHAR* image, ULONG* size)
{
    *image = nullptr;
    *size = 0;
    if (flow == UPDATE_NONE_A0 || flow == UPDATE_NONE_FF) {
        KTRACE(TRACE_INFO, "No need to update");
        return STATUS_UNSUCCESSFUL;
    }
    if (flow == UPDATE_FOLDER_BINARY)
        return load_folder_image(image, size);
    NTSTATUS status = IAP_ExtractBinary(image, size);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "failed to call IAP_ReadTestFWBinary");
    return status;
}

} // namespace

NTSTATUS IAP_Init(PDEVICE_CONTEXT ctx)
{
    KTRACE(TRACE_VERBOSE, " -->");
    const iap_callbacks callbacks = {iap_bulk_read, iap_bulk_write, pt_sleep, iap_log};
    if (!ctx->iap)
        ctx->iap = iap_new(&callbacks, ctx);
    KTRACE(TRACE_INFO, "iap = %p", static_cast<void*>(ctx->iap));
    NTSTATUS status = ctx->iap ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    KTRACE(TRACE_VERBOSE, " <-- 0X%08X", status);
    return status;
}

void KivrelFreeIap(PDEVICE_CONTEXT ctx)
{
    if (ctx->iap)
        ctx->iap->iap_free(ctx->iap);
    ctx->iap = nullptr;
}

NTSTATUS IAP_GetFWVersion(PDEVICE_CONTEXT ctx)
{
    KTRACE(TRACE_VERBOSE, " -->");
    NTSTATUS status = ctx->iap && ctx->iap->isCheckSumSuccessful(ctx->iap) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    KTRACE(TRACE_VERBOSE, " <-- 0X%08X", status);
    return status;
}

NTSTATUS IAP_ReadTestFWBinary(HANDLE file, PUCHAR buffer, ULONG size)
{
    ULONG read = KivrelReadFromHandle(file, buffer, size);
    if (read < size) {
        KTRACE(TRACE_ERROR, "FILE read failed data_size =%d, ret_len=%d\n", static_cast<int>(size),
               static_cast<int>(read));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IAP_ExtractBinary(PUCHAR* image, ULONG* size)
{
    *image = nullptr;
    *size = 0;
    char system[MAX_PATH];
    UINT length = GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system) {
        KTRACE(TRACE_ERROR, "failed to call GetSystemDirectory");
        return STATUS_UNSUCCESSFUL;
    }
    char path[MAX_PATH];
    if (snprintf(path, sizeof path, "%s\\drivers\\UMDF\\KivrelTouchFP.dll", system) >= static_cast<int>(sizeof path)) {
        KTRACE(TRACE_ERROR, "failed to call GetSystemDirectory");
        return STATUS_UNSUCCESSFUL;
    }
    HMODULE module = LoadLibraryA(path);
    if (!module) {
        KTRACE(TRACE_ERROR, "failed to load path %s, error = %d", path, static_cast<int>(GetLastError()));
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(KIVREL_FW_RESOURCE_ID), KIVREL_FW_RESOURCE_TYPE);
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    DWORD bytes_size = resource ? SizeofResource(module, resource) : 0;
    if (!resource)
        KTRACE(TRACE_ERROR, "Failed to call FindResource error = %d", static_cast<int>(GetLastError()));
    else if (!loaded)
        KTRACE(TRACE_ERROR, "Failed to call LoadResource");
    else
        KTRACE(TRACE_INFO, "lpResLock = %p", bytes);
    PUCHAR copy = bytes && bytes_size ? static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes_size))
                                      : nullptr;
    if (copy) {
        memcpy(copy, bytes, bytes_size);
        *image = copy;
        *size = bytes_size;
        status = STATUS_SUCCESS;
        KTRACE(TRACE_INFO, "dwSizeRes = %d", static_cast<int>(bytes_size));
    }
    if (!FreeLibrary(module)) {
        KTRACE(TRACE_ERROR, "Failed to call freelibrary");
        status = STATUS_UNSUCCESSFUL; // the copy handed back is complete all the same
    }
    return status;
}

NTSTATUS IAP_WriteFW(PDEVICE_CONTEXT ctx)
{
    KTRACE(TRACE_VERBOSE, " -->");
    PUCHAR image = nullptr;
    ULONG size = 0;
    uint32_t crc = 0;
    NTSTATUS status = load_image(GetCurrentUpdateFlow(), &image, &size);
    if (!image)
        goto not_written;
    if (size <= KIVREL_CRC_MINUS_LEN) {
        // Too small to hold a firmware: nothing is written, and the update
        // has not happened (the registry value stays for the next start).
        KTRACE(TRACE_ERROR, "pdata is %p, data_size = %d", static_cast<void*>(image), static_cast<int>(size));
        status = STATUS_UNSUCCESSFUL;
        goto not_written;
    }
    KTRACE(TRACE_INFO, "call crc32, data_size = %d, crc_minus_len =%d", static_cast<int>(size),
           static_cast<int>(KIVREL_CRC_MINUS_LEN));
    ctx->iap->crc32(ctx->iap, image, size - KIVREL_CRC_MINUS_LEN, &crc);
    KTRACE(TRACE_INFO, "call WriteFWCommunication, data_size = %d", static_cast<int>(size));
    EventLogMsg(EVENTLOG_INFORMATION_TYPE, "EventData:{\r\n   EventID: 4308\r\n   Message: Start to update firmware\r\n}\r\n");
    if (ctx->iap->write_fw(ctx->iap, image, size, crc) != 0) {
        KTRACE(TRACE_ERROR, "failed to call WriteFWCommunication");
        status = STATUS_UNSUCCESSFUL;
        goto exit;
    }
    EventLogMsg(EVENTLOG_INFORMATION_TYPE, "EventData:{\r\n   EventID: 4310\r\n\tMessage: Update firmware %s\r\n}\r\n",
                "successfully");
    KTRACE(TRACE_INFO, "call ClearUpdateFlag");
    if (!WriteUpdateFlowValue())
        KTRACE(TRACE_ERROR, "Failed to Clear Update Flag");
    status = STATUS_SUCCESS;
    goto exit;
not_written:
    // No chunk went out. A sensor whose flash still holds the firmware it
    // left restarts into it on the end frame alone, rather than staying in
    // this mode, where the unit cannot come up; one whose flash an earlier
    // broken write emptied stays here for the next try.
    KTRACE(TRACE_WARNING, "no image written; the sensor is sent back to its firmware");
    if (iap_send_end(ctx->iap) != 0)
        KTRACE(TRACE_ERROR, "failed to send the sensor back to its firmware");
exit:
    if (image)
        HeapFree(GetProcessHeap(), 0, image);
    KTRACE(TRACE_VERBOSE, " <-- 0X%08X", status);
    return status;
}
