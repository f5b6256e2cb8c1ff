// Conversations of the on-demand scan with parties outside its process: the manager service
// through IComunicacion (configuration reload, a LocalSystem task for an unprivileged caller),
// the old resident's communication loader, and the management agent's utility library.
#pragma once

#include "platform/win32.h"

#include <cstdint>

namespace demandscan {

// Each call initialises COM as a multithreaded apartment, creates the object, calls and
// releases. False when the object cannot be created or a call fails.
bool ComunicacionRecargarConfiguracion(uint32_t modules, bool reloadLanguage);
// The request travels enciphered with the shared key when the cipher library loads, else
// scrambled with the shared byte through the second method. True when the service started it.
bool ComunicacionLanzarTareaComoLocalSystem(const char* commandLine, const char* parameters,
                                            uint32_t sessionId);

// Registration with the old resident "KltSrv": true at once when it is not running.
bool IsKltSrvRunning();
bool KltComRegistrarProceso(uint32_t processId);
bool KltComDesregistrarProceso(uint32_t processId);

// Agent reports (state 1 started, 0 ended, 2 ended with an error); nothing when the agent's
// library or export is missing. The library is loaded by full path and only when trusted.
bool ReportarEstadoAnalisisAgente(const char* scanId, uint32_t state);
void EnviarInformesAgente();

} // namespace demandscan
