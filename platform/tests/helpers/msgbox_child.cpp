// Shows a message box (style from argv[1]) owned by a window of its own and answers it from a
// second thread: argv[2] is the text of the button to click ("-" presses Escape instead).
// Prints "answer <id> owner_disabled <0|1> box <left> <top> <right> <bottom>".
#include "platform/win32.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// These three globals carry the driver thread's findings to main. g_box is a plain RECT: main
// reads it after join(), which orders the driver's writes before the reads. If no visible box is
// found they keep their zeros.
std::atomic<int> g_owner_disabled{0};
std::atomic<bool> g_answered{false};
RECT g_box{0, 0, 0, 0};

void drive(HWND owner, std::string button) {
    HWND box = nullptr;
    // Up to 1000 tries with 10 ms sleeps give the box about ten seconds to appear. g_answered ends
    // the wait early once MessageBoxA has returned, so join() is not held up.
    for (int i = 0; i < 1000 && !box && !g_answered; ++i) {
        box = FindWindowA("#32770", "Pregunta");
        if (!box || !IsWindowVisible(box)) {
            box = nullptr;
            Sleep(10);
        }
    }
    if (!box)
        return;
    Sleep(200); // drawn and shown on the server
    GetWindowRect(box, &g_box);
    // Sampled while the box is still up; after the input below the owner may be enabled again.
    g_owner_disabled = !IsWindowEnabled(owner);
    if (button == "-") {
        INPUT k[2] = {};
        k[0].type = k[1].type = INPUT_KEYBOARD;
        k[0].ki.wVk = k[1].ki.wVk = VK_ESCAPE;
        k[1].ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(2, k, sizeof(INPUT));
        return;
    }
    HWND b = FindWindowExA(box, nullptr, "Button", button.c_str());
    RECT r{};
    if (!b || !GetWindowRect(b, &r))
        return;
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    // Absolute coordinates span 65536 steps over a screen taken as 1024 by 768. The added 1
    // offsets the truncation: y 100 gives 8533, which scales back to 99, while 8534 gives 100.
    in[0].mi.dx = ((r.left + r.right) / 2) * 65536 / 1024 + 1;
    in[0].mi.dy = ((r.top + r.bottom) / 2) * 65536 / 768 + 1;
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
}

LRESULT CALLBACK owner_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = owner_proc;
    wc.lpszClassName = "MsgBoxOwner";
    RegisterClassExA(&wc);
    HWND owner = CreateWindowExA(0, "MsgBoxOwner", "owner", WS_POPUP | WS_VISIBLE, 100, 100, 400,
                                 300, nullptr, nullptr, nullptr, nullptr);
    // MessageBoxA blocks until it is answered, so the driver has to be running first.
    std::thread driver(drive, owner, std::string(argv[2]));
    const int answer =
        MessageBoxA(owner, "\xBFGuardar los cambios antes de salir del programa?", "Pregunta",
                    static_cast<UINT>(std::strtoul(argv[1], nullptr, 0)));
    g_answered = true;
    driver.join();
    std::printf("answer %d owner_disabled %d box %d %d %d %d enabled_after %d\n", answer,
                g_owner_disabled.load(), g_box.left, g_box.top, g_box.right, g_box.bottom,
                IsWindowEnabled(owner) ? 1 : 0);
    std::fflush(stdout);
    DestroyWindow(owner);
    return 0;
}
