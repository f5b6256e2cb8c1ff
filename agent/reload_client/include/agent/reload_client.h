// Reload requests of the agent components to the manager service: one IComunicacion object
// made as a local server in the multithreaded apartment per call. Not the common library's
// client of the same service; its names live in their own namespace.
#pragma once

#include "platform/win32.h"

namespace agentreload {

// RecargarIdioma when the language changed, then RecargarConfiguracion when the mask is not
// 0. True when the object was made and every call made succeeded.
bool ComunicacionRecargarConfiguracionIdioma(DWORD modules, bool languageChanged);
// RecargarModulosInstalados (mask, restart allowed) whatever the mask.
bool ComunicacionRecargarModulosInstalados(DWORD modules, bool restartAllowed);

} // namespace agentreload
