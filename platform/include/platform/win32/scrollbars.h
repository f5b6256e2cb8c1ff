// Scroll bars: the bars of a window with WS_VSCROLL / WS_HSCROLL, drawn in its non-client
// area, and the "ScrollBar" control (SB_CTL). A click on an arrow sends SB_LINEUP/LINEDOWN, on
// the track beside the thumb SB_PAGEUP/PAGEDOWN, then SB_ENDSCROLL, as WM_VSCROLL/WM_HSCROLL to
// the window itself (its own bars) or to the control's parent; the program moves the thumb
// with SetScrollPos/SetScrollInfo. Dragging the thumb is not offered.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/desktop.h"

typedef struct tagSCROLLINFO {
    UINT cbSize; // 28
    UINT fMask;
    int nMin;
    int nMax;
    UINT nPage;
    int nPos;
    int nTrackPos;
} SCROLLINFO, *LPSCROLLINFO;
typedef const SCROLLINFO* LPCSCROLLINFO;

#define SB_HORZ 0
#define SB_VERT 1
#define SB_CTL 2
#define SB_BOTH 3
#define SB_LINEUP 0
#define SB_LINEDOWN 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_ENDSCROLL 8
#define SIF_RANGE 0x0001u
#define SIF_PAGE 0x0002u
#define SIF_POS 0x0004u
#define SIF_DISABLENOSCROLL 0x0008u
#define SIF_TRACKPOS 0x0010u
#define SIF_ALL (SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS)
#define SBS_HORZ 0x0000u
#define SBS_VERT 0x0001u
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
#define WM_NCLBUTTONDOWN 0x00A1u
#define HTHSCROLL 6
#define HTVSCROLL 7

// The position kept inside min .. max - (page - 1); answers the new position. 87 for a bad
// cbSize or bar.
WL_API int WINAPI SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw);
WL_API BOOL WINAPI GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info);
WL_API int WINAPI SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw); // the old position
WL_API int WINAPI GetScrollPos(HWND hwnd, int bar);
WL_API BOOL WINAPI SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw);
WL_API BOOL WINAPI GetScrollRange(HWND hwnd, int bar, LPINT min, LPINT max);
// SB_VERT / SB_HORZ / SB_BOTH: adds or takes away the window's bars (its client area changes).
WL_API BOOL WINAPI ShowScrollBar(HWND hwnd, int bar, BOOL show);
