// Message box windows: a captioned "#32770" popup with the icon, the word-wrapped text and the
// style's push buttons, centred on its owner (else the screen), modal on the calling thread:
// the owner is disabled until a button is clicked, Enter (the default button) or Escape (the
// cancel button, when the style has one) answers.
#include "controls.h"
#include "display/display.h"
#include "systemclasses.h"

#include <algorithm>
#include <map>

namespace winlayer {
namespace {

constexpr int kMargin = 12;
constexpr int kIcon = 32;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 6;
constexpr int kTextWidth = 360;
constexpr char kBoxClass[] = "#32770";

// The order of the specs matters: it is both the left-to-right order on screen and the index that
// the default-button bits of the style select.
struct ButtonSpec {
    int id;
    const char* text;
};

// The buttons of a style (MB_OK .. MB_CANCELTRYCONTINUE).
std::vector<ButtonSpec> buttons_of(UINT type) {
    // The low four bits choose the set, and a value without a case gets a lone OK. The button
    // order here must agree with the table in default_answer(), which answers when no box is
    // shown.
    switch (type & 0xF) {
    case MB_OKCANCEL:
        return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
    case MB_YESNOCANCEL:
        return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO:
        return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
    case MB_CANCELTRYCONTINUE:
        return {{IDCANCEL, "Cancel"}, {IDTRYAGAIN, "&Try Again"}, {IDCONTINUE, "&Continue"}};
    default:
        return {{IDOK, "OK"}};
    }
}

// What Escape and the close box answer: the Cancel button, OK alone, else nothing.
int cancel_id(const std::vector<ButtonSpec>& buttons) {
    for (const ButtonSpec& b : buttons)
        if (b.id == IDCANCEL)
            return IDCANCEL;
    // Zero means there is no cancel answer: MB_YESNO has two buttons and no IDCANCEL, so Escape
    // and the close box leave it open.
    return buttons.size() == 1 ? buttons[0].id : 0;
}

// Shared between show_message_box(), whose stack frame holds it, and box_proc(), which finds it
// through t_boxes. A non-zero result ends the message loop, so 0 can't serve as an answer.
struct Box {
    std::string text;
    UINT type = 0;
    RECT text_rect{0, 0, 0, 0}; // client coordinates
    int result = 0;
    int cancel = 0;
    int default_id = 0;
};

// The pointers are borrowed from running show_message_box() calls, so an entry must go before its
// call returns. A map lets a second box open on the same thread while the first one is dispatching
// messages.
thread_local std::map<HWND, Box*> t_boxes; // the open boxes of the thread

// Gives null for a window not registered yet, as when a message is sent from within
// CreateWindowExA, so callers must check.
Box* box_of(HWND h) {
    auto it = t_boxes.find(h);
    return it == t_boxes.end() ? nullptr : it->second;
}

// CLR_INVALID doubles as "no icon": paint_box() draws none and show_message_box() reserves no room
// for it. MB_ICONQUESTION takes that path.
COLORREF icon_colour(UINT type) {
    switch (type & 0xF0) {
    case MB_ICONERROR:
        return RGB(200, 0, 0);
    case MB_ICONWARNING:
        return RGB(240, 190, 0);
    case MB_ICONINFORMATION:
        return RGB(0, 80, 200);
    default:
        return CLR_INVALID;
    }
}

void paint_box(HWND h, const Box& b) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc)
        return;
    RECT all;
    GetClientRect(h, &all);
    FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
    const COLORREF icon = icon_colour(b.type);
    if (icon != CLR_INVALID) {
        HBRUSH brush = CreateSolidBrush(icon);
        HGDIOBJ old_brush = SelectObject(dc, brush);
        HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
        Ellipse(dc, kMargin, kMargin, kMargin + kIcon, kMargin + kIcon);
        // The brush has to leave the DC before DeleteObject, since a GDI object must not be
        // deleted while selected.
        SelectObject(dc, old_pen);
        SelectObject(dc, old_brush);
        DeleteObject(brush);
    }
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    // Font and flags must match measure_text(), or the text would wrap differently from the
    // rectangle computed for it.
    RECT text = b.text_rect;
    DrawTextA(dc, b.text.c_str(), -1, &text, DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    EndPaint(h, &ps);
}

LRESULT box_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    Box* b = box_of(h);
    switch (msg) {
    case WM_PAINT:
        if (b) {
            paint_box(h, *b);
            return 0;
        }
        break;
    // Claims the background is erased, because paint_box() fills the whole client area itself.
    case WM_ERASEBKGND:
        return 1;
    case WM_COMMAND:
        // The low word is the button's id, the high word the notification code. Id 0 is refused
        // because a zero result means the box is still open.
        if (b && ((w >> 16) & 0xFFFF) == BN_CLICKED && (w & 0xFFFF))
            b->result = static_cast<int>(w & 0xFFFF);
        return 0;
    // The window is not destroyed here; setting the result ends the loop in show_message_box(),
    // which does the teardown.
    case WM_CLOSE:
        if (b && b->cancel)
            b->result = b->cancel;
        return 0;
    default:
        break;
    }
    return DefWindowProcA(h, msg, w, l);
}

// The text's wrapped size in the box's font.
SIZE measure_text(const std::string& text) {
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc)
        return SIZE{kTextWidth, 16};
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    RECT r{0, 0, kTextWidth, 0};
    // DT_CALCRECT draws nothing and only fits r to the wrapped text. The result is held to at
    // least 1 by 16, so empty text still takes up a line.
    DrawTextA(dc, text.c_str(), -1, &r, DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS | DT_CALCRECT);
    SelectObject(dc, old);
    DeleteDC(dc);
    return SIZE{std::max<LONG>(r.right - r.left, 1), std::max<LONG>(r.bottom - r.top, 16)};
}

} // namespace

// The dialog class's procedure sends here what is not a dialog's.
LRESULT CALLBACK message_box_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return box_proc(h, msg, w, l);
}

int show_message_box(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    if (!ensure_dialog_class() || !ensure_button_class())
        return 0;
    Box box;
    box.text = text;
    box.type = type;
    const std::vector<ButtonSpec> buttons = buttons_of(type);
    box.cancel = cancel_id(buttons);
    // Bits 8 to 11 hold the default button's index, capped at the last button: MB_YESNO with
    // MB_DEFBUTTON3 gives min(2, 1) = 1, which is No.
    const size_t def = std::min<size_t>((type >> 8) & 0xF, buttons.size() - 1);
    box.default_id = buttons[def].id;

    const SIZE text_size = measure_text(text);
    const bool icon = icon_colour(type) != CLR_INVALID;
    const int text_left = kMargin + (icon ? kIcon + kMargin : 0);
    const int row = static_cast<int>(buttons.size()) * kButtonWidth +
                    static_cast<int>(buttons.size() - 1) * kButtonGap;
    // The widest of text, button row and 180 wins. Three buttons need 3 * 75 + 2 * 6 = 237, plus
    // margins 261; a lone OK needs only 99, so short text gets 180.
    const int cw = std::max({text_left + text_size.cx + kMargin, row + 2 * kMargin, 180});
    const int body = std::max<int>(text_size.cy, icon ? kIcon : 0);
    // With an icon and one 16-pixel line, body is 32 and the height 12 + 32 + 12 + 23 + 12 = 91;
    // the text is centred beside the icon at y = 12 + (32 - 16) / 2 = 20.
    const int ch = kMargin + body + kMargin + kButtonHeight + kMargin;
    box.text_rect = RECT{text_left, kMargin + (body - text_size.cy) / 2, text_left + text_size.cx,
                         kMargin + (body - text_size.cy) / 2 + text_size.cy};

    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    const DWORD exstyle = (type & (MB_TOPMOST | MB_SYSTEMMODAL)) ? WS_EX_TOPMOST : 0;
    const RECT in = frame_insets(style, exstyle);
    const int w = cw + in.left + in.right, h = ch + in.top + in.bottom;
    RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (owner && IsWindowVisible(owner))
        GetWindowRect(owner, &around);
    // Clamped at 0 so that a box larger than its owner, or an owner near the edge, keeps its
    // caption reachable.
    const int x = std::max<int>(0, (around.left + around.right - w) / 2);
    const int y = std::max<int>(0, (around.top + around.bottom - h) / 2);

    // Created without WS_VISIBLE, so the box appears only once its buttons exist.
    HWND hwnd = CreateWindowExA(exstyle, kBoxClass, caption.c_str(), style, x, y, w, h, nullptr,
                                nullptr, nullptr, nullptr);
    if (!hwnd)
        return 0;
    t_boxes[hwnd] = &box;
    int bx = (cw - row) / 2;
    for (const ButtonSpec& b : buttons) {
        CreateWindowExA(0, "Button", b.text,
                        WS_CHILD | WS_VISIBLE | (b.id == box.default_id ? BS_DEFPUSHBUTTON : 0), bx,
                        ch - kMargin - kButtonHeight, kButtonWidth, kButtonHeight, hwnd,
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(b.id)), nullptr, nullptr);
        bx += kButtonWidth + kButtonGap;
    }
    // An owner that was already disabled is left alone, so it is not wrongly enabled when this box
    // closes.
    const bool disable_owner = owner && IsWindow(owner) && IsWindowEnabled(owner);
    if (disable_owner)
        EnableWindow(owner, FALSE);
    HWND previous_focus = GetFocus();
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);

    while (!box.result) {
        MSG m;
        // No window filter, so the thread's other windows keep painting and running their timers
        // while the box is open.
        const BOOL got = GetMessageA(&m, nullptr, 0, 0);
        if (got <= 0) {
            // The loop has consumed WM_QUIT; posting it again hands it on to the caller's own
            // message loop.
            if (got == 0)
                PostQuitMessage(static_cast<int>(m.wParam));
            box.result = box.cancel ? box.cancel : box.default_id;
            break;
        }
        const bool ours = m.hwnd == hwnd || (m.hwnd && GetParent(m.hwnd) == hwnd);
        if (ours && m.message == WM_KEYDOWN) {
            if (m.wParam == VK_ESCAPE && box.cancel)
                box.result = box.cancel;
            else if (m.wParam == VK_RETURN)
                box.result = box.default_id;
            // Key presses for the box and its buttons end here and are not dispatched.
            continue;
        }
        DispatchMessageA(&m);
        if (!IsWindow(hwnd))
            break;
    }
    // The result is still 0 if the window was destroyed from elsewhere; the default button then
    // stands as the answer.
    const int answer = box.result ? box.result : box.default_id;
    // The owner is enabled before the box goes away, so that it can take the activation back.
    if (disable_owner)
        EnableWindow(owner, TRUE);
    DestroyWindow(hwnd);
    t_boxes.erase(hwnd);
    if (owner && IsWindow(owner))
        SetForegroundWindow(owner);
    if (previous_focus && IsWindow(previous_focus))
        SetFocus(previous_focus);
    return answer;
}

} // namespace winlayer
