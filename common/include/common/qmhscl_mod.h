// Loader of the outside plug-in host client QMHSCL.DLL: counted loads (8-bit count) under the
// loader lock. The load connects with _0003_ (up to 10 tries, 250 ms apart); the last release
// disconnects with _0001_ when the load had connected. A use of a forwarder is bracketed by
// the caller's QMHSCL_MOD_Inicializar and QMHSCL_MOD_Finalizar.
#pragma once

#include "platform/win32.h"

inline constexpr const char kQmhsclFile[] = "QMHSCL.DLL";
// Tries of _0003_ at the load, and the pause between two of them.
inline constexpr int kQmhsclConnectTries = 10;
inline constexpr DWORD kQmhsclConnectPauseMs = 250;

// Loads <folder>QMHSCL.DLL (the folder text followed directly by the name; null gives the bare
// name) with its 13 numbered exports (all required) and connects; loaded: counts one more use
// (at most 255). True on success; false with nothing loaded when the library or an export is
// missing or _0003_ answered 0 ten times.
bool QMHSCL_MOD_Inicializar(const char* folder);
// Releases one use when any is outstanding; the last one calls _0001_ (when connected) and
// frees the library.
void QMHSCL_MOD_Finalizar();
// Drops one reference (taking the loader lock when takeLock is set).
void QMHSCL_MOD_Descargar(bool takeLock);
unsigned QMHSCL_MOD_Usos();

// Forwarders: true exactly when the export answered non-zero; false while the library is not
// loaded. Argument meanings are the host client's (outside/QMHSCL/QMHSCL.h).
bool QMHSCL_MOD_Call0006(const char* name, void* info);
bool QMHSCL_MOD_Call0007(void* entries, DWORD* size, DWORD* count);
bool QMHSCL_MOD_Call0008(const char* name);
bool QMHSCL_MOD_Call0009(const char* name);
bool QMHSCL_MOD_Call0010(const char* name);
bool QMHSCL_MOD_Call0011(const char* name);
bool QMHSCL_MOD_Call0013(const void* entry, DWORD size);
