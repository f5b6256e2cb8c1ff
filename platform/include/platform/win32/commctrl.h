// comctl32's image lists: images of one size kept by the list (a copy of the bitmaps or icons
// given), transparent where the mask says (a mask bitmap's white pixels, or the colour given to
// ImageList_AddMasked) when the list was made with ILC_MASK, drawn with their transparency.
// Flat scroll bars: InitializeFlatSB and the FlatSB_ functions forward to the window's scroll
// bars (platform/win32/scrollbars.h), drawn in its non-client area as ever.
// Not part of win32.h: include it where image lists or flat scroll bars are used.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/gdi.h"
#include "platform/win32/scrollbars.h"

typedef struct _IMAGELIST* HIMAGELIST;

#define ILC_MASK 0x0001u
#define ILC_COLOR 0x0000u
#define ILC_COLOR24 0x0018u
#define ILC_COLOR32 0x0020u

#define ILD_NORMAL 0x0000u
#define ILD_TRANSPARENT 0x0001u

// NULL for sizes out of 1..4096.
WL_API HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
WL_API BOOL WINAPI ImageList_Destroy(HIMAGELIST list);
// The bitmap holds width / cx images side by side; the first new index, or -1.
WL_API int WINAPI ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
WL_API int WINAPI ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask);
// Replaces image `index` with the icon (-1 appends it); the index, or -1.
WL_API int WINAPI ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
WL_API BOOL WINAPI ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style);
WL_API int WINAPI ImageList_GetImageCount(HIMAGELIST list);
// Removes image `index` (the later ones move down); -1 removes them all.
WL_API BOOL WINAPI ImageList_Remove(HIMAGELIST list, int index);
// A new icon (the caller destroys it) of image `index`, transparent where the image is.
WL_API HICON WINAPI ImageList_GetIcon(HIMAGELIST list, int index, UINT flags);
WL_API BOOL WINAPI ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);

// TRUE for a window of this process (the bars are already there: nothing more to do).
WL_API BOOL WINAPI InitializeFlatSB(HWND hwnd);
WL_API HRESULT WINAPI UninitializeFlatSB(HWND hwnd);
WL_API int WINAPI FlatSB_SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw);
WL_API BOOL WINAPI FlatSB_GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info);
WL_API int WINAPI FlatSB_SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw);
WL_API int WINAPI FlatSB_GetScrollPos(HWND hwnd, int bar);
WL_API BOOL WINAPI FlatSB_SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw);
WL_API BOOL WINAPI FlatSB_GetScrollRange(HWND hwnd, int bar, LPINT min, LPINT max);
WL_API BOOL WINAPI FlatSB_ShowScrollBar(HWND hwnd, int bar, BOOL show);
