// Controls: TControl (bounds, caption, colour, font, events, messages), TWinControl (a window
// made on demand, registered under the class's name), TGraphicControl (painted by its parent
// on the parent's device context) and TCustomControl (a windowed control that paints itself).
#pragma once

#include "vcl/Classes.h"
#include "vcl/Graphics.h"

#include "platform/win32.h"

#include <memory>
#include <string>
#include <vector>

namespace vcl {

// A window message as the controls handle it; Result is what the window procedure answers.
struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

// The library's own control messages.
constexpr UINT CM_BASE = 0xB000;
constexpr UINT CM_DIALOGKEY = CM_BASE + 0x2E;   // 45102: a dialog key offered to the form
constexpr UINT CM_TEXTCHANGED = CM_BASE + 0x12; // the caption changed
constexpr UINT CM_MOUSEENTER = CM_BASE + 0x13;
constexpr UINT CM_MOUSELEAVE = CM_BASE + 0x14;

enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TMouseEvent = std::function<void(TObject* sender, TMouseButton button, int x, int y)>;
using TMouseMoveEvent = std::function<void(TObject* sender, int x, int y)>;

// The keys held with a key or a click.
enum TShiftBits : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = unsigned;
// A key down or up (its virtual-key code; set it to 0 to swallow it) and a typed character.
using TKeyEvent = std::function<void(TObject* sender, WORD& key, TShiftState shift)>;
using TKeyPressEvent = std::function<void(TObject* sender, char& key)>;
TShiftState KeyboardShift();

// Where a control lies in its parent: alTop, alBottom, alLeft and alRight take a strip of the
// room that is left, in that order, alClient the rest.
enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TAnchorBits : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

class TPopupMenu;

class TWinControl;

class TControl : public TComponent {
public:
    explicit TControl(TComponent* owner);
    ~TControl() override;
    const char* ClassName() const override { return "TControl"; }

    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* parent);

    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    RECT BoundsRect() const { return RECT{left_, top_, left_ + width_, top_ + height_}; }
    virtual void SetBounds(int left, int top, int width, int height);
    const std::string& Caption() const { return caption_; }
    void SetCaption(const std::string& caption);
    bool Visible() const { return visible_; }
    virtual void SetVisible(bool visible);
    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled);
    TColor Color = clBtnFace;
    TFont Font;
    std::string Hint;
    bool ShowHint = false;
    int Cursor = 0; // crDefault: the parent's
    // The edges kept at their distance from the parent's when it is resized (both of a pair:
    // the control stretches); applied to controls without Align.
    unsigned Anchors = akLeft | akTop;
    TPopupMenu* PopupMenu = nullptr; // shown on a right click (not owned)
    TAlign Align() const { return align_; }
    void SetAlign(TAlign align);

    TNotifyEvent OnClick, OnDblClick;
    TMouseEvent OnMouseDown, OnMouseUp;
    TMouseMoveEvent OnMouseMove;

    // The message through the control's handling, as if the window had received it.
    LRESULT Perform(UINT msg, WPARAM w, LPARAM l);
    // Asks for a repaint of the control's place.
    virtual void Invalidate();
    virtual void Click();

    // The library's dispatch: windowed controls receive their window's messages here;
    // graphic controls the mouse messages their parent forwards (client coordinates).
    virtual void WndProc(TMessage& m);
    // Paints a graphic control on its parent's context (origin at the control, clipped to it).
    virtual void PaintTo(HDC) {}
    virtual bool IsWindowed() const { return false; }

protected:
    virtual void TextChanged() { Invalidate(); }
    bool mouse_down_ = false;
    bool click_on_mouse_up_ = true; // false where the window's class tells of clicks itself

private:
    TWinControl* parent_ = nullptr;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    std::string caption_;
    bool visible_ = true, enabled_ = true;
    TAlign align_ = alNone;
};

// What CreateWnd passes to CreateWindowExA.
struct TCreateParams {
    std::string Caption;
    DWORD Style = 0, ExStyle = 0;
    int X = 0, Y = 0, Width = 0, Height = 0;
    HWND WndParent = nullptr;
    std::string WinClassName; // the class's own name unless a system class is subclassed
    std::string SubclassOf;   // a system class ("Button") whose procedure handles the rest
    UINT ClassStyle = CS_DBLCLKS;
};

class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* owner);
    ~TWinControl() override;
    const char* ClassName() const override { return "TWinControl"; }

    // The window, made (with its parent's) on first use.
    HWND Handle();
    bool HandleAllocated() const { return handle_ != nullptr; }
    void SetBounds(int left, int top, int width, int height) override;
    void SetVisible(bool visible) override;
    void SetEnabled(bool enabled) override;
    void Invalidate() override;
    void SetFocus();
    bool Focused() const;
    int ControlCount() const { return static_cast<int>(controls_.size()); }
    TControl* Controls(int index) const;
    bool IsWindowed() const override { return true; }
    // The object of a window made by the library (nullptr for other windows).
    static TWinControl* FromHandle(HWND hwnd);
    // Lays the aligned controls out again in the client area, and moves or stretches the
    // anchored ones by the change of its size since the last time.
    void Realign();
    // The room the aligned controls share (the client area).
    virtual RECT ClientRect();

    TKeyEvent OnKeyDown, OnKeyUp;
    TKeyPressEvent OnKeyPress;
    TNotifyEvent OnEnter, OnExit;

    void WndProc(TMessage& m) override;

protected:
    virtual void CreateParams(TCreateParams& p);
    virtual void CreateWnd();
    void DestroyHandle();
    // Paints the window's own face; then its graphic controls are painted over it.
    virtual void PaintWindow(HDC dc);
    void PaintControls(HDC dc);
    // A WM_COMMAND notification of this control's own window, sent to its parent.
    virtual void CommandNotify(WORD) {}
    void DefaultHandler(TMessage& m);
    void TextChanged() override; // the window's text follows the caption
    // Sets the window's text even where the user changed it since, and the caption with it.
    void SetTextThroughWindow(const std::string& text);
    // The key events (false when a handler swallowed the key).
    bool DoKeyDown(TMessage& m);
    bool DoKeyPress(TMessage& m);

private:
    friend class TControl;
    friend LRESULT CALLBACK vcl_window_proc(HWND, UINT, WPARAM, LPARAM);
    void insert_control(TControl* c);
    void remove_control(TControl* c);
    TControl* control_at(POINT p) const;
    void paint_message(TMessage& m);
    void anchor_controls(const RECT& room);
    bool quiet_caption_ = false; // the caption follows a text already given to the window
    HWND handle_ = nullptr;
    WNDPROC default_proc_ = nullptr;
    SIZE anchored_{-1, -1}; // the client size the anchored controls were placed for
    std::vector<TControl*> controls_;
    TControl* mouse_control_ = nullptr; // the graphic control a button went down on
};

class TGraphicControl : public TControl {
public:
    explicit TGraphicControl(TComponent* owner) : TControl(owner) {}
    const char* ClassName() const override { return "TGraphicControl"; }
    void PaintTo(HDC dc) override;

protected:
    virtual void Paint() {}
    TCanvas Canvas;
};

class TCustomControl : public TWinControl {
public:
    explicit TCustomControl(TComponent* owner) : TWinControl(owner) {}
    const char* ClassName() const override { return "TCustomControl"; }

protected:
    void PaintWindow(HDC dc) override;
    virtual void Paint() {}
    TCanvas Canvas;
};

} // namespace vcl
