// Pushing the configuration model into the resident protections: one applier per module slot,
// each a fixed sequence of resident-protection calls, run only on an open slot.
#pragma once

#include "config_model.h"

namespace guardsvc {

inline constexpr int kHandleSlots = 16;

// The dispatcher: steps in order, each under its bits of `mask`.
void EstablecerConfiguracion(DWORD* handles, ConfigModel* model, DWORD mask);
// The changed-settings word sent to CPoint (tests).
DWORD PalabraCambios();
void ReiniciarPalabraCambios();
// Whether the NAC presence event is open.
bool EventoNACAbierto();

// Installs or removes the web proxy's interceptor (nothing to install here: the interceptor
// library is absent, so a needed install answers false).
bool LanzarInterceptador(const ConfigModel& model, bool force, bool checkTrust);
bool ProxyNecesario(const ConfigModel& model, bool* providerOk);
// Starts the service loader program (trust-checked) when anti-spam needs the proxy and it is not
// running yet, else ends every process of its image name.
void LanzarSvcBoot(const ConfigModel& model);

} // namespace guardsvc
