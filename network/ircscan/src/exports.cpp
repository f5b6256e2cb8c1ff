// The three exports and the interface object.
#include "ircscan/ircscan.h"

#include "connection.h"
#include "plugins.h"

#include <new>

namespace {

// Exceptions of a run end here, since none may cross the interface to the host; the caller gets 0
// whether the run finished or threw.
class IrcProxyInterface : public ProxyInterfaceBase {
public:
    int Run(const DatosConexionProxy* record, uint32_t host_value) override {
        try {
            ircscan::RunConnection(record, host_value);
        } catch (...) {
        }
        return 0;
    }
    int Idle(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    try {
        if (reason == DLL_PROCESS_DETACH)
            ircscan::ReleasePlugins();
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// On 0 the caller owns the object and gives it back through ReleaseProxyInterface. A failed
// allocation stores null and answers -1, as nothrow new returns null instead of throwing.
int GetProxyInterface(ProxyInterfaceBase** out) {
    try {
        if (!out)
            return -1;
        *out = new (std::nothrow) IrcProxyInterface;
        return *out ? 0 : -1;
    } catch (...) {
        if (out)
            *out = nullptr;
        return -1;
    }
}

// Clearing the slot after the delete makes a second release through the same slot answer -1
// instead of deleting twice.
int ReleaseProxyInterface(ProxyInterfaceBase** slot) {
    try {
        if (!slot || !*slot)
            return -1;
        delete *slot;
        *slot = nullptr;
        return 0;
    } catch (...) {
        return -1;
    }
}

int KLTCOUNT_IncrCounter(void) {
    return 4;
}
}
