// Test library standing in for the alert-forms library while the real one does not exist: the
// thirteen exports with the answers of the library's current build, and the test control
// AlertForms_TestControl. A test sets _Initialize's answer (STANDIN_ANSWER, e.g. -1 for a
// refusal); _Finalize records the steady-clock time it ran at (nanoseconds, as text), so a test
// can see how long the loader kept the library afterwards. Built once complete and once with
// the export named by ALERTFORMS_OMIT missing. _AlertForms_MenuMoxa takes the tray-menu request
// by value and records it as "size=.. owner=<hex> x=.. y=.. product=.. flags=<hex> blocked=..";
// _ltMessageBox (text, caption, style) records "text|caption|style".
#include "standin_control.h"

#include "common/tray_menu_request.h"

#include "platform/win32.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {
standin::Controls g_controls;

int Answer(const char* name, int value) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return -1;
    return d.answer ? static_cast<int>(*d.answer) : value;
}
// A caller in another process is seen through "AlertForms.journal" beside the library: when a
// test has made that file, each menu request, message box ("box text|caption|style") and
// floppy-window call ("window 1") is appended to it as one line.
void Journal(const std::string& line) {
    HMODULE self = nullptr;
    char path[MAX_PATH];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&Journal), &self) ||
        !GetModuleFileNameA(self, path, sizeof path))
        return;
    std::string file(path);
    file = file.substr(0, file.rfind('\\') + 1) + "AlertForms.journal";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    SetFilePointer(h, 0, nullptr, FILE_END);
    std::string data = line + "\n";
    DWORD written = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
}
} // namespace

#define ALERTFORMS_EXPORT extern "C" __attribute__((visibility("default")))
#ifdef ALERTFORMS_OMIT
#define ALERTFORMS_NAME(name) name##_omitted
#else
#define ALERTFORMS_NAME(name) name
#endif

ALERTFORMS_EXPORT int _Initialize() {
    return Answer("_Initialize", 0);
}

ALERTFORMS_EXPORT int _Finalize() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    g_controls.record(
        "_Finalize",
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    return Answer("_Finalize", 0);
}

ALERTFORMS_EXPORT int _ltMessageBox(const char* text, const char* caption, UINT style) {
    const std::string line = std::string(text ? text : "") + "|" + (caption ? caption : "") + "|" +
                             std::to_string(style);
    g_controls.record("_ltMessageBox", line);
    Journal("box " + line);
    return Answer("_ltMessageBox", 0x10001);
}

ALERTFORMS_EXPORT void _VentanaAnalizandoDisquetes(int show) {
    g_controls.enter("_VentanaAnalizandoDisquetes");
    g_controls.record("_VentanaAnalizandoDisquetes", std::to_string(show));
    Journal("window " + std::to_string(show));
}

ALERTFORMS_EXPORT int _LanzarAlerta(void*) {
    return Answer("_LanzarAlerta", 0);
}
ALERTFORMS_EXPORT int _LanzarAlertaEx(void*) {
    return Answer("_LanzarAlertaEx", 0x10001);
}
ALERTFORMS_EXPORT int _ltMessageBoxEx(void*) {
    return Answer("_ltMessageBoxEx", 0x10001);
}
ALERTFORMS_EXPORT int _ltMessageBoxWSC(void*) {
    return Answer("_ltMessageBoxWSC", 0x10001);
}
ALERTFORMS_EXPORT int _ShowLocalAlert(void*) {
    return Answer("_ShowLocalAlert", 3);
}
ALERTFORMS_EXPORT void _AlertForms_Configure() {
    g_controls.enter("_AlertForms_Configure");
}
ALERTFORMS_EXPORT int _AlertForms_MenuMoxa(TRAY_MENU_REQUEST r) {
    char text[192];
    std::snprintf(text, sizeof text, "size=%u owner=%lx x=%ld y=%ld product=%u flags=%x blocked=%u",
                  static_cast<unsigned>(r.Size),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r.OwnerWindow)),
                  static_cast<long>(r.PositionX), static_cast<long>(r.PositionY),
                  static_cast<unsigned>(r.ProductCode), static_cast<unsigned>(r.Flags),
                  static_cast<unsigned>(r.BlockedCount));
    g_controls.record("_AlertForms_MenuMoxa", text);
    Journal(text);
    return Answer("_AlertForms_MenuMoxa", 0);
}
ALERTFORMS_EXPORT int _QMNUI_EmptyByPID(DWORD) {
    return Answer("_QMNUI_EmptyByPID", 0);
}
ALERTFORMS_EXPORT int ALERTFORMS_NAME(_ConfigurarProxy)(HWND) {
    return Answer("_ConfigurarProxy", 0);
}

ALERTFORMS_EXPORT int AlertForms_TestControl(int command, const char* name, long long value,
                                             char* buffer, unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}
