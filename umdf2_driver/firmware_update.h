// Firmware update: the decision in the normal interface (registry value
// "FirmwareUpdate", the embedded, folder and device versions), and the write
// in the update interface (the image from the driver's own resource or the
// firmware folder, sent with the protocol of iap_protocol.h). Everything
// runs on the thread of prepare-hardware.
#pragma once

#include "device_context.h"
#include "iap_protocol.h"

// Values of "FirmwareUpdate".
#define UPDATE_EMBEDDED_BINARY 0x00u
#define UPDATE_NONE_A0 0xA0u
#define UPDATE_FOLDER_BINARY 0xB0u
#define UPDATE_NONE_FF 0xFFu

#define KIVREL_SERVICE_KEY "SYSTEM\\CurrentControlSet\\Services\\Kivrel"
#define KIVREL_UPDATE_VALUE "FirmwareUpdate"
// The update the driver last switched the sensor into its update mode for,
// "<device version>><target version>" (REG_SZ); see KivrelUpdateWanted.
#define KIVREL_UPDATE_TRIED_VALUE "FirmwareUpdateTried"
// The version of the image in the driver's resource.
#define KIVREL_EMBEDDED_FW_VERSION "2.0.4.0"
#define KIVREL_FW_RESOURCE_ID 101
#define KIVREL_FW_RESOURCE_TYPE "BIN"
// The last bytes of an image, written but left out of the CRC.
#define KIVREL_CRC_MINUS_LEN 384u
#define KIVREL_FW_VERSION_CHARS 32u

// ---- Decision (firmware_decision.cpp) ----------------------------------------------------
// 1 when an update is due for the device's version bytes (byte 0 first), else 0.
int isReadyToUpdate(const UCHAR version[4]);
// The update is due and is not the one the driver switched the sensor into
// its update mode for at the last start from this same device version: a
// sensor that came back unchanged is not sent round again at every start.
// Records the try it allows; forgets it once no update is due.
BOOL KivrelUpdateWanted(const UCHAR version[4]);
// "FirmwareUpdate" as a flow: 0, 0xA0, 0xB0 or 0xFF; everything else 0.
ULONG GetCurrentUpdateFlow(void);
// Sets "FirmwareUpdate" to 0.
BOOL WriteUpdateFlowValue(void);
// 1 when the key could be opened, else 0; *value is written only when a
// REG_DWORD of 4 bytes was read.
int ReadDwordFromRegistry(HKEY root, const char* path, const char* name, DWORD* value);
// 1 when the folder image exists; the path (MAX_PATH) is copied out in any case.
int CheckFwBinaryExist(char* FW_PATH);
int getFwFileVersion(char* fwVersion, size_t length);
int isEmbFWVersionDifferent(const UCHAR version[4]);
int isFileVersionDifferent(const UCHAR version[4]);
int isFile(const char* path);
// "%d.%d.%d.%d", byte 3 first.
void KivrelVersionText(const UCHAR version[4], char out[16]);
// Reads a whole firmware-folder file into `buffer` (exactly `size` bytes).
// Refused unless the file is the administrator's (or the driver's own
// account's) and nobody else may write it.
BOOL KivrelReadTrustedFile(const char* path, void* buffer, ULONG size, ULONG* read);
// The checks the folder image must pass before it is loaded, and before the
// sensor is switched into its update mode for it: a file on disk (not a
// pipe or a device), the administrator's or the driver's own account's and
// written by nobody else, of more than KIVREL_CRC_MINUS_LEN bytes (a
// firmware holds more than its CRC tail) and at most IAP_MAX_IMAGE_SIZE
// bytes (what the update's position fields can carry). Null with its size
// in *size when the image passes; otherwise why it does not.
const char* KivrelFolderImageRefusal(const char* path, ULONG* size);

// ---- Write (firmware_write.cpp) ----------------------------------------------------------
NTSTATUS IAP_Init(PDEVICE_CONTEXT ctx);
NTSTATUS IAP_GetFWVersion(PDEVICE_CONTEXT ctx);
NTSTATUS IAP_WriteFW(PDEVICE_CONTEXT ctx);
// The embedded image, copied into a process-heap buffer the caller frees.
NTSTATUS IAP_ExtractBinary(PUCHAR* image, ULONG* size);
NTSTATUS IAP_ReadTestFWBinary(const char* path, PUCHAR buffer, ULONG size);
// Frees the device's iap_ops record (device cleanup).
void KivrelFreeIap(PDEVICE_CONTEXT ctx);
