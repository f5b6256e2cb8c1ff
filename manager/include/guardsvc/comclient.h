// The small COM self-check of the manager's clients and of the service itself.
#pragma once

#include "common/comunicacion.h"

// CoInitializeEx (multithreaded); with security, the calling token's descriptor; with an out
// pointer, the Comunicacion object as a local server. False (and COM released) on failure.
bool IniciarCOM(IComunicacion** out, bool withSecurity);
// Releases and clears the pointer when set, then CoUninitialize.
void DescargarCOM(IComunicacion** object);
// CoInitializeSecurity with the owner and group of the calling token, packet level.
bool InicializarSeguridad();
