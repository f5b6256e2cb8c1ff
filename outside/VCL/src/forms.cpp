// Forms, the application window and its message loop, the screen.
#include "vcl/Forms.h"

#include "styles.h"

#include <algorithm>

namespace vcl {

namespace {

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
    if (Application()->main_form_ == this)
        Application()->main_form_ = nullptr;
    DestroyHandle();
}

void TForm::CreateParams(TCreateParams& p) {
    TCustomControl::CreateParams(p);
    p.WndParent = Application()->Handle(); // the owner of every form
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
    if (!Visible())
        place();
    TControl::SetVisible(true);
    ShowWindow(h, SW_SHOW);
    SetForegroundWindow(h);
}

void TForm::Hide() {
    SetVisible(false);
}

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
        if (ModalResult == mrNone)
            ModalResult = mrCancel;
        return;
    }
    Hide();
    if (Application()->MainForm() == this)
        Application()->Terminate();
    if (action == caFree && HandleAllocated())
        PostMessageA(Handle(), CM_RELEASE, 0, 0);
}

int TForm::ShowModal() {
    if (modal_ || Visible())
        return mrNone;
    modal_ = true;
    ModalResult = mrNone;
    // The other forms take no input meanwhile.
    std::vector<HWND> disabled;
    for (TForm* f : Screen()->forms_)
        if (f != this && f->HandleAllocated() && IsWindowEnabled(f->Handle())) {
            EnableWindow(f->Handle(), FALSE);
            disabled.push_back(f->Handle());
        }
    Show();
    while (ModalResult == mrNone)
        if (!Application()->HandleMessage()) {
            ModalResult = mrCancel;
            PostQuitMessage(0); // for the loop that called us
            break;
        }
    for (HWND h : disabled)
        EnableWindow(h, TRUE);
    Hide();
    modal_ = false;
    return ModalResult;
}

void TForm::PaintWindow(HDC dc) {
    TCustomControl::PaintWindow(dc);
}

void TForm::WndProc(TMessage& m) {
    if (m.Msg == WM_CLOSE) {
        Close();
        m.Result = 0;
        return;
    }
    if (m.Msg == CM_RELEASE) {
        delete this;
        return;
    }
    TCustomControl::WndProc(m);
}

TForm* GetParentForm(TControl* control) {
    while (control && control->Parent())
        control = control->Parent();
    return dynamic_cast<TForm*>(control);
}

// ---- TApplication

TApplication::TApplication(TComponent* owner) : TComponent(owner) {}

TApplication::~TApplication() {
    if (handle_ && own_handle_)
        DestroyWindow(handle_);
}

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

void TApplication::SetHandle(HWND hwnd) {
    if (handle_ && own_handle_)
        DestroyWindow(handle_);
    handle_ = hwnd;
    own_handle_ = false;
}

bool TApplication::HandleMessage() {
    MSG m;
    const BOOL got = GetMessageA(&m, nullptr, 0, 0);
    if (got <= 0) {
        terminated_ = true;
        return false;
    }
    TranslateMessage(&m);
    DispatchMessageA(&m);
    return true;
}

void TApplication::ProcessMessages() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            terminated_ = true;
            return;
        }
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

void TApplication::Run() {
    if (main_form_)
        main_form_->Show();
    while (!terminated_ && main_form_ && main_form_->Visible() && HandleMessage()) {
    }
}

void TApplication::Terminate() {
    terminated_ = true;
    PostQuitMessage(0);
}

// ---- TScreen

RECT TScreen::WorkAreaRect() const {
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

TForm* TScreen::Forms(int index) const {
    if (index < 0 || index >= FormCount())
        return nullptr;
    return forms_[static_cast<size_t>(index)];
}

TApplication* Application() {
    static auto* app = new TApplication(nullptr); // the process's, as long as it runs
    return app;
}

TScreen* Screen() {
    static auto* screen = new TScreen(nullptr);
    return screen;
}

} // namespace vcl
