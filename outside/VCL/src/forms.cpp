// Forms, the application window and its message loop, the screen.
#include "vcl/Forms.h"

#include "vcl/ActnList.h"
#include "vcl/StdCtrls.h"

#include "styles.h"

#include <algorithm>

namespace vcl {

namespace {

// Runs the program's windows: forms, hints, the hidden application window that owns the forms, and
// the message loop. Each form registers itself with Screen() when built and leaves the list when
// destroyed; ShowModal walks that list to disable the others. HandleMessage and ProcessMessages
// offer each message to pre_process first, which turns key presses into shortcuts or into
// CM_DIALOGKEY for the form, and dispatch what it doesn't consume. A modal form runs its own loop
// over HandleMessage until ModalResult is set, and Close sets it rather than hiding the form
// itself.
constexpr UINT CM_RELEASE = CM_BASE + 0x21; // a form freeing itself once its message is done

LRESULT CALLBACK application_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, msg, w, l);
}

} // namespace

// ---- TForm

TForm::TForm(TComponent* owner) : TCustomControl(owner) {
    TControl::SetVisible(false); // shown by Show or ShowModal
    Screen()->forms_.push_back(this);
}

TForm::~TForm() {
    auto& forms = Screen()->forms_;
    forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
    // Run and Close consult the main form, so it must not outlive its object.
    if (Application()->main_form_ == this)
        Application()->main_form_ = nullptr;
    DestroyHandle();
}

void TForm::CreateParams(TCreateParams& p) {
    TCustomControl::CreateParams(p);
    p.WndParent = Application()->Handle(); // the owner of every form
    // Replaces the inherited style instead of adding to it, since a form is a top-level window and
    // not a child.
    p.Style = WS_CLIPCHILDREN;
    switch (BorderStyle) {
    case bsNone:
        p.Style |= WS_POPUP;
        break;
    case bsSingle:
        p.Style |= WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
        break;
    case bsSizeable:
        p.Style |= WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
        break;
    case bsDialog:
        p.Style |= WS_POPUP | WS_CAPTION | WS_SYSMENU;
        p.ExStyle |= WS_EX_DLGMODALFRAME;
        break;
    case bsToolWindow:
        p.Style |= WS_CAPTION | WS_SYSMENU;
        p.ExStyle |= WS_EX_TOOLWINDOW;
        break;
    }
}

// Sizes the window so that its client area comes out as asked, by measuring the frame instead of
// computing it. Asked for 300 by 200, it first makes the window 400 by 300; if the client is then
// 384 by 261, the frame takes 16 by 39 and the final size is 316 by 239.
void TForm::SetClientSize(int width, int height) {
    HWND h = Handle();
    if (!h)
        return;
    // The frame measured on a window larger than it (a smaller one has an empty client).
    SetBounds(Left(), Top(), std::max(width, 0) + 100, std::max(height, 0) + 100);
    RECT outer{0, 0, 0, 0}, inner{0, 0, 0, 0};
    if (!GetWindowRect(h, &outer) || !GetClientRect(h, &inner))
        return;
    SetBounds(Left(), Top(), width + (outer.right - outer.left) - inner.right,
              height + (outer.bottom - outer.top) - inner.bottom);
}

// Asking for the size creates the window if need be; without one the rectangle stays zero and so
// does the result.
int TForm::ClientWidth() {
    RECT r{0, 0, 0, 0};
    GetClientRect(Handle(), &r);
    return r.right;
}

int TForm::ClientHeight() {
    RECT r{0, 0, 0, 0};
    GetClientRect(Handle(), &r);
    return r.bottom;
}

// Centres the form on the screen, or on the main form for the two form-centred positions. The main
// form itself, or any form while there is no main form, falls back to the screen. A form 400 wide
// on a screen of 1920 gets left 760.
void TForm::place() {
    if (Position == poDesigned)
        return;
    RECT area{0, 0, Screen()->Width(), Screen()->Height()};
    if ((Position == poMainFormCenter || Position == poOwnerFormCenter) &&
        Application()->MainForm() && Application()->MainForm() != this)
        area = Application()->MainForm()->BoundsRect();
    SetBounds(area.left + (area.right - area.left - Width()) / 2,
              area.top + (area.bottom - area.top - Height()) / 2, Width(), Height());
}

void TForm::Show() {
    HWND h = Handle();
    if (!h)
        return;
    // Only a form coming out of hiding is placed, so calling Show on a visible one leaves it where
    // the user moved it.
    if (!Visible())
        place();
    TControl::SetVisible(true);
    ShowWindow(h, SW_SHOW);
    SetForegroundWindow(h);
}

void TForm::Hide() {
    SetVisible(false);
}

// Asks OnCloseQuery, then lets OnClose choose the action; either can keep the form open. A modal
// form only gets its ModalResult here, and ShowModal does the hiding once its loop sees it.
void TForm::Close() {
    bool can_close = true;
    if (OnCloseQuery)
        OnCloseQuery(this, can_close);
    if (!can_close)
        return;
    TCloseAction action = caHide;
    if (OnClose)
        OnClose(this, action);
    if (action == caNone)
        return;
    if (modal_) {
        // A result already chosen, say by a button, is kept.
        if (ModalResult == mrNone)
            ModalResult = mrCancel;
        return;
    }
    Hide();
    if (Application()->MainForm() == this)
        Application()->Terminate();
    // The form is deleted through a posted message, because the callers of Close, WndProc among
    // them, are still running in this object.
    if (action == caFree && HandleAllocated())
        PostMessageA(Handle(), CM_RELEASE, 0, 0);
}

// Shows the form and handles messages until ModalResult is no longer mrNone. A form that is
// already modal or visible is refused with mrNone, which is never the result of a completed run.
int TForm::ShowModal() {
    if (modal_ || Visible())
        return mrNone;
    modal_ = true;
    ModalResult = mrNone;
    // The other forms take no input meanwhile.
    std::vector<HWND> disabled;
    // Only windows that were enabled are noted, so a form disabled by an outer modal form stays
    // disabled when this one ends.
    for (TForm* f : Screen()->forms_)
        if (f != this && f->HandleAllocated() && IsWindowEnabled(f->Handle())) {
            EnableWindow(f->Handle(), FALSE);
            disabled.push_back(f->Handle());
        }
    Show();
    while (ModalResult == mrNone)
        if (!Application()->HandleMessage()) {
            ModalResult = mrCancel;
            // HandleMessage has already taken the quit message off the queue, so without a new one
            // the outer loop would go on waiting.
            PostQuitMessage(0); // for the loop that called us
            break;
        }
    // The others are enabled before this form hides, as the system can't activate a disabled
    // window and might otherwise bring another program forward.
    for (HWND h : disabled)
        EnableWindow(h, TRUE);
    Hide();
    modal_ = false;
    return ModalResult;
}

void TForm::PaintWindow(HDC dc) {
    TCustomControl::PaintWindow(dc);
}

// Offers the shortcut to the action lists and popup menus among the form's components, in their
// order, and stops at the first that accepts it. True makes pre_process swallow the key.
bool TForm::IsShortCut(TShortCut s) {
    for (int i = 0; i < ComponentCount(); ++i) {
        TComponent* c = Components(i);
        if (auto* list = dynamic_cast<TActionList*>(c); list && list->IsShortCut(s))
            return true;
        if (auto* menu = dynamic_cast<TPopupMenu*>(c); menu && menu->IsShortCut(s))
            return true;
    }
    return false;
}

namespace {

// The windowed controls under `c` that take the focus by Tab, in their order.
void tab_stops(TWinControl* c, std::vector<TWinControl*>& out) {
    for (int i = 0; i < c->ControlCount(); ++i) {
        auto* w = dynamic_cast<TWinControl*>(c->Controls(i));
        // Skipping a hidden or disabled control skips everything inside it too.
        if (!w || !w->Visible() || !w->Enabled() || !w->HandleAllocated())
            continue;
        if (GetWindowLongPtrA(w->Handle(), GWL_STYLE) & WS_TABSTOP)
            out.push_back(w);
        // A container's own stop comes before those of its children.
        tab_stops(w, out);
    }
}

// The button of the form that Enter (the default one) or Escape (the cancel one) clicks.
TButton* dialog_button(TWinControl* c, bool cancel) {
    for (int i = 0; i < c->ControlCount(); ++i) {
        TControl* child = c->Controls(i);
        if (auto* b = dynamic_cast<TButton*>(child);
            b && b->Visible() && b->Enabled() && (cancel ? b->Cancel : b->Default))
            return b;
        // The search goes into each child before moving to the next, so the first match in control
        // order wins.
        if (auto* w = dynamic_cast<TWinControl*>(child))
            if (TButton* found = dialog_button(w, cancel))
                return found;
    }
    return nullptr;
}

} // namespace

// Null when the focus is on the form itself, in another form, or in a window that isn't the
// library's.
TWinControl* TForm::ActiveControl() {
    TWinControl* c = FromHandle(GetFocus());
    return c && GetParentForm(c) == this && c != this ? c : nullptr;
}

void TForm::SelectNext(TWinControl* from, bool forward) {
    std::vector<TWinControl*> stops;
    tab_stops(this, stops);
    if (stops.empty())
        return;
    auto it = std::find(stops.begin(), stops.end(), from);
    const int n = static_cast<int>(stops.size());
    // When `from` isn't a stop, the start lies just outside the list, so that forward gives the
    // first stop and backward the last.
    int i = it == stops.end() ? (forward ? -1 : n) : static_cast<int>(it - stops.begin());
    // The remainder of a negative number is negative in C++, hence the added n: with three stops,
    // going back from 0 gives -1, then 2.
    i = ((forward ? i + 1 : i - 1) % n + n) % n;
    stops[static_cast<size_t>(i)]->SetFocus();
}

void TForm::WndProc(TMessage& m) {
    // The result tells pre_process whether the key was used: 1 consumes it, 0 lets it go on to the
    // focused control as an ordinary key.
    if (m.Msg == CM_DIALOGKEY) {
        m.Result = 0;
        switch (m.WParam) {
        case VK_TAB:
            // GetKeyState is negative while the key is down, so Shift with Tab goes backward.
            SelectNext(ActiveControl(), GetKeyState(VK_SHIFT) >= 0);
            m.Result = 1;
            break;
        case VK_RETURN:
        case VK_ESCAPE:
            if (TButton* b = dialog_button(this, m.WParam == VK_ESCAPE)) {
                b->Click();
                m.Result = 1;
            }
            break;
        default:
            break;
        }
        return;
    }
    // Must not reach the default handling, which would destroy the window without asking
    // OnCloseQuery or OnClose.
    if (m.Msg == WM_CLOSE) {
        Close();
        m.Result = 0;
        return;
    }
    if (m.Msg == CM_RELEASE) {
        // Nothing of the object may be touched after this, so the branch returns at once.
        delete this;
        return;
    }
    TCustomControl::WndProc(m);
}

// Climbs to the outermost parent; null if that isn't a form or if `control` is null.
TForm* GetParentForm(TControl* control) {
    while (control && control->Parent())
        control = control->Parent();
    return dynamic_cast<TForm*>(control);
}

// ---- frames and hints

void TFrame::CreateParams(TCreateParams& p) {
    TCustomControl::CreateParams(p);
    p.Style |= WS_CLIPCHILDREN;
}

THintWindow::THintWindow(TComponent* owner) : TCustomControl(owner) {
    Color = SystemColor(COLOR_INFOBK);
    Font.Color = SystemColor(COLOR_INFOTEXT);
    TControl::SetVisible(false);
}

void THintWindow::CreateParams(TCreateParams& p) {
    TCustomControl::CreateParams(p);
    p.Style = WS_POPUP | WS_BORDER;
    // A hint stays above other windows, has no taskbar button and doesn't take the activation from
    // the form being used.
    p.ExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    p.WndParent = nullptr;
}

// Measures in a memory context, so the hint needs no window yet. The width wraps the text and the
// height grows to fit: text of 100 by 13 gives 106 by 17. Paint's offsets of 2 and 1 match these
// margins, with one pixel of border on each side.
RECT THintWindow::CalcHintRect(int max_width, const std::string& hint) {
    HDC dc = CreateCompatibleDC(nullptr);
    RECT r{0, 0, std::max(1, max_width), 0};
    if (dc) {
        SelectObject(dc, Font.Handle());
        DrawTextA(dc, hint.c_str(), static_cast<int>(hint.size()), &r,
                  DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        DeleteDC(dc);
    }
    r.right += 6; // the border and a margin each side
    r.bottom += 4;
    return r;
}

void THintWindow::ActivateHint(RECT screen, const std::string& hint) {
    SetCaption(hint);
    SetBounds(screen.left, screen.top, screen.right - screen.left, screen.bottom - screen.top);
    if (HWND h = Handle()) {
        TControl::SetVisible(true);
        SetWindowPos(h, HWND_TOPMOST, screen.left, screen.top, screen.right - screen.left,
                     screen.bottom - screen.top, SWP_SHOWWINDOW | SWP_NOACTIVATE);
        // A hint that is already up may get new text at the same place and size, which alone would
        // not repaint it.
        InvalidateRect(h, nullptr, TRUE);
    }
}

void THintWindow::ReleaseHandle() {
    TControl::SetVisible(false);
    DestroyHandle();
}

void THintWindow::Paint() {
    RECT r{0, 0, Width(), Height()};
    if (HandleAllocated())
        GetClientRect(Handle(), &r);
    r.left += 2;
    r.top += 1;
    Canvas.TextRect(r, Caption(), DT_WORDBREAK | DT_NOPREFIX);
}

// ---- TApplication

TApplication::TApplication(TComponent* owner) : TComponent(owner) {}

TApplication::~TApplication() {
    if (handle_ && own_handle_)
        DestroyWindow(handle_);
}

// Makes the application window on first use. It has no size and is not shown; forms name it as
// their owner in CreateParams. A class that is already registered is accepted, and a failed
// creation is tried again at the next call.
HWND TApplication::Handle() {
    if (handle_)
        return handle_;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = application_proc;
    wc.lpszClassName = "TApplication";
    if (!RegisterClassExA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    handle_ = CreateWindowExA(0, "TApplication", Title.c_str(),
                              WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                              0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    own_handle_ = handle_ != nullptr;
    return handle_;
}

// Adopts a window made elsewhere; it remains its maker's, so the destructor won't destroy it.
void TApplication::SetHandle(HWND hwnd) {
    if (handle_ && own_handle_)
        DestroyWindow(handle_);
    handle_ = hwnd;
    own_handle_ = false;
}

// Returns true when the key has been used up; the callers then neither translate nor dispatch it,
// so no character message follows. Shortcuts come first, then the focused control's own claim, and
// last the form's dialog keys.
bool TApplication::pre_process(MSG& m) {
    if (m.message != WM_KEYDOWN)
        return false;
    // The library's control the key is for: the window's, or that of a window inside it
    // (the edit field of a combo box).
    TWinControl* c = nullptr;
    // Stops at the nearest window that belongs to the library.
    for (HWND h = m.hwnd; h && !c; h = GetParent(h))
        c = TWinControl::FromHandle(h);
    TForm* form = c ? GetParentForm(c) : nullptr;
    if (!form)
        return false;
    const WORD key = static_cast<WORD>(m.wParam);
    if (form->IsShortCut(ShortCut(key, KeyboardShift())))
        return true;
    // The four arrow codes are consecutive: left, up, right, down.
    const bool arrow = key >= VK_LEFT && key <= VK_DOWN;
    if (key != VK_TAB && key != VK_RETURN && key != VK_ESCAPE && !arrow)
        return false;
    // A control that wants the key keeps it.
    const LRESULT wants = SendMessageA(m.hwnd, WM_GETDLGCODE, m.wParam, 0);
    if ((wants & DLGC_WANTALLKEYS) || (arrow && (wants & DLGC_WANTARROWS)) ||
        (key == VK_TAB && (wants & DLGC_WANTTAB)))
        return false;
    if (key == VK_RETURN && (wants & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
        SendMessageA(m.hwnd, BM_CLICK, 0, 0); // Enter clicks the push button with the focus
        return true;
    }
    // TForm doesn't act on arrows and answers 0, so they are dispatched as usual.
    return form->Perform(CM_DIALOGKEY, key, m.lParam) != 0;
}

bool TApplication::HandleMessage() {
    MSG m;
    const BOOL got = GetMessageA(&m, nullptr, 0, 0);
    // Zero means the quit message and -1 an error; both end the loop.
    if (got <= 0) {
        terminated_ = true;
        return false;
    }
    if (!pre_process(m)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return true;
}

void TApplication::ProcessMessages() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            // Taking the quit message off the queue would lose it, so the flag carries the news to
            // Run.
            terminated_ = true;
            return;
        }
        if (!pre_process(m)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
}

void TApplication::Run() {
    if (main_form_)
        main_form_->Show();
    // HandleMessage stands last because it waits for a message; the loop must see that the main
    // form is gone before it waits.
    while (!terminated_ && main_form_ && main_form_->Visible() && HandleMessage()) {
    }
}

void TApplication::Terminate() {
    terminated_ = true;
    // The flag alone would not wake a loop that is waiting in GetMessage, nor end a modal one.
    PostQuitMessage(0);
}

// ---- TScreen

RECT TScreen::WorkAreaRect() const {
    // The whole screen remains the answer if the system call fails.
    RECT r{0, 0, Width(), Height()};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0);
    return r;
}

int TScreen::Width() const {
    return GetSystemMetrics(SM_CXSCREEN);
}

int TScreen::Height() const {
    return GetSystemMetrics(SM_CYSCREEN);
}

// Loads each cursor once and keeps it under its index; an unknown index gets the arrow. These are
// the system's shared cursors, so they are not destroyed. A failed load isn't stored and is tried
// again next time.
HCURSOR TScreen::Cursors(int index) {
    auto it = cursors_.find(index);
    if (it != cursors_.end())
        return it->second;
    const char* shape = IDC_ARROW;
    switch (index) {
    case crHourGlass:
        shape = IDC_WAIT;
        break;
    case crHandPoint:
        shape = IDC_HAND;
        break;
    case crHelp:
        shape = MAKEINTRESOURCEA(32651); // IDC_HELP
        break;
    case -4: // crIBeam
        shape = IDC_IBEAM;
        break;
    default:
        break;
    }
    HCURSOR c = LoadCursorA(nullptr, shape);
    if (c)
        cursors_[index] = c;
    return c;
}

TForm* TScreen::Forms(int index) const {
    if (index < 0 || index >= FormCount())
        return nullptr;
    return forms_[static_cast<size_t>(index)];
}

TApplication* Application() {
    // Never deleted, so forms destroyed late in the program's end can still reach it.
    static auto* app = new TApplication(nullptr); // the process's, as long as it runs
    return app;
}

TScreen* Screen() {
    static auto* screen = new TScreen(nullptr);
    return screen;
}

} // namespace vcl
