// The helpers of the layered service provider: its test programs, the 32-bit installer library
// and the 64-bit installer program of the install folder. One process-wide lock (the provider
// lock) serialises the test and the installation between the service's threads.
#pragma once

#include "platform/win32.h"

namespace guardsvc {

// Runs "ProviderProbe.exe" and, under WOW64 once that exited with 0, "ProviderProbe64.exe",
// hidden, waiting for each; *exitCode is the last exit code. False when one cannot run.
bool EjecutarPruebaLSP(DWORD* exitCode, bool checkTrust);
// Under the provider lock: whether the provider test passes (exit code 0).
bool ComprobarLSP(bool checkTrust);
// Installs (InstalarLsp: 0 or 1) or removes (DesInstalarLsp: 0 or 2) the provider through
// "LayerSetup.DLL", loaded by full path after its trust check, then runs the test.
bool InstalarDesinstalarLSP(bool install, DWORD* exitCode, bool checkTrust);
// Under the provider lock: installs or removes; an install that fails or whose test does not
// pass is removed and installed again.
bool LSPSetup(bool install, bool checkTrust);
// "LayerSetup64.exe INSTALAR" (after closing a resident one) or "RESIDENTE", not waited for.
bool LanzarLayerSetup64(bool install, bool checkTrust);
// Message 1026 to the resident installer's window, or "LayerSetup64.exe DESINSTALAR".
bool DesinstalarLayerSetup64(bool checkTrust);
// Message 1025 to the resident installer's window, then up to 30 s for it to end; false
// without the window.
bool CerrarLayerSetup64();
// "KltUpg.exe -c:all -Roaming", not waited for.
bool LanzarKLTUpg(bool checkTrust);

} // namespace guardsvc
