// Fuzz target of the key-file reader with the platform's unprotect: any
// bytes, stored as the key file (private to its owner, as the service writes
// it) and read with Decryptfile. The reader must give 0 exactly when the
// bytes are a sealed key table of this machine, and then copy that table and
// nothing else; any other answer is -1 with the key area untouched.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/keyfile.h"
#include "fuzz_machine.h"
#include "support/fuzz_target.h"

namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;

void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "key file fuzz: %s\n", what);
        abort();
    }
}

bool store_key_file(const uint8_t* data, size_t size)
{
    char folder[MAX_PATH] = {};
    if (create_key_dir(folder) != 0)
        return false;
    const std::string path = fuzzmachine::path_in_root("ProgramData/Kivrel/SeData/" KEY_FILE_NAME);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    return ok && chmod(path.c_str(), 0600) == 0;
}

// What the platform itself makes of the bytes: the sealed secret's length
// when both the descriptor read and the unprotect succeed, else -1.
long unsealed_length(const uint8_t* data, size_t size, uint8_t* copy_to)
{
    NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
    if (NCryptUnprotectSecret(&descriptor, NCRYPT_UNPROTECT_NO_DECRYPT, data, static_cast<ULONG>(size), nullptr,
                              nullptr, nullptr, nullptr) != 0)
        return -1;
    void* text = nullptr;
    const bool described = NCryptGetProtectionDescriptorInfo(descriptor, nullptr,
                                                             NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING, &text) == 0;
    LocalFree(text);
    NCryptCloseProtectionDescriptor(descriptor);
    BYTE* secret = nullptr;
    ULONG length = 0;
    if (!described ||
        NCryptUnprotectSecret(nullptr, 0, data, static_cast<ULONG>(size), nullptr, nullptr, &secret, &length) != 0)
        return -1;
    if (length == KEY_TABLE_SIZE)
        memcpy(copy_to, secret, length);
    LocalFree(secret);
    return length;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzmachine::use_temporary_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2 * kMaxKeyFile)
        return 0;
    keyfile_set_wait(1, 0); // the file is always there; never wait
    require(fuzzmachine::install_fixed_machine_key(), "cannot install the machine key");
    require(store_key_file(data, size), "cannot store the key file");

    uint8_t expected[KEY_TABLE_SIZE] = {};
    const long length = size <= kMaxKeyFile ? unsealed_length(data, size, expected) : -1;
    uint8_t area[KEY_AREA_SIZE] = {};
    const int result = Decryptfile(area);

    uint8_t untouched[KEY_AREA_SIZE] = {};
    if (length == KEY_TABLE_SIZE) {
        require(result == 0, "a sealed key table was refused");
        require(memcmp(area, expected, KEY_TABLE_SIZE) == 0, "the key table was not copied as sealed");
        require(memcmp(area + KEY_TABLE_SIZE, untouched, KEY_AREA_SIZE - KEY_TABLE_SIZE) == 0,
                "bytes beyond the key table were written");
    } else {
        require(result == -1, "something other than a key table was not refused with -1");
        require(memcmp(area, untouched, KEY_AREA_SIZE) == 0, "a refused key file wrote the key area");
    }
    return 0;
}
