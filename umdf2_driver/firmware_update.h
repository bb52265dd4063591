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
// The SHA-256 digest of the folder image the update decision checked before
// it switched the sensor into its update mode (REG_BINARY, 32 bytes); the
// loader writes no other image. Absent for the embedded image.
#define KIVREL_UPDATE_IMAGE_VALUE "FirmwareUpdateImage"
#define KIVREL_IMAGE_DIGEST_SIZE 32u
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
// Records the try it allows, with the digest of the folder image it checked
// (KIVREL_UPDATE_IMAGE_VALUE); forgets both once no update is due. No update
// when they cannot be recorded.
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
// Reads from an open file until `size` bytes have arrived or it ends;
// returns how many arrived.
ULONG KivrelReadFromHandle(HANDLE file, void* buffer, ULONG size);
// Reads the folder image once, through one open handle, and checks that
// handle: a file on disk (not a pipe or a device), the administrator's or
// the driver's own account's and written by nobody else, of more than
// KIVREL_CRC_MINUS_LEN bytes (a firmware holds more than its CRC tail) and at
// most IAP_MAX_IMAGE_SIZE bytes (what the update's position fields can
// carry), read to its measured size. The update decision runs it before the
// sensor is switched into its update mode and the loader there, so that what
// was checked is what is written. STATUS_SUCCESS with the image in a new
// process-heap buffer (*image, *size; the caller frees it); otherwise
// STATUS_MEMORY_NOT_ALLOCATED or STATUS_UNSUCCESSFUL, no image, and
// *refusal says why.
NTSTATUS KivrelReadFolderImage(const char* path, PUCHAR* image, ULONG* size, const char** refusal);
// The SHA-256 digest of an image; FALSE when it cannot be computed.
BOOL KivrelImageDigest(const UCHAR* image, ULONG size, UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE]);
// The digest KivrelUpdateWanted recorded for the folder image it switched
// the sensor for; FALSE when none is recorded.
BOOL KivrelCheckedImageDigest(UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE]);

// ---- Write (firmware_write.cpp) ----------------------------------------------------------
NTSTATUS IAP_Init(PDEVICE_CONTEXT ctx);
NTSTATUS IAP_GetFWVersion(PDEVICE_CONTEXT ctx);
// The whole update. When no image is written (none wanted, none loaded, or
// the folder image is not the one the decision checked), the end frame
// alone sends the sensor back to the firmware its flash still holds.
NTSTATUS IAP_WriteFW(PDEVICE_CONTEXT ctx);
// The embedded image, copied into a process-heap buffer the caller frees.
NTSTATUS IAP_ExtractBinary(PUCHAR* image, ULONG* size);
// Reads exactly `size` bytes from the open image file.
NTSTATUS IAP_ReadTestFWBinary(HANDLE file, PUCHAR buffer, ULONG size);
// Frees the device's iap_ops record (device cleanup).
void KivrelFreeIap(PDEVICE_CONTEXT ctx);
