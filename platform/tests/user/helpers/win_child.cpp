// A program with a window for the window tests: win_child <log> <class> <title> [options]
//   --level <n>       SetProcessShutdownParameters(n)
//   --message-only    also a message-only window of the same class, titled "<title>-mo"
//   --notify          WTSRegisterSessionNotification for this session
//   --edits <text>    two "Edit" children holding <text>, the second with ES_PASSWORD; their
//                     handles follow the ready line's values
// It prints "ready <hwnd> <id of the registered message 'WinLayerTestBroadcast'>" and runs a
// message loop, logging "msg <message hex> <wParam> <lParam> <window title>" for what it gets
// ("copydata <dwData> <bytes>" for WM_COPYDATA). WM_USER+2 answers wParam * 10 + lParam;
// WM_USER+50 stops the loop from pumping (a hung window); WM_CLOSE ends it.
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string g_log;

void log_line(const std::string& s) {
    FILE* f = std::fopen(g_log.c_str(), "a");
    if (!f)
        return;
    std::fprintf(f, "%s\n", s.c_str());
    std::fclose(f);
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    char title[128] = {};
    GetWindowTextA(hwnd, title, sizeof title);
    if (msg == WM_COPYDATA) {
        auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
        log_line("copydata " + std::to_string(cds->dwData) + " " +
                 std::string(static_cast<const char*>(cds->lpData), cds->cbData));
        return 1;
    }
    if (msg >= WM_USER || msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION ||
        msg == WM_WTSSESSION_CHANGE)
        log_line("msg " + hex(msg) + " " + std::to_string(w) + " " + std::to_string(l) + " " +
                 title);
    if (msg == WM_USER + 2)
        return static_cast<LRESULT>(w * 10 + static_cast<WPARAM>(l));
    if (msg == WM_USER + 50)
        for (;;)
            pause();
    if (msg == WM_DESTROY && std::strstr(title, "-mo") == nullptr)
        PostQuitMessage(0);
    return DefWindowProcA(hwnd, msg, w, l);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 87;
    g_log = argv[1];
    bool message_only = false, notify = false;
    const char* edits = nullptr;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--level" && i + 1 < argc)
            SetProcessShutdownParameters(static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 0)),
                                         0);
        else if (a == "--message-only")
            message_only = true;
        else if (a == "--notify")
            notify = true;
        else if (a == "--edits" && i + 1 < argc)
            edits = argv[++i];
    }
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_NOCLOSE | CS_DBLCLKS;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = argv[2];
    if (!RegisterClassExA(&wc))
        return 1;
    HWND h = CreateWindowExA(WS_EX_TOOLWINDOW, argv[2], argv[3], WS_POPUP, 0, 0, 0, 0, nullptr,
                             nullptr, nullptr, nullptr);
    if (!h)
        return 2;
    if (message_only) {
        std::string t = std::string(argv[3]) + "-mo";
        if (!CreateWindowExA(0, argv[2], t.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr))
            return 3;
    }
    if (notify)
        WTSRegisterSessionNotification(h, NOTIFY_FOR_THIS_SESSION);
    HWND plain = nullptr, secret = nullptr;
    if (edits) {
        plain =
            CreateWindowExA(0, "Edit", edits, WS_CHILD, 0, 0, 80, 20, h, nullptr, nullptr, nullptr);
        secret = CreateWindowExA(0, "Edit", edits, WS_CHILD | ES_PASSWORD, 0, 20, 80, 20, h,
                                 nullptr, nullptr, nullptr);
        if (!plain || !secret)
            return 4;
    }
    std::printf("ready %lx %u %lx %lx\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)),
                RegisterWindowMessageA("WinLayerTestBroadcast"),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(plain)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(secret)));
    std::fflush(stdout);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
    return 0;
}
