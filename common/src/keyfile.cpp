// Key folder and protected key file reader.
#include <mbedtls/platform_util.h>

#include <atomic>
#include <cstring>

#include "common/eventlog.h"
#include "common/file_ops.h"
#include "common/keyfile.h"
#include "common/trace.h"

namespace {

std::atomic<uint32_t> g_poll_ms{100};
std::atomic<uint32_t> g_limit_ms{30000};

// The blob of a 256-byte table is a few hundred bytes; anything far larger is
// not a key file and is not read into memory.
constexpr LONGLONG kMaxKeyFileSize = 64 * 1024;

bool wait_is_over(uint64_t start) { return pt_elapsed_ms(start, pt_get_tick()) >= g_limit_ms.load(); }

// Polls until the path names a plain file or the wait's bound, counted from
// `start`, passes.
bool CheckFileExist(const char* path, uint64_t start)
{
    for (;;) {
        DWORD attributes = GetFileAttributesA(path);
        trace_log(TRACE_INFO, __LINE__, "CheckFileExist", "ftyp = 0x%x", attributes);
        // INVALID_FILE_ATTRIBUTES has the folder bit too: a missing file waits.
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return true;
        if (wait_is_over(start))
            return false;
        pt_sleep(static_cast<int>(g_poll_ms.load()));
    }
}

// The size of a whole key file: the protection of a key table, whose size
// does not depend on the table's bytes, so a sealed zero table gives it.
// When that cannot be made, the table's own size: a shorter file cannot
// hold it.
LONGLONG whole_key_file_size()
{
    LONGLONG whole = KEY_TABLE_SIZE;
    BYTE zero_table[KEY_TABLE_SIZE] = {};
    NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
    if (NCryptCreateProtectionDescriptor(KEY_PROTECTION_DESCRIPTOR, 0, &descriptor) != 0)
        return whole;
    BYTE* blob = nullptr;
    ULONG blob_size = 0;
    if (NCryptProtectSecret(descriptor, 0, zero_table, sizeof zero_table, nullptr, nullptr, &blob, &blob_size) == 0 &&
        blob && blob_size > whole)
        whole = blob_size;
    LocalFree(blob);
    NCryptCloseProtectionDescriptor(descriptor);
    return whole;
}

// Whoever may write a folder on the way to the key file can put a folder of
// their own in the key folder's place, holding a link to the real key file:
// the key would still open, and the mark beside it would be gone. True when
// every folder from the machine root down is a real one that only root or
// this account may write and the key file is no link; otherwise the refusal
// is reported, naming the folder and what is wrong.
bool key_path_trusted(const char* path)
{
    char why[1024]; // an event-log message's length
    if (kv_path_is_private(path, why, sizeof why))
        return true;
    TRACE(TRACE_ERROR, "key file refused: %s", why);
    EventLogMsg(EVENTLOG_ERROR_TYPE, "The key file was not read: %s", why);
    return false;
}

// Waits for the key file and opens it once it is whole: 0 with the open file
// and its size, -3 when it did not appear, cannot be opened or is not a file
// on disk, -1 when others may write it or a folder above it, when it is a
// link, or when it is too large. A file shorter
// than a whole key file is still being written by someone: while the wait
// lasts it counts as not there yet; once the wait is over it is read as it
// is, and refused.
int open_whole_key_file(const char* path, HANDLE* opened, DWORD* size)
{
    const uint64_t start = pt_get_tick();
    const LONGLONG whole = whole_key_file_size();
    for (;;) {
        if (!CheckFileExist(path, start)) {
            TRACE(TRACE_ERROR, "open file failed.....");
            return -3;
        }
        // Checked again now that it is there: the name may be a link.
        if (!key_path_trusted(path))
            return -1;
        // Only a file on disk is a key file: a pipe or a device under that
        // name could hand over endless or attacker-chosen bytes, or never answer.
        HANDLE file =
            CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK) {
            TRACE(TRACE_ERROR, "open file failed.....");
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
            return -3;
        }
        // Whoever can write the key file chooses the keys: trust only a file
        // that nobody but its owner (the service's account or the
        // administrator) may write.
        if (!kv_file_is_private(file)) {
            TRACE(TRACE_ERROR, "key file may be written by others");
            CloseHandle(file);
            return -1;
        }
        // The whole size counts: its low 32 bits alone would let a file of
        // 4 GiB and a few bytes pass for a few bytes.
        LARGE_INTEGER whole_size{};
        if (!GetFileSizeEx(file, &whole_size) || whole_size.QuadPart < 0 || whole_size.QuadPart > kMaxKeyFileSize) {
            TRACE(TRACE_ERROR, "Invalid key file size %lld", static_cast<long long>(whole_size.QuadPart));
            CloseHandle(file);
            return -1;
        }
        if (whole_size.QuadPart >= whole || wait_is_over(start)) {
            *opened = file;
            *size = static_cast<DWORD>(whole_size.QuadPart);
            return 0;
        }
        CloseHandle(file);
        TRACE(TRACE_INFO, "key file still short (%lld of %lld bytes)", static_cast<long long>(whole_size.QuadPart),
              static_cast<long long>(whole));
        pt_sleep(static_cast<int>(g_poll_ms.load()));
    }
}

// The descriptor check: proves the blob is a protected blob whose descriptor
// can be read. The descriptor text itself is not compared.
bool descriptor_readable(const BYTE* blob, DWORD size)
{
    NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
    SECURITY_STATUS status = NCryptUnprotectSecret(&descriptor, NCRYPT_UNPROTECT_NO_DECRYPT, blob, size, nullptr,
                                                   nullptr, nullptr, nullptr);
    if (status != 0) {
        ReportError(status);
        return false;
    }
    void* text = nullptr;
    status = NCryptGetProtectionDescriptorInfo(descriptor, nullptr, NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING,
                                               &text);
    if (status != 0)
        ReportError(status);
    LocalFree(text);
    NCryptCloseProtectionDescriptor(descriptor);
    return status == 0;
}

} // namespace

void keyfile_set_wait(uint32_t poll_ms, uint32_t limit_ms)
{
    g_poll_ms.store(poll_ms ? poll_ms : 1);
    g_limit_ms.store(limit_ms);
}

void ReportError(SECURITY_STATUS status) { TRACE(TRACE_ERROR, "Error: 0x%08x", static_cast<unsigned>(status)); }

int create_key_dir(char* key_dir_full_path)
{
    if (!key_dir_full_path) {
        TRACE(TRACE_ERROR, "Invalid argument key_dir_full_path");
        return -1;
    }
    char appdata[MAX_PATH];
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata))) {
        TRACE(TRACE_ERROR, "Failed to get appdata path");
        return -1;
    }
    char szPath[MAX_PATH];
    if (!join_path(szPath, appdata, "", "\\Kivrel")) {
        TRACE(TRACE_ERROR, "Failed to get appdata path");
        return -1;
    }
    TRACE(TRACE_INFO, "mkdir [%s]", szPath);
    if (create_dir(nullptr, szPath) != 0) {
        TRACE(TRACE_ERROR, "failed to call create_dir(szPath) err =%d", -1);
        return -1;
    }
    if (!join_path(key_dir_full_path, szPath, "\\\\", "SeData")) {
        TRACE(TRACE_ERROR, "failed to call create_dir(key_dir_full_path) err =%d", -1);
        return -1;
    }
    TRACE(TRACE_INFO, "mkdir seData dir: %s", key_dir_full_path);
    if (create_private_dir(key_dir_full_path) != 0) {
        TRACE(TRACE_ERROR, "failed to call create_dir(key_dir_full_path) err =%d", -1);
        return -1;
    }
    return 0;
}

int Decryptfile(uint8_t* pt_keys)
{
    TRACE_ENTRY();
    int result = -1;
    HANDLE file = INVALID_HANDLE_VALUE;
    BYTE* blob = nullptr;
    BYTE* secret = nullptr;
    ULONG secret_size = 0;
    DWORD size = 0;
    DWORD read = 0;
    char folder[MAX_PATH] = {};
    char path[MAX_PATH];

    if (!pt_keys) {
        TRACE(TRACE_ERROR, "Invalid argument pt_keys");
        goto exit;
    }
    if (create_key_dir(folder) != 0 || !join_path(path, folder, "\\", KEY_FILE_NAME))
        goto exit;
    // Refused at once, before any wait for the file.
    if (!key_path_trusted(path))
        goto exit;
    result = open_whole_key_file(path, &file, &size);
    if (result != 0)
        goto exit;
    result = -1;
    blob = static_cast<BYTE*>(pt_malloc(size));
    if (!blob) {
        TRACE(TRACE_ERROR, "Invalid argument pbuffer");
        goto exit;
    }
    memset(blob, 0, size);
    if (!ReadFile(file, blob, size, &read, nullptr) || read != size) {
        TRACE(TRACE_ERROR, "failed to call ReadFile");
        result = -3;
        goto exit;
    }
    if (!descriptor_readable(blob, size))
        goto exit;
    if (SECURITY_STATUS status = NCryptUnprotectSecret(nullptr, 0, blob, size, nullptr, nullptr, &secret,
                                                       &secret_size);
        status != 0) {
        ReportError(status);
        goto exit;
    }
    if (!secret) {
        ReportError(NTE_INTERNAL_ERROR);
        goto exit;
    }
    TRACE(TRACE_INFO, "UnprotectedSecretLength =%d", static_cast<int>(secret_size));
    if (secret_size != KEY_TABLE_SIZE) {
        TRACE(TRACE_ERROR, "Invalid condition (UnprotectedSecretLength == KEY_TABLE_SIZE)");
        goto exit;
    }
    memcpy(pt_keys, secret, secret_size);
    TRACE(TRACE_INFO, "Decrypt Success!\n");
    result = 0;

exit:
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    pt_free(blob);
    if (secret) {
        mbedtls_platform_zeroize(secret, secret_size);
        LocalFree(secret);
    }
    TRACE_EXIT(result);
    return result;
}
