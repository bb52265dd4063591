// Machine-protected secrets (DPAPI-NG stand-in): AES-256-GCM under the
// machine key. See platform/win_ncrypt.h for the blob layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"
#include "platform/machine.h"
#include "platform/win_ncrypt.h"

// Seals data with AES-256-GCM under a single key file and opens the resulting blobs again. A
// handle points to this struct, whose magic is checked before the handle is used; its text goes
// into the blob's header, so a blob says by itself what it was protected for. Protecting makes the
// key file if there is none, while unprotecting only loads it. The key is read anew for a call
// that needs it, and the buffers handed out come from LocalAlloc and belong to the caller.
struct KvProtectionDescriptor {
    uint32_t magic;
    std::u16string text;
};

namespace {

constexpr uint32_t kDescriptorMagic = 0x4B564454; // "KVDT"
constexpr BYTE kBlobMagic[4] = {'K', 'V', 'N', 'G'};
constexpr BYTE kBlobVersion = 1;
constexpr size_t kFixedHeader = 4 + 1 + 2;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kMaxDescriptorUnits = 256;

bool valid(NCRYPT_DESCRIPTOR_HANDLE h) { return h && h->magic == kDescriptorMagic; }

bool is_local_machine(const std::u16string& d)
{
    // The array's size counts the final NUL, hence the minus one: 13 units. The length must match
    // exactly, so the loop below stays inside both strings.
    static const char kText[] = "local=machine";
    if (d.size() != sizeof kText - 1)
        return false;
    for (size_t i = 0; i < d.size(); ++i) {
        char16_t c = d[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(kText[i]))
            return false;
    }
    return true;
}

std::string key_folder() { return std::string(kv_root()) + "/Machine"; }
std::string key_path() { return key_folder() + "/machine.key"; }

// Reads the machine key. A key that is not a plain 32-byte file owned by the
// administrator or by us, or that anyone else may read or write, is refused.
SECURITY_STATUS load_machine_key(BYTE key[kKeySize])
{
    int fd = open(key_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return NTE_BAD_KEYSET;
    struct stat st;
    SECURITY_STATUS status = NTE_BAD_KEYSET;
    // The checks are made on the open descriptor, so they hold for the same file that is then
    // read. Mode 0600 passes; 0640 & 077 leaves 040 and is refused.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeySize) &&
        (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 077) == 0 &&
        read(fd, key, kKeySize) == static_cast<ssize_t>(kKeySize))
        status = 0;
    close(fd);
    return status;
}

// Makes the machine key once, from the system's random source. The key is
// written to a private temporary file and linked into place, so a reader
// never sees half a key and two racing processes end with one key.
SECURITY_STATUS load_or_create_machine_key(BYTE key[kKeySize])
{
    // Any failure goes on to the creation, even a key file that was refused. Such a file is not
    // replaced: link finds its name taken, and the last load refuses it again.
    if (load_machine_key(key) == 0)
        return 0;
    if (!kv::make_dirs(key_folder(), 0700))
        return NTE_BAD_KEYSET;
    BYTE fresh[kKeySize];
    if (!kv::random_bytes(fresh, sizeof fresh))
        return NTE_INTERNAL_ERROR;
    std::string tmp = key_folder() + "/machine.key.XXXXXX";
    int fd = mkstemp(tmp.data()); // mode 0600
    bool written = fd >= 0 && write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    mbedtls_platform_zeroize(fresh, sizeof fresh);
    // link fails when the name exists, where rename would replace a key that may already have
    // sealed blobs. EEXIST means another process was first, which counts as success.
    if (written && link(tmp.c_str(), key_path().c_str()) != 0 && errno != EEXIST)
        written = false;
    if (fd >= 0)
        unlink(tmp.c_str());
    // Read back from the final path, because after a lost race the key in force is the other
    // process's, not the one made here.
    return written ? load_machine_key(key) : NTE_BAD_KEYSET;
}

// The pointers lead into the caller's blob and are good only as long as it is; only the descriptor
// text is copied.
struct BlobView {
    std::u16string descriptor;
    const BYTE* header;
    size_t header_size;
    const BYTE* nonce;
    const BYTE* ciphertext;
    size_t ciphertext_size;
    const BYTE* tag;
};

// Checks the blob's structure against the size it was given.
bool parse_blob(const BYTE* blob, ULONG size, BlobView& v)
{
    if (!blob || size < kFixedHeader || memcmp(blob, kBlobMagic, 4) != 0 || blob[4] != kBlobVersion)
        return false;
    // Little-endian count of UTF-16 units: bytes 0D 00 mean 13, the length of the local machine's
    // text, which makes a header of 7 + 26 = 33 bytes.
    size_t units = blob[5] | (static_cast<size_t>(blob[6]) << 8);
    if (units == 0 || units > kMaxDescriptorUnits)
        return false;
    size_t header = kFixedHeader + 2 * units;
    // Must come before the subtraction for ciphertext_size, which would wrap for a shorter blob.
    // Equality is allowed and means an empty secret.
    if (size < header + kNonceSize + kTagSize)
        return false;
    v.descriptor.resize(units);
    for (size_t i = 0; i < units; ++i)
        v.descriptor[i] = static_cast<char16_t>(blob[kFixedHeader + 2 * i] | (blob[kFixedHeader + 2 * i + 1] << 8));
    v.header = blob;
    v.header_size = header;
    v.nonce = blob + header;
    v.ciphertext = v.nonce + kNonceSize;
    // A 161-byte blob with a 33-byte header holds 161 - 33 - 12 - 16 = 100 bytes of secret.
    v.ciphertext_size = size - header - kNonceSize - kTagSize;
    v.tag = v.ciphertext + v.ciphertext_size;
    return true;
}

NCRYPT_DESCRIPTOR_HANDLE new_descriptor(const std::u16string& text)
{
    auto* d = new (std::nothrow) KvProtectionDescriptor;
    if (d) {
        d->magic = kDescriptorMagic;
        d->text = text;
    }
    return d;
}

} // namespace

SECURITY_STATUS NCryptCreateProtectionDescriptor(LPCWSTR descriptor, DWORD flags, NCRYPT_DESCRIPTOR_HANDLE* handle)
{
    if (!descriptor || !handle)
        return NTE_INVALID_PARAMETER;
    if (flags)
        return NTE_BAD_FLAGS;
    std::u16string text(descriptor);
    if (!is_local_machine(text))
        return NTE_NOT_SUPPORTED;
    *handle = new_descriptor(text);
    return *handle ? 0 : NTE_NO_MEMORY;
}

SECURITY_STATUS NCryptCloseProtectionDescriptor(NCRYPT_DESCRIPTOR_HANDLE handle)
{
    if (!valid(handle))
        return NTE_INVALID_HANDLE;
    handle->magic = 0;
    delete handle;
    return 0;
}

SECURITY_STATUS NCryptProtectSecret(NCRYPT_DESCRIPTOR_HANDLE handle, DWORD flags, const BYTE* data, ULONG size,
                                    const NCRYPT_ALLOC_PARA*, HWND, BYTE** blob, ULONG* blob_size)
{
    if (!valid(handle))
        return NTE_INVALID_HANDLE;
    if ((!data && size) || !blob || !blob_size)
        return NTE_INVALID_PARAMETER;
    if (flags)
        return NTE_BAD_FLAGS;
    const std::u16string& d = handle->text;
    size_t header = kFixedHeader + 2 * d.size();
    size_t total = header + kNonceSize + size + kTagSize;
    // The size is returned as a ULONG, so a sum that does not fit is refused before the key is
    // read or a buffer allocated.
    if (total > 0xFFFFFFFFu)
        return NTE_INVALID_PARAMETER;

    BYTE key[kKeySize];
    if (SECURITY_STATUS s = load_or_create_machine_key(key); s != 0)
        return s;
    auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, total));
    if (!out) {
        mbedtls_platform_zeroize(key, sizeof key);
        return NTE_NO_MEMORY;
    }
    memcpy(out, kBlobMagic, 4);
    out[4] = kBlobVersion;
    out[5] = static_cast<BYTE>(d.size());
    out[6] = static_cast<BYTE>(d.size() >> 8);
    for (size_t i = 0; i < d.size(); ++i) {
        out[kFixedHeader + 2 * i] = static_cast<BYTE>(d[i]);
        out[kFixedHeader + 2 * i + 1] = static_cast<BYTE>(d[i] >> 8);
    }
    BYTE* nonce = out + header;
    // Each blob needs a fresh nonce: GCM loses its protection when one nonce is used twice under
    // the same key.
    SECURITY_STATUS status = kv::random_bytes(nonce, kNonceSize) ? 0 : NTE_INTERNAL_ERROR;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // The header goes in as additional data: readable in the blob but covered by the tag, so a
    // changed version or descriptor makes decryption fail. The ciphertext is as long as the data,
    // and the tag follows it.
    if (status == 0 && (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256) != 0 ||
                        mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, size, nonce, kNonceSize, out, header,
                                                  data, nonce + kNonceSize, kTagSize, nonce + kNonceSize + size) != 0))
        status = NTE_INTERNAL_ERROR;
    mbedtls_gcm_free(&gcm);
    mbedtls_platform_zeroize(key, sizeof key);
    if (status != 0) {
        LocalFree(out);
        return status;
    }
    *blob = out;
    *blob_size = static_cast<ULONG>(total);
    return 0;
}

// With NCRYPT_UNPROTECT_NO_DECRYPT the blob is only parsed: no key is read, data and size are left
// alone, and the descriptor returned has not been checked against the tag.
SECURITY_STATUS NCryptUnprotectSecret(NCRYPT_DESCRIPTOR_HANDLE* descriptor, DWORD flags, const BYTE* blob,
                                      ULONG blob_size, const NCRYPT_ALLOC_PARA*, HWND, BYTE** data, ULONG* size)
{
    if (flags & ~NCRYPT_UNPROTECT_NO_DECRYPT)
        return NTE_BAD_FLAGS;
    bool decrypt = !(flags & NCRYPT_UNPROTECT_NO_DECRYPT);
    if (decrypt && (!data || !size))
        return NTE_INVALID_PARAMETER;
    BlobView v;
    if (!parse_blob(blob, blob_size, v) || !is_local_machine(v.descriptor))
        return NTE_BAD_DATA;

    if (decrypt) {
        BYTE key[kKeySize];
        // Loads without creating: a new key could not open a blob that already exists.
        if (SECURITY_STATUS s = load_machine_key(key); s != 0)
            return s;
        auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, v.ciphertext_size));
        if (!out) {
            mbedtls_platform_zeroize(key, sizeof key);
            return NTE_NO_MEMORY;
        }
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        bool ok = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256) == 0 &&
                  mbedtls_gcm_auth_decrypt(&gcm, v.ciphertext_size, v.nonce, kNonceSize, v.header, v.header_size,
                                           v.tag, kTagSize, v.ciphertext, out) == 0;
        mbedtls_gcm_free(&gcm);
        mbedtls_platform_zeroize(key, sizeof key);
        // A wrong key and an altered blob look the same here, since both fail the tag.
        if (!ok) {
            mbedtls_platform_zeroize(out, v.ciphertext_size);
            LocalFree(out);
            return NTE_BAD_DATA;
        }
        *data = out;
        *size = static_cast<ULONG>(v.ciphertext_size);
    }
    // The descriptor comes last, so a failure here has to take back the plaintext already handed
    // over; the caller then has nothing to free.
    if (descriptor) {
        *descriptor = new_descriptor(v.descriptor);
        if (!*descriptor) {
            if (decrypt) {
                mbedtls_platform_zeroize(*data, *size);
                LocalFree(*data);
                *data = nullptr;
            }
            return NTE_NO_MEMORY;
        }
    }
    return 0;
}

SECURITY_STATUS NCryptGetProtectionDescriptorInfo(NCRYPT_DESCRIPTOR_HANDLE handle, const NCRYPT_ALLOC_PARA*,
                                                  DWORD info_type, void** info)
{
    if (!valid(handle))
        return NTE_INVALID_HANDLE;
    if (!info || info_type != NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING)
        return NTE_INVALID_PARAMETER;
    // Room for the terminator too: the 13-unit text takes 14 units, 28 bytes.
    size_t bytes = (handle->text.size() + 1) * sizeof(char16_t);
    auto* s = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!s)
        return NTE_NO_MEMORY;
    memcpy(s, handle->text.c_str(), bytes);
    *info = s;
    return 0;
}
