// Private-profile (INI file) wrappers with null checks and truncation detection.
#pragma once

#include "platform/win32.h"

// True when the value (empty default) fits the buffer; a value of exactly size - 1 characters
// is read again into size + 1 bytes to tell a fit from a cut.
bool IniReadString(const char* file, const char* section, const char* key, char* buffer,
                   DWORD size);
// True when the structure was read and its stored checksum matched.
bool IniReadStruct(const char* file, const char* section, const char* key, void* buffer, UINT size);
// The integer (default 0).
bool IniReadInt(const char* file, const char* section, const char* key, int* output);
// False for a null file or section; the system function's result otherwise.
bool IniWriteString(const char* file, const char* section, const char* key, const char* value);
bool IniWriteStruct(const char* file, const char* section, const char* key, const void* data,
                    UINT size);
// The number as "%u".
bool IniWriteUInt(const char* file, const char* section, const char* key, unsigned value);
