// Controls and their windows: a window made on demand under the class's name (or a system
// class subclassed), one window procedure that hands each message to its object, graphic
// controls painted and clicked through their parent.
#include "vcl/Controls.h"
#include "vcl/Menus.h"

#include "styles.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace vcl {

namespace {

// The process's windows made by the library, and the classes it registered.
struct Windows {
    // Guards both containers. It isn't recursive and FromHandle takes it for each message, so it
    // must not be held across a call that sends window messages, such as CreateWindowExA or
    // DestroyWindow.
    std::mutex mu;
    std::map<HWND, TWinControl*> objects;
    std::set<std::string> classes;
};

Windows& windows() {
    static auto* w = new Windows; // lives as long as the process's windows may call in
    return *w;
}

thread_local TWinControl* t_creating = nullptr; // the object whose window is being made

// Packs a point as mouse messages carry it, x in the low word and y in the high one. The masks
// keep a negative x out of y's half: (-1, 5) becomes 0x0005FFFF.
LPARAM point_param(int x, int y) {
    return static_cast<LPARAM>((static_cast<uint32_t>(y & 0xFFFF) << 16) |
                               static_cast<uint32_t>(x & 0xFFFF));
}

// The reverse of point_param; the casts to short bring negative coordinates back.
POINT param_point(LPARAM l) {
    return POINT{static_cast<short>(l & 0xFFFF), static_cast<short>((l >> 16) & 0xFFFF)};
}

// Counts mouse moves too, as WndProc routes them to graphic controls in the same way.
bool is_button_message(UINT msg) {
    return msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP || msg == WM_RBUTTONDOWN ||
           msg == WM_RBUTTONUP || msg == WM_LBUTTONDBLCLK || msg == WM_MOUSEMOVE;
}

} // namespace

TShiftState KeyboardShift() {
    TShiftState s = 0;
    // GetKeyState sets the high bit while a key is down, which makes the result negative.
    if (GetKeyState(VK_SHIFT) < 0)
        s |= ssShift;
    if (GetKeyState(0x12 /* VK_MENU */) < 0)
        s |= ssAlt;
    if (GetKeyState(0x11 /* VK_CONTROL */) < 0)
        s |= ssCtrl;
    return s;
}

LRESULT CALLBACK vcl_window_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    TWinControl* c = TWinControl::FromHandle(hwnd);
    // Windows sends the first messages before CreateWindowExA returns, when the handle isn't in
    // the map yet. t_creating then names the object, which is entered here so that later messages
    // find it.
    if (!c && t_creating) {
        c = t_creating;
        c->handle_ = hwnd;
        std::lock_guard<std::mutex> g(windows().mu);
        windows().objects[hwnd] = c;
    }
    // A window that is not in the map, such as one already past WM_NCDESTROY, gets the standard
    // handling.
    if (!c)
        return DefWindowProcA(hwnd, msg, w, l);
    TMessage m{msg, w, l, 0};
    c->WndProc(m);
    return m.Result;
}

// ---- TControl

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
    if (parent_)
        parent_->remove_control(this);
}

void TControl::SetParent(TWinControl* parent) {
    if (parent == parent_)
        return;
    if (parent_) {
        // Must run while parent_ is still the old one, so that the area left behind is repainted;
        // the last call here covers the new place.
        Invalidate();
        parent_->remove_control(this);
    }
    parent_ = parent;
    if (parent_)
        parent_->insert_control(this);
    // The control has to be in the new parent's list before Realign can place it.
    if (parent_ && align_ != alNone)
        parent_->Realign();
    Invalidate();
}

void TControl::SetBounds(int left, int top, int width, int height) {
    // Invalidates the old area before the move and the new one after it; without the first call
    // the old picture would stay on the parent.
    Invalidate();
    left_ = left;
    top_ = top;
    width_ = std::max(0, width);
    height_ = std::max(0, height);
    Invalidate();
}

void TControl::SetCaption(const std::string& caption) {
    if (caption == caption_)
        return;
    caption_ = caption;
    TextChanged();
}

void TControl::SetVisible(bool visible) {
    if (visible == visible_)
        return;
    // From here Invalidate would return early for a control just hidden, so the parent's window is
    // invalidated directly.
    visible_ = visible;
    if (parent_ && parent_->HandleAllocated())
        InvalidateRect(parent_->Handle(), nullptr, TRUE); // shown or uncovered: all again
}

void TControl::SetAlign(TAlign align) {
    if (align == align_)
        return;
    align_ = align;
    if (parent_)
        parent_->Realign();
}

void TControl::SetEnabled(bool enabled) {
    enabled_ = enabled;
    Invalidate();
}

// Hands the message straight to WndProc, without the queue, so it works even before there is a
// window.
LRESULT TControl::Perform(UINT msg, WPARAM w, LPARAM l) {
    TMessage m{msg, w, l, 0};
    WndProc(m);
    return m.Result;
}

void TControl::Invalidate() {
    if (!parent_ || !parent_->HandleAllocated() || !visible_)
        return;
    const RECT r = BoundsRect();
    InvalidateRect(parent_->Handle(), &r, TRUE);
}

void TControl::Click() {
    if (OnClick)
        OnClick(this);
}

void TControl::WndProc(TMessage& m) {
    // A disabled control fires none of the mouse events below and opens no popup menu.
    if (!enabled_)
        return;
    const POINT p = param_point(m.LParam);
    const TMouseButton button =
        (m.Msg == WM_RBUTTONDOWN || m.Msg == WM_RBUTTONUP) ? mbRight : mbLeft;
    switch (m.Msg) {
    case WM_MOUSEMOVE:
        if (OnMouseMove)
            OnMouseMove(this, p.x, p.y);
        break;
    case WM_LBUTTONDBLCLK:
        if (OnDblClick)
            OnDblClick(this);
        break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
        // Only a left press arms a click. A right press disarms it, so left down, right down, left
        // up gives no Click.
        mouse_down_ = m.Msg == WM_LBUTTONDOWN;
        if (OnMouseDown)
            OnMouseDown(this, button, p.x, p.y);
        break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
        // The state is read before it is reset, and the reset comes before OnMouseUp, so a handler
        // finds the press already over.
        const bool was_down = mouse_down_ && m.Msg == WM_LBUTTONUP;
        mouse_down_ = false;
        if (OnMouseUp)
            OnMouseUp(this, button, p.x, p.y);
        // A release outside the control cancels the click: with width_ 75, x 74 still counts and
        // 75 doesn't.
        if (was_down && click_on_mouse_up_ && p.x >= 0 && p.y >= 0 && p.x < width_ && p.y < height_)
            Click();
        if (m.Msg == WM_RBUTTONUP && PopupMenu) {
            POINT at{p.x + left_, p.y + top_}; // the parent's client coordinates
            // A windowed control's point is in its own client area, so the parent offset is
            // dropped. A graphic control has no window, so its shifted point is converted through
            // the parent's.
            if (IsWindowed() && static_cast<TWinControl*>(this)->HandleAllocated())
                at = p, ClientToScreen(static_cast<TWinControl*>(this)->Handle(), &at);
            else if (parent_ && parent_->HandleAllocated())
                ClientToScreen(parent_->Handle(), &at);
            PopupMenu->PopupComponent = this;
            PopupMenu->Popup(at.x, at.y);
        }
        break;
    }
    default:
        break;
    }
}

// ---- TWinControl

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
    // Children are detached, not deleted, since freeing them is the owner's task. Each
    // SetParent(nullptr) erases from controls_, hence the copy, and leaves no child with a pointer
    // to this parent.
    for (TControl* c : std::vector<TControl*>(controls_))
        c->SetParent(nullptr);
    DestroyHandle();
}

TWinControl* TWinControl::FromHandle(HWND hwnd) {
    std::lock_guard<std::mutex> g(windows().mu);
    auto it = windows().objects.find(hwnd);
    return it == windows().objects.end() ? nullptr : it->second;
}

TControl* TWinControl::Controls(int index) const {
    if (index < 0 || index >= ControlCount())
        return nullptr;
    return controls_[static_cast<size_t>(index)];
}

void TWinControl::insert_control(TControl* c) {
    controls_.push_back(c);
    if (auto* w = c->IsWindowed() ? static_cast<TWinControl*>(c) : nullptr; w && handle_)
        w->Handle(); // a windowed child of a shown parent gets its window now
}

void TWinControl::remove_control(TControl* c) {
    controls_.erase(std::remove(controls_.begin(), controls_.end(), c), controls_.end());
    // Otherwise the next mouse move or release would be sent to a control that has left.
    if (mouse_control_ == c)
        mouse_control_ = nullptr;
    // The window goes when its control leaves the parent; Handle makes another on demand.
    if (c->IsWindowed())
        static_cast<TWinControl*>(c)->DestroyHandle();
}

// Makes the window on first use. The result can still be null, for a child without a parent or
// when creation fails, so callers must check.
HWND TWinControl::Handle() {
    if (!handle_)
        CreateWnd();
    return handle_;
}

void TWinControl::CreateParams(TCreateParams& p) {
    p.Caption = Caption();
    p.Style =
        WS_CHILD | WS_CLIPSIBLINGS | (Visible() ? WS_VISIBLE : 0) | (Enabled() ? 0 : WS_DISABLED);
    p.X = Left();
    p.Y = Top();
    p.Width = Width();
    p.Height = Height();
    p.WndParent = Parent() ? Parent()->Handle() : nullptr;
    p.WinClassName = ClassName();
}

void TWinControl::CreateWnd() {
    TCreateParams p;
    CreateParams(p);
    if ((p.Style & WS_CHILD) && !p.WndParent)
        return; // a child without a parent has no window yet
    const char* window_class = p.WinClassName.c_str();
    // Without SubclassOf the window uses the library's own procedure, and each class name is
    // registered once. With it, an existing class is used and its procedure replaced after
    // creation.
    if (p.SubclassOf.empty()) {
        std::lock_guard<std::mutex> g(windows().mu);
        if (!windows().classes.count(p.WinClassName)) {
            WNDCLASSEXA wc{};
            wc.cbSize = sizeof wc;
            wc.style = p.ClassStyle;
            wc.lpfnWndProc = vcl_window_proc;
            wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
            wc.lpszClassName = window_class;
            // A class that already exists under this name counts as registered; any other failure
            // leaves the control without a window.
            if (!RegisterClassExA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
                return;
            windows().classes.insert(p.WinClassName);
        }
        default_proc_ = DefWindowProcA;
    } else {
        window_class = p.SubclassOf.c_str();
    }
    // Creating a window can run handlers that create another, so the previous value is put back
    // afterwards. For a subclassed window it is null: its early messages don't come to
    // vcl_window_proc, and a window made meanwhile must not be bound to this object.
    TWinControl* outer = t_creating;
    t_creating = p.SubclassOf.empty() ? this : nullptr;
    HWND h = CreateWindowExA(p.ExStyle, window_class, p.Caption.c_str(), p.Style, p.X, p.Y, p.Width,
                             p.Height, p.WndParent, nullptr, GetModuleHandleA(nullptr), nullptr);
    t_creating = outer;
    if (!h)
        return;
    handle_ = h;
    {
        // For a subclassed window this is the first entry, and it must exist before the procedure
        // is swapped below, so that the first message finds its object. The block frees the lock
        // before calls that send messages.
        std::lock_guard<std::mutex> g(windows().mu);
        windows().objects[h] = this;
    }
    // The procedure that was replaced becomes default_proc_, so DefaultHandler still reaches the
    // system control's own behaviour.
    if (!p.SubclassOf.empty())
        default_proc_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(vcl_window_proc)));
    // Sent straight to the default procedure, so the object's WndProc doesn't see this message.
    if (HFONT f = Font.Handle())
        CallWindowProcA(default_proc_, h, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
    const RECT client = ClientRect(); // the anchored controls' sizes are for this one
    anchored_ = SIZE{client.right - client.left, client.bottom - client.top};
    // Windowed children inserted before this window existed get theirs now.
    for (TControl* c : std::vector<TControl*>(controls_))
        if (c->IsWindowed())
            static_cast<TWinControl*>(c)->Handle();
}

void TWinControl::DestroyHandle() {
    if (!handle_)
        return;
    // The handle is kept in a local because WM_NCDESTROY, handled inside DestroyWindow, sets
    // handle_ to null.
    HWND h = handle_;
    for (TControl* c : controls_)
        if (c->IsWindowed())
            static_cast<TWinControl*>(c)->DestroyHandle();
    DestroyWindow(h);
    // Locked only after DestroyWindow, since the messages it sends take the same mutex; holding it
    // earlier would deadlock.
    std::lock_guard<std::mutex> g(windows().mu);
    windows().objects.erase(h);
    handle_ = nullptr;
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
    TControl::SetBounds(left, top, width, height);
    // With a window, a change of size brings WM_SIZE, whose handler calls Realign. Without one no
    // message comes, so the children are realigned directly.
    if (handle_)
        SetWindowPos(handle_, nullptr, left, top, std::max(0, width), std::max(0, height),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    else
        Realign();
}

RECT TWinControl::ClientRect() {
    // Without a window the full size stands in for the client area; with one, the frame is left
    // out.
    RECT r{0, 0, Width(), Height()};
    if (handle_)
        GetClientRect(handle_, &r);
    return r;
}

void TWinControl::anchor_controls(const RECT& room) {
    const SIZE now{room.right - room.left, room.bottom - room.top};
    if (!handle_)
        return; // sizes before the window are the design's
    // A negative width means that no size has been recorded yet, so the first call only notes it
    // and moves nothing.
    if (anchored_.cx < 0) {
        anchored_ = now;
        return;
    }
    const int dx = now.cx - anchored_.cx, dy = now.cy - anchored_.cy;
    // Stored before the children move, so a Realign caused on the way finds no difference and
    // doesn't shift them twice.
    anchored_ = now;
    if (!dx && !dy)
        return;
    for (TControl* c : std::vector<TControl*>(controls_)) {
        if (c->Align() != alNone)
            continue;
        const unsigned a = c->Anchors;
        int left = c->Left(), top = c->Top(), width = c->Width(), height = c->Height();
        // If the parent grows from 200 to 250, dx is 50: a child held left and right widens from
        // 80 to 130, one held only right moves from 10 to 60, and one held only left stays.
        if (a & akRight) {
            if (a & akLeft)
                width += dx;
            else
                left += dx;
        }
        if (a & akBottom) {
            if (a & akTop)
                height += dy;
            else
                top += dy;
        }
        if (left != c->Left() || top != c->Top() || width != c->Width() || height != c->Height())
            c->SetBounds(left, top, width, height);
    }
}

// Applies the anchors first, then lets aligned children cut strips off the remaining room. In 200
// by 100, an alTop child 20 high takes the full width, an alLeft one 50 wide takes the 80 below
// it, and alClient gets 150 by 80 at (50, 20). Hidden children take no room.
void TWinControl::Realign() {
    RECT room = ClientRect();
    anchor_controls(room);
    const auto place = [&](TAlign which) {
        for (TControl* c : std::vector<TControl*>(controls_)) {
            if (c->Align() != which || !c->Visible())
                continue;
            const int w = c->Width(), h = c->Height();
            switch (which) {
            case alTop:
                c->SetBounds(room.left, room.top, room.right - room.left, h);
                room.top += h;
                break;
            case alBottom:
                c->SetBounds(room.left, room.bottom - h, room.right - room.left, h);
                room.bottom -= h;
                break;
            case alLeft:
                c->SetBounds(room.left, room.top, w, room.bottom - room.top);
                room.left += w;
                break;
            case alRight:
                c->SetBounds(room.right - w, room.top, w, room.bottom - room.top);
                room.right -= w;
                break;
            case alClient:
                // The room isn't reduced here, so several alClient children lie on top of each
                // other.
                c->SetBounds(room.left, room.top, room.right - room.left, room.bottom - room.top);
                break;
            case alNone:
                break;
            }
        }
    };
    // This order decides the corners: top and bottom strips span the full width, and left and
    // right ones fit between them.
    for (TAlign a : {alTop, alBottom, alLeft, alRight, alClient})
        place(a);
}

void TWinControl::TextChanged() {
    if (handle_ && !quiet_caption_)
        SetWindowTextA(handle_, Caption().c_str());
    Invalidate();
}

void TWinControl::SetTextThroughWindow(const std::string& text) {
    if (!handle_) {
        SetCaption(text);
        return;
    }
    // SetCaption would set the window text only if the caption differs. The flag silences that
    // path, so the call below sets it exactly once, even when caption_ already holds the same
    // text.
    quiet_caption_ = true;
    SetCaption(text);
    quiet_caption_ = false;
    SetWindowTextA(handle_, text.c_str());
}

// False means that the handler set the key to zero, and WndProc then drops the message. A changed
// key is written back, so the default procedure sees the new one.
bool TWinControl::DoKeyDown(TMessage& m) {
    const TKeyEvent& handler = m.Msg == WM_KEYUP ? OnKeyUp : OnKeyDown;
    if (!handler)
        return true;
    WORD key = static_cast<WORD>(m.WParam);
    handler(this, key, KeyboardShift());
    if (!key)
        return false;
    m.WParam = key;
    return true;
}

bool TWinControl::DoKeyPress(TMessage& m) {
    if (!OnKeyPress)
        return true;
    char c = static_cast<char>(m.WParam & 0xFF);
    OnKeyPress(this, c);
    if (!c)
        return false;
    // The cast through unsigned char stops sign extension: 0xE9 stays 0xE9 instead of filling the
    // upper bits.
    m.WParam = static_cast<unsigned char>(c);
    return true;
}

void TWinControl::SetVisible(bool visible) {
    TControl::SetVisible(visible);
    // SW_SHOWNA shows the window without activating it, so the focus stays where it is.
    if (handle_)
        ShowWindow(handle_, visible ? SW_SHOWNA : SW_HIDE);
}

void TWinControl::SetEnabled(bool enabled) {
    TControl::SetEnabled(enabled);
    if (handle_)
        EnableWindow(handle_, enabled ? TRUE : FALSE);
}

// Repaints the whole window and needs no parent, unlike the TControl version, which marks a
// rectangle in the parent's window.
void TWinControl::Invalidate() {
    if (handle_)
        InvalidateRect(handle_, nullptr, TRUE);
}

void TWinControl::SetFocus() {
    // Handle makes the window if needed. The leading :: picks the Windows function; without it the
    // method would be named.
    if (HWND h = Handle())
        ::SetFocus(h);
}

bool TWinControl::Focused() const {
    return handle_ && GetFocus() == handle_;
}

void TWinControl::DefaultHandler(TMessage& m) {
    m.Result = handle_ && default_proc_
                   ? CallWindowProcA(default_proc_, handle_, m.Msg, m.WParam, m.LParam)
                   : 0;
}

void TWinControl::PaintWindow(HDC) {}

void TWinControl::PaintControls(HDC dc) {
    // Drawn in list order, so later controls cover earlier ones, matching control_at, which
    // searches from the end.
    for (TControl* c : controls_) {
        if (c->IsWindowed() || !c->Visible() || c->Width() <= 0 || c->Height() <= 0)
            continue;
        const int saved = SaveDC(dc);
        // The clip is set before the origin moves, because it is given in the parent's
        // coordinates.
        IntersectClipRect(dc, c->Left(), c->Top(), c->Left() + c->Width(), c->Top() + c->Height());
        POINT origin{0, 0};
        GetViewportOrgEx(dc, &origin);
        // The offset is added to the present origin, so a shift already set on a lent context is
        // kept. The control then draws from (0, 0), and RestoreDC undoes clip and origin for the
        // next one.
        SetViewportOrgEx(dc, origin.x + c->Left(), origin.y + c->Top(), nullptr);
        c->PaintTo(dc);
        RestoreDC(dc, saved);
    }
}

// Passes over windowed children, as Windows sends their mouse messages to their own windows.
TControl* TWinControl::control_at(POINT p) const {
    for (size_t i = controls_.size(); i-- > 0;) { // the last inserted lies on top
        TControl* c = controls_[i];
        const RECT r = c->BoundsRect();
        if (!c->IsWindowed() && c->Visible() && p.x >= r.left && p.x < r.right && p.y >= r.top &&
            p.y < r.bottom)
            return c;
    }
    return nullptr;
}

void TWinControl::paint_message(TMessage& m) {
    if (m.WParam) { // a context lent by the caller: the face and the graphic controls on it
        HDC dc = reinterpret_cast<HDC>(m.WParam);
        // There is no BeginPaint on this path to ask for the background, so it is erased
        // explicitly.
        Perform(WM_ERASEBKGND, m.WParam, 0);
        PaintWindow(dc);
        PaintControls(dc);
        m.Result = 0;
        return;
    }
    if (!default_proc_ || default_proc_ != DefWindowProcA) { // a system control paints itself
        DefaultHandler(m);
        return;
    }
    PAINTSTRUCT ps;
    // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
    // EndPaint follows even if no context came back.
    HDC dc = BeginPaint(handle_, &ps);
    if (dc) {
        PaintWindow(dc);
        PaintControls(dc);
    }
    EndPaint(handle_, &ps);
    m.Result = 0;
}

void TWinControl::WndProc(TMessage& m) {
    switch (m.Msg) {
    case WM_PAINT:
        paint_message(m);
        return;
    case WM_ERASEBKGND:
        // Only windows of the library's own classes get their face filled here; system controls
        // erase themselves. Result 1 tells Windows that the background is done.
        if (default_proc_ == DefWindowProcA) {
            RECT r{0, 0, 0, 0};
            GetClientRect(handle_, &r);
            HBRUSH b = CreateSolidBrush(ColorToRGB(Color));
            FillRect(reinterpret_cast<HDC>(m.WParam), &r, b);
            DeleteObject(b);
            m.Result = 1;
            return;
        }
        break;
    case WM_COMMAND:
        // A control reports to its parent's window with its own handle in LParam; the notice is
        // handed to the object behind that handle, with the code from the high word. Menu commands
        // carry zero there and go on to the default.
        if (m.LParam)
            if (TWinControl* child = FromHandle(reinterpret_cast<HWND>(m.LParam));
                child && child != this) {
                child->CommandNotify(HIWORD(m.WParam));
                m.Result = 0;
                return;
            }
        break;
    case WM_KEYDOWN:
    case WM_KEYUP:
        if (!DoKeyDown(m)) {
            m.Result = 0;
            return;
        }
        break;
    case WM_CHAR:
        if (!DoKeyPress(m)) {
            m.Result = 0;
            return;
        }
        break;
    case WM_SIZE:
        DefaultHandler(m);
        // Realign reads the client size from the window, so a resize that didn't come through
        // SetBounds is laid out too.
        Realign();
        return;
    case WM_SETFOCUS:
        if (OnEnter)
            OnEnter(this);
        break;
    case WM_KILLFOCUS:
        if (OnExit)
            OnExit(this);
        break;
    case WM_NCDESTROY: {
        // The default handling needs handle_, so it runs before the handle is forgotten, and
        // outside the lock. This also covers windows that Windows destroys along with their
        // parent.
        DefaultHandler(m);
        std::lock_guard<std::mutex> g(windows().mu);
        windows().objects.erase(handle_);
        handle_ = nullptr;
        return;
    }
    default:
        break;
    }
    if (is_button_message(m.Msg)) {
        const POINT p = param_point(m.LParam);
        const bool down =
            m.Msg == WM_LBUTTONDOWN || m.Msg == WM_RBUTTONDOWN || m.Msg == WM_LBUTTONDBLCLK;
        const bool move = m.Msg == WM_MOUSEMOVE;
        // A press picks the graphic control under the mouse and remembers it; moves and the
        // release then go to that one, even outside its bounds. Moves with nothing remembered go
        // to whatever lies under them.
        TControl* target = down || (move && !mouse_control_) ? control_at(p) : mouse_control_;
        if (down)
            mouse_control_ = target;
        else if (!move)
            mouse_control_ = nullptr;
        if (target) { // a graphic control takes it in its own coordinates
            // With the mouse at (40, 30) and the control at (25, 10), it gets (15, 20).
            TMessage inner{m.Msg, m.WParam, point_param(p.x - target->Left(), p.y - target->Top()),
                           0};
            target->WndProc(inner);
            m.Result = 0;
            return;
        }
        // No graphic control took the message, so this control's own events run, and the default
        // procedure still gets it afterwards.
        TControl::WndProc(m);
    }
    DefaultHandler(m);
}

// ---- graphic and custom controls

void TGraphicControl::PaintTo(HDC dc) {
    // The context is only lent for this call. The handle is cleared after Paint, so Canvas keeps
    // no context that may since have been released.
    Canvas.Handle = dc;
    Canvas.Font = Font;
    Paint();
    Canvas.Handle = nullptr;
}

void TCustomControl::PaintWindow(HDC dc) {
    Canvas.Handle = dc;
    // The font is copied for each paint, so a change to Font shows at the next one.
    Canvas.Font = Font;
    Paint();
    Canvas.Handle = nullptr;
}

} // namespace vcl
