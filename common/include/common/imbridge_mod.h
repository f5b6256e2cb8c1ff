// Loader of the interface-manager client IMBRIDGE.DLL: counted loads (32-bit count)
// serialised by the per-process named mutex "imbridge_mod.mutex" followed by the process id in
// base 36, waited for 2 s. A call that does not obtain it in time gives up.
#pragma once

#include "platform/win32.h"

inline constexpr const char kImBridgeFile[] = "IMBRIDGE.DLL";
inline constexpr const char kImBridgeMutexBase[] = "imbridge_mod.mutex";
inline constexpr DWORD kImBridgeLockWaitMs = 2000;

// Loads the client with its eleven exports, or counts one more use. `text` ending with a
// backslash is a folder that gets "IMBRIDGE.DLL"; any other non-empty text is the library's full
// path; null or empty: the folder of the module named moduleName (the program when null).
// `module` and `flags` are not used. 0 on success; 1 when the lock was not obtained in time, the
// path does not fit, or the library or an export is missing (nothing stays loaded).
int IMBRIDGE_MOD_Inicializar(HMODULE module, const char* text, DWORD flags, const char* moduleName);
// Under the mutex: drops one use when any is outstanding; the last one unloads. Nothing happens
// when the mutex is not obtained in time.
void IMBRIDGE_MOD_Finalizar();
// Frees the library and clears the count and every export (the caller holds the mutex).
void IMBRIDGE_MOD_Descargar();
// Creates or opens the process's named mutex and waits for it up to 2 s: the handle, owned by
// this thread (release and close it), or null when it was not obtained.
HANDLE IMBRIDGE_MOD_Lock();
// Outstanding uses (for diagnostics and tests).
unsigned IMBRIDGE_MOD_Usos();

// Forwarders (they test the export's pointer); the value while unbound follows "unbound:".
// A handle of the interface manager, 0 when it could not start. Unbound: 0.
HANDLE IMBRIDGE_MOD_ImInitializeInterfaceManager();
// Unbound: -1 for every call below.
int IMBRIDGE_MOD_ImTerminateInterfaceManager(HANDLE manager);
// Hands a request packet (the caller's; its u16 total size is at byte 10) to the manager; the
// manager's answer for it.
int IMBRIDGE_MOD_ImDispatchRequest(HANDLE manager, const void* packet);
int IMBRIDGE_MOD_ImEmptyByPID(HANDLE manager, DWORD processId);
int IMBRIDGE_MOD_ImSetConfig(HANDLE manager, DWORD kind, DWORD version, DWORD size,
                             const void* data);
int IMBRIDGE_MOD_ImSetConfigEx(HANDLE manager, DWORD base, DWORD configId, DWORD kind, DWORD size,
                               const void* data);
int IMBRIDGE_MOD_ImDeleteConfig(HANDLE manager, DWORD base, DWORD configId);
int IMBRIDGE_MOD_ImNewUserSession(HANDLE manager, DWORD sessionId, const char* userName,
                                  BOOL administrator);
int IMBRIDGE_MOD_ImDeleteUserSession(HANDLE manager, DWORD sessionId);
int IMBRIDGE_MOD_ImSetGlobalParam(HANDLE manager, DWORD parameter, const DWORD* size,
                                  const void* value);
int IMBRIDGE_MOD_ImGetGlobalParam(HANDLE manager, DWORD parameter, DWORD* size, void* value);
