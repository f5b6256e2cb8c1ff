// Run-time modules: loading libraries by Windows path or bare name, resolving exports, module
// handles and file names.
//
// Libraries are ELF shared objects that keep their Windows file names ("QmLogSys.dll"). Two
// kinds of export names cannot be spelled in ELF as Windows spells them, so they are mapped:
//
//  - Decorated names: '@' clashes with ELF symbol versioning, so a library exports the name
//    with every '@' replaced by the marker "$at$" ("_Ex_AbrirSesion@20" is exported as
//    "_Ex_AbrirSesion$at$20"). GetProcAddress applies the same replacement, so callers pass
//    the decorated name as written. WL_EXPORT_STDCALL / WL_EXPORT_FASTCALL define the alias.
//  - Ordinals: GetProcAddress(module, MAKEINTRESOURCEA(n)) resolves the export named
//    "$ordinal$<n>" (n in decimal, no leading zeros). WL_EXPORT_ORDINAL defines it.
//
// A stand-in's version script lists the mapped names, quoted: "_Ex_AbrirSesion$at$20";
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// Marker that stands for '@' in exported names, and the prefix of ordinal export names.
#define WL_DECORATION_MARKER "$at$"
#define WL_ORDINAL_PREFIX "$ordinal$"

// Exports `function` (an extern "C" function defined in the same source file) as the stdcall
// name prefix@bytes: WL_EXPORT_STDCALL(Ex_AbrirSesion, _Ex_AbrirSesion, 20) ->
// "_Ex_AbrirSesion@20".
#define WL_EXPORT_STDCALL(function, prefix, bytes)                                                 \
    extern "C" decltype(function) wl_stdcall_alias_##function##_##bytes __asm__(                   \
        #prefix WL_DECORATION_MARKER #bytes)                                                       \
        __attribute__((alias(#function), visibility("default")))

// Exports `function` as the fastcall name @name@bytes.
#define WL_EXPORT_FASTCALL(function, name, bytes)                                                  \
    extern "C" decltype(function) wl_fastcall_alias_##function##_##bytes __asm__(                  \
        WL_DECORATION_MARKER #name WL_DECORATION_MARKER #bytes)                                    \
        __attribute__((alias(#function), visibility("default")))

// Exports `function` by ordinal n (a decimal literal): GetProcAddress(m, MAKEINTRESOURCEA(n)).
#define WL_EXPORT_ORDINAL(function, n)                                                             \
    extern "C" decltype(function) wl_ordinal_alias_##function##_##n __asm__(WL_ORDINAL_PREFIX #n)  \
        __attribute__((alias(#function), visibility("default")))

// Ordinals travel in the low word of a name pointer whose other bits are zero.
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA

// DllMain reasons. Only the process attach and detach are sent; threads are never announced.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// LoadLibraryEx flags.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u

// GetModuleHandleEx flags.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// SetErrorMode flags (kept and answered; the layer shows no dialogs either way).
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004u
#define SEM_NOOPENFILEERRORBOX 0x8000u

typedef BOOL(WINAPI* PDLL_MAIN)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Windows path (or bare name searched in the program's folder, then C:\Windows\System32) ->
// dlopen(RTLD_NOW | RTLD_LOCAL) of the translated host path, DllMain attach at the first load.
WL_API HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
WL_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
// As LoadLibrary; LOAD_WITH_ALTERED_SEARCH_PATH searches dependencies in the file's folder,
// LOAD_LIBRARY_AS_DATAFILE maps the file read-only with mmap instead of dlopen. `file` must be
// null.
WL_API HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
WL_API HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// dlsym limited to the module's own symbols; decorated names and ordinals mapped as above.
WL_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);

// Drops one load; the last one sends DllMain detach, then dlclose (or munmap for data files).
WL_API BOOL WINAPI FreeLibrary(HMODULE module);

// FreeLibrary, then ExitThread of the calling thread (never returns).
WL_API void WINAPI FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);

// The loaded module of that file name (case-insensitive, ".dll" implied), null = the program;
// a lookup in the layer's module table, no load count taken. Of the system libraries only
// kernel32, ntdll, advapi32, user32, gdi32 and msvcrt are there from the start; the others
// once the process has loaded them.
WL_API HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
WL_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
// As GetModuleHandleA, taking a load unless UNCHANGED_REFCOUNT; FROM_ADDRESS finds the module
// that holds an address (dladdr).
WL_API BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);

// Windows form of the module's host path (null = the program); truncation copies size - 1
// characters and a terminator, answers size and sets 122.
WL_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
WL_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// Process-wide error mode word, kept for the answer only (no dialogs exist here).
WL_API UINT WINAPI SetErrorMode(UINT mode);
WL_API UINT WINAPI GetErrorMode(void);

// Thread attach and detach are never sent, so this only checks the handle.
WL_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
