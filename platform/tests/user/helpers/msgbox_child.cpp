// Shows a message box (style from argv[1]) owned by a window of its own and answers it from a
// second thread: argv[2] is the text of the button to click ("-" presses Escape instead).
// Prints "answer <id> owner_disabled <0|1> box <left> <top> <right> <bottom>".
// With argv[1] "menu" it tracks a popup menu of three items instead and clicks item argv[2]
// (an index; "-" presses Down, Down, Enter), printing "answer <id> box ...".
// With argv[1] "dialog" it runs dialog 100 of the library argv[2] (a Windows path): a click in
// the name field, "ana" typed, a click on the check box, Enter; the answer is 7 when the
// dialog saw both, 8 otherwise.
#include "input_support.h"
#include "platform/win32.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_owner_disabled{0};
std::atomic<bool> g_answered{false};
RECT g_box{0, 0, 0, 0};

using desktoptest::click_at;
using desktoptest::press;

// Rounds of 10 ms the driver waits for what it sent to take effect: a minute, far more than a
// loaded machine needs; only a failing run waits that long (and fails on its answer).
constexpr int kPatience = 6000;

// Waits for `done`; a wait given up is told on stderr, for the failing test's log.
template <class F> void wait_for(const char* what, F&& done) {
    for (int i = 0; i < kPatience; ++i) {
        if (done())
            return;
        Sleep(10);
    }
    std::fprintf(stderr, "msgbox_child: gave up waiting for %s\n", what);
}

// Waits until the X server shows a window at the place and size of `box` (the layer maps a
// top-level window after its first paint), so that a click lands on it; off-screen there is
// nothing to wait for.
void wait_shown_on_server(const RECT& box) {
    const char* mode = std::getenv("WINLAYER_DISPLAY");
    if (!std::getenv("DISPLAY") || !mode || std::strcmp(mode, "x11") != 0)
        return;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return;
    const Window root = DefaultRootWindow(dpy);
    for (int i = 0; i < kPatience; ++i) {
        Window child = None;
        int x = 0, y = 0;
        XTranslateCoordinates(dpy, root, root, (box.left + box.right) / 2,
                              (box.top + box.bottom) / 2, &x, &y, &child);
        XWindowAttributes a{};
        if (child != None && XGetWindowAttributes(dpy, child, &a) && a.map_state == IsViewable &&
            a.x == box.left && a.y == box.top && a.width == box.right - box.left &&
            a.height == box.bottom - box.top)
            break;
        Sleep(10);
    }
    XCloseDisplay(dpy);
}

void drive(HWND owner, std::string button) {
    HWND box = nullptr;
    for (int i = 0; i < kPatience && !box && !g_answered; ++i) {
        box = FindWindowA("#32770", "Pregunta");
        if (!box || !IsWindowVisible(box)) {
            box = nullptr;
            Sleep(10);
        }
    }
    if (!box)
        return;
    GetWindowRect(box, &g_box);
    wait_shown_on_server(g_box);
    g_owner_disabled = !IsWindowEnabled(owner);
    if (button == "-") {
        press(VK_ESCAPE);
        return;
    }
    HWND b = FindWindowExA(box, nullptr, "Button", button.c_str());
    RECT r{};
    if (!b || !GetWindowRect(b, &r))
        return;
    click_at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

LRESULT CALLBACK owner_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, msg, w, l);
}

void drive_menu(std::string item) {
    HWND popup = nullptr;
    for (int i = 0; i < kPatience && !popup; ++i) {
        popup = FindWindowA("#32768", nullptr);
        if (!popup)
            Sleep(10);
    }
    if (!popup)
        return;
    GetWindowRect(popup, &g_box);
    wait_shown_on_server(g_box);
    if (item == "-") {
        press(VK_DOWN);
        press(VK_DOWN);
        press(VK_RETURN);
        return;
    }
    // Rows of 20 pixels after a border of 3.
    click_at(g_box.left + 30, g_box.top + 3 + 20 * std::atoi(item.c_str()) + 10);
}

int track_menu(HWND owner, const char* item) {
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, 101, "&Abrir");
    AppendMenuA(menu, MF_STRING, 102, "Analizar");
    AppendMenuA(menu, MF_STRING, 103, "Salir");
    SetForegroundWindow(owner);
    std::thread driver(drive_menu, std::string(item));
    const int answer =
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 600, 500, 0, owner, nullptr);
    driver.join();
    DestroyMenu(menu);
    return answer;
}

INT_PTR CALLBACK dialog_proc(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_COMMAND && (w & 0xFFFF) == IDOK) {
        char name[32] = {};
        GetDlgItemTextA(h, 101, name, sizeof name);
        EndDialog(h, std::strcmp(name, "ana") == 0 && IsDlgButtonChecked(h, 103) ? 7 : 8);
        return TRUE;
    }
    if (msg == WM_COMMAND && (w & 0xFFFF) == IDCANCEL) {
        EndDialog(h, IDCANCEL);
        return TRUE;
    }
    return msg == WM_INITDIALOG;
}

void centre_click(HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    click_at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

void drive_dialog(HWND owner) {
    HWND d = nullptr;
    for (int i = 0; i < kPatience && !d && !g_answered; ++i) {
        d = FindWindowA("#32770", nullptr);
        if (!d || !IsWindowVisible(d)) {
            d = nullptr;
            Sleep(10);
        }
    }
    if (!d)
        return;
    GetWindowRect(d, &g_box);
    wait_shown_on_server(g_box);
    g_owner_disabled = !IsWindowEnabled(owner);
    HWND name = GetDlgItem(d, 101);
    centre_click(GetDlgItem(d, 102)); // the password field first: the click moves the focus
    wait_for("the focus on the password", [&] { return GetFocus() == GetDlgItem(d, 102); });
    centre_click(name);
    wait_for("the focus on the name", [&] { return GetFocus() == name; });
    press('A');
    press('N');
    press('A');
    wait_for("the typed name", [&] {
        char text[16] = {};
        GetWindowTextA(name, text, sizeof text);
        return std::strcmp(text, "ana") == 0;
    });
    centre_click(GetDlgItem(d, 103));
    wait_for("the box checked", [&] { return IsDlgButtonChecked(d, 103) != 0; });
    press(VK_RETURN);
}

int run_dialog(HWND owner, const char* library) {
    HMODULE m = LoadLibraryA(library);
    if (!m)
        return -2;
    std::thread driver(drive_dialog, owner);
    const INT_PTR answer = DialogBoxParamA(reinterpret_cast<HINSTANCE>(m), MAKEINTRESOURCEA(100),
                                           owner, dialog_proc, 0);
    g_answered = true;
    driver.join();
    return static_cast<int>(answer);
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
    if (std::strcmp(argv[1], "menu") == 0) {
        const int answer = track_menu(owner, argv[2]);
        std::printf("answer %d owner_disabled 0 box %d %d %d %d enabled_after 1\n", answer,
                    g_box.left, g_box.top, g_box.right, g_box.bottom);
        std::fflush(stdout); // out even when the leak check at exit fails the program
        return 0;
    }
    if (std::strcmp(argv[1], "dialog") == 0) {
        const int answer = run_dialog(owner, argv[2]);
        std::printf("answer %d owner_disabled %d box %d %d %d %d enabled_after %d\n", answer,
                    g_owner_disabled.load(), g_box.left, g_box.top, g_box.right, g_box.bottom,
                    IsWindowEnabled(owner) ? 1 : 0);
        std::fflush(stdout);
        return 0;
    }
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
