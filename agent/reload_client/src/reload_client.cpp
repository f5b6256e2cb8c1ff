// Manager reload client.
#include "agent/reload_client.h"

#include "common/comunicacion.h"

namespace agentreload {

namespace {

// Runs the calls on a fresh manager object and turns a failed creation or a thrown exception into
// false. The inner try lets Release run even when the calls throw.
template <class Fn> bool WithManager(Fn calls) {
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool result = false;
    try {
        IComunicacion* object = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_Comunicacion, nullptr, CLSCTX_LOCAL_SERVER,
                                       IID_IComunicacion, reinterpret_cast<void**>(&object))) &&
            object) {
            try {
                result = calls(object);
            } catch (...) {
                result = false;
            }
            object->Release();
        }
    } catch (...) {
        result = false;
    }
    // S_FALSE, the answer when the thread had already joined this apartment, counts as success and
    // needs its own CoUninitialize. RPC_E_CHANGED_MODE does not, and the work then runs in the
    // apartment the caller had chosen.
    if (SUCCEEDED(init))
        CoUninitialize();
    return result;
}

} // namespace

bool ComunicacionRecargarConfiguracionIdioma(DWORD modules, bool languageChanged) {
    return WithManager([&](IComunicacion* c) {
        // The language goes first; if it fails, the configuration call is skipped.
        if (languageChanged && FAILED(c->RecargarIdioma()))
            return false;
        if (modules != 0 && FAILED(c->RecargarConfiguracion(modules)))
            return false;
        return true;
    });
}

bool ComunicacionRecargarModulosInstalados(DWORD modules, bool restartAllowed) {
    return WithManager([&](IComunicacion* c) {
        return SUCCEEDED(c->RecargarModulosInstalados(modules, restartAllowed ? 1 : 0));
    });
}

} // namespace agentreload
