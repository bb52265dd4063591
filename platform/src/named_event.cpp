// Named events shared by every process of the machine.
//
// An event named "Global\X" is the file "<root>/Objects/Global/X", mapped by
// every process that holds a handle to it; the file holds the event's state
// and the access its descriptor granted. Each handle keeps a shared lock
// (flock) on the file, so that a file nobody holds a lock on is an event
// that no longer exists, even when its last holder died without closing it.
// Creating and opening run under an exclusive lock on the namespace folder,
// so that the test "does anybody still hold it" and taking a hold are one step.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "object_security.h"
#include "platform/machine.h"
#include "waitable.h"

namespace {

constexpr uint32_t kFileMagic = 0x4B564E45; // "KVNE"
constexpr uint32_t kFileVersion = 1;

// The content of an event file.
struct EventFile {
    uint32_t magic;
    uint32_t version;
    // Access granted to the file's owner, group and others, recorded from the
    // creator's security descriptor; the file's mode bits enforce the same.
    ACCESS_MASK owner_access;
    ACCESS_MASK group_access;
    ACCESS_MASK other_access;
    uint32_t reserved;
    kv::WaitState state;
};

struct NamedEvent : kv::Waitable {
    int fd = -1;
    EventFile* file = nullptr;
    NamedEvent() : kv::Waitable(kv::ObjectKind::event) {}
};

void destroy_named_event(kv::Waitable* w)
{
    auto* e = static_cast<NamedEvent*>(w);
    if (e->file)
        munmap(e->file, sizeof(EventFile));
    if (e->fd >= 0)
        close(e->fd); // drops this handle's hold on the object
    delete e;
}

// "<root>/Objects/<namespace>" and the object's file name in it. The object
// name must be one non-empty path component.
bool object_path(const char* name, std::string* folder, std::string* file)
{
    std::string_view n(name);
    const char* ns = "Local";
    if (n.substr(0, 7) == "Global\\") {
        ns = "Global";
        n.remove_prefix(7);
    } else if (n.substr(0, 6) == "Local\\") {
        n.remove_prefix(6);
    }
    if (n.empty() || n.size() > MAX_PATH || n == "." || n == ".." ||
        n.find_first_of("\\/") != std::string_view::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    *folder = std::string(kv_root()) + "/Objects/" + ns;
    *file = *folder + "/" + std::string(n);
    return true;
}

// The access the calling process gets on an object file, as the file
// system sees the caller: root, owner, group member or other.
ACCESS_MASK caller_access(const struct stat& st, const EventFile* f)
{
    uid_t uid = geteuid();
    if (uid == 0)
        return EVENT_ALL_ACCESS;
    if (st.st_uid == uid)
        return f->owner_access;
    bool member = getegid() == st.st_gid;
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n && !member; ++i)
        member = groups[i] == st.st_gid;
    return member ? f->group_access : f->other_access;
}

NamedEvent* map_event(int fd)
{
    auto* e = new (std::nothrow) NamedEvent;
    if (!e) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    e->fd = fd;
    e->destroy = destroy_named_event;
    struct stat st;
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(EventFile)))
        p = mmap(nullptr, sizeof(EventFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        destroy_named_event(e);
        SetLastError(ERROR_INVALID_HANDLE); // not an event of this platform
        return nullptr;
    }
    e->file = static_cast<EventFile*>(p);
    e->state = &e->file->state;
    e->key[0] = st.st_dev;
    e->key[1] = st.st_ino;
    return e;
}

// Opens the live event in `fd` (which the caller holds no lock on yet) with
// the access asked for; null when the object is not live or not an event.
HANDLE hold_existing(int fd, DWORD desired)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: the event died with its last handle.
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    flock(fd, LOCK_SH);
    NamedEvent* e = map_event(fd);
    if (!e)
        return nullptr;
    struct stat st;
    fstat(e->fd, &st);
    bool is_event = e->file->magic == kFileMagic && e->file->version == kFileVersion &&
                    (e->state->kind == kv::wait_manual_event || e->state->kind == kv::wait_auto_event);
    ACCESS_MASK granted = is_event ? caller_access(st, e->file) : 0;
    ACCESS_MASK wanted = kv::map_event_access(desired);
    if (wanted & MAXIMUM_ALLOWED)
        wanted = granted;
    if (!is_event || (wanted & ~granted) || !wanted) {
        destroy_named_event(e);
        SetLastError(is_event ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    e->access = wanted;
    return e;
}

// Makes a new event file; the namespace lock is held and no file of that
// name exists.
HANDLE create_file(const std::string& path, const kv::ObjectAccess& access, bool manual_reset, bool initial_state)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        kv::fail_errno();
        return nullptr;
    }
    flock(fd, LOCK_SH);
    bool ok = (!access.set_group || fchown(fd, static_cast<uid_t>(-1), access.group_id) == 0) &&
              ftruncate(fd, sizeof(EventFile)) == 0;
    NamedEvent* e = ok ? map_event(fd) : nullptr;
    if (!e) {
        if (!ok) {
            kv::fail_errno();
            close(fd);
        }
        unlink(path.c_str());
        return nullptr;
    }
    EventFile* f = e->file;
    f->magic = kFileMagic;
    f->version = kFileVersion;
    f->owner_access = access.owner;
    f->group_access = access.group;
    f->other_access = access.other;
    if (!kv::init_wait_state(&f->state, manual_reset ? kv::wait_manual_event : kv::wait_auto_event, initial_state,
                             true) ||
        fchmod(e->fd, kv::file_mode_of(access)) != 0) {
        destroy_named_event(e);
        unlink(path.c_str());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    e->access = EVENT_ALL_ACCESS;
    SetLastError(ERROR_SUCCESS);
    return e;
}

// Runs `body` under the exclusive lock of the namespace folder.
template <typename Body> HANDLE with_namespace_lock(const std::string& folder, Body body)
{
    if (!kv::make_dirs(folder, 0755)) {
        kv::fail_errno();
        return nullptr;
    }
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        kv::fail_errno();
        return nullptr;
    }
    flock(dir, LOCK_EX);
    HANDLE h = body();
    DWORD error = GetLastError();
    flock(dir, LOCK_UN);
    close(dir);
    SetLastError(error);
    return h;
}

} // namespace

namespace kv {

HANDLE create_named_event(LPSECURITY_ATTRIBUTES sa, bool manual_reset, bool initial_state, const char* name)
{
    std::string folder, path;
    ObjectAccess access;
    if (!object_path(name, &folder, &path) || !object_access_from(sa, &access))
        return nullptr;
    return with_namespace_lock(folder, [&]() -> HANDLE {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno != ENOENT) {
            fail_errno();
            return nullptr;
        }
        if (fd >= 0) {
            HANDLE h = hold_existing(fd, EVENT_ALL_ACCESS);
            if (h) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                return nullptr;
            // Left behind by a dead object: a new one takes its name.
            if (unlink(path.c_str()) != 0) {
                fail_errno();
                return nullptr;
            }
        }
        return create_file(path, access, manual_reset, initial_state);
    });
}

HANDLE open_named_event(DWORD desired_access, const char* name)
{
    std::string folder, path;
    if (!object_path(name, &folder, &path))
        return nullptr;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return with_namespace_lock(folder, [&]() -> HANDLE {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            fail_errno();
            return nullptr;
        }
        return hold_existing(fd, desired_access);
    });
}

} // namespace kv
