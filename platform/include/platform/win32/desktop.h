// The desktop: windows on a screen. Every top-level window draws into its own surface; the
// screen is the session's composite of the visible ones (z-order, window regions), shown in
// an X window per top-level window when DISPLAY is set and WINLAYER_DISPLAY=x11 (no window
// manager: the layer draws captions and frames), else kept off-screen. The screen is
// 1024x768 (SYSTEM\WinLayer ScreenWidth / ScreenHeight), 96 dpi, 32 bits.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/gdi.h"
#include "platform/win32/windows.h"

typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *LPPAINTSTRUCT;

typedef struct tagMOUSEINPUT {
    LONG dx;
    LONG dy;
    DWORD mouseData;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
} MOUSEINPUT;
typedef struct tagKEYBDINPUT {
    WORD wVk;
    WORD wScan;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
} KEYBDINPUT;
typedef struct tagHARDWAREINPUT {
    DWORD uMsg;
    WORD wParamL;
    WORD wParamH;
} HARDWAREINPUT;
typedef struct tagINPUT {
    DWORD type;
    union {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
        HARDWAREINPUT hi;
    };
} INPUT, *LPINPUT;

struct HMONITOR__;
typedef HMONITOR__* HMONITOR;
typedef struct tagMONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;

#define INPUT_MOUSE 0
#define INPUT_KEYBOARD 1
#define MOUSEEVENTF_MOVE 0x0001u
#define MOUSEEVENTF_LEFTDOWN 0x0002u
#define MOUSEEVENTF_LEFTUP 0x0004u
#define MOUSEEVENTF_RIGHTDOWN 0x0008u
#define MOUSEEVENTF_RIGHTUP 0x0010u
#define MOUSEEVENTF_WHEEL 0x0800u
#define MOUSEEVENTF_ABSOLUTE 0x8000u
#define KEYEVENTF_KEYUP 0x0002u

#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_PAINT 0x000Fu
#define WM_ERASEBKGND 0x0014u
#define WM_SHOWWINDOW 0x0018u
#define WM_SETCURSOR 0x0020u
#define WM_MOUSEACTIVATE 0x0021u
#define WM_WINDOWPOSCHANGED 0x0047u
#define WM_DISPLAYCHANGE 0x007Eu
#define WM_NCHITTEST 0x0084u
#define WM_NCPAINT 0x0085u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_MOUSEMOVE 0x0200u
#define WM_MOUSEWHEEL 0x020Au

#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define MK_LBUTTON 0x0001u
#define MK_RBUTTON 0x0002u

#define SW_SHOWNOACTIVATE 4
#define SW_SHOWNA 8

#define WS_DISABLED 0x08000000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_THICKFRAME 0x00040000u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_NOACTIVATE 0x08000000u

#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)(LONG_PTR)-1)
#define HWND_NOTOPMOST ((HWND)(LONG_PTR)-2)
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define SWP_NOOWNERZORDER 0x0200u

#define RDW_INVALIDATE 0x0001u
#define RDW_ERASE 0x0004u
#define RDW_UPDATENOW 0x0100u

#define SPI_GETWORKAREA 0x0030u
#define MONITOR_DEFAULTTONULL 0
#define MONITOR_DEFAULTTOPRIMARY 1
#define MONITOR_DEFAULTTONEAREST 2
#define MONITORINFOF_PRIMARY 1

// ---- painting ----
// WM_PAINT comes when nothing else waits and the update region is not empty. BeginPaint sends
// WM_ERASEBKGND (the class brush fills) when the region was invalidated with erase, clips the
// DC to the update region and validates it.
WL_API HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT ps);
WL_API BOOL WINAPI EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// Null rect: the whole client area. Windows of the caller's process only (5 otherwise).
WL_API BOOL WINAPI InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
WL_API BOOL WINAPI InvalidateRgn(HWND hwnd, HRGN region, BOOL erase);
WL_API BOOL WINAPI ValidateRect(HWND hwnd, const RECT* rect);
WL_API BOOL WINAPI GetUpdateRect(HWND hwnd, LPRECT rect, BOOL erase);
// Sends WM_PAINT at once when the update region is not empty.
WL_API BOOL WINAPI UpdateWindow(HWND hwnd);
WL_API BOOL WINAPI RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags);
// The whole window, frame and caption included.
WL_API HDC WINAPI GetWindowDC(HWND hwnd);

// ---- placement ----
WL_API BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect); // screen coordinates
WL_API BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect);
WL_API BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT p);
WL_API BOOL WINAPI ScreenToClient(HWND hwnd, LPPOINT p);
WL_API BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
WL_API BOOL WINAPI SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
WL_API HWND WINAPI GetParent(HWND hwnd);
WL_API BOOL WINAPI EnableWindow(HWND hwnd, BOOL enable); // the previous state: TRUE = disabled
WL_API BOOL WINAPI IsWindowEnabled(HWND hwnd);
// The system owns the region from then on; an empty one hides the window.
WL_API int WINAPI SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw);
// The window under a screen point: the deepest visible, enabled child in z-order.
WL_API HWND WINAPI WindowFromPoint(POINT p);
WL_API BOOL WINAPI SetForegroundWindow(HWND hwnd);
WL_API HWND WINAPI GetForegroundWindow(void);
WL_API HWND WINAPI SetFocus(HWND hwnd);
WL_API HWND WINAPI GetFocus(void);
WL_API HWND WINAPI SetCapture(HWND hwnd);
WL_API BOOL WINAPI ReleaseCapture(void);
WL_API HWND WINAPI GetCapture(void);

// ---- input ----
// Off-screen the layer's dispatcher hit-tests each event and posts its messages to the window's
// thread; in X mode the events go through XTest. Answers the events taken.
WL_API UINT WINAPI SendInput(UINT count, LPINPUT inputs, int size);
WL_API BOOL WINAPI GetCursorPos(LPPOINT p);
WL_API BOOL WINAPI SetCursorPos(int x, int y);
WL_API SHORT WINAPI GetKeyState(int vk);

// ---- screen and work area ----
// SPI_GETWORKAREA: the screen less the tray host's "Shell_TrayWnd" at its edge.
WL_API BOOL WINAPI SystemParametersInfoA(UINT action, UINT param, PVOID value, UINT winIni);
WL_API HMONITOR WINAPI MonitorFromWindow(HWND hwnd, DWORD flags);
WL_API HMONITOR WINAPI MonitorFromPoint(POINT p, DWORD flags);
WL_API BOOL WINAPI GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info);

// ---- popup menus ----
#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_LEFTALIGN 0x0000u
#define TPM_CENTERALIGN 0x0004u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_VCENTERALIGN 0x0010u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u
#define WM_INITMENUPOPUP 0x0117u
#define ERROR_POPUP_ALREADY_ACTIVE 1446L
#ifndef VK_RETURN
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#endif

typedef struct tagTPMPARAMS {
    UINT cbSize;
    RECT rcExclude;
} TPMPARAMS, *LPTPMPARAMS;

// Shows the menu at a screen point (kept on the screen) in a topmost popup of class "#32768"
// (submenus open beside it) and runs a modal loop on the calling thread until a choice, Escape
// or a click outside. The owner gets WM_INITMENUPOPUP first (not with TPM_NONOTIFY). A choice
// posts WM_COMMAND with the item's id to the owner and answers TRUE, or with TPM_RETURNCMD
// answers the id; a cancel answers 0. 1401 for a bad menu, 1400 for a bad owner, 1446 while the
// thread already tracks a menu.
WL_API BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                                  const RECT* reserved_rect);
WL_API BOOL WINAPI TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner,
                                    LPTPMPARAMS params);

// ---- system window classes ----
// "Button" (push buttons) and the message box "#32770" are registered in a process when the
// layer first shows a box.
#define BS_PUSHBUTTON 0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BN_CLICKED 0
