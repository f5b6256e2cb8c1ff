// ScanCore.dll: the exports live in the static core (src/api/). Loading the library builds its
// process-wide parts in a fixed order, then fills the item and malware registries; DllMain
// moves the interface state.
#include "api/api_state.h"
#include "items/items.h"
#include "runenv/runenv.h"

#include "platform/win32.h"

namespace {

// Runs while the library is loaded, before any export can be called. The function-local
// objects it touches are destroyed at unload in the reverse order.
struct StartUp {
    StartUp() {
        scancore::PrepareRegistration();             // the lock of the shared registration
        scancore::api::ThreadLastErrors::Instance(); // the per-thread last errors
        try {
            scancore::RegisterAllFactories();
        } catch (...) {
            // A code registered twice keeps its first creator; the library still loads.
        }
    }
};

StartUp g_startUp;

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        scancore::api::ApiState::Instance().Attach();
        break;
    case DLL_PROCESS_DETACH:
        scancore::api::ApiState::Instance().Detach();
        break;
    default:
        break;
    }
    return TRUE;
}
