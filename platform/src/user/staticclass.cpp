// The system's "Static" class: a text label (SS_LEFT word-wrapped, SS_CENTER, SS_RIGHT, with
// & prefixes unless SS_NOPREFIX) over the dialog face, in the font WM_SETFONT gave it.
#include "controls.h"

#include <map>
#include <mutex>
#include <vector>

namespace winlayer {
namespace {

// Draws text labels and keeps their fonts. static_proc answers the messages, and paint reads text,
// style, font and enabled state afresh for each WM_PAINT, so a change needs no more than an
// invalidated window. The text is left to DefWindowProcA, while the fonts sit in one map that the
// process's threads share under a mutex.
constexpr UINT kStaticTypeMask = 0x1F;

struct Fonts {
    std::mutex mu;
    std::map<HWND, HFONT> font;
};
Fonts& fonts() {
    // Never deleted, so the map and its mutex outlive static destruction at exit.
    static auto* f = new Fonts;
    return *f;
}

HFONT font_of(HWND h) {
    std::lock_guard<std::mutex> lock(fonts().mu);
    auto it = fonts().font.find(h);
    return it == fonts().font.end() ? nullptr : it->second;
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc)
        return;
    RECT r;
    GetClientRect(h, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    const UINT style = static_cast<UINT>(GetWindowLongPtrA(h, GWL_STYLE));
    std::vector<char> text(static_cast<size_t>(GetWindowTextLengthA(h)) + 1, '\0');
    GetWindowTextA(h, text.data(), static_cast<int>(text.size()));
    HFONT font = font_of(h);
    HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(h) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    UINT format = DT_WORDBREAK | DT_EXPANDTABS;
    // The types under the mask are numbers, not flags; one without a case, SS_LEFT (0) included,
    // is drawn as left-aligned text.
    switch (style & kStaticTypeMask) {
    case SS_CENTER:
        format |= DT_CENTER;
        break;
    case SS_RIGHT:
        format |= DT_RIGHT;
        break;
    default:
        break;
    }
    if (style & SS_NOPREFIX)
        format |= DT_NOPREFIX;
    DrawTextA(dc, text.data(), -1, &r, format);
    SelectObject(dc, old);
    EndPaint(h, &ps);
}

LRESULT CALLBACK static_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_PAINT:
        paint(h);
        return 0;
    case WM_ERASEBKGND:
        // Reports the background as erased, since paint fills the whole client area itself.
        return 1;
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case WM_SETFONT: {
        std::lock_guard<std::mutex> lock(fonts().mu);
        fonts().font[h] = reinterpret_cast<HFONT>(w);
    }
        if (l)
            InvalidateRect(h, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(font_of(h));
    case WM_SETTEXT: {
        // The text is stored before the window is invalidated, so the repaint reads the new one.
        const LRESULT done = DefWindowProcA(h, msg, w, l);
        InvalidateRect(h, nullptr, TRUE);
        return done;
    }
    case WM_DESTROY: {
        std::lock_guard<std::mutex> lock(fonts().mu);
        // Without this the map would keep an entry for each label that was ever given a font.
        fonts().font.erase(h);
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

bool ensure_static_class() {
    return register_system_class("Static", static_proc, COLOR_BTNFACE, 0);
}

} // namespace winlayer
