// Test library whose DllMain refuses the process attach.
#include "testlog.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    modtest_log("failattach", reason, instance);
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}

extern "C" int FailAttach_Never() {
    return 1;
}
