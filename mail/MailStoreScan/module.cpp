// Library entry of MailStoreScan.dll: it only remembers its module.
#include "mailstorescan/exchext.h"

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE module,
                                                                      DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        EstablecerModuloExtension(reinterpret_cast<HMODULE>(module));
    return TRUE;
}
