// Stand-in for the diagnosis probe library of the resident protections: a module is running
// when its program runs in the machine root's process list, active when the test setting
// "active.<module>" is non-zero; the filter flags ("filters") and the shared-file monitor state
// ("sharewatch": bit 0 present, 1 running, 2 active) answer zero unless a test sets them. The
// other calls answer 0 ("not available"). Module numbers and their programs:
//   2 KltSmtp.exe, 5 KltMail.exe, 14 KltNet.exe, 17 KltFw.exe, 18 KltIrc.exe, 22 KltWeb.exe.
#include "platform/win32.h"

#include "standin_control.h"

#include <cstring>
#include <string>

namespace {

// Answers module queries from a fixed program table, the process list and the test settings. Each
// query works out its natural answer and passes it through Gate, where a test can force a failure
// or another value. These controls are shared by the whole library and reached through
// DiagProbe_TestControl, so what a test sets there affects later calls.
standin::Controls g_controls;

const char* ProgramOf(int module) {
    switch (module) {
    case 2:
        return "KltSmtp.exe";
    case 5:
        return "KltMail.exe";
    case 14:
        return "KltNet.exe";
    case 17:
        return "KltFw.exe";
    case 18:
        return "KltIrc.exe";
    case 22:
        return "KltWeb.exe";
    default:
        return nullptr;
    }
}

bool Runs(const char* image) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32 entry{};
    // Process32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    bool found = false;
    // Image names are compared without regard to case, and the walk ends at the first match.
    for (BOOL more = Process32First(snapshot, &entry); more && !found;
         more = Process32Next(snapshot, &entry))
        found = lstrcmpiA(entry.szExeFile, image) == 0;
    CloseHandle(snapshot);
    return found;
}

long long Setting(const std::string& name) {
    // A setting that no test has made counts as 0.
    return g_controls.setting(name.c_str()).value_or(0);
}

int Gate(const char* name, int value) {
    // A forced failure wins over a forced answer, and both win over the computed value.
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return value;
}

} // namespace

extern "C" {

int DiagProbe_InitApi() {
    return Gate("DiagProbe_InitApi", 1);
}
int DiagProbe_ReleaseApi() {
    return Gate("DiagProbe_ReleaseApi", 1);
}
int DiagProbe_EstaModuloInstalado(int module, const char*) {
    // Installed means only that the number is in the table; no file is looked for.
    return Gate("DiagProbe_EstaModuloInstalado", ProgramOf(module) ? 1 : 0);
}
int DiagProbe_IsModuleRunning(int module, const char* folder) {
    // Recorded before Gate decides, so a call that is made to fail is logged too. A null folder is
    // logged as empty text.
    g_controls.record("DiagProbe_IsModuleRunning",
                      std::to_string(module) + " " + (folder ? folder : ""));
    const char* program = ProgramOf(module);
    return Gate("DiagProbe_IsModuleRunning", program && Runs(program) ? 1 : 0);
}
int DiagProbe_IsModuleActive(int module, const char* folder) {
    g_controls.record("DiagProbe_IsModuleActive",
                      std::to_string(module) + " " + (folder ? folder : ""));
    // Module 14 reads the setting "active.14". The process list is not consulted, so a module can
    // be active without running.
    return Gate("DiagProbe_IsModuleActive",
                ProgramOf(module) && Setting("active." + std::to_string(module)) ? 1 : 0);
}
int DiagProbe_IsKltSigFileOK(const char*) {
    return Gate("DiagProbe_IsKltSigFileOK", 0);
}
int DiagProbe_IsKltSigActualized(const char*) {
    return Gate("DiagProbe_IsKltSigActualized", 0);
}
int DiagProbe_IsEngineOK(const char*) {
    return Gate("DiagProbe_IsEngineOK", 0);
}
int DiagProbe_DoDiagnostic(const char*) {
    return Gate("DiagProbe_DoDiagnostic", 0);
}
int DiagProbe_ObtenerEstadoFiltros_NXW(const char*, uint8_t* flags) {
    // The flags are written before Gate, so they are filled in even when the call is made to
    // report failure. Only the low 8 bits of the setting fit.
    if (flags)
        *flags = static_cast<uint8_t>(Setting("filters"));
    return Gate("DiagProbe_ObtenerEstadoFiltros_NXW", flags ? 1 : 0);
}
int DiagProbe_ChequeoCorporativo(const char*) {
    return Gate("DiagProbe_ChequeoCorporativo", 0);
}
int DiagProbe_IsSHAREWATCH_OK(const char*, uint8_t* state) {
    const long long bits = Setting("sharewatch");
    if (state) {
        // A setting of 5 gives the bytes 1, 0, 1.
        state[0] = bits & 1 ? 1 : 0;
        state[1] = bits & 2 ? 1 : 0;
        state[2] = bits & 4 ? 1 : 0;
    }
    return Gate("DiagProbe_IsSHAREWATCH_OK", state ? 1 : 0);
}
int DiagProbe_ObtenerEstadoFiltrosCF(const char*, uint8_t* flags) {
    // The output is cleared although the call reports 0, so the caller does not read an
    // uninitialised byte.
    if (flags)
        *flags = 0;
    return Gate("DiagProbe_ObtenerEstadoFiltrosCF", 0);
}

int DiagProbe_TestControl(int command, const char* name, long long value, char* buffer,
                          unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
