// The Windows services and host plug-ins that belong to each protection module, the helper
// programs the service starts, and the working-set rhythm over the product's processes.
#pragma once

#include "platform/win32.h"

#include <string>

namespace guardsvc {

// Service kinds: 0 "KltSrv", 1 "MxShellSrv", 2 "BhvSrv", 3 "QMHost", 4 "KltFnSvr".
const char* ObtenerNombreServicio(int kind);
bool ObtenerEstadoServicio(int kind);
bool ObtenerTipoInicioServicio(int kind, DWORD* type);
bool EstablecerTipoInicioServicio(int kind, DWORD type);
bool EstablecerEstadoServicio(bool wait, int kind, bool on);

void EstablecerSeccionCritica(bool create);
void EstablecerInformacionInicial(DWORD behaviouralBits, DWORD hostBits, bool mailInstalled);
// Brings the services and plug-ins of `bits` into the on or off state. The result: whether the
// last service examined already ran before the call acted on it (true when none was examined);
// false when a plug-in did not start or the state is not set up.
bool GestionarServicios(bool on, DWORD bits);
// Whether the module's service (or plug-in) starts automatically; known tells whether the bits
// name a module service at all.
bool EstaActivadoServicio(DWORD bits, bool* known);

// Starts a program (a bare name from the install folder) hidden as the service's own user,
// after its file-trust check when asked; with wait until it ends.
bool LanzarPrograma(const char* program, const char* arguments, bool wait, bool checkTrust);
// The same, storing the exit code of a program waited for.
bool LanzarPrograma(const char* program, const char* arguments, bool wait, bool checkTrust,
                    DWORD* exitCode);

// Working-set reduction over the product's 17 programs (trimming itself has no effect here).
bool IniciarGestionWorkingSet();
void FinalizarGestionWorkingSet();
// The process ids the working-set table holds now (tests).
unsigned WorkingSetTracked();

// The install folder with a trailing backslash ("" when unknown).
std::string InstallFolder();

} // namespace guardsvc
