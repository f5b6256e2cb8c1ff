// The machine's one printer, "PDF Printer": a printer DC is an A4 page at 600 dpi (4961 x 7016
// pixels, GetDeviceCaps tells so) drawn on with the usual GDI calls. StartDocA opens a
// document, each StartPage / EndPage adds a PDF page, EndDoc writes the file at once into the
// root's printer/ folder as "<document name>.pdf" ("<name> (2).pdf" when taken), or to the
// DOCINFOA's output path when it names one; AbortDoc or deleting the DC mid-document leaves
// no file. Not part of win32.h: include it where printing is done.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/gdi.h"

#define PRINTER_NAME_DEFAULT "PDF Printer"

typedef struct _DOCINFOA {
    int cbSize;
    LPCSTR lpszDocName;
    LPCSTR lpszOutput; // a file path, or NULL for the printer folder
    LPCSTR lpszDatatype;
    DWORD fwType;
} DOCINFOA, *LPDOCINFOA;

#define TECHNOLOGY 2
#define DT_RASDISPLAY 1
#define DT_RASPRINTER 2
#define HORZSIZE 4 // millimetres
#define VERTSIZE 6
#define PHYSICALWIDTH 110
#define PHYSICALHEIGHT 111
#define PHYSICALOFFSETX 112
#define PHYSICALOFFSETY 113

// A DC of the printer: `device` is its name (NULL or "" for it too); another name fails with
// ERROR_INVALID_PRINTER_NAME (1801). The driver, port and mode are not looked at.
WL_API HDC WINAPI CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR port, const void* devmode);
// The job's number (> 0), or SP_ERROR (-1).
WL_API int WINAPI StartDocA(HDC dc, const DOCINFOA* info);
WL_API int WINAPI StartPage(HDC dc);
WL_API int WINAPI EndPage(HDC dc);
WL_API int WINAPI EndDoc(HDC dc);
WL_API int WINAPI AbortDoc(HDC dc);
#define SP_ERROR (-1)
// The printer's name; *size in, and the size needed (with its terminator) out.
WL_API BOOL WINAPI GetDefaultPrinterA(LPSTR buffer, LPDWORD size);
#define ERROR_INVALID_PRINTER_NAME 1801L
