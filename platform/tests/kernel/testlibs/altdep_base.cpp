// Test library that altdep_user depends on.
#include "testlog.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    modtest_log("altdep_base", reason, instance);
    return TRUE;
}

extern "C" int AltDep_Base() {
    return 42;
}
