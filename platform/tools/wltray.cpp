// wltray: the tray host of a session. Its "Shell_TrayWnd" window (with "TrayNotifyWnd",
// "SysPager" and "ToolbarWindow32" inside, the last answering TB_BUTTONCOUNT) takes the
// icons of Shell_NotifyIcon by WM_COPYDATA and writes the list to <root>/run/tray-<session>.txt
// after every change ("<window hex> <id> <callback> <version> <tip>" per line), which winroot
// tray list / click read. When it starts it broadcasts "TaskbarCreated".
#include "platform/win32.h"
#include "identity.h"
#include "root.h"
#include "trayicon.h"

#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

struct Icon {
    uint32_t hwnd;
    uint32_t id;
    uint32_t callback;
    uint32_t version;
    std::string tip;
};

std::vector<Icon> g_icons;

// Icons of windows that are gone vanish.
void prune() {
    std::vector<Icon> live;
    for (const Icon& i : g_icons)
        if (IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(i.hwnd))))
            live.push_back(i);
    g_icons.swap(live);
}

void save() {
    prune();
    std::string dir = winlayer::machine_root() + "/run";
    std::string path = dir + "/tray-" + std::to_string(winlayer::current_session_id()) + ".txt";
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    for (const Icon& i : g_icons)
        std::fprintf(f, "%x %u %u %u %s\n", i.hwnd, i.id, i.callback, i.version, i.tip.c_str());
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

Icon* find(uint32_t hwnd, uint32_t id) {
    for (Icon& i : g_icons)
        if (i.hwnd == hwnd && i.id == id)
            return &i;
    return nullptr;
}

LRESULT handle(const winlayer::TrayRequest& r) {
    prune();
    Icon* icon = find(r.hwnd, r.id);
    switch (r.message) {
    case NIM_ADD:
        if (icon || !IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(r.hwnd))))
            return FALSE;
        g_icons.push_back(Icon{r.hwnd, r.id, (r.flags & NIF_MESSAGE) ? r.callback : 0, 0, r.tip});
        break;
    case NIM_MODIFY:
        if (!icon)
            return FALSE;
        if (r.flags & NIF_MESSAGE)
            icon->callback = r.callback;
        if (r.flags & NIF_TIP)
            icon->tip = r.tip;
        break;
    case NIM_DELETE:
        if (!icon)
            return FALSE;
        g_icons.erase(g_icons.begin() + (icon - g_icons.data()));
        break;
    case NIM_SETVERSION:
        if (!icon)
            return FALSE;
        icon->version = r.version;
        break;
    default:
        return icon ? TRUE : FALSE;
    }
    save();
    return TRUE;
}

LRESULT CALLBACK tray_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_COPYDATA) {
        auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
        winlayer::TrayRequest r;
        if (!cds || cds->dwData != winlayer::kTrayCopyData ||
            !winlayer::decode_tray_request(cds->lpData, cds->cbData, r))
            return FALSE;
        return handle(r);
    }
    return DefWindowProcA(h, msg, w, l);
}

LRESULT CALLBACK toolbar_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == TB_BUTTONCOUNT) {
        prune();
        return static_cast<LRESULT>(g_icons.size());
    }
    return DefWindowProcA(h, msg, w, l);
}

bool register_class(const char* name, WNDPROC proc) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    return RegisterClassExA(&wc) != 0;
}

} // namespace

int main() {
    if (FindWindowA("Shell_TrayWnd", nullptr)) {
        std::fprintf(stderr, "wltray: a tray host runs in this session\n");
        return 1;
    }
    if (!register_class("Shell_TrayWnd", tray_proc) ||
        !register_class("TrayNotifyWnd", DefWindowProcA) ||
        !register_class("SysPager", DefWindowProcA) ||
        !register_class("ToolbarWindow32", toolbar_proc))
        return 2;
    HWND tray = CreateWindowExA(WS_EX_TOOLWINDOW, "Shell_TrayWnd", "", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, nullptr, nullptr);
    HWND notify = CreateWindowExA(0, "TrayNotifyWnd", "", WS_CHILD, 0, 0, 0, 0, tray, nullptr,
                                  nullptr, nullptr);
    HWND pager =
        CreateWindowExA(0, "SysPager", "", WS_CHILD, 0, 0, 0, 0, notify, nullptr, nullptr, nullptr);
    if (!tray || !notify || !pager ||
        !CreateWindowExA(0, "ToolbarWindow32", "Notification Area", WS_CHILD, 0, 0, 0, 0, pager,
                         nullptr, nullptr, nullptr))
        return 3;
    save();
    PostMessageA(HWND_BROADCAST, RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    std::printf("tray %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tray)));
    std::fflush(stdout);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
    return 0;
}
