// Modules on dlopen, the system folder, and module resources.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>

#include "internal.h"
#include "platform/machine.h"
#include "platform/win_module.h"

namespace {

// Gives out module handles for two kinds of module: libraries opened with dlopen and tables of
// functions built into the program. Loading looks among the built-in ones first, then for a file,
// and counts the loads in a record that repeated loads share. Every later call that takes a handle
// to look something up or free it finds the record in the two maps of open modules under one
// mutex, and the last FreeLibrary removes it. Resources come from a table that a library exports
// under a fixed symbol.
constexpr const char* kSystemFolder = "C:\\Windows\\System32";

struct Module {
    uint32_t magic = 0x4D4F4455; // "MODU"
    void* dl = nullptr;          // null for a built-in module
    const kv::builtin_module* builtin = nullptr;
    int refs = 0;
};

std::mutex g_mutex;
std::map<void*, Module*> g_loaded;             // by dlopen handle
std::map<std::string, Module*> g_builtin_open; // by lower-case name
// Keyed by the built-in module's name; a name that is not in the map is visible.
std::map<std::string, bool> g_hidden;

std::string lower(const char* s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares the handle with the open modules without reading through it, so a foreign value is
// refused unread. The caller must already hold g_mutex, as both maps are walked here.
Module* module_of(HMODULE h)
{
    auto* m = reinterpret_cast<Module*>(h);
    if (!m)
        return nullptr;
    for (auto& [dl, loaded] : g_loaded)
        if (loaded == m)
            return m;
    for (auto& [name, builtin] : g_builtin_open)
        if (builtin == m)
            return m;
    return nullptr;
}

bool has_folder(const char* name) { return strchr(name, '\\') || strchr(name, '/'); }

// Where a bare name is looked for: the system folder, then the program's own.
std::string find_module_file(const char* name)
{
    std::string mapped;
    // A name with a folder is taken as it is and not searched for. Whether the file exists shows
    // only when it is opened.
    if (has_folder(name))
        return kv::map_path(name, mapped) ? mapped : std::string();
    if (kv::map_path((std::string(kSystemFolder) + "\\" + name).c_str(), mapped) && access(mapped.c_str(), R_OK) == 0)
        return mapped;
    char exe[KV_PATH_CAPACITY];
    // readlink writes no terminator, so one byte is held back for the zero added below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string beside(exe);
        // For a program at /opt/app/run this keeps "/opt/app/" and appends the name.
        beside = beside.substr(0, beside.rfind('/') + 1) + name;
        if (access(beside.c_str(), R_OK) == 0)
            return beside;
    }
    return std::string();
}

HMODULE load_builtin(const kv::builtin_module* b)
{
    // The reference points into the map: a first load finds a null entry and fills it in place,
    // and a later load finds the same module and only raises its count.
    Module*& m = g_builtin_open[b->name];
    if (!m) {
        m = new Module;
        m->builtin = b;
    }
    m->refs++;
    return reinterpret_cast<HMODULE>(m);
}

const kv_resource* resource_table(Module* m)
{
    // Built-in modules have no library to search and therefore no resources.
    if (!m->dl)
        return nullptr;
    return static_cast<const kv_resource*>(dlsym(m->dl, KV_RESOURCE_TABLE_SYMBOL));
}

} // namespace

namespace kv {
const builtin_module* find_builtin_module(const char* lower_name)
{
    static const builtin_module* const modules[] = {&g_wtsapi32_module};
    for (const builtin_module* m : modules)
        if (strcmp(m->name, lower_name) == 0)
            return m;
    return nullptr;
}
} // namespace kv

HMODULE LoadLibraryA(LPCSTR name) { return LoadLibraryExA(name, nullptr, 0); }

HMODULE LoadLibraryExA(LPCSTR name, HANDLE, DWORD)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    // The folder is cut off for the built-in lookup, so "C:\Windows\System32\X.dll" is looked up
    // as "x.dll".
    const char* base = strrchr(name, '\\');
    base = base ? base + 1 : name;
    if (const kv::builtin_module* b = kv::find_builtin_module(lower(base).c_str())) {
        // A hidden module fails outright and no file is tried in its place. A visible one that is
        // asked for in some other folder goes on to the file search below.
        bool hidden = g_hidden[b->name];
        // A built-in module answers to its bare name and to its system-folder path.
        if (!hidden && (!has_folder(name) || strncasecmp(name, kSystemFolder, strlen(kSystemFolder)) == 0))
            return load_builtin(b);
        if (hidden) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    std::string file = find_module_file(name);
    // RTLD_NOW makes a library with unresolved functions fail here and not at a later call.
    // RTLD_LOCAL keeps its symbols from serving libraries loaded after it.
    void* dl = file.empty() ? nullptr : dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // dlopen returns the same handle for a library that is already open, so both loads end up with
    // one record and one HMODULE.
    Module*& m = g_loaded[dl];
    if (!m) {
        m = new Module;
        m->dl = dl;
    }
    m->refs++; // one dlclose per FreeLibrary, as dlopen counts too
    return reinterpret_cast<HMODULE>(m);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    std::lock_guard lock(g_mutex);
    Module* m = module_of(module);
    // Functions are found by name only; an ordinal is answered as a function that was not found.
    if (!m || !name || IS_INTRESOURCE(name)) {
        SetLastError(m ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* p = nullptr;
    if (m->builtin) {
        // The export table ends with an entry whose name is null.
        for (const kv::builtin_export* e = m->builtin->exports; e->name; e++)
            if (strcmp(e->name, name) == 0)
                p = e->address;
    } else {
        p = dlsym(m->dl, name);
    }
    if (!p)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE module)
{
    std::lock_guard lock(g_mutex);
    Module* m = module_of(module);
    if (!m)
        return kv::fail(ERROR_INVALID_HANDLE);
    // This runs on every call to balance the dlopen of each load. After the last one the old
    // handle serves only as the key to erase.
    if (m->dl)
        dlclose(m->dl);
    if (--m->refs == 0) {
        if (m->dl)
            g_loaded.erase(m->dl);
        else
            g_builtin_open.erase(m->builtin->name);
        delete m;
    }
    return TRUE;
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size)
{
    UINT length = static_cast<UINT>(strlen(kSystemFolder));
    // The folder has 19 characters. A size of 19 is too small and returns 20, the room needed with
    // the terminator; a size of 20 succeeds and returns 19, without it.
    if (!buffer || size <= length)
        return length + 1;
    memcpy(buffer, kSystemFolder, length + 1);
    return length;
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    std::lock_guard lock(g_mutex);
    Module* m = module_of(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const kv_resource* table = resource_table(m);
    // Resources are known by a numeric id and a type in text, so the other forms of either are
    // refused.
    if (!table || !type || !name || !IS_INTRESOURCE(name) || IS_INTRESOURCE(type)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    // Remembers whether the type occurred at all, which decides between the two errors at the end.
    bool type_found = false;
    for (const kv_resource* r = table; r->type; r++) {
        if (strcasecmp(r->type, type) != 0)
            continue;
        type_found = true;
        // The id travels in the pointer value itself, and `name` is never read as text.
        if (r->id == reinterpret_cast<ULONG_PTR>(name))
            return reinterpret_cast<HRSRC>(const_cast<kv_resource*>(r));
    }
    SetLastError(type_found ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    if (!resource) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // The resource handle is the address of an entry in the library's own table, so it must not be
    // used after the library is unloaded.
    return const_cast<void*>(reinterpret_cast<const kv_resource*>(resource)->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource)
{
    return resource ? reinterpret_cast<const kv_resource*>(resource)->size : 0;
}

void kv_module_hide_builtin(const char* name, BOOL hidden)
{
    std::lock_guard lock(g_mutex);
    // Unknown names are ignored. Hiding affects later loads only, and handles already given out go
    // on working.
    if (const kv::builtin_module* b = kv::find_builtin_module(lower(name).c_str()))
        g_hidden[b->name] = hidden != FALSE;
}
