// comctl32's flat scroll bars: the window's own scroll bars under other names.
#include "platform/win32.h"
#include "platform/win32/commctrl.h"

// Passes scroll info, position, range and visibility calls straight to the ordinary scroll bar
// functions, whose results and last error reach the caller unchanged. No flat state is kept:
// initialising and uninitialising just check that the window exists, and the other calls work
// without either.
WL_API BOOL WINAPI InitializeFlatSB(HWND hwnd) {
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Failure shows in the HRESULT; unlike InitializeFlatSB, this sets no last error itself.
WL_API HRESULT WINAPI UninitializeFlatSB(HWND hwnd) {
    return IsWindow(hwnd) ? S_OK : E_FAIL;
}

WL_API int WINAPI FlatSB_SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw) {
    return SetScrollInfo(hwnd, bar, info, redraw);
}

WL_API BOOL WINAPI FlatSB_GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info) {
    return GetScrollInfo(hwnd, bar, info);
}

WL_API int WINAPI FlatSB_SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
    return SetScrollPos(hwnd, bar, pos, redraw);
}

WL_API int WINAPI FlatSB_GetScrollPos(HWND hwnd, int bar) {
    return GetScrollPos(hwnd, bar);
}

WL_API BOOL WINAPI FlatSB_SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw) {
    return SetScrollRange(hwnd, bar, min, max, redraw);
}

WL_API BOOL WINAPI FlatSB_GetScrollRange(HWND hwnd, int bar, LPINT min, LPINT max) {
    return GetScrollRange(hwnd, bar, min, max);
}

WL_API BOOL WINAPI FlatSB_ShowScrollBar(HWND hwnd, int bar, BOOL show) {
    return ShowScrollBar(hwnd, bar, show);
}
