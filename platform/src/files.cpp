// Files and folders on Windows paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"
#include "waitable.h"
#include "platform/machine.h"

namespace {

// Carries out the Win32 file calls with POSIX calls on paths that kv::map_path has translated.
// CreateFileA wraps a descriptor in an object whose address is the handle, the handle calls get
// back to it through file_of, and CloseHandle closes the descriptor and frees the object. Device
// paths and device handles are passed on to the kv device functions before any file handling. The
// privacy checks at the end judge owners and write bits, either of one open file or of the folders
// that lead to a path.
struct FileObject : kv::Object {
    int fd;
    explicit FileObject(int f) : kv::Object(kv::ObjectKind::file), fd(f) {}
};

// The one owner-only descriptor the stand-in knows.
int g_owner_only_descriptor;

// The descriptor is recognised by its address and its content is never read. Null attributes or
// another descriptor give the ordinary modes.
bool owner_only(LPSECURITY_ATTRIBUTES sa)
{
    return sa && sa->lpSecurityDescriptor == &g_owner_only_descriptor;
}

FileObject* file_of(HANDLE h) { return static_cast<FileObject*>(kv::object_of(h, kv::ObjectKind::file)); }

// Only the owner's write bit decides between the two file answers: 0644 is normal and 0464 is
// read-only. A folder is reported as a folder whatever its write bits are.
DWORD attributes_of(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

} // namespace

LPVOID kv_owner_only_security_descriptor(void) { return &g_owner_only_descriptor; }

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES sa)
{
    std::string p;
    if (!kv::map_path(path, p))
        return FALSE;
    // For mkdir, ENOENT means that a parent is missing, which Windows reports as a path that was
    // not found. The process umask can still narrow the mode given here.
    if (mkdir(p.c_str(), owner_only(sa) ? 0700 : 0755) != 0)
        return errno == ENOENT ? kv::fail(ERROR_PATH_NOT_FOUND) : kv::fail_errno();
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path)
{
    std::string p;
    if (!kv::map_path(path, p))
        return FALSE;
    return rmdir(p.c_str()) == 0 ? TRUE : kv::fail_errno();
}

DWORD GetFileAttributesA(LPCSTR path)
{
    std::string p;
    if (!kv::map_path(path, p))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    // lstat looks at the name itself, so a link is noticed before its target is asked for.
    if (lstat(p.c_str(), &st) != 0) {
        kv::fail_errno();
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!S_ISLNK(st.st_mode))
        return attributes_of(st);
    // A link: the target's attributes, marked as a reparse point.
    if (stat(p.c_str(), &st) != 0)
        return FILE_ATTRIBUTE_REPARSE_POINT;
    DWORD a = attributes_of(st);
    // The normal attribute is valid only on its own, so it is dropped before the link mark is
    // added. A link to a writable file gives just the reparse point, and a link to a folder gives
    // both flags.
    return (a == FILE_ATTRIBUTE_NORMAL ? 0 : a) | FILE_ATTRIBUTE_REPARSE_POINT;
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes)
{
    std::string p;
    if (!kv::map_path(path, p))
        return FALSE;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return kv::fail_errno();
    if (S_ISLNK(st.st_mode))
        return TRUE; // links carry no attributes of their own here; never touch the target
    mode_t mode = st.st_mode & 07777;
    // Read-only takes away all three write bits, but clearing it gives back only the owner's. A
    // file of mode 0664 becomes 0444 and then 0644.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    return chmod(p.c_str(), mode) == 0 ? TRUE : kv::fail_errno();
}

BOOL DeleteFileA(LPCSTR path)
{
    std::string p;
    if (!kv::map_path(path, p))
        return FALSE;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return kv::fail_errno();
    // Folders are left to RemoveDirectoryA. The read-only test below is for regular files only, so
    // a link goes by its own name and its target's mode does not matter.
    if (S_ISDIR(st.st_mode))
        return kv::fail(ERROR_ACCESS_DENIED);
    // Windows refuses to delete a read-only file; Linux would not care.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        return kv::fail(ERROR_ACCESS_DENIED);
    return unlink(p.c_str()) == 0 ? TRUE : kv::fail_errno();
}

namespace {

// Makes a rename in `path`'s folder durable.
bool sync_folder_of(const std::string& path)
{
    // The folder part of "a/b" is "a", that of "/b" is "/", and a bare "b" lies in the current
    // folder.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags)
{
    std::string from, to;
    if (!kv::map_path(existing, from) || !kv::map_path(new_name, to))
        return FALSE;
    // An unknown flag is refused before anything moves, so that a caller does not take an ignored
    // request for a fulfilled one.
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return kv::fail(ERROR_INVALID_PARAMETER);
    int moved = 0;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        moved = rename(from.c_str(), to.c_str());
    } else {
        // The kernel tests for the new name and renames in one step. A separate test beforehand
        // would let another process create the name in between and lose its file.
        moved = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        // A file system without the no-replace rename: a hard link fails on
        // an existing name just the same, and the old name then goes.
        if (moved != 0 && errno == EINVAL && link(from.c_str(), to.c_str()) == 0)
            moved = unlink(from.c_str());
    }
    if (moved != 0)
        return kv::fail_errno();
    // The rename has already happened here. FALSE from this step means that its durability is not
    // confirmed, not that the file still has its old name.
    if ((flags & MOVEFILE_WRITE_THROUGH) && !sync_folder_of(to))
        return kv::fail_errno();
    return TRUE;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags_and_attributes,
                   HANDLE)
{
    // This test comes before the mapping, which would treat a device name as an ordinary file
    // path.
    if (kv::is_device_path(path))
        return kv::open_device(path, access, flags_and_attributes);
    std::string p;
    if (!kv::map_path(path, p))
        return INVALID_HANDLE_VALUE;
    int flags = O_CLOEXEC;
    // Only the two generic bits are looked at. With neither of them set, the file is opened for
    // reading.
    bool r = access & GENERIC_READ, w = access & GENERIC_WRITE;
    flags |= (r && w) ? O_RDWR : (w ? O_WRONLY : O_RDONLY);
    switch (disposition) {
    // O_EXCL makes the existence test and the creation one step, so only one of two callers racing
    // for a new name succeeds.
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: kv::fail(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Without O_NONBLOCK, open() of a FIFO waits for the other end, forever
    // if none comes; Windows never waits in CreateFile. Reads and writes
    // through the handle block again, as synchronous Windows handles do.
    int fd = open(p.c_str(), flags | O_NONBLOCK, owner_only(sa) ? 0600 : 0644);
    if (fd < 0) {
        // An existing name gets its own code here, apart from the general errno translation.
        kv::fail(errno == EEXIST ? ERROR_FILE_EXISTS : kv::win32_error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // The open descriptor is examined, not the path, so the answer is about the very file that was
    // opened. A folder can be opened for reading on Linux and has to be turned away here.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        kv::fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto* f = new (std::nothrow) FileObject(fd);
    // The object takes over the descriptor only once it exists, so this path must close it itself.
    if (!f) {
        close(fd);
        kv::fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return f;
}

DWORD GetFileType(HANDLE file)
{
    FileObject* f = file_of(file);
    struct stat st;
    if (!f) {
        kv::fail(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    if (fstat(f->fd, &st) != 0) {
        kv::fail_errno();
        return FILE_TYPE_UNKNOWN;
    }
    // FILE_TYPE_UNKNOWN is both the failure value and a real answer. The cleared last error lets a
    // caller tell them apart.
    SetLastError(ERROR_SUCCESS);
    if (S_ISREG(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return S_ISCHR(st.st_mode) ? FILE_TYPE_CHAR : FILE_TYPE_UNKNOWN;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read_count, void* overlapped)
{
    if (kv::is_device_handle(file))
        return kv::device_read_write(file, false, buffer, to_read, read_count, overlapped);
    FileObject* f = file_of(file);
    if (!f)
        return kv::fail(ERROR_INVALID_HANDLE);
    if (!buffer && to_read)
        return kv::fail(ERROR_INVALID_PARAMETER);
    // A single read may return less than was asked for, so the loop goes on until the buffer is
    // full or the data ends. Asking for 100 bytes of a 30-byte file gives TRUE and a count of 30;
    // at the end of the file it gives TRUE and 0. On a pipe this waits for the full amount or for
    // the writers to close.
    DWORD done = 0;
    while (done < to_read) {
        ssize_t n = read(f->fd, static_cast<char*>(buffer) + done, to_read - done);
        // A signal that arrives before any data has moved is no error, so the same read is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (read_count)
                *read_count = done;
            return kv::fail(ERROR_READ_FAULT);
        }
        if (n == 0)
            break;
        done += static_cast<DWORD>(n);
    }
    if (read_count)
        *read_count = done;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, void* overlapped)
{
    if (kv::is_device_handle(file))
        return kv::device_read_write(file, true, const_cast<void*>(buffer), to_write, written, overlapped);
    FileObject* f = file_of(file);
    if (!f)
        return kv::fail(ERROR_INVALID_HANDLE);
    if (!buffer && to_write)
        return kv::fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < to_write) {
        ssize_t n = write(f->fd, static_cast<const char*>(buffer) + done, to_write - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure here, because trying again could loop forever.
        // The count still tells how much went out before.
        if (n <= 0) {
            if (written)
                *written = done;
            return kv::fail(ERROR_WRITE_FAULT);
        }
        done += static_cast<DWORD>(n);
    }
    if (written)
        *written = done;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    FileObject* f = file_of(file);
    if (!f)
        return kv::fail(ERROR_INVALID_HANDLE);
    return fsync(f->fd) == 0 ? TRUE : kv::fail_errno();
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
    FileObject* f = file_of(file);
    struct stat st;
    // A bad handle is reported ahead of a null size pointer.
    if (!f || !size)
        return kv::fail(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    if (fstat(f->fd, &st) != 0)
        return kv::fail_errno();
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return INVALID_FILE_SIZE;
    // A size of 5 GiB is 0x140000000, which gives 1 in the high half and 0x40000000 in the low
    // half.
    if (size_high)
        *size_high = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    // The low half of a real size can equal INVALID_FILE_SIZE, for example at 4 GiB minus one
    // byte. A caller who gets that value has to look at the last error, so it is cleared on
    // success.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart);
}

BOOL kv_owner_and_mode_private(unsigned owner, unsigned mode, char* why, size_t size)
{
    // Root and the account this process acts as are the accepted owners. Root could change the
    // file in any case.
    if (owner != 0 && owner != geteuid()) {
        if (why && size)
            snprintf(why, size, "owned by another account (uid %u)", owner);
        return FALSE;
    }
    // The mask is 0022, so 0644 passes and 0664 is refused because of the group's bit. Being
    // readable by others does not matter here.
    if (mode & (S_IWGRP | S_IWOTH)) {
        if (why && size)
            snprintf(why, size, "writable by others than its owner (mode %04o)", mode & 07777);
        return FALSE;
    }
    return TRUE;
}

BOOL kv_file_is_private(HANDLE file)
{
    FileObject* f = file_of(file);
    struct stat st;
    if (!f)
        return kv::fail(ERROR_INVALID_HANDLE);
    // The open descriptor is asked, so a rename of the path in the meantime cannot change which
    // file is judged.
    if (fstat(f->fd, &st) != 0)
        return kv::fail_errno();
    return kv_owner_and_mode_private(st.st_uid, st.st_mode, nullptr, 0);
}

namespace {

void say(char* why, size_t size, const char* what, const std::string& path, const char* reason)
{
    // A caller who wants no reason passes a null buffer or a size of zero. A long reason is cut to
    // fit.
    if (why && size)
        snprintf(why, size, "the %s %s is %s", what, path.c_str(), reason);
}

// One folder on the way to a file. `follow`: the name may be a link (the
// machine root's); `own`: the folder holding the file, which may never be
// writable by others, sticky or not.
bool folder_is_private(const std::string& folder, bool follow, bool own, char* why, size_t size)
{
    struct stat st;
    char reason[96];
    // Without `follow` a link is seen as a link and refused below, since whoever controls it could
    // point it elsewhere.
    if ((follow ? stat(folder.c_str(), &st) : lstat(folder.c_str(), &st)) != 0) {
        snprintf(reason, sizeof reason, "not readable (%s)", strerror(errno));
        say(why, size, "folder", folder, reason);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        say(why, size, "folder", folder, "a symbolic link");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        say(why, size, "path", folder, "not a folder");
        return false;
    }
    unsigned mode = st.st_mode;
    // In a root-owned sticky folder such as /tmp, mode 1777, others may add names but not rename
    // or remove those of another owner. Its shared write bits are therefore forgiven on the way,
    // but not for the folder that holds the file, where anybody could create the file first.
    if (!own && st.st_uid == 0 && (mode & S_ISVTX))
        mode &= ~(S_IWGRP | S_IWOTH);
    if (!kv_owner_and_mode_private(st.st_uid, mode, reason, sizeof reason)) {
        say(why, size, "folder", folder, reason);
        return false;
    }
    return true;
}

} // namespace

BOOL kv_path_is_private(const char* path, char* why, size_t size)
{
    std::string p;
    if (!kv::map_path(path, p) || p.empty()) {
        if (why && size)
            snprintf(why, size, "the path cannot be mapped");
        return kv::fail(ERROR_INVALID_PARAMETER);
    }
    // The walk below needs a full path, so a relative one is placed under the current folder.
    if (p[0] != '/') {
        char cwd[KV_PATH_CAPACITY];
        if (!getcwd(cwd, sizeof cwd)) {
            if (why && size)
                snprintf(why, size, "the current folder cannot be read (%s)", strerror(errno));
            return kv::fail_errno();
        }
        p = std::string(cwd) + "/" + p;
    }
    // A trailing slash would make the last name empty and the file itself count as a folder. A
    // lone "/" is kept.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // The file's own folder ends where its name begins.
    const size_t own = p.rfind('/');
    const std::string root = kv_root();
    size_t at = 0; // the separator after the last folder checked
    bool ok = true;
    // The slash after the root is required so that a root of /srv/kv does not claim /srv/kv2/x.
    // Below the root the walk starts at the root folder and does not look at the folders above it;
    // any other path is walked from "/".
    if (root.size() > 1 && p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
        at = root.size();
        ok = folder_is_private(root, true, at == own, why, size);
    } else {
        ok = folder_is_private("/", false, own == 0, why, size);
    }
    // Each folder below, named by its whole path: every name looked up on
    // the way was checked before it (a "." or ".." only names one of them
    // again).
    while (ok && at < own) {
        // `own` is the last separator, so this search finds one at or before it and cannot run off
        // the end. With the root /srv/kv and the file /srv/kv/a/b.txt, `at` starts at 7 and `own`
        // is 9: the root is checked first, then /srv/kv/a as the file's own folder, and the loop
        // ends.
        const size_t next = p.find('/', at + 1);
        ok = folder_is_private(p.substr(0, next), false, next == own, why, size);
        at = next;
    }
    if (!ok)
        return kv::fail(ERROR_ACCESS_DENIED);
    struct stat st;
    // The file comes last because its absence means something only once its folders have passed.
    // Its owner and mode are not judged here; kv_file_is_private does that on an open handle.
    if (lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return TRUE; // not there (yet): only the folder's owner can put it there
        char reason[96];
        snprintf(reason, sizeof reason, "not readable (%s)", strerror(errno));
        say(why, size, "file", p, reason);
        return kv::fail(ERROR_ACCESS_DENIED);
    }
    if (S_ISLNK(st.st_mode)) {
        say(why, size, "file", p, "a symbolic link");
        return kv::fail(ERROR_ACCESS_DENIED);
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    // Each kind of handle is offered in turn, and the first that recognises it closes it. Search
    // handles are not among them and go to FindClose.
    if (FileObject* f = file_of(handle)) {
        close(f->fd);
        f->magic = 0;
        delete f;
        return TRUE;
    }
    if (kv::close_waitable(handle))
        return TRUE;
    if (kv::close_device(handle))
        return TRUE;
    return kv::fail(ERROR_INVALID_HANDLE);
}

char* _fullpath(char* absolute, const char* relative, size_t size)
{
    if (!relative)
        return nullptr;
    std::string full;
    // A leading slash of either kind or a drive letter makes the path absolute, and it is then
    // copied as it stands. Otherwise the current folder is put in front, without resolving "." or
    // "..".
    bool is_absolute = relative[0] == '/' || relative[0] == '\\' ||
                       (isalpha(static_cast<unsigned char>(relative[0])) && relative[1] == ':');
    if (!is_absolute) {
        char cwd[KV_PATH_CAPACITY];
        if (!getcwd(cwd, sizeof cwd))
            return nullptr;
        full = std::string(cwd) + "/";
    }
    full += relative;
    // With no buffer given, `size` is ignored and the result comes from malloc, so the caller has
    // to free it.
    if (!absolute) {
        size = full.size() + 1;
        absolute = static_cast<char*>(malloc(size));
        if (!absolute)
            return nullptr;
    }
    // The terminator needs room too: a path of 10 characters fits a size of 11 but not of 10.
    if (full.size() + 1 > size) {
        errno = ERANGE;
        return nullptr;
    }
    memcpy(absolute, full.c_str(), full.size() + 1);
    return absolute;
}

FILE* kv_fopen(const char* path, const char* mode)
{
    std::string p;
    // A path that cannot be mapped is reported through the last error, whereas a failed fopen
    // leaves its reason in errno.
    if (!mode || !kv::map_path(path, p))
        return nullptr;
    return fopen(p.c_str(), mode);
}

HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path)
{
    const char* windows_path = nullptr;
    switch (folder) {
    case CSIDL_COMMON_APPDATA: windows_path = "C:\\ProgramData"; break;
    case CSIDL_SYSTEM: windows_path = "C:\\Windows\\System32"; break;
    default: return E_INVALIDARG;
    }
    if (!path)
        return E_INVALIDARG;
    // The folder exists on every machine; create it in a fresh root.
    std::string mapped;
    if (!kv::map_path(windows_path, mapped) || !kv::make_dirs(mapped, 0755))
        return E_FAIL;
    // The caller gets the Windows form, not the mapped one, so later calls map it onto the machine
    // root themselves.
    strcpy(path, windows_path);
    return S_OK;
}

namespace kv {
Object* object_of(HANDLE handle, ObjectKind kind)
{
    // Both empty handle values are sorted out first, because the next step reads the header behind
    // the handle.
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    auto* o = static_cast<Object*>(handle);
    return (o->magic == kObjectMagic && o->kind == kind) ? o : nullptr;
}
} // namespace kv
