// Library entry of MailStorePlug.DLL.
#include "plug_state.h"

// Runs the load and unload work on process attach and detach, swallowing exceptions and returning
// TRUE even if that work fails.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason,
                                                                      LPVOID) {
    try {
        if (reason == DLL_PROCESS_ATTACH)
            mailplug::OnLoad();
        else if (reason == DLL_PROCESS_DETACH)
            mailplug::OnUnload();
    } catch (...) {
    }
    return TRUE;
}
