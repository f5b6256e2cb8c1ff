// The controller's use of the interface manager.
#include "imanager.h"

#include "common/imbridge_mod.h"

#include <mutex>

namespace guardsvc {

// Runs one interface-manager session at a time, closing the handle before the client library is
// released. `use` runs with the non-recursive lock held, so it must not call this function again.
int WithInterfaceManager(const std::string& installFolder, const std::function<int(HANDLE)>& use) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    if (IMBRIDGE_MOD_Inicializar(nullptr, installFolder.c_str(), 0, nullptr) != 0)
        return -1;
    int answer = -1;
    if (HANDLE im = IMBRIDGE_MOD_ImInitializeInterfaceManager()) {
        answer = use(im);
        IMBRIDGE_MOD_ImTerminateInterfaceManager(im);
    }
    IMBRIDGE_MOD_Finalizar();
    return answer;
}

} // namespace guardsvc
