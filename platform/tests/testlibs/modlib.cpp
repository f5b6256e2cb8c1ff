// Test library: plain, decorated and ordinal exports, and a DllMain that logs its calls.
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

WL_EXPORT_STDCALL(ModLib_Mul, _ModLib_Mul, 8);
WL_EXPORT_FASTCALL(ModLib_Fast, ModLib_Fast, 4);
WL_EXPORT_ORDINAL(ModLib_Seven, 7);
