// Test library standing in for the firewall console FwConsole.dll: its three exports. The
// configuration window is a top-level window of class "TFormConfigFW" whose message loop runs
// until it is closed; a line per call goes to "FwConsole.journal" beside the library when a
// test has made that file.
#include "platform/win32.h"

#include <string>

namespace {

void Journal(const char* line) {
    HMODULE self = nullptr;
    char path[MAX_PATH];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&Journal), &self) ||
        !GetModuleFileNameA(self, path, sizeof path))
        return;
    std::string file(path);
    file = file.substr(0, file.rfind('\\') + 1) + "FwConsole.journal";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    SetFilePointer(h, 0, nullptr, FILE_END);
    std::string data = std::string(line) + "\n";
    DWORD written = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
}

LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (msg == WM_ACTIVATE)
        Journal(LOWORD(w) ? "activated" : "deactivated");
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

#define FW_EXPORT extern "C" __attribute__((visibility("default")))

FW_EXPORT BOOL _FwConsole_Inicializar() {
    Journal("init");
    return TRUE;
}

FW_EXPORT void _FwConsole_ShowConfigurationFW() {
    Journal("show");
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "TFormConfigFW";
    RegisterClassExA(&wc);
    HWND w = CreateWindowExA(0, "TFormConfigFW", "Firewall", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10,
                             10, 200, 100, nullptr, nullptr, nullptr, nullptr);
    if (!w)
        return;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
}

FW_EXPORT void _FwConsole_Finalizar() {
    Journal("fin");
}
