// Test library: plain, decorated and ordinal exports, a DllMain that logs its calls, and a
// thread routine that lets the library go as its thread ends.
#include "testlog.h"

namespace {
HINSTANCE g_instance = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        g_instance = instance;
    modtest_log("modlib", reason, instance);
    return TRUE;
}

extern "C" int ModLib_Add(int a, int b) {
    return a + b;
}
extern "C" int ModLib_Mul(int a, int b) {
    return a * b;
}
extern "C" int ModLib_Fast(int a) {
    return -a;
}
extern "C" int ModLib_Seven() {
    return 7;
}
// The instance DllMain received, so tests can compare it with the loaded handle.
extern "C" HINSTANCE ModLib_Instance() {
    return g_instance;
}

// A thread routine: drops the reference `module` (this library) and ends its thread, whose
// frame lies in the library being freed.
extern "C" DWORD WINAPI ModLib_FreeSelfAndExit(LPVOID module) {
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 7);
    return 1; // not reached
}

WL_EXPORT_STDCALL(ModLib_Mul, _ModLib_Mul, 8);
WL_EXPORT_FASTCALL(ModLib_Fast, ModLib_Fast, 4);
WL_EXPORT_ORDINAL(ModLib_Seven, 7);
