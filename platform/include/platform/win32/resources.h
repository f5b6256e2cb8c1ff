// Resources of modules: the build compiles each deliverable's resource script into the ELF
// section .wlrsrc; PE images are read through their resource directory. Both give one tree
// of type, name and language. Names compare without regard to case; "#123" is the number 123.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/modules.h"

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif

struct HRSRC__;
typedef HRSRC__* HRSRC;

#define RT_CURSOR MAKEINTRESOURCEA(1)
#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_ICON MAKEINTRESOURCEA(3)
#define RT_MENU MAKEINTRESOURCEA(4)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEA(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEA(12)
#define RT_GROUP_ICON MAKEINTRESOURCEA(14)
#define RT_VERSION MAKEINTRESOURCEA(16)
#define RT_MANIFEST MAKEINTRESOURCEA(24)

// The resource of that type and name in the first language present of: the user's UI
// language, the user's language, its primary language with the neutral sublanguage, neutral,
// 1033, then the first in file order. Errors: 1812 the module has no resources, 1813 no such
// type, 1814 no such name. A null module is the program.
WL_API HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
WL_API HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The exact language, else LANG_NEUTRAL, nothing else (1815 when neither is present).
WL_API HRSRC WINAPI FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
WL_API HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
// The resource's bytes, valid while the module is loaded (LockResource gives the pointer).
WL_API HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
WL_API LPVOID WINAPI LockResource(HGLOBAL data);
WL_API DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);
WL_API BOOL WINAPI FreeResource(HGLOBAL data); // nothing to free: FALSE, as Windows answers

// String `id` of the string tables (block id/16+1, entry id%16) in the language order of
// FindResourceA, in the ANSI code page: at most size-1 bytes and a terminator; the count of
// bytes copied. 0 when the string is missing or empty (1814 when its block is missing).
WL_API int WINAPI LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size);
// As LoadStringA in UTF-16; size 0 stores a pointer to the read-only text in *buffer and
// returns its length.
WL_API int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size);
