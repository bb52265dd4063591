/*
 * Builds the inputs of the storage suites and checks what comes back. An OwnedRecord holds the
 * buffers, view() lends them out as a record for a slot call, and same_record compares what the
 * adapter returned with an OwnedRecord made from the same numbers. The remaining helpers put the
 * adapter in place, look for its mapping in this process and damage a closed database file on
 * disk.
 */
#include "storage_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace storagetest {

const GUID kDatabaseId = {0x1A2B3C4D, 0x5E6F, 0x4A1B, {0x9C, 0x8D, 0x7E, 0x6F, 0x50, 0x41, 0x32, 0x23}};
const GUID kFormat = {0x7A23C065, 0x7884, 0x45A4, {0x9F, 0x01, 0xCB, 0xA7, 0xFB, 0xCB, 0x01, 0x79}};

// A link left by an earlier call counts as success. Each filesystem call resets `error`, so the
// return value tells the outcome of create_symlink alone.
bool install_system_adapter()
{
    const std::string folder = kvtest::native("C:\\Windows\\System32\\WinBioPlugIns");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string link = folder + "/WinBioStorageAdapter.dll";
    if (std::filesystem::is_symlink(link, error))
        return true;
    // A link, not a copy: every case then loads the one built file.
    std::filesystem::create_symlink(SYSTEM_STORAGE_ADAPTER_PATH, link, error);
    return !error;
}

std::string default_database_path()
{
    return kvtest::native("C:\\Windows\\System32\\WinBioDatabase\\{1A2B3C4D-5E6F-4A1B-9C8D-7E6F50413223}.DAT");
}

bool system_adapter_loaded() { return module_loaded(SYSTEM_STORAGE_ADAPTER_PATH); }

bool module_loaded(const char* path)
{
    // The memory map lists resolved paths, while the adapter is loaded through a link, so the path
    // is resolved before the search. This overload of canonical throws when the file does not
    // exist.
    const std::string target = std::filesystem::canonical(path).string();
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(target) != std::string::npos)
            return true;
    return false;
}

WINBIO_IDENTITY guid_identity(uint32_t who)
{
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_GUID;
    // Record 2 has Data1 = 2 and a last byte of 2, so a reader can tell whose record it holds from
    // Data1.
    id.Value.TemplateGuid = {who, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0, 1, 2, static_cast<uint8_t>(who)}};
    return id;
}

WINBIO_IDENTITY sid_identity(uint32_t who)
{
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_SID;
    id.Value.AccountSid.Size = 28;
    for (ULONG i = 0; i < 28; ++i)
        id.Value.AccountSid.Data[i] = static_cast<UCHAR>(who + i);
    return id;
}

WINBIO_IDENTITY wildcard_identity()
{
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_WILDCARD;
    id.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
    return id;
}

// The view points into this object: it is valid while the object lives and its vectors keep their
// size.
WINBIO_STORAGE_RECORD OwnedRecord::view()
{
    WINBIO_STORAGE_RECORD r{};
    r.Identity = &identity;
    r.SubFactor = sub_factor;
    r.IndexVector = index.empty() ? nullptr : index.data();
    r.IndexElementCount = index.size();
    r.TemplateBlob = template_blob.data();
    r.TemplateBlobSize = template_blob.size();
    r.PayloadBlob = payload.empty() ? nullptr : payload.data();
    r.PayloadBlobSize = payload.size();
    return r;
}

OwnedRecord make_record(uint32_t who, UCHAR sub_factor, size_t size, size_t payload, UCHAR version)
{
    OwnedRecord r;
    r.identity = guid_identity(who);
    r.sub_factor = sub_factor;
    r.template_blob.resize(size);
    // Record 1/1 starts at 1 * 31 + 1 = 32 and with version 5 at 37; the bytes count up and wrap
    // at 256.
    for (size_t i = 0; i < size; ++i)
        r.template_blob[i] = static_cast<UCHAR>(who * 31 + sub_factor + version + i);
    r.payload.assign(payload, static_cast<UCHAR>(0xC0 + who));
    return r;
}

size_t damage_pages_holding(const std::string& path, const std::vector<UCHAR>& value)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<UCHAR> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 100)
        return 0;
    // The page size, big-endian at offset 16 (1 stands for 65536).
    size_t page = static_cast<size_t>(bytes[16]) << 8 | bytes[17];
    if (page == 1)
        page = 65536;
    size_t damaged = 0;
    // An overflow page: the next page's number, then content only.
    constexpr size_t kPointer = 4;
    // The first page, with the file header, is left alone. The test against kPointer also stops a
    // page size of 0 from looping forever.
    for (size_t at = page; page > kPointer && at + page <= bytes.size(); at += page) {
        const auto content = bytes.begin() + static_cast<std::ptrdiff_t>(at + kPointer);
        const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(at + page);
        // The page's content is sought inside the value, so a last page that the value fills only
        // partly does not match and stays.
        if (std::search(value.begin(), value.end(), content, end) == value.end())
            continue;
        file.seekp(static_cast<std::streamoff>(at));
        const std::vector<char> zeros(page, 0);
        file.write(zeros.data(), static_cast<std::streamsize>(page));
        ++damaged;
    }
    // A failed read or write gives 0, which callers take as no damage done.
    return file.good() ? damaged : 0;
}

bool same_record(const WINBIO_STORAGE_RECORD& got, OwnedRecord& want)
{
    const WINBIO_STORAGE_RECORD w = want.view();
    // Empty buffers are equal whatever their pointers; a null pointer with a length is a mismatch.
    auto same = [](const void* a, const void* b, size_t n) { return n == 0 || (a && b && memcmp(a, b, n) == 0); };
    return got.Identity && memcmp(got.Identity, w.Identity, sizeof(WINBIO_IDENTITY)) == 0 &&
           got.SubFactor == w.SubFactor && got.IndexElementCount == w.IndexElementCount &&
           same(got.IndexVector, w.IndexVector, 4 * w.IndexElementCount) &&
           got.TemplateBlobSize == w.TemplateBlobSize && same(got.TemplateBlob, w.TemplateBlob, w.TemplateBlobSize) &&
           got.PayloadBlobSize == w.PayloadBlobSize && same(got.PayloadBlob, w.PayloadBlob, w.PayloadBlobSize) &&
           (w.PayloadBlobSize != 0 || got.PayloadBlob == nullptr);
}

} // namespace storagetest
