// Test library standing in for the alert-forms library while the real one does not exist: the
// thirteen exports with the answers of the library's current build, and the test control
// AlertForms_TestControl. A test sets _Initialize's answer (STANDIN_ANSWER, e.g. -1 for a
// refusal); _Finalize records the steady-clock time it ran at (nanoseconds, as text), so a test
// can see how long the loader kept the library afterwards. Built once complete and once with
// the export named by ALERTFORMS_OMIT missing.
#include "standin_control.h"

#include "platform/win32.h"

#include <chrono>
#include <string>

namespace {
standin::Controls g_controls;

int Answer(const char* name, int value) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return -1;
    return d.answer ? static_cast<int>(*d.answer) : value;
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

ALERTFORMS_EXPORT int _ltMessageBox(HWND, const char* text, UINT flags) {
    g_controls.record("_ltMessageBox", std::string(text ? text : "") + "|" + std::to_string(flags));
    return Answer("_ltMessageBox", 0x10001);
}

ALERTFORMS_EXPORT void _VentanaAnalizandoDisquetes(int show) {
    g_controls.enter("_VentanaAnalizandoDisquetes");
    g_controls.record("_VentanaAnalizandoDisquetes", std::to_string(show));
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
ALERTFORMS_EXPORT int _AlertForms_MenuMoxa(void*) {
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
