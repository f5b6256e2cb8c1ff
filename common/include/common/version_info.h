// Version information of files and modules, the product version record of an installation,
// the install-folder fingerprint, dotted version strings and the physical memory size. The
// version functions of "Version.dll" are bound by name at run time: where the system lacks them
// the readers answer false ("00.00.00.00" in the record).
#pragma once

#include "platform/win32.h"

#include <cstdint>

// The 52-byte fixed file information block of a version resource.
struct FixedVersionBlock {
    DWORD signature; // kFixedVersionSignature when valid
    DWORD structVersion;
    DWORD fileVersionMS, fileVersionLS;
    DWORD productVersionMS, productVersionLS;
    DWORD fileFlagsMask, fileFlags, fileOS, fileType, fileSubtype;
    DWORD fileDateMS, fileDateLS;
};
static_assert(sizeof(FixedVersionBlock) == 52);
inline constexpr DWORD kFixedVersionSignature = 0xFEEF04BD;

// The product version record: size 12, two owned 33-byte texts (32 characters and a NUL).
struct ProductVersionInfo {
    uint32_t size;
    char* pathHash;    // fingerprint of the setup folder
    char* versionText; // product code, set-up version, caller's text and file version
};
inline constexpr size_t kVersionTextSize = 33;

// "%02d.%02d.%02d.%02d" of the file's FileVersion (first translation); buffer of 12 bytes.
bool GetFileVersionText(const char* path, char* buffer);
// The file-version text of a FileVersion string: split at blanks, dots and commas, the first
// four pieces cut to two characters each (missing ones 0). Buffer of 12 bytes.
void FormatFileVersion(const char* fileVersion, char* buffer);
// Fills the record; versionText is cut at 32 characters whatever the values and the text.
void GetProductVersionInfo(const char* text, ProductVersionInfo* info);
void FreeProductVersionInfo(ProductVersionInfo* info);
// 32 hexadecimal characters of the MD5 of the short, upper-cased path without its trailing
// backslash; each byte as its low nibble's digit first, then its high nibble's.
void HashShortPath(const char* path, char output[33]);
// The fixed block of the module's version resource (the module loaded for the call when it is
// not loaded). *versionData gets the version data (the caller frees it with free()).
bool GetModuleFixedVersion(const char* moduleName, FixedVersionBlock* output, void** versionData);
// Language of the first translation of user32.dll's version resource, else the user default.
LANGID GetSystemUILanguage();
// Three or four dotted numbers (each up to 65535) into high = a << 16 | b, low = c << 16 | d.
bool ParseVersionString(const char* text, DWORD* high, DWORD* low);
// 1 when the second is higher, -1 when the first is, 0 when equal or either is unparsable.
int CompareVersionStrings(const char* first, const char* second);
// Total physical memory in MB, rounded up.
DWORD GetTotalPhysicalMemoryMB();
