// Test library linked against altdep_base.dll by file name only: where that dependency comes
// from is the loader's search order.
// testlib-needs: altdep_base
#include "testlog.h"

extern "C" int AltDep_Base();

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    modtest_log("altdep_user", reason, instance);
    return TRUE;
}

extern "C" int AltDep_User() {
    return AltDep_Base() + 1;
}
