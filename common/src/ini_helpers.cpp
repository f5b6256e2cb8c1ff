// INI file wrappers.
#include "common/ini_helpers.h"

#include <cstdio>
#include <vector>

bool IniReadString(const char* file, const char* section, const char* key, char* buffer,
                   DWORD size) {
    if (!file || !section || !key || !buffer || size == 0)
        return false;
    // A missing key or file reads as the empty default and still returns true.
    DWORD n = GetPrivateProfileStringA(section, key, "", buffer, size, file);
    // A result of size - 1 can mean an exact fit or a cut value. With size 5, "abcd" and "abcdef"
    // both return 4. A second read with one more byte gives 4 and 5, and only the first is below
    // the size.
    if (n != size - 1)
        return true;
    try {
        std::vector<char> scratch(size + 1);
        DWORD again = GetPrivateProfileStringA(section, key, "", scratch.data(), size + 1, file);
        return again < size;
    } catch (...) {
        return false;
    }
}

// Windows checks the stored checksum, so data altered by hand fails to read.
bool IniReadStruct(const char* file, const char* section, const char* key, void* buffer,
                   UINT size) {
    if (!file || !section || !key || !buffer)
        return false;
    return GetPrivateProfileStructA(section, key, buffer, size, file) != FALSE;
}

// A missing key gives 0 and still returns true, so it looks the same as a stored zero.
bool IniReadInt(const char* file, const char* section, const char* key, int* output) {
    if (!file || !section || !key || !output)
        return false;
    *output = static_cast<int>(GetPrivateProfileIntA(section, key, 0, file));
    return true;
}

// Key and value may be null on purpose: Windows then deletes the whole section or the single key.
bool IniWriteString(const char* file, const char* section, const char* key, const char* value) {
    if (!file || !section)
        return false;
    return WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

bool IniWriteStruct(const char* file, const char* section, const char* key, const void* data,
                    UINT size) {
    if (!file || !section)
        return false;
    return WritePrivateProfileStructA(section, key, const_cast<void*>(data), size, file) != FALSE;
}

bool IniWriteUInt(const char* file, const char* section, const char* key, unsigned value) {
    // The longest value, 4294967295, takes 11 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return IniWriteString(file, section, key, text);
}
