// Version information of files: the VERSIONINFO resource of a module file, read as Windows'
// version library does. The system libraries the layer provides ("user32.dll",
// "C:\Windows\System32\version.dll") answer a block of the machine root's Windows version whose
// first translation is the system UI language with code page 1200.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// Bytes GetFileVersionInfoA needs, with room for the ANSI texts VerQueryValueA makes.
// 0 with 2 when the file is missing, 1813 when it has no version resource.
WL_API DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
// Copies the version block into `data` (at least the size above, else 122).
WL_API BOOL WINAPI GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data);
// "\" the VS_FIXEDFILEINFO (52 bytes); "\VarFileInfo\Translation" the language and code-page
// pairs (bytes); "\StringFileInfo\<8 hex digits, any case>\<name>" an ANSI text placed inside
// the caller's block, its length counting the terminator. FALSE when the path names nothing.
WL_API BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, PUINT length);
