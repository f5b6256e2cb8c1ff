// Forms, the application (a hidden "TApplication" window that owns the forms) and the screen.
#pragma once

#include "vcl/Controls.h"
#include "vcl/Menus.h"

#include <functional>
#include <map>

namespace vcl {

constexpr int mrNone = 0, mrOk = 1, mrCancel = 2;

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow };
enum TPosition { poDesigned, poScreenCenter, poMainFormCenter, poOwnerFormCenter };
enum TCloseAction { caNone, caHide, caFree, caMinimize };

using TCloseQueryEvent = std::function<void(TObject* sender, bool& can_close)>;
using TCloseEvent = std::function<void(TObject* sender, TCloseAction& action)>;

// A top-level window; a program's form class declares its own ClassName, which names its
// window class. Width and Height are the outer size; SetClientSize sets the inner one.
class TForm : public TCustomControl {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;
    const char* ClassName() const override { return "TForm"; }

    TFormBorderStyle BorderStyle = bsSizeable;
    TPosition Position = poDesigned;
    int ModalResult = mrNone;
    TCloseQueryEvent OnCloseQuery;
    TCloseEvent OnClose;

    void SetClientSize(int width, int height);
    int ClientWidth();
    int ClientHeight();
    void Show();
    void Hide();
    // Asks CloseQuery, then OnClose decides: hide (the default), free, or stay.
    void Close();
    // Shows the form with the other forms disabled until ModalResult is set; the form is
    // hidden again and the result returned.
    int ShowModal();
    bool Modal() const { return modal_; }

    // The form's action lists and pop-up menus run the item with the shortcut.
    virtual bool IsShortCut(TShortCut s);
    // Focus to the next (or previous) windowed control with a tab stop, round the form.
    void SelectNext(TWinControl* from, bool forward);
    TWinControl* ActiveControl();

    // CM_DIALOGKEY (Tab, Shift+Tab, Enter, Escape, the arrows the focused control does not
    // want): Tab moves the focus, Enter clicks the default button, Escape the cancel button.
    // Result 1 when the key was taken.
    void WndProc(TMessage& m) override;

protected:
    void CreateParams(TCreateParams& p) override;
    void PaintWindow(HDC dc) override;

private:
    void place();
    bool modal_ = false;
};

// A frame: a windowed panel of controls, placed on a form (or on a tab sheet) by the program.
class TFrame : public TCustomControl {
public:
    explicit TFrame(TComponent* owner) : TCustomControl(owner) {}
    const char* ClassName() const override { return "TFrame"; }

protected:
    void CreateParams(TCreateParams& p) override;
};

// A data module: a component that holds non-visual components (image lists, timers, menus).
class TDataModule : public TComponent {
public:
    explicit TDataModule(TComponent* owner) : TComponent(owner) {}
    const char* ClassName() const override { return "TDataModule"; }
};

// The hint window: a topmost tool window with a text on the hint colour, shown at a screen
// rectangle without taking the focus.
class THintWindow : public TCustomControl {
public:
    explicit THintWindow(TComponent* owner);
    const char* ClassName() const override { return "THintWindow"; }
    void ActivateHint(RECT screen, const std::string& hint);
    void ReleaseHandle(); // hides and frees the window
    // The rectangle the text needs (from 0,0), at most `max_width` wide.
    RECT CalcHintRect(int max_width, const std::string& hint);

protected:
    void CreateParams(TCreateParams& p) override;
    void Paint() override;
};

// The form that holds a control, or nullptr.
TForm* GetParentForm(TControl* control);

class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* owner);
    ~TApplication() override;
    const char* ClassName() const override { return "TApplication"; }

    void Initialize() {}
    // The hidden window that owns the forms (the taskbar button's holder).
    HWND Handle();
    void SetHandle(HWND hwnd); // another window takes the part
    std::string Title;
    TForm* MainForm() const { return main_form_; }
    // Makes a form owned by the application; the first one becomes the main form.
    template <class T> void CreateForm(T*& form) {
        form = new T(this);
        if (!main_form_)
            main_form_ = form;
    }
    // Shows the main form and dispatches messages until it closes or Terminate is called.
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Dispatches what is queued now.
    void ProcessMessages();
    // Waits for one message and dispatches it (false once the queue was told to quit).
    bool HandleMessage();

private:
    friend class TForm;
    // Shortcuts and dialog keys before a message is dispatched; true when taken.
    bool pre_process(MSG& m);
    HWND handle_ = nullptr;
    bool own_handle_ = false;
    TForm* main_form_ = nullptr;
    bool terminated_ = false;
};

// The cursor shapes by their numbers.
constexpr int crDefault = 0, crArrow = -2, crHourGlass = -11, crHelp = -20, crHandPoint = -21;

class TScreen : public TComponent {
public:
    explicit TScreen(TComponent* owner) : TComponent(owner) {}
    const char* ClassName() const override { return "TScreen"; }
    RECT WorkAreaRect() const;
    int Width() const;
    int Height() const;
    int Cursor = crDefault;
    // The system's shape for a cursor number (the arrow for numbers it does not know),
    // loaded once.
    HCURSOR Cursors(int index);
    int FormCount() const { return static_cast<int>(forms_.size()); }
    TForm* Forms(int index) const;

private:
    friend class TForm;
    std::vector<TForm*> forms_;
    std::map<int, HCURSOR> cursors_;
};

// The process's application and screen, made on first use.
TApplication* Application();
TScreen* Screen();

} // namespace vcl
