// Whether the sensor's firmware is to be updated: the registry value
// "FirmwareUpdate", the version of the embedded image, the firmware folder's
// image and version file, and the version the sensor reports.
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>

#include "common/eventlog.h"
#include "firmware_update.h"

namespace {

// Windows sets this bit on files that are created or changed, and an ordinary file often carries
// no other attribute. Without it in the mask, isFile would refuse such files.
constexpr DWORD kFileAttributeArchive = 0x20;
// Read-only, archive or normal: what counts as a file.
constexpr DWORD kFileMask = FILE_ATTRIBUTE_READONLY | kFileAttributeArchive | FILE_ATTRIBUTE_NORMAL;

// "<common application data>\Kivrel\<name>", or "\<name>" alone when the
// folder cannot be found.
void folder_file(const char* name, char out[MAX_PATH])
{
    char appdata[MAX_PATH] = "";
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata))) {
        KTRACE(TRACE_ERROR, "Failed to get appdata path");
        appdata[0] = '\0';
        snprintf(out, MAX_PATH, "\\%s", name);
        return;
    }
    // snprintf returns the length the whole path would need. A cut path could name a different
    // file, so the result becomes "", which CheckFwBinaryExist tests for and isFile refuses.
    if (snprintf(out, MAX_PATH, "%s\\Kivrel\\%s", appdata, name) >= MAX_PATH)
        out[0] = '\0';
}

// The version an update of `flow` aims at: the embedded one for flow 0, the
// folder's version text for 0xB0.
bool target_of(ULONG flow, char target[KIVREL_FW_VERSION_CHARS + 1])
{
    // The length passed leaves out the last byte of `target`, because getFwFileVersion writes its
    // NUL behind the characters it read.
    if (flow == UPDATE_FOLDER_BINARY)
        return getFwFileVersion(target, KIVREL_FW_VERSION_CHARS) == 0;
    snprintf(target, KIVREL_FW_VERSION_CHARS + 1, "%s", KIVREL_EMBEDDED_FW_VERSION);
    return true;
}

// The recorded try, "" when there is none or it cannot be read.
void read_tried(char* out, DWORD capacity)
{
    // Set first, so that a missing key also yields "". KivrelUpdateWanted takes "" as no earlier
    // try, since an attempt always contains at least the '>'.
    out[0] = '\0';
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    DWORD type = REG_NONE;
    // One byte is held back for a NUL, as a registry string may be stored without one. A value
    // that does not fit fails the query and reads as "".
    DWORD size = capacity - 1;
    if (RegQueryValueExA(key, KIVREL_UPDATE_TRIED_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(out), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        size = 0;
    out[size < capacity ? size : capacity - 1] = '\0';
    RegCloseKey(key);
}

// Records the try and the digest of the folder image it checked (null for
// the embedded image), or forgets both (null attempt). FALSE when they
// could not be recorded. The digest goes first: a try recorded without it
// would hold the update back at the next start with nothing written.
BOOL record_try(const char* attempt, const UCHAR* digest)
{
    // Recording creates the service key if needed; forgetting only opens it, since a missing key
    // holds nothing to forget. The results of the deletions are ignored because the values may
    // already be absent.
    HKEY key = nullptr;
    LONG opened = attempt ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, 0, nullptr,
                                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr)
                          : RegOpenKeyExA(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, 0, KEY_WRITE, &key);
    if (opened != ERROR_SUCCESS) {
        if (attempt)
            KTRACE(TRACE_ERROR, "cannot open the service key to record the update try");
        return FALSE;
    }
    BOOL ok = TRUE;
    // A null digest removes the stored one, so that the digest of an earlier folder update cannot
    // be taken for part of an embedded one.
    if (digest)
        ok = RegSetValueExA(key, KIVREL_UPDATE_IMAGE_VALUE, 0, REG_BINARY, digest, KIVREL_IMAGE_DIGEST_SIZE) ==
             ERROR_SUCCESS;
    else
        RegDeleteValueA(key, KIVREL_UPDATE_IMAGE_VALUE);
    if (!attempt)
        RegDeleteValueA(key, KIVREL_UPDATE_TRIED_VALUE);
    else if (ok)
        ok = RegSetValueExA(key, KIVREL_UPDATE_TRIED_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(attempt),
                            static_cast<DWORD>(strlen(attempt) + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// Reads and checks the folder image (KivrelReadFolderImage) and takes the
// digest of the bytes checked. Null when the image passes; otherwise why not.
const char* check_folder_image(const char* path, UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE])
{
    // The buffer arrives only on success and is freed here whether or not the digest works. The
    // digest covers the very bytes that were checked, not a second read of the file.
    PUCHAR image = nullptr;
    ULONG size = 0;
    const char* refusal = nullptr;
    if (!NT_SUCCESS(KivrelReadFolderImage(path, &image, &size, &refusal)))
        return refusal;
    if (!KivrelImageDigest(image, size, digest))
        refusal = "its digest cannot be computed";
    HeapFree(GetProcessHeap(), 0, image);
    return refusal;
}

// The decision of isReadyToUpdate, with the flow it was made for and, for a
// due folder update, the digest of the image bytes it checked.
int decide(const UCHAR version[4], ULONG* flow, UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE])
{
    char path[MAX_PATH];
    *flow = GetCurrentUpdateFlow();
    // A firmware file in the folder blocks the embedded update even in this flow: with versions
    // that differ, the result is 1 only while that file is absent. `digest` is not filled on this
    // path.
    if (*flow == UPDATE_EMBEDDED_BINARY)
        return isEmbFWVersionDifferent(version) == 1 && CheckFwBinaryExist(path) == 0;
    if (*flow != UPDATE_FOLDER_BINARY)
        return 0;
    // The comparison with 1 matters: isFileVersionDifferent returns -1 when the version file
    // cannot be read, and that must not count as a difference. CheckFwBinaryExist also fills
    // `path` for the check below.
    if (CheckFwBinaryExist(path) == 1 && isFileVersionDifferent(version) == 1) {
        // The image the update would load is read and checked now, while the
        // sensor still runs its firmware: one the loader would refuse must not
        // send the sensor into its update mode for nothing.
        if (const char* refusal = check_folder_image(path, digest)) {
            char device[16];
            KivrelVersionText(version, device);
            EventLogMsg(EVENTLOG_WARNING_TYPE,
                        "The firmware image %s was not used: %s. The sensor keeps its firmware %s.", path, refusal,
                        device);
            return 0;
        }
        KTRACE(TRACE_INFO, "File version is different from device vrsion , and binary exist so go to IAP");
        return 1;
    }
    KTRACE(TRACE_INFO, "File version is the same with device fw version or fw binary doesn't exit");
    return 0;
}

} // namespace

void KivrelVersionText(const UCHAR version[4], char out[16])
{
    snprintf(out, 16, "%d.%d.%d.%d", version[3], version[2], version[1], version[0]);
}

// Returns 1 as soon as the key opens, even if the value is missing or of the wrong type. `value`
// is then left as it was, so the caller has to set its default beforehand and cannot rely on the
// result alone.
int ReadDwordFromRegistry(HKEY root, const char* path, const char* name, DWORD* value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof data;
    // Only a REG_DWORD counts: a value of another type written under this
    // name is nobody's choice of update flow.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof data && value)
        *value = data;
    else if (type != REG_NONE && type != REG_DWORD)
        KTRACE(TRACE_WARNING, "%s is not a REG_DWORD (type %u); ignored", name, static_cast<unsigned>(type));
    RegCloseKey(key);
    return 1;
}

ULONG GetCurrentUpdateFlow(void)
{
    DWORD flow = 0;
    ReadDwordFromRegistry(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, KIVREL_UPDATE_VALUE, &flow);
    KTRACE(TRACE_INFO, "FwUpdataFlow = 0x%x", static_cast<unsigned>(flow));
    // An unknown number, such as 0x12, falls back to the embedded flow, as does a missing value
    // through the initial 0. Switching updates off therefore takes one of the two explicit "none"
    // values.
    if (flow != UPDATE_EMBEDDED_BINARY && flow != UPDATE_NONE_A0 && flow != UPDATE_FOLDER_BINARY &&
        flow != UPDATE_NONE_FF)
        flow = UPDATE_EMBEDDED_BINARY;
    KTRACE(TRACE_INFO, "return %x", static_cast<unsigned>(flow));
    return flow;
}

// Writes 0, which GetCurrentUpdateFlow reads as the embedded flow. The key is only opened, not
// created, so the result is FALSE when the service key does not exist.
BOOL WriteUpdateFlowValue(void)
{
    DWORD data = 0;
    KTRACE(TRACE_INFO, "call WriteDwordInRegistry with data = 0x%x", static_cast<unsigned>(data));
    HKEY key = nullptr;
    LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, 0, KEY_WRITE, &key);
    KTRACE(TRACE_INFO, "RegOpenKeyEx ret %d", static_cast<int>(opened));
    BOOL ok = FALSE;
    if (opened == ERROR_SUCCESS) {
        ok = RegSetValueExA(key, KIVREL_UPDATE_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                            sizeof data) == ERROR_SUCCESS;
        if (!ok)
            KTRACE(TRACE_ERROR, "Failed to RegSetValueEx");
        RegCloseKey(key);
    }
    KTRACE(TRACE_INFO, " ret = %s", ok ? "TRUE" : "FALSE");
    return ok;
}

int isFile(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        KTRACE(TRACE_ERROR, "Invalid file attributes");
        return 0;
    }
    // Needs one of the three accepted bits and no directory bit: archive with hidden (0x22)
    // passes, a directory (0x10) does not, and neither does a file whose only attribute is hidden
    // (0x02).
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !(attributes & kFileMask)) {
        KTRACE(TRACE_ERROR, "Not a file");
        return 0;
    }
    return 1;
}

// ReadFile may deliver less than was asked for, so the loop goes on until the buffer is full, the
// file ends or a read fails. The last two look alike to the caller, who has only the count to
// compare with `size`.
ULONG KivrelReadFromHandle(HANDLE file, void* buffer, ULONG size)
{
    ULONG read = 0;
    while (read < size) {
        DWORD got = 0;
        if (!ReadFile(file, static_cast<UCHAR*>(buffer) + read, size - read, &got, nullptr) || got == 0)
            break;
        read += got;
    }
    return read;
}

BOOL KivrelReadTrustedFile(const char* path, void* buffer, ULONG size, ULONG* read)
{
    *read = 0;
    // Sharing for reading only keeps others from opening the file for writing while this handle is
    // open.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    // The check is made on the open handle, not the path, so the file examined is the file read.
    // TRUE with a count of 0 is possible, for an empty file or a failed read, and the caller has
    // to test for it.
    BOOL ok = kv_file_is_private(file);
    if (ok)
        *read = KivrelReadFromHandle(file, buffer, size);
    else
        KTRACE(TRACE_ERROR, "%s may be written by others than the administrator; not used", path);
    CloseHandle(file);
    return ok;
}

// On success the caller owns the image and frees it with HeapFree on the process heap. On each
// failure `image` stays null and `refusal` points to a string literal, which is not to be freed.
NTSTATUS KivrelReadFolderImage(const char* path, PUCHAR* image, ULONG* size, const char** refusal)
{
    *image = nullptr;
    *size = 0;
    *refusal = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Zeroed because the trace at the end prints the length even when the file could not be opened
    // or measured.
    LARGE_INTEGER length{};
    PUCHAR buffer = nullptr;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    // The order of the tests matters: access rights are checked before any content is read, and
    // both size limits are applied before the length is cast, allocated and read.
    if (file == INVALID_HANDLE_VALUE) {
        KTRACE(TRACE_ERROR, "fopen failed ");
        *refusal = "it cannot be opened";
    } else if (GetFileType(file) != FILE_TYPE_DISK) {
        *refusal = "it is not a file on disk";
    } else if (!kv_file_is_private(file)) {
        *refusal = "others than the administrator may write it";
    } else if (!GetFileSizeEx(file, &length)) {
        *refusal = "its size cannot be read";
    } else if (length.QuadPart <= static_cast<LONGLONG>(KIVREL_CRC_MINUS_LEN)) {
        *refusal = "it is too small to hold a firmware";
    } else if (length.QuadPart > static_cast<LONGLONG>(IAP_MAX_IMAGE_SIZE)) {
        *refusal = "it is larger than an update can carry";
    } else if (!(buffer = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                        static_cast<SIZE_T>(length.QuadPart))))) {
        status = STATUS_MEMORY_NOT_ALLOCATED;
        *refusal = "there is no memory to read it";
    } else if (!NT_SUCCESS(IAP_ReadTestFWBinary(file, buffer, static_cast<ULONG>(length.QuadPart)))) {
        KTRACE(TRACE_ERROR, "failed to call IAP_ReadTestFWBinary");
        *refusal = "it ends before its measured size";
    } else {
        *image = buffer;
        *size = static_cast<ULONG>(length.QuadPart);
        // Ownership has passed to the caller; clearing the local pointer keeps the shared exit
        // below from freeing the image.
        buffer = nullptr;
        status = STATUS_SUCCESS;
    }
    if (buffer)
        HeapFree(GetProcessHeap(), 0, buffer);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (*refusal)
        KTRACE(TRACE_ERROR, "FW %s not used: %s (%lld bytes)", path, *refusal,
               static_cast<long long>(length.QuadPart));
    return status;
}

BOOL KivrelImageDigest(const UCHAR* image, ULONG size, UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE])
{
    // The last argument 0 selects SHA-256 rather than SHA-224, so 32 bytes are written to
    // `digest`.
    return mbedtls_sha256_ret(image, size, digest, 0) == 0;
}

// Reads back what record_try stored for a folder update. A shorter binary value may already have
// been copied into `digest` before the size test rejects it, so the buffer means nothing on FALSE.
BOOL KivrelCheckedImageDigest(UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE])
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD type = REG_NONE;
    DWORD size = KIVREL_IMAGE_DIGEST_SIZE;
    BOOL ok = RegQueryValueExA(key, KIVREL_UPDATE_IMAGE_VALUE, nullptr, &type, digest, &size) == ERROR_SUCCESS &&
              type == REG_BINARY && size == KIVREL_IMAGE_DIGEST_SIZE;
    RegCloseKey(key);
    return ok;
}

// `length` counts characters without the NUL, so the buffer needs `length` + 1 bytes. A longer
// file is read only up to `length`.
int getFwFileVersion(char* fwVersion, size_t length)
{
    if (!fwVersion) {
        KTRACE(TRACE_ERROR, "Invalid argument fwVersion");
        return -1;
    }
    char path[MAX_PATH];
    folder_file("fw_version.txt", path);
    KTRACE(TRACE_INFO, "File version file is %s", path);
    if (!isFile(path)) {
        KTRACE(TRACE_ERROR, "Firmware version file doesn't exist");
        return -1;
    }
    KTRACE(TRACE_INFO, "%s is a file", path);
    ULONG read = 0;
    if (!KivrelReadTrustedFile(path, fwVersion, static_cast<ULONG>(length), &read)) {
        KTRACE(TRACE_ERROR, "Invalid argument fp");
        return -1;
    }
    if (read == 0) {
        KTRACE(TRACE_ERROR, "can't read the contents");
        return -1;
    }
    // The text is kept byte for byte. A line break at the end of the file becomes part of the
    // version, and isFileVersionDifferent then finds a difference even if the digits match.
    fwVersion[read] = '\0';
    KTRACE(TRACE_INFO, "Read %lu characters, version is %s", static_cast<unsigned long>(read), fwVersion);
    return 0;
}

// `FW_PATH` must have room for MAX_PATH characters. It is filled even when the file does not
// exist, so only the result tells whether the path can be used.
int CheckFwBinaryExist(char* FW_PATH)
{
    if (!FW_PATH) {
        KTRACE(TRACE_ERROR, "Invalid argument FW_PATH");
        return 0;
    }
    folder_file("KRM-4720.bin", FW_PATH);
    return FW_PATH[0] && isFile(FW_PATH);
}

int isEmbFWVersionDifferent(const UCHAR version[4])
{
    char device[16];
    KivrelVersionText(version, device);
    KTRACE(TRACE_INFO, "Driver emb FW version is %s", KIVREL_EMBEDDED_FW_VERSION);
    KTRACE(TRACE_INFO, "Device FW version is %s", device);
    // Compares for equality, not order: a sensor with newer firmware than the embedded image also
    // counts as different.
    if (strcmp(device, KIVREL_EMBEDDED_FW_VERSION) != 0) {
        KTRACE(TRACE_INFO, "The FW version is different");
        return 1;
    }
    KTRACE(TRACE_INFO, "The FW version is not different");
    return 0;
}

// Has three results: 1 for different, 0 for the same and -1 when the version file gives no text. A
// plain truth test would take -1 for a difference.
int isFileVersionDifferent(const UCHAR version[4])
{
    char device[16];
    KivrelVersionText(version, device);
    char file[KIVREL_FW_VERSION_CHARS + 1] = "";
    if (getFwFileVersion(file, KIVREL_FW_VERSION_CHARS) != 0)
        return -1;
    KTRACE(TRACE_INFO, "strFileVersion is %s", file);
    KTRACE(TRACE_INFO, "Device FW version is %s", device);
    if (strcmp(device, file) != 0) {
        KTRACE(TRACE_INFO, "The FW version is different");
        return 1;
    }
    KTRACE(TRACE_INFO, "The FW version is the same");
    return 0;
}

// Gives the bare decision and leaves the recorded try alone, so it can be 1 where
// KivrelUpdateWanted refuses. The digest is discarded.
int isReadyToUpdate(const UCHAR version[4])
{
    ULONG flow = 0;
    UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE];
    return decide(version, &flow, digest);
}

// Allows one try for each pair of reported and target version. Its result is not a pure query: it
// records or clears the try in the registry, so a second call with the same versions returns FALSE
// after a first TRUE.
BOOL KivrelUpdateWanted(const UCHAR version[4])
{
    ULONG flow = 0;
    UCHAR digest[KIVREL_IMAGE_DIGEST_SIZE] = {};
    char target[KIVREL_FW_VERSION_CHARS + 1] = "";
    // After a successful update the sensor reports the target, no update is due and the record is
    // cleared here. A later update between the same two versions then gets its try again.
    if (!decide(version, &flow, digest) || !target_of(flow, target)) {
        record_try(nullptr, nullptr);
        return FALSE;
    }
    char device[16];
    KivrelVersionText(version, device);
    char attempt[64];
    snprintf(attempt, sizeof attempt, "%s>%s", device, target);
    char tried[64];
    read_tried(tried, sizeof tried);
    if (strcmp(attempt, tried) == 0) {
        KTRACE(TRACE_WARNING, "the update %s was tried at the last start and the sensor still reports %s; not again",
               attempt, device);
        return FALSE;
    }
    // Recorded before the update begins, so that a try that breaks off still counts. If it cannot
    // be recorded there is no update, as a failing one would otherwise be repeated at every start.
    if (!record_try(attempt, flow == UPDATE_FOLDER_BINARY ? digest : nullptr)) {
        KTRACE(TRACE_ERROR, "the update %s cannot be recorded; the sensor keeps its firmware", attempt);
        return FALSE;
    }
    return TRUE;
}
