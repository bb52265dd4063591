// Machine-protected secrets (DPAPI-NG). The stand-in seals a secret with
// AES-256-GCM under the machine key, a 32-byte file that only the
// administrator may read ("<root>/Machine/machine.key", mode 0600), made once
// from the system's random source. Blob layout, little-endian:
//   "KVNG" | version 1 (u8) | descriptor length in UTF-16 units (u16) |
//   descriptor (UTF-16) | nonce (12 bytes, fresh per blob) |
//   ciphertext (same length as the secret) | tag (16 bytes)
// Everything before the nonce is authenticated as additional data.
#pragma once

#include "platform/win_status.h"
#include "platform/win_types.h"

typedef struct KvProtectionDescriptor* NCRYPT_DESCRIPTOR_HANDLE;

typedef struct _NCRYPT_ALLOC_PARA {
    DWORD cbStruct;
    void* (*pfnAlloc)(SIZE_T);
    void (*pfnFree)(void*);
} NCRYPT_ALLOC_PARA;

#define NCRYPT_UNPROTECT_NO_DECRYPT 0x00000001u
#define NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING 0x00000001u

// Only "LOCAL=machine" is known (case-insensitive on both sides of "=").
PLATFORM_API SECURITY_STATUS NCryptCreateProtectionDescriptor(LPCWSTR descriptor, DWORD flags,
                                                              NCRYPT_DESCRIPTOR_HANDLE* handle);
PLATFORM_API SECURITY_STATUS NCryptCloseProtectionDescriptor(NCRYPT_DESCRIPTOR_HANDLE handle);
// The blob is allocated with LocalAlloc; the caller frees it with LocalFree.
PLATFORM_API SECURITY_STATUS NCryptProtectSecret(NCRYPT_DESCRIPTOR_HANDLE handle, DWORD flags, const BYTE* data,
                                                 ULONG size, const NCRYPT_ALLOC_PARA* mem, HWND window,
                                                 BYTE** blob, ULONG* blob_size);
// With NCRYPT_UNPROTECT_NO_DECRYPT only the header is read and the descriptor
// returned; data and size may then be null. The secret comes from LocalAlloc.
PLATFORM_API SECURITY_STATUS NCryptUnprotectSecret(NCRYPT_DESCRIPTOR_HANDLE* descriptor, DWORD flags,
                                                   const BYTE* blob, ULONG blob_size, const NCRYPT_ALLOC_PARA* mem,
                                                   HWND window, BYTE** data, ULONG* size);
// Type NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING gives a LocalAlloc'ed
// UTF-16 string.
PLATFORM_API SECURITY_STATUS NCryptGetProtectionDescriptorInfo(NCRYPT_DESCRIPTOR_HANDLE handle,
                                                               const NCRYPT_ALLOC_PARA* mem, DWORD info_type,
                                                               void** info);
