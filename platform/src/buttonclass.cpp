// The system's "Button" class in its push-button form, registered in a process the first time
// the layer itself needs one (message boxes): a raised face with its centred text, sunken
// while the left button is held on it, WM_COMMAND with BN_CLICKED to the parent when released
// over it. BS_DEFPUSHBUTTON adds a dark frame.
#include "systemclasses.h"

#include "platform/win32.h"

#include <map>
#include <mutex>

namespace winlayer {
namespace {

// Paints a push button and turns a mouse press and release on it into a WM_COMMAND for its parent.
// The map of held buttons is shared by the windows of the class and guarded by its mutex: a press
// adds an entry, painting reads it to choose the sunken look, and release or destruction erases
// it. ensure_button_class must have run before such a window can be created from this class.
struct Pressed {
    std::mutex mu;
    std::map<HWND, bool> held; // pressed and under the mouse
};
Pressed& pressed() {
    static auto* p = new Pressed;
    return *p;
}

bool is_held(HWND h) {
    std::lock_guard<std::mutex> lock(pressed().mu);
    auto it = pressed().held.find(h);
    return it != pressed().held.end() && it->second;
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc)
        return;
    RECT r;
    GetClientRect(h, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    RECT face = r;
    if (GetWindowLongPtrA(h, GWL_STYLE) & BS_DEFPUSHBUTTON) {
        FrameRect(dc, &face, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        // The edge is drawn inside the frame, so the face loses a pixel on each side: 75 by 23
        // becomes 73 by 21.
        face.left += 1, face.top += 1, face.right -= 1, face.bottom -= 1;
    }
    const bool held = is_held(h);
    DrawEdge(dc, &face, held ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    char text[256] = {};
    GetWindowTextA(h, text, sizeof text);
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(h) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    // The text moves one pixel right and down with the sunken face.
    if (held)
        OffsetRect(&face, 1, 1);
    DrawTextA(dc, text, -1, &face, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    SelectObject(dc, old);
    EndPaint(h, &ps);
}

bool inside_client(HWND h, LPARAM l) {
    RECT r;
    GetClientRect(h, &r);
    // The casts to short keep the sign: under capture the mouse may be left of the window, and
    // 0xFFFF must read as -1, not 65535.
    const int x = static_cast<short>(l & 0xFFFF), y = static_cast<short>((l >> 16) & 0xFFFF);
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

LRESULT CALLBACK button_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_PAINT:
        paint(h);
        return 0;
    case WM_ERASEBKGND:
        // Claims the background is erased, since paint fills the whole client area; erasing first
        // would flicker.
        return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        {
            // The lock ends before the window calls below, so a message they send back to this
            // procedure cannot deadlock on it.
            std::lock_guard<std::mutex> lock(pressed().mu);
            pressed().held[h] = true;
        }
        SetCapture(h);
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    }
    case WM_LBUTTONUP: {
        bool was = false;
        {
            std::lock_guard<std::mutex> lock(pressed().mu);
            auto it = pressed().held.find(h);
            // A release counts as a click only if the press began on this button.
            was = it != pressed().held.end();
            pressed().held.erase(h);
        }
        if (GetCapture() == h)
            ReleaseCapture();
        InvalidateRect(h, nullptr, FALSE);
        if (was && inside_client(h, l))
            click_button(h);
        return 0;
    }
    case WM_DESTROY: {
        std::lock_guard<std::mutex> lock(pressed().mu);
        // Window handles can be reused, and a leftover entry would make a new button start out
        // pressed.
        pressed().held.erase(h);
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

void click_button(HWND button) {
    // The control id goes in the low word and BN_CLICKED, which is 0, in the high word, so id 2
    // arrives as wParam 2. SendMessageA returns after the parent has handled it; without a parent
    // nothing is sent.
    const LONG_PTR id = GetWindowLongPtrA(button, GWLP_ID);
    if (HWND parent = GetParent(button))
        SendMessageA(parent, WM_COMMAND,
                     static_cast<WPARAM>(id & 0xFFFF) | (static_cast<WPARAM>(BN_CLICKED) << 16),
                     reinterpret_cast<LPARAM>(button));
}

bool ensure_button_class() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = button_proc;
    wc.lpszClassName = "Button";
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    // A class that is already registered counts as success, so repeated calls are fine.
    return RegisterClassExA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

} // namespace winlayer
