// The resident window (see resident.h).
#include "resident.h"

#include "exemption.h"
#include "layer_installer.h"

#include "platform/win32.h"

namespace layersetup64 {
namespace {

// Keeps the process alive behind a window that is never shown and removes the provider on request
// or when the session ends. RunResident creates the window and pumps messages; WindowProc answers
// a removal with 1 or 0, and the quit message ends the loop.
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD diagnosis = 0;
    switch (message) {
    case kMsgQuit:
        PostQuitMessage(0);
        return 0;
    case kMsgRemove:
        return CallLayerInstaller(Operation::kUninstall, diagnosis) ? 1 : 0;
    case WM_ENDSESSION:
        // Windows sends zero here when the session is not ending after all, so the provider stays.
        if (wparam)
            return CallLayerInstaller(Operation::kUninstall, diagnosis) ? 1 : 0;
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

} // namespace

bool RunResident() {
    setupaid::CSelfProtectionExemption exemption;
    WNDCLASSA wc{};
    wc.style = CS_NOCLOSE | CS_DBLCLKS;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kWindowClass;
    if (RegisterClassA(&wc))
        CreateWindowExA(0, kWindowClass, kWindowName, WS_POPUP | WS_THICKFRAME, 0, 0, 0, 0, nullptr,
                        nullptr, wc.hInstance, nullptr);
    HMODULE kernel = GetModuleHandleA("Kernel32.dll");
    using ShutdownFn = BOOL(WINAPI*)(DWORD, DWORD);
    // Processes with higher levels are shut down first and the default is 0x280, so 0x100 lets
    // ordinary programs end before this one.
    if (auto set = kernel ? reinterpret_cast<ShutdownFn>(
                                GetProcAddress(kernel, "SetProcessShutdownParameters"))
                          : nullptr)
        set(0x100, 0);
    MSG msg;
    // GetMessageA returns 0 for WM_QUIT and -1 on error; both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return false;
}

} // namespace layersetup64
