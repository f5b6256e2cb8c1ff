// Exports of the self-protection library KLTSHLD.DLL (stand-in). Results: 1 success, 0 failure
// with the thread's last error, unless stated.
#pragma once

#include "platform/win32.h"

// Kinds of exemption a process can hold (counted per process and kind).
#define KLTSHLD_EXEMPT_FILES 0
#define KLTSHLD_EXEMPT_PROCESSES 1

// Bits of the state word of KLTSHLD_GetInfo (information 0).
#define KLTSHLD_STATE_INSTALLED 0x0001u  // InstallDir and at least one product
#define KLTSHLD_STATE_PROTECTING 0x0002u // never set: no driver here
#define KLTSHLD_STATE_RULES 0x0004u      // at least one protection rule
#define KLTSHLD_STATE_EXEMPTIONS 0x0008u // a live process holds an exemption
#define KLTSHLD_STATE_CLIENTS 0x0010u    // a live registered client
#define KLTSHLD_INFO_UNAVAILABLE 0xFFFFu // what clients keep when the library cannot answer

// Called by the library with an event code and the registered context.
typedef void(WINAPI* KLTSHLD_NOTIFY)(DWORD event, void* context);

extern "C" {
int KLTSHLD_Initialize(void);
int KLTSHLD_Finalize(void);
// Switches one exemption of the calling process on (counted) or off.
int KLTSHLD_SetExempted(DWORD kind, DWORD on);
int KLTSHLD_SetNotificationCallback(KLTSHLD_NOTIFY callback, void* context, DWORD flags);
// Registers the calling process as a client; the code must be the installation's client code.
int KLTSHLD_0001(const GUID* client);
// Unregisters the calling process's client registration.
int KLTSHLD_0002(const GUID* client);
// A rule protecting `object` (a path or key) of a kind; flags and reserved are kept.
int QMFRP_AddProtection(DWORD kind, const char* object, DWORD flags, DWORD reserved);
int QMFRP_RemoveProtection(DWORD kind, const char* object, DWORD flags);
// Installs from an install-data file (null: KLTSHLD.PSI beside the library).
int KLTSHLD_Install(const char* installData);
int KLTSHLD_Uninstall(const char* argument);
// Information 0: the state word into *value (*size at least 4).
int KLTSHLD_GetInfo(DWORD information, DWORD* value, DWORD* size);
int KLTSHLD_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
