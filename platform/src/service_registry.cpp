// The service control manager's registrations: one systemd unit per service
// under "<root>/Services".
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>

#include "platform/machine.h"
#include "services.h"

namespace {

// Stores service registrations as systemd unit files and reads them back. CreateServiceA checks
// its arguments, maps the program path and writes a unit that must not exist yet; for automatic
// start it also adds a link under multi-user.target.wants. find_registration reverses this by
// scanning the unit line by line, so the keys and quoting that unit_text writes and those the
// reader accepts must change together. Handles are small tagged heap records that hold no service
// name; the lasting state is on disk.
constexpr uint32_t kScMagic = 0x4B565343; // "KVSC"
enum ScKind : uint32_t { sc_manager = 1, sc_service = 2 };

struct ScRecord {
    uint32_t magic = kScMagic;
    ScKind kind;
};

// Gives null for a null handle or a wrong tag. The kind is not checked here, so a caller that
// needs a manager handle has to compare it itself.
ScRecord* record_of(SC_HANDLE h)
{
    auto* r = reinterpret_cast<ScRecord*>(h);
    return r && r->magic == kScMagic ? r : nullptr;
}

// On success the last error is left alone; the callers set ERROR_SUCCESS themselves.
SC_HANDLE new_record(ScKind kind)
{
    auto* r = new (std::nothrow) ScRecord{kScMagic, kind};
    if (!r)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return reinterpret_cast<SC_HANDLE>(r);
}

bool has_control_characters(std::string_view s)
{
    // The unsigned type matters: as signed char, the bytes of UTF-8 text from 0x80 up would be
    // negative, compare below 0x20 and be refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// One word of a unit file in double quotes: backslash and quote escaped,
// '%' doubled (systemd specifiers) and on command lines '$' doubled
// (variable expansion), so that the word reaches the program unchanged.
std::string unit_quote(std::string_view s, bool command_line)
{
    std::string out = "\"";
    for (char c : s) {
        // On a command line a%b$c becomes "a%%b$$c"; with command_line false the '$' stays single.
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%' || (command_line && c == '$'))
            out += c;
        out += c;
    }
    return out + "\"";
}

// Reverses unit_quote and must get the same command_line flag, or '$' is read by the wrong rule.
// On false, *out may hold a partly decoded word.
bool unit_unquote(std::string_view s, bool command_line, std::string* out)
{
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return false;
    s = s.substr(1, s.size() - 2);
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool doubled = c == '%' || (command_line && c == '$');
        if (c == '\\' || doubled) {
            // An escape needs a following character, and a '%' or command-line '$' must be
            // followed by its twin: a%%b gives a%b, while a%b is rejected.
            if (i + 1 >= s.size() || (doubled && s[i + 1] != c))
                return false;
            c = s[++i];
        }
        *out += c;
    }
    return true;
}

// The program path from the binary path: a path in double quotes, or one
// without spaces; no arguments. Windows would guess where an unquoted path
// with spaces ends, which lets a planted program run instead; refused here.
bool program_path(LPCSTR binary_path, std::string* program)
{
    std::string_view p(binary_path);
    if (!p.empty() && p.front() == '"') {
        // The closing quote must be the last character, which rules out arguments. For "a b" with
        // its quotes the size is 5 and close is 4, so the three characters between are kept.
        size_t close = p.find('"', 1);
        if (close == std::string_view::npos || close + 1 != p.size())
            return false;
        p = p.substr(1, close - 1);
    } else if (p.find(' ') != std::string_view::npos) {
        return false;
    }
    if (p.empty() || has_control_characters(p) || p.find('"') != std::string_view::npos)
        return false;
    char mapped[KV_PATH_CAPACITY];
    // Only an absolute mapped path is accepted, and *program stays untouched on every refusal.
    if (!kv_map_path(std::string(p).c_str(), mapped, sizeof mapped) || mapped[0] != '/')
        return false;
    *program = mapped;
    return true;
}

// Doubles as the check for supported start types: null means unsupported. find_registration
// compares against the same words, so changing one makes units already written unreadable.
const char* start_type_text(DWORD start_type)
{
    switch (start_type) {
    case SERVICE_AUTO_START: return "auto";
    case SERVICE_DEMAND_START: return "demand";
    case SERVICE_DISABLED: return "disabled";
    default: return nullptr;
    }
}

// start_type must be one that start_type_text knows, since a null text cannot become a string;
// CreateServiceA checks this first. It also refuses control characters in the display name,
// because a newline there would start a new line of the unit.
std::string unit_text(const char* name, const char* display_name, const std::string& program, DWORD start_type)
{
    std::string t;
    t += "# Registration of the service \"" + std::string(name) + "\", written by the service control manager.\n";
    std::string description;
    // Specifiers are expanded in descriptions too, so "100% up" is written as "100%% up".
    for (const char* p = display_name; *p; ++p)
        description += *p == '%' ? std::string("%%") : std::string(1, *p);
    t += "[Unit]\nDescription=" + description + "\n\n";
    t += "[Service]\nType=simple\n";
    t += "ExecStart=" + unit_quote(program, true) + "\n";
    t += "Environment=" + unit_quote(std::string("KIVREL_ROOT=") + kv_root(), false) + " " +
         unit_quote(std::string("KIVREL_SERVICE=") + name, false) + "\n";
    t += "User=root\n"; // the local system account
    // systemd ignores keys that start with "X-"; these carry what find_registration reads back.
    t += "X-Kivrel-ServiceName=" + std::string(name) + "\n";
    t += "X-Kivrel-ServiceType=own-process\n";
    t += "X-Kivrel-StartType=" + std::string(start_type_text(start_type)) + "\n";
    t += "X-Kivrel-ErrorControl=normal\n\n";
    t += "[Install]\nWantedBy=multi-user.target\n";
    return t;
}

// The value of a "key=value" line of the unit with that key.
bool unit_value(std::string_view line, std::string_view key, std::string_view* value)
{
    // substr clamps to the line's length, so a line shorter than the key just fails to match. The
    // value is a view into the line and lasts only as long as that line is unchanged.
    if (line.substr(0, key.size()) != key)
        return false;
    *value = line.substr(key.size());
    return true;
}

// The unit file of `name` in the services folder, compared without case;
// empty when there is none.
std::string existing_unit(const char* name)
{
    std::string wanted = std::string(name) + ".service";
    std::string found;
    // A folder that cannot be opened gives the same empty result as no match.
    if (DIR* dir = opendir(kv::services_folder().c_str())) {
        while (dirent* e = readdir(dir))
            if (strcasecmp(e->d_name, wanted.c_str()) == 0)
                found = kv::services_folder() + "/" + e->d_name;
        closedir(dir);
    }
    return found;
}

// A new file with the text; the Win32 error when it cannot be written.
DWORD write_new_file(const std::string& path, const std::string& text)
{
    // O_EXCL makes the existence test and the creation one step, so of two callers creating the
    // same path only one succeeds.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno == EEXIST ? ERROR_SERVICE_EXISTS : ERROR_ACCESS_DENIED;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that it also runs after a failed write; a short write
    // counts as failed, and the partial file is then removed.
    ok = close(fd) == 0 && ok;
    if (!ok)
        unlink(path.c_str());
    return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

} // namespace

// A null or empty machine means the local one, and a null database the default. The services
// folder is created here if needed.
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD)
{
    if ((machine && *machine) || (database && strcmp(database, "ServicesActive") != 0)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!kv::make_dirs(kv::services_folder(), 0755)) {
        kv::fail_errno();
        return nullptr;
    }
    SC_HANDLE h = new_record(sc_manager);
    if (h)
        SetLastError(ERROR_SUCCESS);
    return h;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD, DWORD service_type,
                         DWORD start_type, DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                         LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password)
{
    ScRecord* m = record_of(manager);
    if (!m || m->kind != sc_manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!kv::valid_service_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!display_name)
        display_name = name;
    std::string program;
    // The order matters: binary_path is tested for null before program_path reads it, and program
    // is filled in as a side effect of this chain.
    bool supported = service_type == SERVICE_WIN32_OWN_PROCESS && start_type_text(start_type) &&
                     error_control == SERVICE_ERROR_NORMAL && binary_path && program_path(binary_path, &program) &&
                     !has_control_characters(display_name) && !(load_order_group && *load_order_group) && !tag &&
                     !(dependencies && *dependencies) && (!account || strcmp(account, "LocalSystem") == 0) &&
                     !password;
    if (!supported) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The exclusive create in write_new_file sees only the exact spelling on a case-sensitive file
    // system; this search also finds "Spooler" when "spooler" is requested.
    if (!existing_unit(name).empty()) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    std::string unit = kv::services_folder() + "/" + name + ".service";
    if (DWORD error = write_new_file(unit, unit_text(name, display_name, program, start_type))) {
        SetLastError(error);
        return nullptr;
    }
    if (start_type == SERVICE_AUTO_START) {
        std::string wants = kv::services_folder() + "/multi-user.target.wants";
        // The link target is relative to the wants folder, so "../" leads back to the unit in the
        // services folder.
        std::string target = "../" + std::string(name) + ".service";
        if (!kv::make_dirs(wants, 0755) || symlink(target.c_str(), (wants + "/" + name + ".service").c_str()) != 0) {
            // Without this removal, a retry after the failure would be refused with
            // ERROR_SERVICE_EXISTS.
            unlink(unit.c_str());
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    SC_HANDLE h = new_record(sc_service);
    if (h)
        SetLastError(ERROR_SUCCESS);
    return h;
}

// Takes both manager and service handles. Only the record is freed; the registration on disk
// stays.
BOOL CloseServiceHandle(SC_HANDLE handle)
{
    ScRecord* r = record_of(handle);
    if (!r)
        return kv::fail(ERROR_INVALID_HANDLE);
    r->magic = 0;
    delete r;
    return TRUE;
}

namespace kv {

bool find_registration(const char* name, ServiceRegistration* registration)
{
    // An invalid name never reaches the folder search and is reported as a service that does not
    // exist.
    std::string unit = valid_service_name(name) ? existing_unit(name) : "";
    std::ifstream in(unit);
    if (unit.empty() || !in) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    *registration = ServiceRegistration{"", "", 0};
    bool ok = true;
    for (std::string line; std::getline(in, line);) {
        std::string_view value;
        // Once one ExecStart line fails to decode, ok stays false, and a later good line cannot
        // repair it.
        if (unit_value(line, "ExecStart=", &value))
            ok = ok && unit_unquote(value, true, &registration->program);
        else if (unit_value(line, "X-Kivrel-ServiceName=", &value))
            registration->name = value;
        else if (unit_value(line, "X-Kivrel-StartType=", &value))
            for (DWORD t : {SERVICE_AUTO_START, SERVICE_DEMAND_START, SERVICE_DISABLED})
                if (value == start_type_text(t))
                    registration->start_type = t;
    }
    // A start type of 0 means that no known word was found, as none of the three accepted
    // constants is 0. An empty unit file ends here too, through its empty program.
    if (!ok || registration->program.empty() || !valid_service_name(registration->name.c_str()) ||
        registration->start_type == 0) {
        SetLastError(ERROR_INVALID_DATA); // a damaged registration starts nothing
        return false;
    }
    return true;
}

} // namespace kv
