// Loader of the resident-protection library LiveGuardApi.dll for one process, and one
// forwarder per export (LIVEGUARDAPIMOD_<export>, the list in common/liveguard_exports.h). A
// forwarder answers -10 while the library is not loaded, 1 when it lacks the export, else the
// export's result. Initialise and finalise are serialised by a per-process named mutex; the
// library is loaded once and unloaded by one finalise (no count).
#pragma once

#include "common/liveguard_exports.h"
#include "platform/win32.h"

inline constexpr const char kLiveGuardFile[] = "LiveGuardApi.dll";
inline constexpr DWORD kLiveGuardApiVersion = 19;
inline constexpr int kLiveGuardNotLoaded = -10;
inline constexpr int kLiveGuardMissing = 1;
// The client's identification, written by setup (SYSTEM and Administrators only) and never
// traced: HKLM <kLiveGuardKey> "ClientBlock" (kLiveGuardBlockSize bytes) and "ClientCheck".
inline constexpr const char kLiveGuardKey[] = "Software\\Qimra Software\\LiveGuard";
inline constexpr DWORD kLiveGuardBlockSize = 77;

// Loads and accepts the library: a path ending in a backslash names its folder, another path
// the file; without one, the folder of the module (by handle, by name, else the program). 0 when
// loaded (also already), 1 on failure with nothing loaded.
int LIVEGUARDAPI_MOD_Inicializar(HMODULE module, const char* path, DWORD flags,
                                 const char* moduleName);
void LIVEGUARDAPI_MOD_Finalizar();
// "__QMI_LIVEGUARDAPIMOD_<pid in 8 hex digits>" into a 260-byte buffer; the buffer.
char* LIVEGUARDAPI_MOD_MutexName(char* buffer);

#define LIVEGUARD_WHEN_FORWARDED(...) __VA_ARGS__
#define LIVEGUARD_WHEN_NOT_FORWARDED(...)
#define LIVEGUARD_DECLARE_FORWARDER(name, words, required, forwarded)                              \
    LIVEGUARD_WHEN_##forwarded(int WINAPI LIVEGUARDAPIMOD_##name(LIVEGUARD_PARAMS_##words);)
LIVEGUARD_EXPORTS(LIVEGUARD_DECLARE_FORWARDER)
#undef LIVEGUARD_DECLARE_FORWARDER
