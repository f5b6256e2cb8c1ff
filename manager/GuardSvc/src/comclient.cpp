/*
 * Starts COM for a client in the multithreaded apartment and connects it to the service's object;
 * a successful IniciarCOM must be paired with one DescargarCOM.
 */
#include "guardsvc/comclient.h"

bool InicializarSeguridad() {
    return SUCCEEDED(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                          RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr));
}

bool IniciarCOM(IComunicacion** out, bool withSecurity) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return false;
    if (withSecurity)
        InicializarSeguridad();
    if (!out)
        return true;
    *out = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Comunicacion, nullptr, CLSCTX_LOCAL_SERVER, IID_IComunicacion,
                                reinterpret_cast<void**>(out)))) {
        // Undoes CoInitializeEx too, so a caller that gets false has nothing to unload.
        DescargarCOM(out);
        return false;
    }
    return true;
}

void DescargarCOM(IComunicacion** object) {
    if (object && *object) {
        (*object)->Release();
        *object = nullptr;
    }
    CoUninitialize();
}
