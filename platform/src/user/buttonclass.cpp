// The system's "Button" class: push buttons (a raised face, sunken while the left button is
// held on it, a dark frame for BS_DEFPUSHBUTTON), check boxes (two or three states, automatic
// or not), radio buttons (automatic ones uncheck the others of their group) and group boxes.
// A click released over the button, BM_CLICK or Space while focused sends WM_COMMAND with
// BN_CLICKED to the parent.
#include "controls.h"
#include "systemclasses.h"

#include "platform/win32.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace winlayer {
namespace {

// Implements one window procedure whose look and behaviour follow the type bits of the window
// style, read again whenever they matter. Messages change a per-window state in a map under a
// mutex and invalidate the window; paint later draws from a copy of that state. Mouse, Space and
// BM_CLICK meet in click, which updates an automatic button first and then notifies the parent.
// The mutex is held for the state access alone and not while messages are sent, because their
// handlers come back for the same mutex.
constexpr int kBox = 13; // check box and radio circle

struct ButtonState {
    bool held = false;    // pressed and under the mouse
    bool pressed = false; // the left button went down on it
    bool focused = false;
    UINT check = BST_UNCHECKED;
    // Borrowed from the sender of WM_SETFONT and not deleted here. Null makes paint use the
    // default GUI font.
    HFONT font = nullptr;
};

// An entry appears with the first change to a window and goes away at WM_DESTROY; until then
// state_of reports the defaults.
struct Buttons {
    std::mutex mu;
    std::map<HWND, ButtonState> state;
};
Buttons& buttons() {
    // Never deleted, so the mutex and the map remain usable for messages that arrive while static
    // objects are being destroyed.
    static auto* p = new Buttons;
    return *p;
}

// Returns a copy, so callers can draw or send messages without holding the lock.
ButtonState state_of(HWND h) {
    std::lock_guard<std::mutex> lock(buttons().mu);
    auto it = buttons().state.find(h);
    return it == buttons().state.end() ? ButtonState{} : it->second;
}

// f runs under a mutex that is not recursive, so it must not call state_of or change, or send a
// message that leads back here. A missing entry is created with the defaults.
template <class F> void change(HWND h, F f) {
    std::lock_guard<std::mutex> lock(buttons().mu);
    f(buttons().state[h]);
}

UINT kind_of(HWND h) {
    return static_cast<UINT>(GetWindowLongPtrA(h, GWL_STYLE)) & BS_TYPEMASK;
}

bool is_check_kind(UINT kind) {
    return kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_3STATE ||
           kind == BS_AUTO3STATE;
}
bool is_radio_kind(UINT kind) {
    return kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON;
}

void draw_check_mark(HDC dc, const RECT& box) {
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));
    HGDIOBJ old = SelectObject(dc, pen);
    // A tick of three pixels' thickness: down from the left, then up to the right.
    for (int t = 0; t < 3; ++t) {
        // Relative to the box, the first pass runs from (3,5) through (5,7) to (10,2); each
        // further pass lies one pixel lower.
        MoveToEx(dc, box.left + 3, box.top + 5 + t, nullptr);
        LineTo(dc, box.left + 5, box.top + 7 + t);
        LineTo(dc, box.left + 10, box.top + 2 + t);
    }
    // The pen has to leave the device context before it can be deleted.
    SelectObject(dc, old);
    DeleteObject(pen);
}

void paint_push(HDC dc, HWND h, RECT r, const ButtonState& s, const char* text) {
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    if (GetWindowLongPtrA(h, GWL_STYLE) & BS_DEFPUSHBUTTON) {
        FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        // The dark frame takes the outermost pixel, so the edge and the focus rectangle move
        // inward by one.
        InflateRect(&r, -1, -1);
    }
    DrawEdge(dc, &r, s.held ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    RECT face = r;
    if (s.held)
        OffsetRect(&face, 1, 1);
    DrawTextA(dc, text, -1, &face, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    if (s.focused) {
        RECT focus = r;
        InflateRect(&focus, -4, -4);
        DrawFocusRect(dc, &focus);
    }
}

void paint_check(HDC dc, UINT kind, RECT r, const ButtonState& s, const char* text) {
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    // Centres the box vertically: in a client area 23 pixels high, (23 - 13) / 2 puts it at 5,
    // reaching to 18.
    const int top = r.top + (r.bottom - r.top - kBox) / 2;
    RECT box{r.left, top, r.left + kBox, top + kBox};
    if (is_radio_kind(kind)) {
        HGDIOBJ old_brush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
        HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
        HGDIOBJ old_pen = SelectObject(dc, pen);
        Ellipse(dc, box.left, box.top, box.right - 1, box.bottom - 1);
        if (s.check == BST_CHECKED) {
            SelectObject(dc, GetStockObject(BLACK_BRUSH));
            SelectObject(dc, GetStockObject(NULL_PEN));
            Ellipse(dc, box.left + 4, box.top + 4, box.left + 9, box.top + 9);
        }
        SelectObject(dc, old_pen);
        SelectObject(dc, old_brush);
        DeleteObject(pen);
    } else {
        const bool grey = s.check == BST_INDETERMINATE || s.held;
        FillRect(dc, &box, GetSysColorBrush(grey ? COLOR_BTNFACE : COLOR_WINDOW));
        RECT edge = box;
        DrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT);
        // The indeterminate state shows the same tick as the checked one; the grey background
        // tells them apart.
        if (s.check != BST_UNCHECKED)
            draw_check_mark(dc, box);
    }
    RECT label{r.left + kBox + 4, r.top, r.right, r.bottom};
    RECT measured = label;
    // DT_CALCRECT draws nothing and shrinks measured to the text, which gives the focus rectangle
    // its size. label keeps the full width for the actual drawing.
    DrawTextA(dc, text, -1, &measured, DT_SINGLELINE | DT_VCENTER | DT_CALCRECT);
    DrawTextA(dc, text, -1, &label, DT_SINGLELINE | DT_VCENTER);
    if (s.focused) {
        const int height = measured.bottom - measured.top;
        // Fits the focus rectangle around the text with one pixel to spare: for text 13 high in a
        // client area of 23 it runs from 4 to 19. Its right side is limited to the client area.
        RECT focus{label.left - 1, r.top + (r.bottom - r.top - height) / 2 - 1,
                   std::min<LONG>(label.left + (measured.right - measured.left) + 1, r.right),
                   r.top + (r.bottom - r.top + height) / 2 + 1};
        DrawFocusRect(dc, &focus);
    }
}

void paint_group(HDC dc, RECT r, const char* text) {
    SIZE size{0, 0};
    GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &size);
    // The frame starts at half the text height, so its top line runs through the middle of the
    // caption; the fill below then clears a gap in that line for the text.
    RECT frame{r.left, r.top + size.cy / 2, r.right, r.bottom};
    DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
    if (*text) {
        RECT label{r.left + 8, r.top, r.left + 8 + size.cx + 4, r.top + size.cy};
        FillRect(dc, &label, GetSysColorBrush(COLOR_BTNFACE));
        OffsetRect(&label, 2, 0);
        DrawTextA(dc, text, -1, &label, DT_SINGLELINE | DT_NOCLIP);
    }
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc)
        return;
    RECT r;
    GetClientRect(h, &r);
    const ButtonState s = state_of(h);
    char text[256] = {};
    GetWindowTextA(h, text, sizeof text);
    HGDIOBJ old = SelectObject(dc, s.font ? s.font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(h) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    const UINT kind = kind_of(h);
    if (kind == BS_GROUPBOX)
        paint_group(dc, r, text);
    else if (is_check_kind(kind) || is_radio_kind(kind))
        paint_check(dc, kind, r, s, text);
    else
        paint_push(dc, h, r, s, text);
    SelectObject(dc, old);
    EndPaint(h, &ps);
}

bool inside_client(HWND h, LPARAM l) {
    RECT r;
    GetClientRect(h, &r);
    // The coordinates are packed as signed 16-bit values. While the mouse is captured they can be
    // negative, so 0xFFFF has to be read as -1 and not as 65535.
    const int x = static_cast<short>(l & 0xFFFF), y = static_cast<short>((l >> 16) & 0xFFFF);
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// What a click does to an automatic button before the parent hears of it.
void auto_toggle(HWND h) {
    const UINT kind = kind_of(h);
    if (kind == BS_AUTOCHECKBOX || kind == BS_AUTO3STATE) {
        const UINT now = state_of(h).check;
        // Three-state buttons cycle 0, 1, 2 and back to 0; two-state ones go from any non-zero
        // value to 0.
        const UINT next = kind == BS_AUTO3STATE ? (now + 1) % 3 : (now ? 0 : 1);
        // Sent as a message so that the value rules and the repaint of BM_SETCHECK apply here too.
        SendMessageA(h, BM_SETCHECK, next, 0);
    } else if (kind == BS_AUTORADIOBUTTON) {
        check_radio_in_group(h);
    }
}

void click(HWND h) {
    auto_toggle(h);
    click_button(h);
}

LRESULT CALLBACK button_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_PAINT:
        paint(h);
        return 0;
    case WM_ERASEBKGND:
        // Reports the background as done. paint_push and paint_check fill the whole client area
        // themselves, so erasing first would only add flicker.
        return 1;
    case WM_GETDLGCODE: {
        const UINT kind = kind_of(h);
        if (kind == BS_GROUPBOX)
            return DLGC_STATIC;
        if (is_radio_kind(kind))
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        if (kind == BS_DEFPUSHBUTTON)
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (kind == BS_PUSHBUTTON)
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        return DLGC_BUTTON;
    }
    case WM_SETFONT:
        change(h, [&](ButtonState& s) { s.font = reinterpret_cast<HFONT>(w); });
        if (l)
            InvalidateRect(h, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(state_of(h).font);
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        change(h, [&](ButtonState& s) { s.focused = msg == WM_SETFOCUS; });
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    case WM_SETTEXT: {
        // The default procedure stores the text, so it must run before the window is invalidated
        // and repainted with the new caption.
        const LRESULT done = DefWindowProcA(h, msg, w, l);
        InvalidateRect(h, nullptr, TRUE);
        return done;
    }
    case BM_GETCHECK:
        return static_cast<LRESULT>(state_of(h).check);
    case BM_SETCHECK: {
        const UINT kind = kind_of(h);
        if (!is_check_kind(kind) && !is_radio_kind(kind))
            return 0;
        UINT v = static_cast<UINT>(w);
        // A button without a third state treats BST_INDETERMINATE as checked. The test after it
        // does the same for values out of range, so check stays within 0 to 2, as the cycle in
        // auto_toggle expects.
        if (v == BST_INDETERMINATE && kind != BS_3STATE && kind != BS_AUTO3STATE)
            v = BST_CHECKED;
        if (v > BST_INDETERMINATE)
            v = BST_CHECKED;
        change(h, [&](ButtonState& s) { s.check = v; });
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    }
    case BM_GETSTATE: {
        const ButtonState s = state_of(h);
        return static_cast<LRESULT>(s.check | (s.held ? BST_PUSHED : 0) |
                                    (s.focused ? BST_FOCUS : 0));
    }
    case BM_SETSTYLE: {
        const LONG_PTR style = GetWindowLongPtrA(h, GWL_STYLE);
        // Replaces the low 16 bits, which hold the button styles, and keeps the window styles
        // above them.
        SetWindowLongPtrA(h, GWL_STYLE, (style & ~LONG_PTR{0xFFFF}) | (w & 0xFFFF));
        if (l)
            InvalidateRect(h, nullptr, TRUE);
        return 0;
    }
    case BM_CLICK:
        if (IsWindowEnabled(h))
            click(h);
        return 0;
    case WM_KEYDOWN:
        if (w == VK_SPACE && kind_of(h) != BS_GROUPBOX) {
            change(h, [](ButtonState& s) { s.held = s.pressed = true; });
            InvalidateRect(h, nullptr, FALSE);
        }
        return 0;
    case WM_KEYUP:
        if (w == VK_SPACE) {
            // Taken out of the locked section, because click sends messages that lock the mutex
            // again. It also drops a key release whose press went to another window.
            bool was = false;
            change(h, [&](ButtonState& s) {
                was = s.pressed;
                s.held = s.pressed = false;
            });
            InvalidateRect(h, nullptr, FALSE);
            if (was)
                click(h);
        }
        return 0;
    case WM_LBUTTONDOWN:
    // With CS_DBLCLKS the second of two quick presses arrives as a double click. Handling it like
    // a normal press makes each of them count.
    case WM_LBUTTONDBLCLK:
        if (kind_of(h) == BS_GROUPBOX)
            return 0;
        change(h, [](ButtonState& s) { s.held = s.pressed = true; });
        // Capture brings the release here even when the mouse has left the button, so the pressed
        // state is always cleared by it.
        SetCapture(h);
        if (GetFocus() != h)
            SetFocus(h);
        InvalidateRect(h, nullptr, FALSE);
        return 0;
    case WM_LBUTTONUP: {
        bool was = false;
        change(h, [&](ButtonState& s) {
            was = s.pressed;
            s.held = s.pressed = false;
        });
        if (GetCapture() == h)
            ReleaseCapture();
        InvalidateRect(h, nullptr, FALSE);
        // Releasing outside the button cancels the click.
        if (was && inside_client(h, l))
            click(h);
        return 0;
    }
    case WM_DESTROY: {
        // Dropping the entry keeps a later window that gets the same handle from inheriting this
        // state. The lock ends with the block, before the default procedure runs.
        std::lock_guard<std::mutex> lock(buttons().mu);
        buttons().state.erase(h);
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

// Packs the control id into the low word of wParam and the notification into the high word. The
// call returns after the parent has handled it, and the handler may have destroyed the button, so
// callers must not use the window afterwards.
void click_button(HWND button) {
    const LONG_PTR id = GetWindowLongPtrA(button, GWLP_ID);
    if (HWND parent = GetParent(button))
        SendMessageA(parent, WM_COMMAND,
                     static_cast<WPARAM>(id & 0xFFFF) | (static_cast<WPARAM>(BN_CLICKED) << 16),
                     reinterpret_cast<LPARAM>(button));
}

bool ensure_button_class() {
    return register_system_class("Button", button_proc, COLOR_BTNFACE, CS_DBLCLKS);
}

} // namespace winlayer
