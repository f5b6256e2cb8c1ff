// The edit box: the system's edit control subclassed, its notifications and keys turned into
// the package's events.
#include "aurctrl/Auredits.h"
#include "aurctrl/Aurbuttons.h"

#include "aurdraw.h"

#include <vector>

namespace aurctrl {

// Wraps the system's edit control. Settings are kept in fields, so they can be set before the
// window exists, and are also sent as messages once it does. Notification codes and key messages
// become the package's events; a key is offered to the program before the system control sees it.
TAurCustomEdit::TAurCustomEdit(vcl::TComponent* owner) : vcl::TWinControl(owner) {
    click_on_mouse_up_ = false;
    Color = vcl::clWindow;
}

void TAurCustomEdit::CreateParams(vcl::TCreateParams& p) {
    vcl::TWinControl::CreateParams(p);
    // Names the system window class that does the editing and drawing.
    p.SubclassOf = "Edit";
    p.Style |= WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | (password_ ? ES_PASSWORD : 0) |
               (read_only_ ? ES_READONLY : 0);
}

// Before the window exists the caption holds the text; afterwards the window is asked, since
// typing changes it there.
std::string TAurCustomEdit::Text() {
    if (!HandleAllocated())
        return Caption();
    const int n = GetWindowTextLengthA(Handle());
    // One more than the length, for the terminating zero that GetWindowTextA writes.
    std::vector<char> buf(static_cast<size_t>(n) + 1, '\0');
    const int got = GetWindowTextA(Handle(), buf.data(), n + 1);
    return std::string(buf.data(), static_cast<size_t>(std::max(0, got)));
}

void TAurCustomEdit::SetText(const std::string& text) {
    // EM_LIMITTEXT restricts typing but not text set by a program, so the cut is made here: with a
    // limit of 5, "abcdefg" becomes "abcde". A limit of 0 means none.
    const std::string kept = max_length_ > 0 && text.size() > static_cast<size_t>(max_length_)
                                 ? text.substr(0, max_length_)
                                 : text;
    SetCaption(kept);
    if (HandleAllocated())
        SetWindowTextA(Handle(), kept.c_str()); // EN_CHANGE tells OnChange
    else if (OnChange)
        OnChange(this);
}

void TAurCustomEdit::SetMaxLength(int n) {
    max_length_ = std::max(0, n);
    if (HandleAllocated())
        SendMessageA(Handle(), EM_LIMITTEXT, static_cast<WPARAM>(max_length_), 0);
}

void TAurCustomEdit::SetPasswordChar(char c) {
    password_ = c;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETPASSWORDCHAR, static_cast<unsigned char>(c), 0);
}

void TAurCustomEdit::SetReadOnly(bool on) {
    read_only_ = on;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETREADONLY, on ? TRUE : FALSE, 0);
}

int TAurCustomEdit::SelStart() {
    DWORD from = 0, to = 0;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                     reinterpret_cast<LPARAM>(&to));
    return static_cast<int>(from);
}

int TAurCustomEdit::SelLength() {
    DWORD from = 0, to = 0;
    if (HandleAllocated())
        SendMessageA(Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                     reinterpret_cast<LPARAM>(&to));
    return static_cast<int>(to - from);
}

// Sets both ends to the same place, so any selection collapses; call this before SetSelLength,
// which extends from the current start.
void TAurCustomEdit::SetSelStart(int start) {
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(start));
}

void TAurCustomEdit::SetSelLength(int length) {
    const int start = SelStart();
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETSEL, static_cast<WPARAM>(start),
                     static_cast<LPARAM>(start + std::max(0, length)));
}

void TAurCustomEdit::SelectAll() {
    // The range 0 to -1 is the edit control's own form for all of its text.
    if (HandleAllocated())
        SendMessageA(Handle(), EM_SETSEL, 0, static_cast<LPARAM>(-1));
}

void TAurCustomEdit::CommandNotify(WORD code) {
    if (code == EN_CHANGE && OnChange)
        OnChange(this);
    else if (code == EN_SETFOCUS && OnEnter)
        OnEnter(this);
    else if (code == EN_KILLFOCUS && OnExit)
        OnExit(this);
}

void TAurCustomEdit::WndProc(vcl::TMessage& m) {
    if (m.Msg == WM_KEYDOWN) {
        WORD key = static_cast<WORD>(m.WParam);
        if (OnKeyDown)
            OnKeyDown(this, key, KeyShiftState());
        // Tested after OnKeyDown, so a handler that clears the key also keeps the dialog button
        // from being clicked.
        if (key == VK_RETURN || key == VK_ESCAPE) {
            ClickDialogButton(this, key);
            key = 0;
        }
        if (!key) {
            m.Result = 0;
            return;
        }
        // Passes on the key as the handler left it, which may differ from the one pressed.
        m.WParam = key;
    } else if (m.Msg == WM_CHAR) {
        char key = static_cast<char>(m.WParam);
        if (OnKeyPress)
            OnKeyPress(this, key);
        // Return and Escape were dealt with as key presses; their characters would only make a
        // single-line edit beep.
        if (!key || key == '\r' || key == 27) {
            m.Result = 0;
            return;
        }
        // Through unsigned char, a character such as 0xE9 stays 0xE9 and is not sign-extended.
        m.WParam = static_cast<unsigned char>(key);
    }
    vcl::TWinControl::WndProc(m);
}

void TAurCustomEdit::CreateWnd() {
    vcl::TWinControl::CreateWnd();
    // Applies a limit that was set while there was no window to send it to.
    if (HandleAllocated() && max_length_ > 0)
        SendMessageA(Handle(), EM_LIMITTEXT, static_cast<WPARAM>(max_length_), 0);
}

} // namespace aurctrl
