// Directory search: FindFirstFileA / FindNextFileA / FindClose.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// A search takes a snapshot: FindFirstFileA reads the whole folder, keeps the entries that match,
// sorts them and hands out the first. FindNextFileA then only moves an index through that list, so
// files created or removed later do not change a running search. The handle owns the list until
// FindClose frees it.
struct FindObject : kv::Object {
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
    FindObject() : kv::Object(kv::ObjectKind::find) {}
};

bool fill_entry(const std::string& dir, const char* name, WIN32_FIND_DATAA& d)
{
    memset(&d, 0, sizeof d);
    // A name that does not fit with its terminator is left out of the results, not cut short.
    if (strlen(name) >= sizeof d.cFileName)
        return false;
    strcpy(d.cFileName, name);
    std::string path = dir + "/" + name;
    struct stat st;
    // The file may have gone since the folder was read, and is then skipped.
    if (lstat(path.c_str(), &st) != 0)
        return false;
    bool link = S_ISLNK(st.st_mode);
    // A link whose target is missing stays in the list, with the size of zero left by the memset.
    if (link && stat(path.c_str(), &st) != 0) {
        d.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
        return true;
    }
    if (S_ISDIR(st.st_mode))
        d.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    else
        d.dwFileAttributes = (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    if (link)
        d.dwFileAttributes = (d.dwFileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : d.dwFileAttributes) |
                             FILE_ATTRIBUTE_REPARSE_POINT;
    if (!S_ISDIR(st.st_mode)) {
        // A size of 0x100000005 is stored as 1 in the high half and 5 in the low half.
        auto size = static_cast<ULONGLONG>(st.st_size);
        d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        d.nFileSizeLow = static_cast<DWORD>(size);
    }
    return true;
}

bool matches(const std::string& pattern, const char* name)
{
    // On Windows "*.*" also finds names without a dot, which fnmatch would not match. Other
    // patterns are compared with regard to case.
    if (pattern == "*" || pattern == "*.*")
        return true;
    return fnmatch(pattern.c_str(), name, 0) == 0;
}

FindObject* find_of(HANDLE h) { return static_cast<FindObject*>(kv::object_of(h, kv::ObjectKind::find)); }

} // namespace

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data)
{
    std::string p;
    if (!data) {
        kv::fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!kv::map_path(pattern, p))
        return INVALID_HANDLE_VALUE;
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);

    DIR* d = opendir(dir.c_str());
    if (!d) {
        kv::fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* find = new (std::nothrow) FindObject;
    if (!find) {
        closedir(d);
        kv::fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    while (dirent* e = readdir(d)) {
        WIN32_FIND_DATAA entry;
        if (matches(mask, e->d_name) && fill_entry(dir, e->d_name, entry))
            find->entries.push_back(entry);
    }
    closedir(d);
    // Sorted by name, so that a search gives the same order every time.
    std::sort(find->entries.begin(), find->entries.end(),
              [](const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b) { return strcmp(a.cFileName, b.cFileName) < 0; });
    // With no match the object is freed here, and the caller has no handle to close.
    if (find->entries.empty()) {
        delete find;
        kv::fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = find->entries[0];
    // Entry 0 has just been handed out, so the next call begins at 1.
    find->next = 1;
    return find;
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data)
{
    FindObject* find = find_of(handle);
    if (!find || !data)
        return kv::fail(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    // The index stays at the end, so further calls give the same answer.
    if (find->next >= find->entries.size())
        return kv::fail(ERROR_NO_MORE_FILES);
    *data = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle)
{
    FindObject* find = find_of(handle);
    if (!find)
        return kv::fail(ERROR_INVALID_HANDLE);
    find->magic = 0;
    delete find;
    return TRUE;
}
