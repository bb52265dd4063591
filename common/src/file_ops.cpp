// The file-operations record and its operations.
#include <cstdio>
#include <cstring>

#include "common/file_ops.h"
#include "common/trace.h"

namespace {

// Implements the file and folder operations as plain functions and, in new_file, gathers them into
// a heap-allocated table of function pointers. Apart from file_release, the operations ignore
// their record argument, so they can also be called directly with a null one. Paths pass a length
// check or join_path before they are used, and a path that fails is refused instead of cut.
// Deleting goes through fdelete, which removes a single file itself and hands a folder to the
// recursive DeleteDirectory.
bool path_fits(const char* path) { return path && strnlen(path, MAX_PATH) < MAX_PATH; }

int create_dir_with(const char* path, LPSECURITY_ATTRIBUTES sa)
{
    if (!path_fits(path)) {
        TRACE(TRACE_ERROR, "Invalid argument path");
        return -1;
    }
    if (CreateDirectoryA(path, sa))
        return 0;
    // Read before the TRACE below, whose own calls could replace the thread's last error.
    DWORD error = GetLastError();
    TRACE(TRACE_ERROR, "failed to create [%s], error = %d", path, static_cast<int>(error));
    if (error == ERROR_ALREADY_EXISTS) {
        TRACE(TRACE_WARNING, "directory %s already exists", path);
        return 0;
    }
    return -1;
}

} // namespace

bool join_path(char out[MAX_PATH], const char* first, const char* separator, const char* second)
{
    // snprintf returns the length the whole text needs, even when it cuts it. With MAX_PATH at
    // 260, a result of 259 characters fits with its terminator, while 260 is refused and `out` is
    // left empty.
    int n = snprintf(out, MAX_PATH, "%s%s%s", first, separator, second);
    if (n < 0 || n >= MAX_PATH) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool file_exists(file_ext_t*, const char* path)
{
    if (!path_fits(path))
        return false;
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool dir_exists(file_ext_t*, const char* path)
{
    char absolute[MAX_PATH] = "";
    // A relative path is resolved against the current directory. On failure the text is emptied,
    // so the lookup below finds nothing and the answer is false.
    if (!path_fits(path) || !_fullpath(absolute, path, sizeof absolute))
        absolute[0] = '\0';
    DWORD a = GetFileAttributesA(absolute);
    // INVALID_FILE_ATTRIBUTES has every bit set, the folder bit included, so without the first
    // test a missing path would count as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int create_dir(file_ext_t*, const char* path) { return create_dir_with(path, nullptr); }

int create_private_dir(const char* path)
{
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), kv_owner_only_security_descriptor(), FALSE};
    return create_dir_with(path, &sa);
}

// Works depth first and stops at the first error, which it passes up through the recursion; files
// deleted before that stay deleted. Each early return inside the loop closes this level's search
// handle first.
int DeleteDirectory(const char* directory, uint8_t recursive)
{
    char pattern[MAX_PATH];
    if (!join_path(pattern, directory, "\\", "*.*")) {
        TRACE(TRACE_ERROR, "path too long: %s", directory);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE)
        return 0;

    bool kept_subdirectory = false;
    do {
        // Also skips the "." and ".." entries, which would otherwise send the recursion back into
        // this folder or up to its parent. In a do-while loop, `continue` still evaluates the
        // condition, so the search moves on to the next entry.
        if (entry.cFileName[0] == '.')
            continue;
        // A symbolic link is never followed, nor its target touched.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            continue;
        char path[MAX_PATH];
        if (!join_path(path, directory, "\\", entry.cFileName)) {
            TRACE(TRACE_ERROR, "path too long: %s\\%s", directory, entry.cFileName);
            FindClose(find);
            return ERROR_FILENAME_EXCED_RANGE;
        }
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!recursive) {
                kept_subdirectory = true;
                continue;
            }
            if (int result = DeleteDirectory(path, recursive); result != 0) {
                FindClose(find);
                return result;
            }
            continue;
        }
        // A read-only file cannot be deleted on Windows, so its attributes are reset first.
        if (!SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL)) {
            int error = static_cast<int>(GetLastError());
            TRACE(TRACE_ERROR, "failed to SetFileAttributes last error = %d", error);
            FindClose(find);
            return error;
        }
        if (!DeleteFileA(path)) {
            int error = static_cast<int>(GetLastError());
            TRACE(TRACE_ERROR, "failed to DeleteFile error = %d", error);
            FindClose(find);
            return error;
        }
        TRACE(TRACE_INFO, "file %s has been deleted", path);
    } while (FindNextFileA(find, &entry));

    // Taken before FindClose, which could overwrite it. The loop also ends when the search itself
    // fails, and only ERROR_NO_MORE_FILES means that every entry was seen.
    DWORD stop = GetLastError();
    FindClose(find);
    if (stop != ERROR_NO_MORE_FILES) {
        TRACE(TRACE_ERROR, "No more files return %d", static_cast<int>(stop));
        return static_cast<int>(stop);
    }
    // Set only in a non-recursive call that met a subfolder; the folder's own attributes are then
    // left as they are.
    if (kept_subdirectory)
        return 0;
    if (!SetFileAttributesA(directory, FILE_ATTRIBUTE_NORMAL)) {
        int error = static_cast<int>(GetLastError());
        TRACE(TRACE_ERROR, "failed to SetFileAttributes error = %d", error);
        return error;
    }
    return 0;
}

int fdelete(file_ext_t*, const char* path)
{
    if (!path_fits(path)) {
        TRACE(TRACE_ERROR, "Invalid argument path");
        return -1;
    }
    DWORD a = GetFileAttributesA(path);
    // The three outcomes are a file, deleted here; an existing folder, emptied below with its
    // subfolders; and a path without attributes, which gives -5.
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
        if (DeleteFileA(path))
            return 0;
        TRACE(TRACE_ERROR, "Error deleting file \n");
        return -1;
    }
    TRACE(TRACE_INFO, "%s is directory", path);
    if (a != INVALID_FILE_ATTRIBUTES) {
        TRACE(TRACE_INFO, "Ready to delete directory");
        return DeleteDirectory(path, 1);
    }
    TRACE(TRACE_ERROR, "directory doesn't exist");
    return -5;
}

// A result of 0 does not tell an empty file from one that could not be opened or measured.
uint64_t get_size(file_ext_t*, const char* path)
{
    if (!path_fits(path))
        return 0;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER size;
    uint64_t result = 0;
    if (GetFileSizeEx(file, &size))
        result = static_cast<uint64_t>(size.QuadPart);
    else
        TRACE(TRACE_ERROR, "get file size fail.\n");
    CloseHandle(file);
    return result;
}

int write_data_to_file(file_ext_t*, const void* data, uint64_t count, const char* path)
{
    FILE* f = path_fits(path) ? kv_fopen(path, "wb") : nullptr;
    if (!f) {
        TRACE(TRACE_ERROR, "fopen %s failed ", path ? path : "(null)");
        return -1;
    }
    const char* p = static_cast<const char*>(data);
    // With null data nothing is written, yet the file has already been created or truncated by the
    // open; the result is 0 only if `count` is 0 too.
    uint64_t left = data ? count : 0;
    while (left > 0) {
        size_t n = fwrite(p, 1, left, f);
        if (n == 0) {
            TRACE(TRACE_ERROR, "FILE write failed\n");
            break;
        }
        p += n;
        left -= n;
    }
    // fclose flushes what is still buffered, so a full disk may show up only here; its failure
    // therefore counts as a failed write.
    bool closed = fclose(f) == 0;
    return (left == 0 && closed && (data || count == 0)) ? 0 : -1;
}

int read_data(file_ext_t*, void* destination, uint64_t count, const char* path)
{
    // A null destination is accepted only for a count of 0, in which case the call merely checks
    // that the file opens.
    FILE* f = (path_fits(path) && (destination || count == 0)) ? kv_fopen(path, "rb") : nullptr;
    if (!f) {
        TRACE(TRACE_ERROR, "fopen failed ");
        return -1;
    }
    char* p = static_cast<char*>(destination);
    uint64_t left = count;
    while (left > 0) {
        // fread may deliver less than asked, so the loop goes on until nothing is left or it
        // returns 0, at end of file or on an error.
        size_t n = fread(p, 1, left, f);
        if (n == 0) {
            TRACE(TRACE_INFO, "FILE read failed data_size =%d, ret_len=%d\n", static_cast<int>(left), 0);
            break;
        }
        p += n;
        left -= n;
    }
    fclose(f);
    // Asking for 256 bytes of a 200-byte file leaves 56 and returns -1, with the first 200 bytes
    // already in the destination. Bytes beyond `count` are ignored.
    return left == 0 ? 0 : -1;
}

void sys_file_scan_dir(file_ext_t*, const char* directory, uint64_t, uint64_t context, file_scan_cb callback)
{
    char absolute[MAX_PATH];
    if (!path_fits(directory) || !_fullpath(absolute, directory, sizeof absolute)) {
        TRACE(TRACE_INFO, "_fullpath dwError=%d", static_cast<int>(GetLastError()));
        return;
    }
    char pattern[MAX_PATH];
    if (!join_path(pattern, absolute, "\\", "*")) {
        TRACE(TRACE_INFO, "_fullpath dwError=%d", static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
        return;
    }
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE) {
        TRACE(TRACE_INFO, "Invalid handles dwError=%d", static_cast<int>(GetLastError()));
        return;
    }
    do {
        // The callback gets the folder as the caller wrote it, not the absolute form. The name
        // lies in `entry`, which the next FindNextFileA overwrites, so a callback must copy it to
        // keep it. The size joins two 32-bit halves: high 1 and low 5 give 4294967301.
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && callback)
            callback(context, directory, entry.cFileName,
                     (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow);
    } while (FindNextFileA(find, &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES)
        TRACE(TRACE_INFO, "Found files");
    FindClose(find);
}

// Must be given a record from new_file, since pt_free pairs with the pt_malloc there.
void file_release(file_ext_t* self) { pt_free(self); }

// The caller owns the record and frees it through file_release. pt_malloc does not zero memory, so
// the whole struct is assigned at once and no slot is left undefined; a slot added to file_ext_t
// needs its entry here, or it will be null.
file_ext_t* new_file(void)
{
    auto* f = static_cast<file_ext_t*>(pt_malloc(sizeof(file_ext_t)));
    if (!f) {
        TRACE(TRACE_ERROR, "failed to call pt_malloc(sizeof(file_ext_t))");
        return nullptr;
    }
    *f = file_ext_t{
        .file_exists = file_exists,
        .dir_exists = dir_exists,
        .mkdir = create_dir,
        .fdelete = fdelete,
        .is_file = file_exists,
        .get_size = get_size,
        .write_data_to_file = write_data_to_file,
        .read_data = read_data,
        .sys_file_scan_dir = sys_file_scan_dir,
        .file_release = file_release,
    };
    return f;
}
