// Windows and window messages of the Windows layer, without a screen: window classes (per
// process), a window table shared by the processes of the machine root, messages between
// threads and processes, registered messages, timers, session-change notifications and the
// end of a session. Nothing is drawn; the desktop layer shows these windows.
//
// An HWND is a 32-bit value valid in every process of the root and not soon reused; the
// windows of a thread or process that ended are gone (IsWindow FALSE, 1400). FindWindow,
// EnumWindows and HWND_BROADCAST see the top-level windows of the caller's session only;
// message-only windows (parent HWND_MESSAGE) are found only under HWND_MESSAGE and get no
// broadcasts. Across processes user and registered messages carry their two integers;
// WM_COPYDATA, WM_SETTEXT and WM_GETTEXT are copied for SendMessage; posting a message that
// carries a pointer fails with 1159.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/msgqueue.h"

struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
struct HMENU__;
typedef HMENU__* HMENU;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
typedef DWORD_PTR* PDWORD_PTR;

typedef struct tagWNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXA, *LPWNDCLASSEXA;

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *LPWNDCLASSA;

typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

typedef struct tagCOPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
} COPYDATASTRUCT, *PCOPYDATASTRUCT;

#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_CLOSE 0x0010u
#define WM_QUERYENDSESSION 0x0011u
#define WM_ENDSESSION 0x0016u
#define WM_COPYDATA 0x004Au
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_COMMAND 0x0111u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_WTSSESSION_CHANGE 0x02B1u

#define ENDSESSION_CLOSEAPP 0x00000001u
#define ENDSESSION_LOGOFF 0x80000000u

#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_MINIMIZE 0x20000000u
#define WS_CAPTION 0x00C00000u
#define WS_SYSMENU 0x00080000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define WS_EX_TOOLWINDOW 0x00000080u
#define CW_USEDEFAULT ((int)0x80000000)

#define CS_DBLCLKS 0x0008u
#define CS_NOCLOSE 0x0200u

#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define HWND_BROADCAST ((HWND)(LONG_PTR)0xFFFF)

#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)

#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u

#define NOTIFY_FOR_THIS_SESSION 0u
#define NOTIFY_FOR_ALL_SESSIONS 1u

#define EWX_LOGOFF 0x00000000u
#define EWX_SHUTDOWN 0x00000001u
#define EWX_REBOOT 0x00000002u
#define EWX_FORCE 0x00000004u
#define EWX_POWEROFF 0x00000008u
#define EWX_FORCEIFHUNG 0x00000010u

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TOPMOST 0x00040000u
#define MB_SERVICE_NOTIFICATION 0x00200000u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

#define ERROR_INVALID_MESSAGE 1002L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_MESSAGE_SYNC_ONLY 1159L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_NOT_ENOUGH_QUOTA 1816L

// ---- classes (per process) ----
// 1410 for a class name already registered in this process (names compare without case),
// 123 for a name over 256 characters, 87 for a missing procedure or a bad cbSize.
WL_API ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* wc);
WL_API ATOM WINAPI RegisterClassA(const WNDCLASSA* wc);
WL_API BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE instance);
WL_API int WINAPI GetClassNameA(HWND hwnd, LPSTR name, int size);

// ---- windows ----
// Hidden popups, child windows and message-only windows (parent HWND_MESSAGE); WM_NCCREATE
// and WM_CREATE reach the procedure before it returns (FALSE / -1 from them: no window).
WL_API HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style,
                                   int x, int y, int width, int height, HWND parent, HMENU menu,
                                   HINSTANCE instance, LPVOID param);
// Only the owning thread destroys a window (5 otherwise): WM_DESTROY, then WM_NCDESTROY,
// children first.
WL_API BOOL WINAPI DestroyWindow(HWND hwnd);
WL_API BOOL WINAPI IsWindow(HWND hwnd);
WL_API LRESULT WINAPI DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
WL_API LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam,
                                      LPARAM lParam);
// GWLP_WNDPROC of another process's window: 5. GWLP_USERDATA is seen by every process.
WL_API LONG_PTR WINAPI SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
WL_API LONG_PTR WINAPI GetWindowLongPtrA(HWND hwnd, int index);
WL_API BOOL WINAPI SetWindowTextA(HWND hwnd, LPCSTR text);
// An edit control of the calling thread answers WM_GETTEXT / WM_GETTEXTLENGTH; any other
// window's text is read from the window table.
WL_API int WINAPI GetWindowTextA(HWND hwnd, LPSTR text, int size);
WL_API int WINAPI GetWindowTextLengthA(HWND hwnd);
WL_API DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD pid);
WL_API BOOL WINAPI ShowWindow(HWND hwnd, int cmd); // the visible and iconic flags only
WL_API BOOL WINAPI IsWindowVisible(HWND hwnd);
WL_API HWND WINAPI FindWindowA(LPCSTR className, LPCSTR title);
// parent null: top-level windows of the caller's session; HWND_MESSAGE: message-only windows.
WL_API HWND WINAPI FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR title);
WL_API BOOL WINAPI EnumWindows(WNDENUMPROC proc, LPARAM lParam);
WL_API BOOL WINAPI EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam);

// ---- messages ----
// FALSE with 1400 for a window that is not there, 1159 for a message carrying a pointer to
// another process, 1816 beyond 10000 waiting messages. HWND_BROADCAST posts to every
// top-level window of the session.
WL_API BOOL WINAPI PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the procedure on the own thread; waits for another thread or process, serving the
// messages sent to the caller meanwhile.
WL_API LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// 0 with 1460 at the time-out (or at once for a hung receiver with SMTO_ABORTIFHUNG: one that
// has not looked at its queue for 5 s), 0 with 1400 when the receiver is gone. HWND_BROADCAST
// goes to each window in turn, each with the time-out.
WL_API LRESULT WINAPI SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          UINT flags, UINT timeout, PDWORD_PTR result);
WL_API BOOL WINAPI SendNotifyMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// One id in 0xC000..0xFFFF per name (without case) for every process of the root; shared
// with RegisterClipboardFormatA. 0 with 87 for an empty name.
WL_API UINT WINAPI RegisterWindowMessageA(LPCSTR name);
WL_API UINT WINAPI RegisterClipboardFormatA(LPCSTR name);

// ---- timers ----
// A window's timer (id kept) or, with a null window, a thread timer with a new id. Under
// 10 ms is 10 ms. WM_TIMER is made when nothing else is waiting, never twice pending for one
// timer; DispatchMessage calls a TIMERPROC.
WL_API UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc);
WL_API BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id);

// ---- sessions and their end ----
WL_API BOOL WINAPI WTSRegisterSessionNotification(HWND hwnd, DWORD flags);
WL_API BOOL WINAPI WTSUnRegisterSessionNotification(HWND hwnd);
// Levels 0x000-0x4FF order the WM_QUERYENDSESSION round (higher first; the default 0x280).
WL_API BOOL WINAPI SetProcessShutdownParameters(DWORD level, DWORD flags);
WL_API BOOL WINAPI GetProcessShutdownParameters(LPDWORD level, LPDWORD flags);
// Needs SeShutdownPrivilege enabled (1314). The host is never touched: the request is
// recorded in the registry (HKLM\SYSTEM\WinLayer\Shutdown) and TRUE answered.
WL_API BOOL WINAPI ExitWindowsEx(UINT flags, DWORD reason);

// ---- without a desktop ----
// A line goes to the root's event log "MessageBox" (process, caption, text, style). An
// interactive session (not 0) on the X display shows a modal box answered by its buttons;
// otherwise, with MB_SERVICE_NOTIFICATION, or when WINLAYER_MESSAGEBOX_ANSWER=<id> sets the
// answer for tests, no box is shown and the default button's id (or the set one) comes back
// at once.
WL_API int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
WL_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
// Appends the text to the root's event log "Debug".
WL_API void WINAPI OutputDebugStringA(LPCSTR text);
WL_API void WINAPI OutputDebugStringW(LPCWSTR text);
