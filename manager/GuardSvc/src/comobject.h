// CComunicacion: the COM object of the control channel and its class factory.
#pragma once

#include "common/comunicacion.h"

namespace guardsvc {

// The class object registered by the service (multiple use, local server).
IClassFactory* ComunicacionFactory();
// Loads the type information of IComunicacion (registered type library); false when absent.
bool LoadComunicacionTypeInfo();
void ReleaseComunicacionTypeInfo();

} // namespace guardsvc
