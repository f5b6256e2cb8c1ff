// Drawing: pens, brushes, fonts and regions, lines and shapes, raster operations and text on
// device contexts (bitmaps selected into memory DCs, and the DCs of windows). Pixels follow
// GDI's rules, not a vector library's: right and bottom edges are excluded, a line leaves out
// its last pixel, one-pixel pens are never antialiased, raster operations work on the bits.
// Text is laid out with DejaVu faces (one table maps face names to them), without kerning or
// ligatures, in whole pixels. The A functions count bytes in the code page of the font's
// charset (128 932, 129 949, 134 936, 136 950, 161..238 the 125x pages, else ANSI).
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/images.h"
#include "platform/win32/windows.h"

struct HPEN__;
typedef HPEN__* HPEN;
struct HFONT__;
typedef HFONT__* HFONT;
struct HRGN__;
typedef HRGN__* HRGN;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *LPSIZE;

#define LF_FACESIZE 32
typedef struct tagLOGFONTA {
    LONG lfHeight; // < 0: the em in pixels; > 0: the cell height
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight; // 400 normal, 700 bold
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    CHAR lfFaceName[LF_FACESIZE];
} LOGFONTA, *LPLOGFONTA;

typedef struct tagTEXTMETRICA {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    BYTE tmFirstChar;
    BYTE tmLastChar;
    BYTE tmDefaultChar;
    BYTE tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
} TEXTMETRICA, *LPTEXTMETRICA;

typedef struct tagFONTSIGNATURE {
    DWORD fsUsb[4];
    DWORD fsCsb[2];
} FONTSIGNATURE;
typedef struct tagCHARSETINFO {
    UINT ciCharset;
    UINT ciACP;
    FONTSIGNATURE fs;
} CHARSETINFO, *LPCHARSETINFO;

#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define SHIFTJIS_CHARSET 128
#define HANGUL_CHARSET 129
#define GB2312_CHARSET 134
#define CHINESEBIG5_CHARSET 136
#define GREEK_CHARSET 161
#define TURKISH_CHARSET 162
#define HEBREW_CHARSET 177
#define ARABIC_CHARSET 178
#define BALTIC_CHARSET 186
#define RUSSIAN_CHARSET 204
#define EASTEUROPE_CHARSET 238
#define TCI_SRCCHARSET 1
#define TCI_SRCCODEPAGE 2
#define FW_NORMAL 400
#define FW_BOLD 700

#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_NULL 5

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

#define TRANSPARENT 1
#define OPAQUE 2

#define R2_BLACK 1
#define R2_NOT 6
#define R2_XORPEN 7
#define R2_COPYPEN 13
#define R2_WHITE 16

#define SRCPAINT 0x00EE0086u
#define SRCAND 0x008800C6u
#define SRCINVERT 0x00660046u
#define DSTINVERT 0x00550009u
#define PATCOPY 0x00F00021u

#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3
#define RGN_ERROR 0
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5

#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_ACTIVEBORDER 10
#define COLOR_INACTIVEBORDER 11
#define COLOR_APPWORKSPACE 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_BTNSHADOW 16
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24

#define BDR_RAISEDOUTER 0x0001
#define BDR_SUNKENOUTER 0x0002
#define BDR_RAISEDINNER 0x0004
#define BDR_SUNKENINNER 0x0008
#define EDGE_RAISED (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define EDGE_SUNKEN (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define EDGE_ETCHED (BDR_SUNKENOUTER | BDR_RAISEDINNER)
#define EDGE_BUMP (BDR_RAISEDOUTER | BDR_SUNKENINNER)
#define BF_LEFT 0x0001
#define BF_TOP 0x0002
#define BF_RIGHT 0x0004
#define BF_BOTTOM 0x0008
#define BF_RECT 0x000F
#define BF_ADJUST 0x2000

#define DT_TOP 0x00000000u
#define DT_LEFT 0x00000000u
#define DT_CENTER 0x00000001u
#define DT_RIGHT 0x00000002u
#define DT_VCENTER 0x00000004u
#define DT_BOTTOM 0x00000008u
#define DT_WORDBREAK 0x00000010u
#define DT_SINGLELINE 0x00000020u
#define DT_EXPANDTABS 0x00000040u
#define DT_NOCLIP 0x00000100u
#define DT_CALCRECT 0x00000400u
#define DT_NOPREFIX 0x00000800u
#define DT_PATH_ELLIPSIS 0x00004000u
#define DT_END_ELLIPSIS 0x00008000u
#define ETO_OPAQUE 0x0002u
#define ETO_CLIPPED 0x0004u

#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define NUMCOLORS 24
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define DI_NORMAL 0x0003u

// ---- objects ----
WL_API HPEN WINAPI CreatePen(int style, int width, COLORREF color);
WL_API HBRUSH WINAPI CreateSolidBrush(COLORREF color);
WL_API HGDIOBJ WINAPI GetStockObject(int index);
WL_API DWORD WINAPI GetSysColor(int index);
WL_API HBRUSH WINAPI GetSysColorBrush(int index);
// Negative heights are the em in pixels; unknown faces get the table's default face.
WL_API HFONT WINAPI CreateFontIndirectA(const LOGFONTA* font);
WL_API HFONT WINAPI CreateFontA(int height, int width, int escapement, int orientation, int weight,
                                DWORD italic, DWORD underline, DWORD strikeOut, DWORD charset,
                                DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                                DWORD pitchAndFamily, LPCSTR face);
WL_API BOOL WINAPI TranslateCharsetInfo(DWORD* src, LPCHARSETINFO out, DWORD flags);
// A top-down 32-bit DIB of the header's size whose bits the caller may write (bits null or
// other depths: 87).
WL_API HBITMAP WINAPI CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits,
                                       HANDLE section, DWORD offset);

// ---- DC state ----
WL_API COLORREF WINAPI SetTextColor(HDC dc, COLORREF color);
WL_API COLORREF WINAPI SetBkColor(HDC dc, COLORREF color);
WL_API int WINAPI SetBkMode(HDC dc, int mode);
WL_API int WINAPI SetROP2(HDC dc, int mode); // R2_COPYPEN, R2_XORPEN, R2_NOT, R2_BLACK, R2_WHITE
WL_API int WINAPI SaveDC(HDC dc);            // the level
WL_API BOOL WINAPI RestoreDC(HDC dc, int level); // negative: relative to the top
WL_API BOOL WINAPI SetViewportOrgEx(HDC dc, int x, int y, LPPOINT previous);
WL_API BOOL WINAPI GetViewportOrgEx(HDC dc, LPPOINT out);
WL_API int WINAPI GetDeviceCaps(HDC dc, int index);
// Clipping (in logical coordinates at the time of the call): the region kind, RGN_ERROR.
WL_API int WINAPI SelectClipRgn(HDC dc, HRGN region); // null: no clipping
WL_API int WINAPI IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
WL_API int WINAPI ExcludeClipRect(HDC dc, int left, int top, int right, int bottom);
WL_API int WINAPI GetClipBox(HDC dc, LPRECT out);

// ---- lines and shapes ----
WL_API BOOL WINAPI MoveToEx(HDC dc, int x, int y, LPPOINT previous);
WL_API BOOL WINAPI LineTo(HDC dc, int x, int y);
WL_API BOOL WINAPI Polyline(HDC dc, const POINT* points, int count);
WL_API BOOL WINAPI Rectangle(HDC dc, int left, int top, int right, int bottom);
WL_API BOOL WINAPI RoundRect(HDC dc, int left, int top, int right, int bottom, int width,
                             int height);
WL_API BOOL WINAPI Ellipse(HDC dc, int left, int top, int right, int bottom);
WL_API int WINAPI FillRect(HDC dc, const RECT* rect, HBRUSH brush);
WL_API int WINAPI FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
WL_API BOOL WINAPI DrawFocusRect(HDC dc, const RECT* rect); // dotted, XOR: twice restores
WL_API BOOL WINAPI DrawEdge(HDC dc, LPRECT rect, UINT edge, UINT flags);
WL_API BOOL WINAPI PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);
// SRCCOPY, SRCAND, SRCINVERT, SRCPAINT, DSTINVERT, BLACKNESS, WHITENESS; a negative extent
// of StretchBlt mirrors (nearest pixel).
WL_API BOOL WINAPI StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
                              int swidth, int sheight, DWORD rop);
WL_API BOOL WINAPI DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step,
                              HBRUSH flicker, UINT flags);
WL_API BOOL WINAPI DrawIcon(HDC dc, int x, int y, HICON icon);

// ---- regions ----
WL_API HRGN WINAPI CreateRectRgn(int left, int top, int right, int bottom);
WL_API HRGN WINAPI CreateRectRgnIndirect(const RECT* rect);
WL_API HRGN WINAPI CreateRoundRectRgn(int left, int top, int right, int bottom, int width,
                                      int height);
WL_API HRGN WINAPI CreateEllipticRgn(int left, int top, int right, int bottom);
WL_API int WINAPI CombineRgn(HRGN dst, HRGN a, HRGN b, int mode); // the kind, RGN_ERROR
WL_API int WINAPI OffsetRgn(HRGN region, int dx, int dy);
WL_API BOOL WINAPI PtInRegion(HRGN region, int x, int y);
WL_API int WINAPI GetRgnBox(HRGN region, LPRECT out);
WL_API BOOL WINAPI EqualRgn(HRGN a, HRGN b);
WL_API BOOL WINAPI SetRectRgn(HRGN region, int left, int top, int right, int bottom);
WL_API BOOL WINAPI FillRgn(HDC dc, HRGN region, HBRUSH brush);

// ---- text ----
WL_API BOOL WINAPI TextOutA(HDC dc, int x, int y, LPCSTR text, int count);
WL_API BOOL WINAPI ExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* rect, LPCSTR text,
                               UINT count, const INT* dx);
// The height of the text drawn (or measured, DT_CALCRECT, which sets rect's right and bottom).
WL_API int WINAPI DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format);
WL_API BOOL WINAPI GetTextExtentPoint32A(HDC dc, LPCSTR text, int count, LPSIZE size);
WL_API BOOL WINAPI GetTextExtentExPointA(HDC dc, LPCSTR text, int count, int maxExtent, LPINT fit,
                                         LPINT dx, LPSIZE size);
WL_API BOOL WINAPI GetTextMetricsA(HDC dc, LPTEXTMETRICA out);

// ---- rectangles ----
WL_API BOOL WINAPI SetRect(LPRECT r, int left, int top, int right, int bottom);
WL_API BOOL WINAPI SetRectEmpty(LPRECT r);
WL_API BOOL WINAPI CopyRect(LPRECT dst, const RECT* src);
WL_API BOOL WINAPI InflateRect(LPRECT r, int dx, int dy);
WL_API BOOL WINAPI OffsetRect(LPRECT r, int dx, int dy);
WL_API BOOL WINAPI IsRectEmpty(const RECT* r);
WL_API BOOL WINAPI PtInRect(const RECT* r, POINT p);
WL_API BOOL WINAPI IntersectRect(LPRECT dst, const RECT* a, const RECT* b);
WL_API BOOL WINAPI UnionRect(LPRECT dst, const RECT* a, const RECT* b);
WL_API BOOL WINAPI EqualRect(const RECT* a, const RECT* b);
