/*
 * Sets up a throwaway machine root for fuzzing and puts a fixed key into it. use_temporary_root
 * must run before the other two are used on that root, because they build their paths from the
 * current one. The folder's name is kept in a global for the removal at exit.
 */
#include "fuzz_machine.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows.h"

namespace fuzzmachine {
namespace {

std::string g_temporary_root;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_temporary_root()
{
    // FTW_DEPTH visits contents before their folder, as remove needs empty folders; FTW_PHYS keeps
    // the walk from following links out of the tree.
    if (!g_temporary_root.empty())
        nftw(g_temporary_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

void use_temporary_root()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivrel-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data()) || !kv_set_root(pattern.c_str())) {
        fprintf(stderr, "fuzz: no temporary machine root\n");
        abort();
    }
    g_temporary_root = pattern;
    atexit(remove_temporary_root);
}

std::string path_in_root(const char* name) { return std::string(kv_root()) + "/" + name; }

bool install_fixed_machine_key()
{
    const std::string folder = path_in_root("Machine");
    const std::string key = folder + "/machine.key";
    if (access(key.c_str(), F_OK) == 0)
        return true;
    unsigned char bytes[32];
    for (unsigned i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
    mkdir(folder.c_str(), 0700);
    int fd = open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    // The descriptor is closed even after a failed write, and a failing close also counts as
    // failure.
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    return ok;
}

} // namespace fuzzmachine
