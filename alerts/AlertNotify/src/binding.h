// The binding of the sending library AlertSend.dll, loaded from the folder of the host
// program's executable. Process-wide: bound by Initialize, released by Finalize; the alert
// path only reads it.
#pragma once

#include "platform/win32.h"

namespace alertnotify {

using SendAlertFn = int(WINAPI*)(int mode, const char* title, const char* message, int flags,
                                 const char* p1, const char* p2, const char* p3, const char* p4,
                                 int p5, const char* p10, const char* p11, const char* p12);
using BracketFn = int(WINAPI*)();

// The entry points the plug-in calls while bound.
struct Sender {
    SendAlertFn send;
    BracketFn init;
    BracketFn finish;
};

// 0 when bound now; E_FAIL when the access lock was not obtained, the library was bound
// already, or the library or one of its five names is missing (nothing stays loaded).
int BindAlertSend();
// Waits (bounded) for the network-message threads, then frees the library under the access
// lock: 0, or E_FAIL when the lock was not obtained or the library could not be freed.
int ReleaseAlertSend();
bool AlertSendBound();
// The entry points; valid while bound.
Sender BoundSender();

// Network-message threads in flight: each holds its own references on AlertSend.dll and on
// this library; ReleaseAlertSend waits for them with a bound.
void JobStarted();
void JobEnded();

// Limits the tests may shorten through ALERTNOTIFY_TEST_TIMES ("net=<ms>,finalize=<ms>");
// never lengthened.
DWORD NetWaitMs();      // the wait for a list's threads (120000)
DWORD FinalizeWaitMs(); // the wait for running threads before unbinding (120000)

} // namespace alertnotify
