// wltray: the tray host of a session. Its "Shell_TrayWnd" window (with "TrayNotifyWnd",
// "SysPager" and "ToolbarWindow32" inside, the last answering TB_BUTTONCOUNT) takes the
// icons of Shell_NotifyIcon by WM_COPYDATA and writes the list to <root>/run/tray-<session>.txt
// after every change ("<window hex> <id> <callback> <version> <tip>" per line, a line break of
// the tip written as "\\n"), which winroot tray list / click read, and beside it tray-<session>
// .icons ("<window hex> <id> <width>x<height> <centre pixel hex>" per line, 0x0 00000000 without a
// picture) for winroot tray icons. When it starts it broadcasts "TaskbarCreated".
//
// The taskbar is drawn: "Shell_TrayWnd" lies along the edge the root names (HKLM
// SYSTEM\WinLayer TrayEdge: bottom, left, top or right; `winroot tray edge` changes it and
// sends kTrayEdgeChanged), the icons at its far end, 16x16 each; a click on an icon posts its
// callback message as a click on the icon would. The work area is the screen less this window.
#include "platform/win32.h"
#include "advapi/identity.h"
#include "core/root.h"
#include "user/trayicon.h"

#include <cstdio>
#include <cstring>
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
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

std::vector<Icon> g_icons;
HWND g_tray = nullptr;

constexpr int kThickness = 30; // of a taskbar across the screen
constexpr int kWidth = 60;     // of a taskbar down a side
constexpr int kIconStep = 24;

std::string tray_edge() {
    char value[32] = {};
    DWORD size = sizeof value - 1, type = 0;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\WinLayer", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryValueExA(key, "TrayEdge", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
    }
    std::string e = type == REG_SZ ? value : "";
    return e == "left" || e == "top" || e == "right" ? e : "bottom";
}

bool across() {
    const std::string e = tray_edge();
    return e == "bottom" || e == "top";
}

void place() {
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    const std::string e = tray_edge();
    RECT r{0, h - kThickness, w, h};
    if (e == "top")
        r = RECT{0, 0, w, kThickness};
    else if (e == "left")
        r = RECT{0, 0, kWidth, h};
    else if (e == "right")
        r = RECT{w - kWidth, 0, w, h};
    SetWindowPos(g_tray, HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
    InvalidateRect(g_tray, nullptr, TRUE);
}

// Where the n-th icon lies in the taskbar's client area.
RECT icon_box(size_t n) {
    RECT c;
    GetClientRect(g_tray, &c);
    const int i = static_cast<int>(n);
    if (across()) {
        const int x = c.right - 8 - (i + 1) * kIconStep;
        return RECT{x, (c.bottom - 16) / 2, x + 16, (c.bottom - 16) / 2 + 16};
    }
    const int y = c.bottom - 8 - (i + 1) * kIconStep;
    return RECT{(c.right - 16) / 2, y, (c.right - 16) / 2 + 16, y + 16};
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT c;
    GetClientRect(h, &c);
    FillRect(dc, &c, reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1)));
    DrawEdge(dc, &c, EDGE_RAISED, BF_RECT);
    for (size_t i = 0; i < g_icons.size(); ++i) {
        const Icon& icon = g_icons[i];
        if (icon.pixels.empty())
            continue;
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = static_cast<LONG>(icon.width);
        bi.bmiHeader.biHeight = -static_cast<LONG>(icon.height);
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bmp)
            continue;
        std::memcpy(bits, icon.pixels.data(), icon.pixels.size() * 4);
        const RECT b = icon_box(i);
        DrawIconEx(dc, b.left, b.top, reinterpret_cast<HICON>(bmp), 16, 16, 0, nullptr, DI_NORMAL);
        DeleteObject(bmp);
    }
    EndPaint(h, &ps);
}

// A click on an icon reaches its window as the callback message with the mouse message.
void click(LPARAM where, UINT mouse) {
    POINT p{static_cast<int16_t>(where & 0xFFFF), static_cast<int16_t>((where >> 16) & 0xFFFF)};
    for (size_t i = 0; i < g_icons.size(); ++i) {
        const RECT b = icon_box(i);
        if (PtInRect(&b, p) && g_icons[i].callback)
            PostMessageA(reinterpret_cast<HWND>(static_cast<uintptr_t>(g_icons[i].hwnd)),
                         g_icons[i].callback, g_icons[i].id, static_cast<LPARAM>(mouse));
    }
}

// Icons of windows that are gone vanish.
void prune() {
    std::vector<Icon> live;
    for (const Icon& i : g_icons)
        if (IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(i.hwnd))))
            live.push_back(i);
    g_icons.swap(live);
}

std::string one_line(const std::string& tip) {
    std::string out;
    for (char c : tip) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

void write_list(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fputs(text.c_str(), f);
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

void save() {
    prune();
    std::string dir = winlayer::machine_root() + "/run";
    std::string base = dir + "/tray-" + std::to_string(winlayer::current_session_id());
    std::string list, icons;
    char line[96];
    for (const Icon& i : g_icons) {
        std::snprintf(line, sizeof line, "%x %u %u %u ", i.hwnd, i.id, i.callback, i.version);
        list += line + one_line(i.tip) + "\n";
        uint32_t centre =
            i.pixels.empty() ? 0 : i.pixels[size_t(i.height / 2) * i.width + i.width / 2];
        std::snprintf(line, sizeof line, "%x %u %ux%u %08x\n", i.hwnd, i.id, i.width, i.height,
                      centre);
        icons += line;
    }
    // The list first: a reader that sees an icon's picture finds its line too.
    write_list(base + ".txt", list);
    write_list(base + ".icons", icons);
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
        g_icons.push_back(Icon{r.hwnd, r.id, (r.flags & NIF_MESSAGE) ? r.callback : 0, 0, r.tip,
                               r.icon_width, r.icon_height, r.icon});
        break;
    case NIM_MODIFY:
        if (!icon)
            return FALSE;
        if (r.flags & NIF_MESSAGE)
            icon->callback = r.callback;
        if (r.flags & NIF_TIP)
            icon->tip = r.tip;
        if (!r.icon.empty()) {
            icon->width = r.icon_width;
            icon->height = r.icon_height;
            icon->pixels = r.icon;
        }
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
    if (g_tray)
        InvalidateRect(g_tray, nullptr, TRUE);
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
    switch (msg) {
    case WM_PAINT:
        prune();
        paint(h);
        return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_LBUTTONDBLCLK:
        click(l, msg);
        return 0;
    case winlayer::kTrayEdgeChanged:
    case WM_DISPLAYCHANGE:
        place();
        return 0;
    default:
        break;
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
    HWND tray =
        CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, "Shell_TrayWnd", "",
                        WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    g_tray = tray;
    HWND notify = CreateWindowExA(0, "TrayNotifyWnd", "", WS_CHILD, 0, 0, 0, 0, tray, nullptr,
                                  nullptr, nullptr);
    HWND pager =
        CreateWindowExA(0, "SysPager", "", WS_CHILD, 0, 0, 0, 0, notify, nullptr, nullptr, nullptr);
    if (!tray || !notify || !pager ||
        !CreateWindowExA(0, "ToolbarWindow32", "Notification Area", WS_CHILD, 0, 0, 0, 0, pager,
                         nullptr, nullptr, nullptr))
        return 3;
    save();
    place();
    PostMessageA(HWND_BROADCAST, RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    std::printf("tray %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tray)));
    std::fflush(stdout);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
    return 0;
}
