// The file-backed registry.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <strings.h>
#include <set>
#include <vector>

#include "internal.h"
#include "platform/win_registry.h"

namespace {

// Keeps each hive as a text file that is loaded whole for a call, searched in memory and, after a
// change, written back whole, so no registry content is cached between calls. A call turns its
// handle into a hive and a path, takes g_mutex, then the hive's lock file, and only then loads.
// Opening and creating share open_or_create; reading, setting and deleting values go through
// with_hive. An opened handle is a pointer to a heap record listed in g_open_keys until it is
// closed, while root handles are constants without a record.
constexpr uint32_t kKeyMagic = 0x5245474B; // "REGK", for a reader of a memory dump

struct OpenKey {
    uint32_t magic;
    std::string hive;
    std::string path; // without leading or trailing separators
    REGSAM access;
};

struct Value {
    std::string key;
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
};

struct Store {
    std::vector<std::string> keys;
    std::vector<Value> values;
};

std::mutex g_mutex; // the file lock is per process; this orders our own threads
// Taken alone or inside g_mutex, never around it, so the two cannot deadlock.
std::mutex g_keys_mutex;
std::set<OpenKey*> g_open_keys; // handles given out and not yet closed

// Null for anything but the four roots, so callers also use it to ask whether a handle is a root.
const char* hive_name(HKEY root)
{
    if (root == HKEY_LOCAL_MACHINE)
        return "HKLM";
    if (root == HKEY_CURRENT_USER)
        return "HKCU";
    if (root == HKEY_CLASSES_ROOT)
        return "HKCR";
    if (root == HKEY_USERS)
        return "HKU";
    return nullptr;
}

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Names travel in a line-based file: no control characters.
bool clean(const std::string& s)
{
    // Tab and newline, which separate fields and records, fall below 0x20. The loop variable is
    // unsigned because the bytes of a UTF-8 name would be negative as signed char and fail the
    // test.
    for (unsigned char c : s)
        if (c < 0x20)
            return false;
    return true;
}

// Either slash separates, and runs, leading and trailing ones vanish: "/Software//Kv/" becomes
// "Software\Kv". Null gives the empty path, which stands for the base key itself.
std::string normalise(const char* sub_key)
{
    std::string out;
    for (const char* p = sub_key ? sub_key : ""; *p; p++) {
        if (*p == '\\' || *p == '/') {
            if (!out.empty() && out.back() != '\\')
                out += '\\';
        } else {
            out += *p;
        }
    }
    if (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + "\\" + b; }

bool file_of(const std::string& hive, std::string& path, std::string& folder)
{
    if (!kv::map_path(("C:\\Registry\\" + hive + ".reg").c_str(), path))
        return false;
    folder = path.substr(0, path.rfind('/'));
    return kv::make_dirs(folder, 0755);
}

// Holds the hive's lock file for the length of one call.
struct FileLock {
    int fd = -1;
    FileLock(const std::string& folder, const std::string& hive, bool exclusive)
    {
        // The lock has a file of its own because save replaces the hive file by rename: a lock on
        // the hive file would stay with the old one while others lock the new.
        fd = open((folder + "/" + hive + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            flock(fd, exclusive ? LOCK_EX : LOCK_SH);
    }
    ~FileLock()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A missing file gives an empty store, the same as a hive with nothing in it; lines of an unknown
// kind are skipped.
Store load(const std::string& file)
{
    Store s;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("K\t", 0) == 0) {
            s.keys.push_back(line.substr(2));
            continue;
        }
        if (line.rfind("V\t", 0) != 0)
            continue;
        std::vector<std::string> f;
        std::stringstream fields(line.substr(2));
        std::string part;
        while (std::getline(fields, part, '\t'))
            f.push_back(part);
        // Splitting drops a last empty field: a value without data is saved as key, name, type and
        // a trailing tab, and comes back as three fields. Three are therefore enough, and the data
        // is then empty.
        if (f.size() < 3)
            continue;
        Value v{f[0], f[1], static_cast<DWORD>(strtoul(f[2].c_str(), nullptr, 10)), {}};
        const std::string hex = f.size() > 3 ? f[3] : "";
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            v.data.push_back(static_cast<BYTE>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        s.values.push_back(std::move(v));
    }
    return s;
}

bool save(const std::string& file, const Store& s)
{
    // Written beside the old file and renamed over it, so readers do not meet a half-written hive.
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::string temp = file + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const std::string& k : s.keys)
            out << "K\t" << k << "\n";
        for (const Value& v : s.values) {
            out << "V\t" << v.key << "\t" << v.name << "\t" << v.type << "\t";
            char hex[3];
            for (BYTE b : v.data) {
                snprintf(hex, sizeof hex, "%02x", b);
                out << hex;
            }
            out << "\n";
        }
        if (!out.good())
            return false;
    }
    return rename(temp.c_str(), file.c_str()) == 0;
}

bool key_exists(const Store& s, const std::string& path)
{
    // The empty path is the hive's root, which exists without a K line.
    if (path.empty())
        return true;
    for (const std::string& k : s.keys)
        if (same(k, path))
            return true;
    return false;
}

// Adds the missing parents as well: "A\B\C" yields "A", "A\B" and "A\B\C". In the last round next
// is npos, so substr takes the whole path.
void add_key(Store& s, const std::string& path)
{
    size_t at = 0;
    while (true) {
        size_t next = path.find('\\', at);
        std::string prefix = path.substr(0, next);
        if (!key_exists(s, prefix))
            s.keys.push_back(prefix);
        if (next == std::string::npos)
            return;
        at = next + 1;
    }
}

// Looks the pointer up without following it, so a value that is not in the set is rejected and not
// read as a record.
OpenKey* open_key_of(HKEY key)
{
    auto* k = reinterpret_cast<OpenKey*>(key);
    std::lock_guard lock(g_keys_mutex);
    return g_open_keys.count(k) ? k : nullptr;
}

// The hive and path a handle (root or opened) stands for.
bool resolve(HKEY key, std::string& hive, std::string& path, REGSAM& access)
{
    if (const char* h = hive_name(key)) {
        hive = h;
        path.clear();
        access = KEY_ALL_ACCESS;
        return true;
    }
    OpenKey* k = open_key_of(key);
    if (!k)
        return false;
    hive = k->hive;
    path = k->path;
    access = k->access;
    return true;
}

LONG open_or_create(HKEY key, LPCSTR sub_key, REGSAM access, PHKEY result, bool create, LPDWORD disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string hive, base;
    REGSAM base_access;
    if (!resolve(key, hive, base, base_access))
        return ERROR_INVALID_HANDLE;
    std::string path = join(base, normalise(sub_key));
    if (!clean(path))
        return ERROR_INVALID_PARAMETER;
    std::string file, folder;
    std::lock_guard guard(g_mutex);
    if (!file_of(hive, file, folder))
        return ERROR_ACCESS_DENIED;
    // Creating needs the exclusive lock from the load on: two processes that each loaded, added a
    // key and saved under shared locks would lose one of the keys.
    FileLock lock(folder, hive, create);
    Store s = load(file);
    bool exists = key_exists(s, path);
    if (!exists && !create)
        return ERROR_FILE_NOT_FOUND;
    if (!exists) {
        add_key(s, path);
        if (!save(file, s))
            return ERROR_WRITE_FAULT;
    }
    if (disposition)
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    auto* k = new OpenKey{kKeyMagic, hive, path, access};
    {
        std::lock_guard keys(g_keys_mutex);
        g_open_keys.insert(k);
    }
    *result = reinterpret_cast<HKEY>(k);
    return ERROR_SUCCESS;
}

} // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM access, PHKEY result)
{
    return open_or_create(key, sub_key, access, result, false, nullptr);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM access, LPSECURITY_ATTRIBUTES, PHKEY result,
                     LPDWORD disposition)
{
    return open_or_create(key, sub_key, access, result, true, disposition);
}

// Runs `work` on the hive of an opened key, under the hive's file lock, once
// the handle and its right are checked. A change is saved when `work`
// returns ERROR_SUCCESS and `exclusive` is set.
template <class Work> static LONG with_hive(HKEY key, REGSAM right, bool exclusive, Work work)
{
    std::string hive, path;
    REGSAM access;
    if (!resolve(key, hive, path, access))
        return ERROR_INVALID_HANDLE;
    if (!(access & right))
        return ERROR_ACCESS_DENIED;
    std::string file, folder;
    std::lock_guard guard(g_mutex);
    if (!file_of(hive, file, folder))
        return ERROR_ACCESS_DENIED;
    FileLock lock(folder, hive, exclusive);
    Store s = load(file);
    LONG result = work(s, path);
    // When work fails, its changes vanish with the local store and the file stays as it was.
    if (result == ERROR_SUCCESS && exclusive && !save(file, s))
        return ERROR_WRITE_FAULT;
    return result;
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD data_size)
{
    if (data && !data_size)
        return ERROR_INVALID_PARAMETER;
    std::string name = value_name ? value_name : "";
    return with_hive(key, KEY_QUERY_VALUE, false, [&](Store& s, const std::string& path) {
        for (const Value& v : s.values) {
            if (!same(v.key, path) || !same(v.name, name))
                continue;
            if (type)
                *type = v.type;
            DWORD size = static_cast<DWORD>(v.data.size());
            // An 8-byte value asked for with a 4-byte buffer sets data_size to 8, copies nothing
            // and returns ERROR_MORE_DATA. With null data only the type and size are reported.
            if (data && *data_size < size) {
                *data_size = size;
                return static_cast<LONG>(ERROR_MORE_DATA);
            }
            if (data && size)
                memcpy(data, v.data.data(), size);
            if (data_size)
                *data_size = size;
            return static_cast<LONG>(ERROR_SUCCESS);
        }
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    });
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD data_size)
{
    std::string name = value_name ? value_name : "";
    // Checked before the vector is built, which would read from null if a size came without data;
    // null with size 0 is an empty value. A bad handle outranks bad arguments, so it is looked up
    // before the error is chosen.
    if (!clean(name) || (!data && data_size) || (type == REG_DWORD && data_size != 4) ||
        (type == REG_QWORD && data_size != 8))
        return open_key_of(key) || hive_name(key) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    std::vector<BYTE> bytes(data, data + data_size);
    return with_hive(key, KEY_SET_VALUE, true, [&](Store& s, const std::string& path) {
        if (!key_exists(s, path))
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND); // the key went away under the handle
        // Names match without regard to case, so setting "Port" where "port" exists changes that
        // value in place and keeps the old spelling.
        for (Value& v : s.values)
            if (same(v.key, path) && same(v.name, name)) {
                v.type = type;
                v.data = bytes;
                return static_cast<LONG>(ERROR_SUCCESS);
            }
        s.values.push_back({path, name, type, bytes});
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG RegDeleteValueA(HKEY key, LPCSTR value_name)
{
    std::string name = value_name ? value_name : "";
    return with_hive(key, KEY_SET_VALUE, true, [&](Store& s, const std::string& path) {
        size_t before = s.values.size();
        std::erase_if(s.values, [&](const Value& v) { return same(v.key, path) && same(v.name, name); });
        // An unchanged count means nothing matched; the error then also keeps with_hive from
        // rewriting the file.
        return static_cast<LONG>(s.values.size() == before ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    });
}

LONG RegCloseKey(HKEY key)
{
    if (hive_name(key))
        return ERROR_SUCCESS;
    auto* k = reinterpret_cast<OpenKey*>(key);
    {
        std::lock_guard lock(g_keys_mutex);
        // Erased before the delete, so that no other thread can look up a freed record; a handle
        // not in the set is never deleted.
        if (!g_open_keys.erase(k))
            return ERROR_INVALID_HANDLE;
    }
    delete k;
    return ERROR_SUCCESS;
}
