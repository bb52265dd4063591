// The key file writer.
#include <mbedtls/platform_util.h>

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
    {
        // A new file only: never over an existing one, readable by its owner alone.
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), kv_owner_only_security_descriptor(), FALSE};
        HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            TRACE(TRACE_ERROR, "open file failed.....");
            goto exit;
        }
        DWORD written = 0;
        if (!WriteFile(h, blob, blob_size, &written, nullptr) || written != blob_size) {
            TRACE(TRACE_ERROR, "Failed to call WriteFile");
            CloseHandle(h);
            // Half a key file would block every reader for good: remove it so
            // that the next start writes a whole one.
            DeleteFileA(path);
            goto exit;
        }
        CloseHandle(h);
    }
    result = 0;

exit:
    if (file)
        file->file_release(file);
    LocalFree(blob);
    TRACE_EXIT(result);
    return result;
}
