// The key file writer.
#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>

#include "common/file_ops.h"
#include "common/trace.h"
#include "service/key_file_writer.h"

namespace {

// Protects a freshly made table; the clear table never outlives the call.
bool protect_new_table(BYTE** blob, ULONG* blob_size)
{
    KeyTable table;
    if (!make_key_table(&table)) {
        TRACE(TRACE_ERROR, "failed to read the system random source");
        return false;
    }
    NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
    SECURITY_STATUS status = NCryptCreateProtectionDescriptor(KEY_PROTECTION_DESCRIPTOR, 0, &descriptor);
    if (status != 0) {
        ReportError(status);
    } else {
        status = NCryptProtectSecret(descriptor, 0, reinterpret_cast<const BYTE*>(&table), sizeof table, nullptr,
                                     nullptr, blob, blob_size);
        if (status != 0)
            ReportError(status);
        NCryptCloseProtectionDescriptor(descriptor);
    }
    mbedtls_platform_zeroize(&table, sizeof table);
    if (status == 0 && !*blob)
        ReportError(NTE_INTERNAL_ERROR);
    return status == 0 && *blob;
}

// Makes the two levels of the key folder. False when the path cannot be
// built or a level cannot be made: the file must then not be written
// anywhere else, since the readers look only there.
bool make_key_folder(char key_dir_full_path[MAX_PATH])
{
    char appdata[MAX_PATH];
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata))) {
        trace_log(TRACE_ERROR, __LINE__, "create_key_dir", "Failed to get appdata path");
        return false;
    }
    file_ext_t* file = new_file();
    if (!file) {
        TRACE(TRACE_ERROR, "Invalid argument (file = new_file(NULL))");
        return false;
    }
    bool ok = false;
    char szPath[MAX_PATH];
    if (join_path(szPath, appdata, "", "\\Kivrel")) {
        TRACE(TRACE_INFO, "mkdir [%s]", szPath);
        if (file->mkdir(file, szPath) != 0) {
            TRACE(TRACE_ERROR, "failed to call file->mkdir(file, szPath) err =%d", -1);
        } else if (join_path(key_dir_full_path, szPath, "\\\\", "SeData")) {
            TRACE(TRACE_INFO, "mkdir seData dir: %s", key_dir_full_path);
            // Only the service's account may open the key folder.
            ok = create_private_dir(key_dir_full_path) == 0;
            if (!ok)
                TRACE(TRACE_ERROR, "failed to call file->mkdir(file, key_dir_full_path) err =%d", -1);
        }
    }
    file->file_release(file);
    return ok;
}

// A temporary name beside the key file that no other writer picks: the key
// file's name, a dot, 16 random hexadecimal digits and ".tmp".
bool temporary_name(char out[MAX_PATH], const char* path)
{
    uint8_t random[8];
    if (!NT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return false;
    char suffix[2 * sizeof random + 1];
    for (size_t i = 0; i < sizeof random; ++i)
        snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    char stem[MAX_PATH];
    return join_path(stem, path, ".", suffix) && join_path(out, stem, "", ".tmp");
}

// Writes the blob to a private temporary file and then gives it the key
// file's name in one step, so that a reader waiting for the key file finds
// the whole blob or nothing. An existing key file is never replaced: when
// another writer got there first, its file stays and counts as written.
// 0 or -1; the temporary file never outlives the call.
int write_whole_file(const char* path, const BYTE* blob, ULONG blob_size)
{
    char temporary[MAX_PATH];
    if (!temporary_name(temporary, path)) {
        TRACE(TRACE_ERROR, "open file failed.....");
        return -1;
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), kv_owner_only_security_descriptor(), FALSE};
    HANDLE h = CreateFileA(temporary, GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        TRACE(TRACE_ERROR, "open file failed.....");
        return -1;
    }
    DWORD written = 0;
    bool whole = WriteFile(h, blob, blob_size, &written, nullptr) && written == blob_size;
    if (!whole)
        TRACE(TRACE_ERROR, "Failed to call WriteFile");
    // On disk before it gets its name: a machine that stops right after the
    // rename must not come back with an empty key file.
    whole = whole && FlushFileBuffers(h);
    CloseHandle(h);
    bool moved = whole && MoveFileExA(temporary, path, MOVEFILE_WRITE_THROUGH);
    int result = moved ? 0 : -1;
    if (whole && !moved && GetLastError() == ERROR_ALREADY_EXISTS &&
        !(GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY)) {
        TRACE(TRACE_INFO, "key file written by another start meanwhile");
        result = 0;
    } else if (whole && !moved) {
        TRACE(TRACE_ERROR, "failed to move the key file into place");
    }
    if (!moved)
        DeleteFileA(temporary);
    return result;
}

} // namespace

bool make_key_table(KeyTable* table)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kLetters = sizeof kAlphabet - 1; // 62
    constexpr uint8_t kFairLimit = 4 * kLetters;         // bytes below it map evenly onto the letters
    uint8_t random[sizeof(KeyTable)];
    bool ok = table && NT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    for (int r = 0; ok && r < KEY_TABLE_RECORDS; ++r) {
        KeyTableRecord& record = table->records[r];
        const uint8_t* source = random + r * sizeof(KeyTableRecord);
        for (size_t i = 0; ok && i + 1 < sizeof record.name; ++i) {
            uint8_t b = source[i];
            while (ok && b >= kFairLimit)
                ok = NT_SUCCESS(BCryptGenRandom(nullptr, &b, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
            record.name[i] = kAlphabet[b % kLetters];
        }
        record.name[sizeof record.name - 1] = '\0';
        memcpy(record.key, source + sizeof record.name, sizeof record.key);
    }
    mbedtls_platform_zeroize(random, sizeof random);
    if (!ok && table)
        mbedtls_platform_zeroize(table, sizeof *table);
    return ok;
}

int Encryptfile(void)
{
    TRACE_ENTRY();
    int result = -1;
    BYTE* blob = nullptr;
    ULONG blob_size = 0;
    char folder[MAX_PATH];
    char path[MAX_PATH];
    file_ext_t* file = nullptr;

    if (!make_key_folder(folder) || !join_path(path, folder, "\\", KEY_FILE_NAME))
        goto exit;
    file = new_file();
    if (!file) {
        TRACE(TRACE_ERROR, "Invalid argument file");
        goto exit;
    }
    if (file->is_file(file, path)) {
        result = 0; // written before: never rewritten
        goto exit;
    }
    // A table that cannot be protected leaves no file; a later start tries again.
    if (!protect_new_table(&blob, &blob_size))
        goto exit;
    result = write_whole_file(path, blob, blob_size);

exit:
    if (file)
        file->file_release(file);
    LocalFree(blob);
    TRACE_EXIT(result);
    return result;
}
