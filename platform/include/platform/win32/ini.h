// INI files: sections and keys compared ignoring case, CR LF lines, a file name without a
// folder lives in C:\Windows. Files are read and rewritten whole under flock.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// Value of a key; null section: all section names, null key: all keys of the section (each
// ending in a zero, a second zero at the end). Truncation answers size - 1 (size - 2 for lists).
WL_API DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf,
                                             DWORD size, LPCSTR file);
// Null key deletes the section, null value deletes the key; creates the file when missing.
WL_API BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value,
                                              LPCSTR file);
// Decimal value of a key (optional sign), else def.
WL_API UINT WINAPI GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT def, LPCSTR file);
// "key=value" lines of a section, each ending in a zero, a second zero at the end.
WL_API DWORD WINAPI GetPrivateProfileSectionA(LPCSTR section, LPSTR buf, DWORD size, LPCSTR file);
// Replaces a section's lines with the zero-separated "key=value" list (null: deletes the section).
WL_API BOOL WINAPI WritePrivateProfileSectionA(LPCSTR section, LPCSTR data, LPCSTR file);
// Bytes as hexadecimal followed by a checksum byte (sum of the bytes modulo 256).
WL_API BOOL WINAPI GetPrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size,
                                            LPCSTR file);
WL_API BOOL WINAPI WritePrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size,
                                              LPCSTR file);
// The same on C:\Windows\win.ini.
WL_API DWORD WINAPI GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf,
                                      DWORD size);
WL_API BOOL WINAPI WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value);
WL_API UINT WINAPI GetProfileIntA(LPCSTR section, LPCSTR key, INT def);
