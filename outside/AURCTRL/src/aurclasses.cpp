// The package's custom control: focus on a click, keys offered to the program first, the mouse
// captured while a button is down.
#include "aurctrl/Aurclasses.h"
#include "aurctrl/Aurbuttons.h"

#include "aurdraw.h"

namespace aurctrl {

// Turns raw Win32 messages into the events and virtual methods of a custom control. A mouse or key
// message goes first to the program's handler, then to the matching method such as MouseDown or
// KeyDown, and the finished cases return without the base window procedure. pressed_ links a left
// press to its release, while KeyShiftState supplies the modifiers.
TShiftState KeyShiftState() {
    TShiftState s = 0;
    // GetKeyState sets the high bit while a key is down, so a negative result means down; the
    // toggle bit has no effect.
    if (GetKeyState(VK_SHIFT) < 0)
        s |= ssShift;
    if (GetKeyState(VK_CONTROL) < 0)
        s |= ssCtrl;
    if (GetKeyState(VK_MENU) < 0)
        s |= ssAlt;
    return s;
}

TAurCustomControl::TAurCustomControl(vcl::TComponent* owner) : vcl::TCustomControl(owner) {
    click_on_mouse_up_ = false; // each control decides what a click is
    Color = vcl::clWindow;
}

void TAurCustomControl::CreateParams(vcl::TCreateParams& p) {
    vcl::TCustomControl::CreateParams(p);
    if (TabStop)
        p.Style |= WS_TABSTOP;
}

void TAurCustomControl::WndProc(vcl::TMessage& m) {
    // The cast to short keeps the sign: with the mouse captured, a point left of the control
    // arrives as 0xFFFB and must read as -5.
    const int x = static_cast<short>(m.LParam & 0xFFFF);
    const int y = static_cast<short>((m.LParam >> 16) & 0xFFFF);
    switch (m.Msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        // Leaving the switch hands the message to the base class, with no focus change and no
        // event.
        if (!Enabled())
            break;
        if (TabStop && !Focused())
            SetFocus();
        const vcl::TMouseButton b = m.Msg == WM_RBUTTONDOWN ? vcl::mbRight : vcl::mbLeft;
        if (b == vcl::mbLeft) {
            pressed_ = true;
            SetCapture(Handle());
        }
        if (OnMouseDown)
            OnMouseDown(this, b, x, y);
        if (m.Msg == WM_LBUTTONDBLCLK)
            DblClick(x, y);
        else
            MouseDown(b, x, y);
        m.Result = 0;
        return;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
        const vcl::TMouseButton b = m.Msg == WM_RBUTTONUP ? vcl::mbRight : vcl::mbLeft;
        if (b == vcl::mbLeft) {
            // A left release without a press seen here gives no MouseUp.
            if (!pressed_)
                break;
            pressed_ = false;
            if (GetCapture() == Handle())
                ReleaseCapture();
        }
        if (OnMouseUp)
            OnMouseUp(this, b, x, y);
        MouseUp(b, x, y);
        m.Result = 0;
        return;
    }
    case WM_MOUSEMOVE:
        MouseMove(x, y);
        break;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
        WORD key = static_cast<WORD>(m.WParam);
        const TShiftState shift = KeyShiftState();
        if (OnKeyDown)
            OnKeyDown(this, key, shift);
        // The handler may replace the key or set it to 0; 0 skips both KeyDown and the dialog
        // button below.
        if (key)
            KeyDown(key, shift);
        if (key == VK_RETURN || key == VK_ESCAPE)
            ClickDialogButton(this, key);
        m.Result = 0;
        return;
    }
    case WM_CHAR: {
        char key = static_cast<char>(m.WParam);
        if (OnKeyPress)
            OnKeyPress(this, key);
        if (key)
            KeyPress(key);
        m.Result = 0;
        return;
    }
    // Tab is not asked for, so dialog navigation can still use it.
    case WM_GETDLGCODE:
        m.Result = DLGC_WANTARROWS | DLGC_WANTCHARS;
        return;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        if (m.Msg == WM_SETFOCUS ? bool(OnEnter) : bool(OnExit))
            (m.Msg == WM_SETFOCUS ? OnEnter : OnExit)(this);
        FocusChanged();
        break;
    default:
        break;
    }
    vcl::TCustomControl::WndProc(m);
}

} // namespace aurctrl
