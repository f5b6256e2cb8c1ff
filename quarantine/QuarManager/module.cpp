// Library entry of QuarManager.dll; the manager is made by MGC_Initialize, not at load.
#include "platform/win32.h"

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
