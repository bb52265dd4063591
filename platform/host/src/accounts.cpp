// The host's accounts file (host/accounts.h).
#include "host/accounts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "host/bio_operations.h"
#include "platform/machine.h"

namespace {

// Keeps a text file that maps a SID back to an account name, one "SID name" pair per line. A SID
// is derived from the name by a one-way digest, so the name can only be found again through this
// file. Adding checks the name, derives its SID and looks that up first, so a known account gets
// no second line. Lookup reads from the top, and the first matching line with a valid name wins.
constexpr const char* kAccountsFolder = "C:\\ProgramData\\KivrelHost";
constexpr const char* kAccountsFile = "C:\\ProgramData\\KivrelHost\\accounts";
constexpr size_t kMaxNameLength = 64;

std::string native_path(const char* windows_path)
{
    char path[KV_PATH_CAPACITY];
    return kv_map_path(windows_path, path, sizeof path) ? std::string(path) : std::string();
}

// Makes every missing level of a native folder path.
bool make_folders(const std::string& folder)
{
    // For "/a/b/c" the loop makes "/a" and "/a/b", and the last mkdir makes the full path.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
        if (mkdir(folder.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string sid_text(const WINBIO_IDENTITY* identity)
{
    char text[160];
    kv_bio_identity_text(identity, text, sizeof text);
    return text;
}

} // namespace

bool kv_bio_account_name_valid(const char* name)
{
    const size_t length = strnlen(name, kMaxNameLength + 1);
    if (length == 0 || length > kMaxNameLength)
        return false;
    for (size_t i = 0; i < length; i++)
        if (name[i] <= ' ' || name[i] == 0x7F)
            return false;
    return true;
}

bool kv_bio_account_lookup(const WINBIO_IDENTITY* identity, std::string* name)
{
    const std::string path = native_path(kAccountsFile);
    if (path.empty())
        return false;
    std::ifstream in(path);
    // The trailing space ends the SID, so "S-1-5-21-1" does not match a line for "S-1-5-21-12".
    const std::string sid = sid_text(identity) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, sid.size(), sid) == 0 && kv_bio_account_name_valid(line.c_str() + sid.size())) {
            *name = line.substr(sid.size());
            return true;
        }
    }
    return false;
}

bool kv_bio_account_add(const char* name)
{
    if (!kv_bio_account_name_valid(name))
        return false;
    WINBIO_IDENTITY identity{};
    kv_bio_identity_from_name(name, &identity);
    std::string known;
    if (kv_bio_account_lookup(&identity, &known))
        return true;
    const std::string folder = native_path(kAccountsFolder);
    const std::string path = native_path(kAccountsFile);
    if (folder.empty() || path.empty() || !make_folders(folder))
        return false;
    // One short write in append mode: two hosts adding at once still leave
    // whole lines.
    FILE* f = fopen(path.c_str(), "a");
    if (!f)
        return false;
    const std::string line = sid_text(&identity) + " " + name + "\n";
    const bool written = fwrite(line.data(), 1, line.size(), f) == line.size();
    // fclose flushes the buffer, so a full disk may show up only here; it runs first so that the
    // file is closed even after a short write.
    return fclose(f) == 0 && written;
}
