// Shell functions that need no COM: starting documents, programs and addresses by the root's
// associations (HKEY_CLASSES_ROOT), path helpers and file information. Nothing here starts a
// program of the host: only the root's programs and associations run.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/images.h"

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31
#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_FLAG_NO_UI 0x00000400u

typedef struct _SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
} SHELLEXECUTEINFOA, *LPSHELLEXECUTEINFOA;

// Programs (.exe, .com) start with CreateProcessA ("path" parameters, in `directory`, with
// `show`); documents by extension and addresses by scheme through the ProgID's
// shell\<verb>\command (%1 and %L the file, %* the parameters). Above 32 on success; 2 no
// such file, 3 no such folder, 31 no association.
WL_API HINSTANCE WINAPI ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                      LPCSTR directory, int show);
// As ShellExecuteA; FALSE with 2, 3 or 1155. SEE_MASK_NOCLOSEPROCESS gives the process.
WL_API BOOL WINAPI ShellExecuteExA(LPSHELLEXECUTEINFOA info);
// The program that opens the file (above 32), or 2 / 31.
WL_API HINSTANCE WINAPI FindExecutableA(LPCSTR file, LPCSTR directory, LPSTR result);

// Joins with one backslash and applies "." and ".."; FALSE past MAX_PATH.
WL_API BOOL WINAPI PathAppendA(LPSTR path, LPCSTR more);
// The terminator's address after an added '\' (none when one ends the path); null past MAX_PATH.
WL_API LPSTR WINAPI PathAddBackslashA(LPSTR path);
// TRUE for a UNC path ("\\server...", not the "\\.\" and "\\?\" device forms) and for a
// path on a drive whose kind is remote (drives/<letter>.drive "type=remote").
WL_API BOOL WINAPI PathIsNetworkPathA(LPCSTR path);

#define SHGFI_ICON 0x000000100u
#define SHGFI_DISPLAYNAME 0x000000200u
#define SHGFI_TYPENAME 0x000000400u
#define SHGFI_ATTRIBUTES 0x000000800u
#define SHGFI_EXETYPE 0x000002000u
#define SHGFI_LARGEICON 0x000000000u
#define SHGFI_SMALLICON 0x000000001u
#define SHGFI_USEFILEATTRIBUTES 0x000000010u
#define SFGAO_FOLDER 0x20000000u
#define SFGAO_FILESYSTEM 0x40000000u
#define SFGAO_HASSUBFOLDER 0x80000000u
#define SFGAO_LINK 0x00010000u

typedef struct _SHFILEINFOA {
    HICON hIcon;
    int iIcon;
    DWORD dwAttributes;
    CHAR szDisplayName[MAX_PATH];
    CHAR szTypeName[80];
} SHFILEINFOA;

// Display name, type name ("File folder", the ProgID's name, or "<EXT> File"), attributes and
// an icon (the caller destroys it). USEFILEATTRIBUTES answers from `attributes` without the
// file. 0 when the file is missing.
WL_API DWORD_PTR WINAPI SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size,
                                       UINT flags);
