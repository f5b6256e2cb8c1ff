// The common dialogs without a screen: GetOpenFileNameA, GetSaveFileNameA and PrintDlgA draw
// nothing. They answer what the process or the machine was told to answer: the environment's
// WINLAYER_DIALOG_ANSWER, else the root's answer (`winroot dialog answer <path>|cancel`),
// else cancel. A file dialog answers the path; the print dialog answers OK for any answer but
// "cancel" (with PD_RETURNDC, a DC of the root's PDF printer, see printer.h). A cancel answers
// FALSE with CommDlgExtendedError 0. Not part of win32.h: include it where the dialogs are used.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/desktop.h"
#include "platform/win32/gdi.h"

#include <cstddef>

typedef UINT_PTR(CALLBACK* LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagOFNA {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter;
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPSTR lpstrFile; // in: the initial name; out: the chosen path
    DWORD nMaxFile;
    LPSTR lpstrFileTitle; // out: the name without its folder
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;
    LPCSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCSTR lpstrDefExt; // added when the answered name has no extension
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
} OPENFILENAMEA, *LPOPENFILENAMEA;

// The size of the record before its last three fields, which older callers pass.
#define OPENFILENAME_SIZE_VERSION_400A ((DWORD)offsetof(OPENFILENAMEA, pvReserved))

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_EXPLORER 0x00080000u

typedef UINT_PTR(CALLBACK* LPPRINTHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPDA {
    DWORD lStructSize;
    HWND hwndOwner;
    HGLOBAL hDevMode;
    HGLOBAL hDevNames;
    HDC hDC; // out with PD_RETURNDC: the printer's DC (the caller deletes it)
    DWORD Flags;
    WORD nFromPage;
    WORD nToPage;
    WORD nMinPage;
    WORD nMaxPage;
    WORD nCopies;
    HINSTANCE hInstance;
    LPARAM lCustData;
    LPPRINTHOOKPROC lpfnPrintHook;
    LPPRINTHOOKPROC lpfnSetupHook;
    LPCSTR lpPrintTemplateName;
    LPCSTR lpSetupTemplateName;
    HGLOBAL hPrintTemplate;
    HGLOBAL hSetupTemplate;
} PRINTDLGA, *LPPRINTDLGA;

#define PD_ALLPAGES 0x00000000u
#define PD_SELECTION 0x00000001u
#define PD_PAGENUMS 0x00000002u
#define PD_NOSELECTION 0x00000004u
#define PD_NOPAGENUMS 0x00000008u
#define PD_RETURNDC 0x00000100u
#define PD_RETURNDEFAULT 0x00000400u // no dialog: the default printer at once

#define CDERR_STRUCTSIZE 0x0001u
#define CDERR_INITIALIZATION 0x0002u
#define PDERR_PRINTERNOTFOUND 0x100Bu
#define FNERR_BUFFERTOOSMALL 0x3003u

WL_API BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA ofn);
WL_API BOOL WINAPI GetSaveFileNameA(LPOPENFILENAMEA ofn);
WL_API BOOL WINAPI PrintDlgA(LPPRINTDLGA pd);
// Why the last dialog of this thread answered FALSE (0: cancelled).
WL_API DWORD WINAPI CommDlgExtendedError(void);
