// Security descriptors from descriptor strings, and what they grant a named
// object on Linux.
#include <grp.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"
#include "object_security.h"
#include "platform/win_security.h"

namespace {

// Parses a small subset of SDDL, the Windows text form of security descriptors, into a fixed table
// of allowed entries, and later reduces that table to rights for a Unix owner, group and others.
// The conversion function validates and allocates; object_access_from reads the result back,
// folding system rights into the owner, local service rights into the group and everyone's rights
// into the three classes; file_mode_of turns them into mode bits. Accounts count from 1, so a
// zeroed entry matches none. Apart from the DACL flags, syntax without an effect here is refused,
// not ignored.
enum Account : uint32_t { account_system = 1, account_administrators, account_local_service, account_everyone };

constexpr uint32_t kDescriptorMagic = 0x4B565344; // "KVSD"
constexpr size_t kMaxEntries = 16;

struct Entry {
    uint32_t account;
    ACCESS_MASK mask;
};

// The stand-in's descriptor: the allowed entries of the DACL.
struct KvSecurityDescriptor {
    // Set by the conversion and checked before use, since a PSECURITY_DESCRIPTOR is untyped and
    // may point to something else.
    uint32_t magic;
    uint32_t count;
    Entry entries[kMaxEntries];
};

bool parse_account(std::string_view sid, uint32_t* account)
{
    static const struct {
        const char* text;
        Account account;
    } kAccounts[] = {{"SY", account_system},
                     {"BA", account_administrators},
                     {"LS", account_local_service},
                     {"WD", account_everyone}};
    for (const auto& a : kAccounts) {
        if (sid == a.text) {
            *account = a.account;
            return true;
        }
    }
    return false;
}

bool parse_rights(std::string_view text, ACCESS_MASK* mask)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Eight digits at most, so the multiplication below cannot push bits out of a 32-bit mask:
        // 0x1F gives 1, then 1 * 16 + 15 = 31.
        if (text.size() > 10)
            return false;
        ACCESS_MASK m = 0;
        for (char c : text.substr(2)) {
            if (!isxdigit(static_cast<unsigned char>(c)))
                return false;
            m = m * 16 + static_cast<ACCESS_MASK>(isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                       : (tolower(c) - 'a' + 10));
        }
        *mask = m;
        return true;
    }
    if (text.empty() || text.size() % 2 != 0)
        return false;
    ACCESS_MASK m = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::string_view code = text.substr(i, 2);
        if (code == "GA")
            m |= GENERIC_ALL;
        else if (code == "GR")
            m |= GENERIC_READ;
        else if (code == "GW")
            m |= GENERIC_WRITE;
        else if (code == "GX")
            m |= GENERIC_EXECUTE;
        else
            return false;
    }
    *mask = m;
    return true;
}

// "(A;;rights;;;account)": the six fields of one allowed entry.
bool parse_entry(std::string_view body, Entry* entry)
{
    std::string_view fields[6];
    for (int i = 0; i < 6; ++i) {
        // The first five fields end at a semicolon and the sixth takes the rest, so A;;GA;;;SY
        // splits into A, empty, GA, empty, empty, SY. A further semicolon would stay in the last
        // field and fail as an account.
        size_t end = i < 5 ? body.find(';') : body.size();
        if (end == std::string_view::npos)
            return false;
        fields[i] = body.substr(0, end);
        body.remove_prefix(i < 5 ? end + 1 : end);
    }
    // Deny entries, entry flags and object GUIDs would change what is granted, so an entry that
    // has them is refused.
    return fields[0] == "A" && fields[1].empty() && fields[3].empty() && fields[4].empty() &&
           parse_rights(fields[2], &entry->mask) && parse_account(fields[5], &entry->account);
}

bool parse_descriptor(std::string_view text, KvSecurityDescriptor* d)
{
    // D: with no entries is valid and grants nothing, unlike a missing descriptor, which gives the
    // owner full access.
    if (text.substr(0, 2) != "D:")
        return false;
    text.remove_prefix(2);
    // DACL flags: protected and the inheritance flags change nothing here.
    while (!text.empty() && text[0] != '(') {
        if (text.substr(0, 2) == "AI" || text.substr(0, 2) == "AR")
            text.remove_prefix(2);
        else if (text[0] == 'P')
            text.remove_prefix(1);
        else
            return false;
    }
    d->count = 0;
    while (!text.empty()) {
        size_t close = text.find(')');
        // The count is tested before parse_entry gets the address of the next slot, so a
        // seventeenth entry fails instead of landing past the array.
        if (text[0] != '(' || close == std::string_view::npos || d->count == kMaxEntries ||
            !parse_entry(text.substr(1, close - 1), &d->entries[d->count]))
            return false;
        ++d->count;
        text.remove_prefix(close + 1);
    }
    return true;
}

// The group the local service account stands for.
bool local_service_group(gid_t* gid)
{
    const char* setting = getenv("KIVREL_LOCAL_SERVICE_GROUP");
    if (!setting || !*setting) {
        *gid = getegid();
        return true;
    }
    char* end = nullptr;
    unsigned long number = strtoul(setting, &end, 10);
    // strtoul also takes leading blanks and signs; requiring a digit first sends such text to the
    // name lookup.
    if (*end == '\0' && isdigit(static_cast<unsigned char>(setting[0]))) {
        *gid = static_cast<gid_t>(number);
        return true;
    }
    group entry;
    group* found = nullptr;
    // Holds the strings that entry points to. getgrnam_r can return 0 with found null when the
    // name does not exist, hence both tests below.
    char buffer[4096];
    if (getgrnam_r(setting, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    *gid = found->gr_gid;
    return true;
}

} // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size)
{
    if (!text || !descriptor)
        return kv::fail(ERROR_INVALID_PARAMETER);
    if (revision != SDDL_REVISION_1)
        return kv::fail(ERROR_UNKNOWN_REVISION);
    // Parsed into a local first, so a bad string allocates nothing and leaves *descriptor
    // untouched.
    KvSecurityDescriptor parsed{};
    parsed.magic = kDescriptorMagic;
    if (!parse_descriptor(text, &parsed))
        return kv::fail(ERROR_INVALID_PARAMETER);
    // The caller owns this block and releases it with LocalFree.
    auto* d = static_cast<KvSecurityDescriptor*>(LocalAlloc(LMEM_FIXED, sizeof parsed));
    if (!d)
        return FALSE;
    *d = parsed;
    *descriptor = d;
    if (size)
        *size = sizeof parsed;
    return TRUE;
}

namespace kv {

// Replaces generic bits by the event rights they stand for, then clears them; specific bits pass
// through unchanged.
ACCESS_MASK map_event_access(ACCESS_MASK mask)
{
    if (mask & GENERIC_ALL)
        mask |= EVENT_ALL_ACCESS;
    if (mask & GENERIC_READ)
        mask |= READ_CONTROL | EVENT_QUERY_STATE;
    if (mask & GENERIC_WRITE)
        mask |= READ_CONTROL | EVENT_MODIFY_STATE;
    if (mask & GENERIC_EXECUTE)
        mask |= READ_CONTROL | SYNCHRONIZE;
    return mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

bool object_access_from(LPSECURITY_ATTRIBUTES sa, ObjectAccess* access)
{
    *access = ObjectAccess{EVENT_ALL_ACCESS, 0, 0, false, 0};
    // The owner-only descriptor is recognised by its address, before anything is read through the
    // pointer. These cases keep the default just set: full access for the owner and none for the
    // rest.
    if (!sa || !sa->lpSecurityDescriptor || sa->lpSecurityDescriptor == kv_owner_only_security_descriptor())
        return true;
    const auto* d = static_cast<const KvSecurityDescriptor*>(sa->lpSecurityDescriptor);
    if (d->magic != kDescriptorMagic || d->count > kMaxEntries) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    // From here the entries decide; with the default left in, a descriptor could not withhold
    // rights from the owner.
    access->owner = 0;
    for (uint32_t i = 0; i < d->count; ++i) {
        ACCESS_MASK m = map_event_access(d->entries[i].mask);
        switch (d->entries[i].account) {
        case account_system: access->owner |= m; break;
        case account_local_service: access->group |= m; break;
        case account_everyone:
            access->owner |= m;
            access->group |= m;
            access->other |= m;
            break;
        default: break; // administrators: root, whom no file mode stops
        }
    }
    // Equal masks need no particular group, as its members get what others get. For
    // (A;;GA;;;SY)(A;;GR;;;LS) the group has rights and others have none, so the group is looked
    // up and the mode becomes 0660.
    if (access->group != access->other) {
        if (!local_service_group(&access->group_id)) {
            SetLastError(ERROR_NONE_MAPPED);
            return false;
        }
        access->set_group = true;
    }
    return true;
}

unsigned file_mode_of(const ObjectAccess& access)
{
    // Mode bits cannot tell event rights apart, so a single right opens both read and write for
    // its class.
    return (access.owner ? 0600u : 0u) | (access.group ? 0060u : 0u) | (access.other ? 0006u : 0u);
}

} // namespace kv
