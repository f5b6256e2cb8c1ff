/*
 * Connects to the interface manager on demand and dispatches request packets through it. Enviar
 * calls Inicializar before each dispatch, so a connection that failed is tried again with the next
 * packet. Binding the client and opening the manager are tracked apart, in bound_ and handle_, so
 * a retry repeats just the step that failed; the destructor undoes them in reverse order.
 */
#include "imanager.h"

#include "common/imbridge_mod.h"
#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <string>

namespace demandscan {
namespace {

bool SetParam(HANDLE handle, DWORD parameter, DWORD value) {
    DWORD size = 4;
    return IMBRIDGE_MOD_ImSetGlobalParam(handle, parameter, &size, &value) == 0;
}

} // namespace

InterfaceManager::~InterfaceManager() {
    if (handle_)
        IMBRIDGE_MOD_ImTerminateInterfaceManager(handle_);
    if (bound_)
        IMBRIDGE_MOD_Finalizar();
}

bool InterfaceManager::Inicializar() {
    if (handle_)
        return true;
    if (GetSystemMetrics(SM_CLEANBOOT) != 0)
        return false;
    if (!bound_) {
        char dir[MAX_PATH + 1] = "";
        if (!GetProductDir(dir, MAX_PATH) || !dir[0])
            return false;
        std::string folder = dir;
        if (folder.back() != '\\')
            folder += '\\';
        bound_ = IMBRIDGE_MOD_Inicializar(nullptr, folder.c_str(), 0, nullptr) == 0;
        if (!bound_)
            return false;
    }
    HANDLE handle = IMBRIDGE_MOD_ImInitializeInterfaceManager();
    if (!handle)
        return false;
    handle_ = handle;
    sawQueueFull_ = false;
    SetParam(handle, 120, 0);
    SetParam(handle, 121, 10);
    return true;
}

int InterfaceManager::Enviar(const std::vector<uint8_t>& packet) {
    if (packet.empty() || !Inicializar())
        return kImUnavailable;
    int result = IMBRIDGE_MOD_ImDispatchRequest(handle_, packet.data());
    // Latched so the parameter is set once per connection; the packet that met the full queue is
    // not sent again here, its result goes back to the caller.
    if (result == kImQueueFull && !sawQueueFull_) {
        sawQueueFull_ = true;
        SetParam(handle_, 120, 1);
    }
    return result;
}

void InterfaceManager::EliminarConfiguracion(uint32_t configId) {
    if (handle_)
        IMBRIDGE_MOD_ImDeleteConfig(handle_, 20000, configId);
}

} // namespace demandscan
