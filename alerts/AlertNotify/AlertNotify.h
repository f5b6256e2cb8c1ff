// AlertNotify.dll, the remote-alert plug-in of the interface manager: Initialize once, then
// DoNetAlert or DoMailAlert with the remote-alert configuration (ImAlertContext, 4160 bytes)
// and the event (the manager's request packet), Finalize before unloading. Each answers 0 or
// E_FAIL and never throws.
#pragma once

extern "C" {
int Initialize(void);
int Finalize(void);
int DoNetAlert(const void* context, const void* event);
int DoMailAlert(const void* context, const void* event);
}

typedef int (*ALERTNOTIFY_INITIALIZE)(void);
typedef int (*ALERTNOTIFY_FINALIZE)(void);
typedef int (*ALERTNOTIFY_DOALERT)(const void* context, const void* event);
