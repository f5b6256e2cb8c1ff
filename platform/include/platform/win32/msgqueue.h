// Thread message queues of the Windows layer: posted thread messages and the quit flag. A
// thread gets its queue at its first queue call (GetMessage, PeekMessage, PostQuitMessage,
// MsgWaitForMultipleObjectsEx) or when it joins a COM apartment, so a message posted to it in
// between is kept. Windows on the queue come with the window family.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG, *PMSG;

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_TIMER 0x0010u
#define QS_SENDMESSAGE 0x0040u
#define QS_POSTMESSAGE 0x0008u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_ALLINPUT 0x04FFu
#define QS_ALLEVENTS 0x04BFu
#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif

// Waits for a posted message in [min, max] (both 0: any); TRUE for a message, FALSE for
// WM_QUIT (its wParam is the exit code), -1 with 87 for a null `msg`, -1 with 1400 for a
// window filter that is not a window. Calls queued for the
// thread's apartment run inside the wait, one at a time.
WL_API BOOL WINAPI GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max);
// As GetMessageA without waiting: TRUE when a message was there.
WL_API BOOL WINAPI PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT removeFlags);
// FALSE with 1444 when the thread has no queue (or is not a thread of this process).
WL_API BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// WM_QUIT(exitCode) comes after the messages already posted.
WL_API void WINAPI PostQuitMessage(int exitCode);
WL_API BOOL WINAPI TranslateMessage(const MSG* msg);    // no keyboard input: FALSE
WL_API LRESULT WINAPI DispatchMessageA(const MSG* msg); // thread messages have no window: 0
// The wait of WaitForMultipleObjectsEx that a message waiting on the thread's queue (posted,
// sent or WM_QUIT) also ends, with WAIT_OBJECT_0 + count. The queue is made.
WL_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms,
                                                DWORD wakeMask, DWORD flags);
