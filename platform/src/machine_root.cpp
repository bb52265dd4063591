// The machine root and the mapping of Windows paths onto it.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "platform/machine.h"

namespace {
// Chooses the folder that stands for the machine's drives and turns Windows paths into paths below
// it. The root is picked on first use unless kv_set_root has named one, and the mutex guards that
// choice. Both forms of path mapping go through kv::map_path, which asks kv_root for each path
// with a drive letter.
std::mutex g_root_mutex;
std::string g_root; // empty: not chosen yet

std::string default_root()
{
    // The environment's own root wins over the home folder, and a variable that is set but empty
    // counts as unset.
    if (const char* env = getenv("KIVREL_ROOT"); env && *env)
        return env;
    if (const char* home = getenv("HOME"); home && *home)
        return std::string(home) + "/.kivrel-machine";
    return "/tmp/kivrel-machine";
}

bool has_drive(const char* p) { return isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':'; }
} // namespace

const char* kv_root(void)
{
    std::lock_guard lock(g_root_mutex);
    if (g_root.empty())
        g_root = default_root();
    return g_root.c_str();
}

BOOL kv_set_root(const char* root)
{
    std::lock_guard lock(g_root_mutex);
    // Half of the capacity stays free for the part of a path below the root.
    if (root && strlen(root) >= KV_PATH_CAPACITY / 2)
        return kv::fail(ERROR_FILENAME_EXCED_RANGE);
    g_root = root ? root : default_root();
    while (g_root.size() > 1 && g_root.back() == '/')
        g_root.pop_back();
    return TRUE;
}

namespace kv {

bool map_path(const char* windows_path, std::string& out)
{
    if (!windows_path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string raw;
    // The drive letter is dropped, so C: and D: share one tree. With the root /srv/kv, "C:\a\b"
    // becomes /srv/kv/a/b.
    if (has_drive(windows_path)) {
        raw = kv_root();
        raw += '/';
        raw += windows_path + 2;
    } else {
        raw = windows_path;
    }
    out.clear();
    out.reserve(raw.size());
    for (char c : raw) {
        if (c == '\\')
            c = '/';
        // Runs of slashes shrink to one, including the double one that joining the root and the
        // path leaves.
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    if (out.size() >= KV_PATH_CAPACITY) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

bool make_dirs(const std::string& path, unsigned mode)
{
    // Starting at 1 skips the leading slash. For "/a/b" the folders made are "/a" and then "/a/b",
    // parents first as mkdir needs.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace kv

BOOL kv_map_path(const char* windows_path, char* out, size_t size)
{
    std::string mapped;
    if (!out || !kv::map_path(windows_path, mapped))
        return out ? FALSE : kv::fail(ERROR_INVALID_PARAMETER);
    if (mapped.size() + 1 > size)
        return kv::fail(ERROR_FILENAME_EXCED_RANGE);
    memcpy(out, mapped.c_str(), mapped.size() + 1);
    return TRUE;
}
