// Console.exe: the firewall configuration window of FwConsole.dll as a program of its own, one
// per session ("Local\QIMRA.FW.CONSOLE"); a second copy brings the first one's window forward
// and ends with -1. FwConsole.dll is loaded by full path from this program's folder only.
#include "platform/win32.h"

#include "common/product_characteristics.h"

#include <string>

namespace {

constexpr char kMutex[] = "Local\\QIMRA.FW.CONSOLE";
constexpr char kWindowClass[] = "TFormConfigFW";
constexpr int kNotRun = -1;

bool FirewallInstalled() {
    static ProductCharacteristicsRecord record; // 47 KB: off the stack
    record.tag = kProductCharacteristicsTag;
    return LeerDatosQimraCHP(&record) && record.residentModules1[56 - 53] != 0;
}

std::string OwnFolder() {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n < sizeof path ? n : 0);
    return p.substr(0, p.find_last_of('\\') + 1);
}

// The first copy's window: restored when minimised, in front, on top. (The layer keeps no
// owned pop-ups apart from their window, so the window itself goes on top.)
void BringForward() {
    HWND w = FindWindowA(kWindowClass, nullptr);
    if (!w)
        return;
    if (GetWindowLongPtrA(w, GWL_STYLE) & WS_MINIMIZE)
        ShowWindow(w, 9); // SW_RESTORE
    SetForegroundWindow(w);
    SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void ShowConsole() {
    const std::string path = OwnFolder() + "FwConsole.dll";
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return;
    using Init = BOOL (*)();
    using Show = void (*)();
    using Fin = void (*)();
    auto init = reinterpret_cast<Init>(GetProcAddress(lib, "_FwConsole_Inicializar"));
    if (init && init())
        if (auto show =
                reinterpret_cast<Show>(GetProcAddress(lib, "_FwConsole_ShowConfigurationFW")))
            show();
    if (auto fin = reinterpret_cast<Fin>(GetProcAddress(lib, "_FwConsole_Finalizar")))
        fin();
    FreeLibrary(lib);
}

int Run() {
    if (!FirewallInstalled())
        return kNotRun;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, kMutex);
    DWORD created = GetLastError();
    if (!mutex)
        return kNotRun;
    if (created == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        BringForward();
        return kNotRun;
    }
    ShowConsole();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return static_cast<int>(created);
}

} // namespace

// The full 32-bit exit code (-1 as 0xFFFFFFFF) goes through ExitProcess.
int main() {
    ExitProcess(static_cast<UINT>(Run()));
}
