// Icons, cursors and bitmaps from resources and files, and bitmaps, palettes and device
// contexts as pixel objects (drawing them on a screen is the desktop layer's part). Pixels are
// 32-bit premultiplied ARGB in native byte order with a stride of width * 4, Cairo's
// CAIRO_FORMAT_ARGB32 layout, so a surface can wrap them without a copy.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/modules.h"

struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
typedef void* HGDIOBJ;
struct HBITMAP__;
typedef HBITMAP__* HBITMAP;
struct HPALETTE__;
typedef HPALETTE__* HPALETTE;
struct HDC__;
typedef HDC__* HDC;
typedef DWORD COLORREF;

#define RGB(r, g, b)                                                                               \
    ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)(c))
#define GetGValue(c) ((BYTE)((c) >> 8))
#define GetBValue(c) ((BYTE)((c) >> 16))
#define CLR_INVALID 0xFFFFFFFFu

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2
#define LR_DEFAULTCOLOR 0x0000
#define LR_LOADFROMFILE 0x0010
#define LR_DEFAULTSIZE 0x0040
#define LR_SHARED 0x8000

#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDI_ERROR MAKEINTRESOURCEA(32513)
#define IDI_QUESTION MAKEINTRESOURCEA(32514)
#define IDI_WARNING MAKEINTRESOURCEA(32515)
#define IDI_INFORMATION MAKEINTRESOURCEA(32516)
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_IBEAM MAKEINTRESOURCEA(32513)
#define IDC_WAIT MAKEINTRESOURCEA(32514)
#define IDC_HAND MAKEINTRESOURCEA(32649)

#define BI_RGB 0
#define BI_BITFIELDS 3
#define DIB_RGB_COLORS 0
#define CBM_INIT 0x04
#define SRCCOPY 0x00CC0020u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u

#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP;

typedef struct tagPALETTEENTRY {
    BYTE peRed;
    BYTE peGreen;
    BYTE peBlue;
    BYTE peFlags;
} PALETTEENTRY;

typedef struct tagLOGPALETTE {
    WORD palVersion;
    WORD palNumEntries;
    PALETTEENTRY palPalEntry[1];
} LOGPALETTE;

// The pixels of an icon, cursor or bitmap (a layer extension the desktop layer wraps).
typedef struct WL_PIXELS {
    LONG width;
    LONG height;
    LONG stride;    // bytes per row: width * 4
    DWORD* pixels;  // premultiplied ARGB, top row first
    LONG hotspot_x; // cursors
    LONG hotspot_y;
} WL_PIXELS;
WL_API BOOL WINAPI WlGetImagePixels(HANDLE image, WL_PIXELS* out);

// The icon group entry nearest 32x32 of the highest depth (module null: system icons IDI_*).
WL_API HICON WINAPI LoadIconA(HINSTANCE module, LPCSTR name);
WL_API HCURSOR WINAPI LoadCursorA(HINSTANCE module, LPCSTR name); // null module: IDC_*
WL_API HBITMAP WINAPI LoadBitmapA(HINSTANCE module, LPCSTR name);
// IMAGE_BITMAP, IMAGE_ICON or IMAGE_CURSOR of size cx x cy (0 with LR_DEFAULTSIZE: 32x32;
// 0 without it: the image's own size), from a module or, with LR_LOADFROMFILE, from a .ico,
// .cur or .bmp file named by `name`. Icons of another size are scaled to the size asked.
WL_API HANDLE WINAPI LoadImageA(HINSTANCE module, LPCSTR name, UINT type, int cx, int cy,
                                UINT flags);
// index >= 0: the n-th icon group in resource order; -n: the group with id n; -1: the count.
WL_API HICON WINAPI ExtractIconA(HINSTANCE instance, LPCSTR file, UINT index);
WL_API BOOL WINAPI DestroyIcon(HICON icon);
WL_API BOOL WINAPI DestroyCursor(HCURSOR cursor);

// Device contexts as pixel holders: GetDC(NULL) is the true-colour screen (drawing on it is
// the desktop layer's), a compatible DC holds the bitmap selected into it.
WL_API HDC WINAPI GetDC(HWND window);
WL_API int WINAPI ReleaseDC(HWND window, HDC dc);
WL_API HDC WINAPI CreateCompatibleDC(HDC dc);
WL_API BOOL WINAPI DeleteDC(HDC dc);
WL_API HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object);
// A bitmap of the header's size; with CBM_INIT the bits (1, 4, 8, 16, 24 or 32 per pixel,
// bottom-up or top-down) are read as `info` describes them.
WL_API HBITMAP WINAPI CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init,
                                     const void* bits, const BITMAPINFO* info, UINT usage);
WL_API HBITMAP WINAPI CreateCompatibleBitmap(HDC dc, int width, int height);
WL_API HPALETTE WINAPI CreatePalette(const LOGPALETTE* palette);
WL_API HPALETTE WINAPI SelectPalette(HDC dc, HPALETTE palette, BOOL background);
WL_API UINT WINAPI RealizePalette(HDC dc); // 0: the screen is true colour
WL_API COLORREF WINAPI GetPixel(HDC dc, int x, int y);
WL_API COLORREF WINAPI SetPixel(HDC dc, int x, int y, COLORREF color);
// SRCCOPY, BLACKNESS and WHITENESS between the DCs' bitmaps, clipped to both.
WL_API BOOL WINAPI BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
                          DWORD rop);
// BITMAP for bitmaps, the entry count (a WORD) for palettes; the bytes written.
WL_API int WINAPI GetObjectA(HANDLE object, int size, LPVOID out);
// FALSE for a bitmap still selected into a DC.
WL_API BOOL WINAPI DeleteObject(HGDIOBJ object);
